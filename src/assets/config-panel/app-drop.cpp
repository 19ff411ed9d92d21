#include "assets/config-panel/app-drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FL/filename.H>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "lib/desktop-entry.h"
#include "lib/utf8-text.h"
#include "platform/shortcut-file.h"

namespace qm::panel {

namespace {

// Launchers are small; anything far larger is not one.
constexpr std::size_t kMaxLauncherBytes = 1 << 20;

// The last component of a path; a shortcut's target is a Windows path, split at '\' too.
std::string_view file_name_of(std::string_view path, bool windows) {
  const std::size_t slash = path.find_last_of(windows ? "/\\" : "/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last '.' of a file name; none without a dot, or for a name whose
// only dot starts it (".profile"), which is all stem.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool usable_text(std::string_view text) {
  return !text.empty() && utf8::is_valid(text);
}

// The rule for the Windows form: the name and its stem, checked as text only.
std::optional<DroppedApp> windows_executable(std::string_view path, bool windows) {
  const std::string_view name = file_name_of(path, windows);
  const std::string_view stem = stem_of(name);
  if (!usable_text(name) || !usable_text(stem)) return std::nullopt;
  return DroppedApp{std::string(name), std::string(stem)};
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// An executable regular file, named by what the kernel shows as the running program's
// image: the file name of its real path.
std::optional<DroppedApp> linux_executable(const std::string& path) {
  if (!is_executable_file(path)) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  const std::string resolved = real;
  std::free(real);
  const std::string_view name = file_name_of(resolved, false);
  if (!usable_text(name)) return std::nullopt;
  return DroppedApp{std::string(name), std::string(name)};
}

// A bare program name looked up as the launcher would: the first executable of that name
// in the folders of PATH. Relative entries are passed over: they would depend on our own
// working folder, not the launcher's.
std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (folder.starts_with('/')) {
      std::string candidate = std::string(folder) + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// The path opened for reading when it is a regular file, else -1. The open does not
// wait: a named pipe or a device would otherwise hold the GUI thread until some other
// program opened its other end.
int open_regular_file(const std::string& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
  ::close(fd);
  return -1;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  const int fd = open_regular_file(path, info);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> read_small_file(const std::string& path) {
  struct stat info {};
  const int fd = open_regular_file(path, info);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool ok = static_cast<std::size_t>(info.st_size) <= kMaxLauncherBytes;
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    ok = text.size() <= kMaxLauncherBytes;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

std::optional<DroppedApp> desktop_launcher(const std::string& path) {
  const auto text = read_small_file(path);
  if (!text) return std::nullopt;
  const auto launcher = read_desktop_launcher(*text);
  if (!launcher) return std::nullopt;
  std::optional<std::string> program;
  if (launcher->program.find('/') == std::string::npos) {
    program = find_on_path(launcher->program);
  } else if (launcher->program.starts_with('/')) {
    program = launcher->program;
  }
  if (!program) return std::nullopt;
  auto app = linux_executable(*program);
  if (app && usable_text(launcher->name)) app->label = launcher->name;
  return app;
}

}  // namespace

std::string dropped_path(std::string_view event_text) {
  std::string_view line;
  while (!event_text.empty()) {
    const std::size_t end = event_text.find('\n');
    std::string_view current = event_text.substr(0, end);
    event_text = end == std::string_view::npos ? std::string_view() : event_text.substr(end + 1);
    while (!current.empty() && (current.back() == '\r' || current.back() == '\0')) current.remove_suffix(1);
    if (!current.empty()) line = current;
  }
  constexpr std::string_view kScheme = "file:";
  if (!line.starts_with(kScheme)) return std::string(line);
  std::string_view rest = line.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string(line);
    const std::string_view host = rest.substr(0, slash);
    char own[256] = {};
    ::gethostname(own, sizeof own - 1);
    if (!host.empty() && host != "localhost" && host != own) return std::string(line);
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::string(line);
  std::vector<char> decoded(rest.begin(), rest.end());
  decoded.push_back('\0');
  fl_decode_uri(decoded.data());
  return std::string(decoded.data());
}

std::optional<DroppedApp> app_from_dropped_path(const std::string& dropped) {
  std::string path = dropped;
  bool windows = false;
  if (extension_of(file_name_of(path, false)) == "lnk") {
    // The shortcut reader opens the file with a plain blocking open.
    if (!is_regular_file(path)) return std::nullopt;
    const auto target = platform::shortcut_local_base_path(path);
    // A shortcut that does not read is no application.
    if (!target) return std::nullopt;
    if (*target) {
      path = **target;
      windows = true;
    }
  }
  const std::optional<std::string_view> extension = extension_of(file_name_of(path, windows));
  if (extension == "exe") return windows_executable(path, windows);
  if (windows || path.empty()) return std::nullopt;
  const std::string lower = extension ? ascii_lower(*extension) : std::string();
  if (lower == "exe" || lower == "lnk") return std::nullopt;
  if (extension == "desktop") return desktop_launcher(path);
  return linux_executable(path);
}

}  // namespace qm::panel
