/*
 * Finds or makes a private download folder under the user's cache folder. The base is
 * XDG_CACHE_HOME, or HOME/.cache when that is unset or empty; the base and two subfolders are each
 * created with mode 0700 when missing. The final folder must then be a real directory owned by the
 * effective user, and any group or other permission bits are removed.
 */
#include "platform/temp-folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qm::platform {

namespace {

// Treats an empty variable like a missing one.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string failure(const std::filesystem::path& path, int error) {
  return "Cannot use the download folder " + path.string() + ": " + std::strerror(error);
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_temp_folder() {
  std::filesystem::path base;
  if (const char* cache = non_empty_env("XDG_CACHE_HOME")) {
    base = cache;
  } else if (const char* home = non_empty_env("HOME")) {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return std::unexpected(std::string("Cannot find the download folder: neither XDG_CACHE_HOME nor HOME is set"));
  }
  std::filesystem::path path = base;
  // The empty first part makes the base folder itself created too.
  for (const char* part : {"", "Quillmate", "downloads"}) {
    if (*part != '\0') path /= part;
    // An existing entry is accepted here whatever it is; only the final folder is checked below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure(path, errno));
  }
  struct stat info {};
  // lstat, so a symbolic link at the final path is reported as not a directory instead of being
  // followed.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(failure(path, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(failure(path, ENOTDIR));
  if (info.st_uid != ::geteuid()) return std::unexpected(failure(path, EPERM));
  // chmod runs only when group or other bits are set.
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(failure(path, errno));
  return path;
}

}  // namespace qm::platform
