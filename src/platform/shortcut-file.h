// Windows shortcut files (".lnk", the Shell Link format): the local path they point to.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::platform {

// The LocalBasePath of the shortcut's LinkInfo, as UTF-8 text (a Windows path such as
// "C:\\Windows\\notepad.exe"); none when the shortcut has no LinkInfo or no local path.
// An error text when the file cannot be read as a shortcut.
std::expected<std::optional<std::string>, std::string> shortcut_local_base_path(
    const std::filesystem::path& file);

}  // namespace qm::platform
