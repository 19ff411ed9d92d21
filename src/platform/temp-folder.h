// The user's temporary folder for downloads. On Linux /tmp is shared by every user, so
// downloads go into a folder of the user's own that no other user can write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qm::platform {

// $XDG_CACHE_HOME/Quillmate/downloads, else $HOME/.cache/Quillmate/downloads; the
// missing folders are created with mode 0700. The last one must be a real folder (not a
// link) owned by this user; one that others can reach is narrowed to 0700. An error
// text when there is no such folder and none can be made.
std::expected<std::filesystem::path, std::string> user_temp_folder();

}  // namespace qm::platform
