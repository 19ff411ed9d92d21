// The per-user folder under which the program keeps its own data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qm::platform {

// The per-user data root (APPDATA on Windows; APPDATA, XDG_CONFIG_HOME or
// $HOME/.config here, the first that is set and not empty). Fails with
// "Fail to access APPDATA dir." when there is none. Nothing is created.
std::expected<std::filesystem::path, std::string> user_data_root();

}  // namespace qm::platform
