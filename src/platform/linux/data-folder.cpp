#include "platform/data-folder.h"

#include <cstdlib>

namespace qm::platform {

namespace {

// An empty variable names no folder; treat it as unset rather than as the working directory.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_root() {
  // The path stays as the bytes the environment gives: a lossy conversion
  // would point at another folder than the user's.
  if (const char* appdata = non_empty_env("APPDATA")) return std::filesystem::path(appdata);
  if (const char* config = non_empty_env("XDG_CONFIG_HOME")) return std::filesystem::path(config);
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home) / ".config";
  return std::unexpected(std::string("Fail to access APPDATA dir."));
}

}  // namespace qm::platform
