// What a file dropped on the Add Application page stands for: the executable name that
// the window sensor will report for the application's windows, and the label its row shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::panel {

// The path named by a drop's text. Dropped files come as one line each, as file:// URIs
// (decoded here) or as plain paths; the last file counts. A URI of another scheme or of
// another host is returned as it stands, which names no usable file.
std::string dropped_path(std::string_view event_text);

struct DroppedApp {
  std::string name;   // as stored in softwares_list
  std::string label;  // as the Apps list shows it

  bool operator==(const DroppedApp&) const = default;
};

// The application a dropped path stands for, or none ("Unsupported file"):
//  - a name ending in ".exe" (lower case): that file name, labelled with its stem;
//  - a ".lnk" shortcut: the same rule on its LinkInfo local path;
//  - a ".desktop" launcher: the program of its Exec line (found on PATH when it is a bare
//    name), taken as an executable below, labelled with the launcher's Name;
//  - an executable regular file: the file name of its real path (symbolic links resolved),
//    which is what the window sensor reads for a running program.
// Anything else, a name ending in ".EXE" or ".LNK" in other letter case included, is none.
std::optional<DroppedApp> app_from_dropped_path(const std::string& path);

}  // namespace qm::panel
