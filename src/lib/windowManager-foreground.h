// The foreground query of the application store: which program the user is typing in.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct ForegroundWindowInfo {
  std::uint32_t process_id = 0;  // 0 when there is no foreground window
  std::string app_name;          // executable file name; empty when it cannot be found
  std::uint64_t window = 0;      // the window the keys go to, within that process; 0 when unknown
  bool popup = false;            // that window takes no text (a menu, a popup list)
  bool follows_pointer = false;  // the keys go to the window under the pointer
  std::uint64_t order = 0;       // answers asked later have higher numbers
};

ForegroundWindowInfo get_foreground_window();

// The focus may have moved: the next get_foreground_window asks the display anew.
void forget_foreground_window();

}  // namespace qm
