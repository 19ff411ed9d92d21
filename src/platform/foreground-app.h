// Who owns the window the user is working in: its process id and executable name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// The process id of the window with the keyboard focus; 0 when there is none or it is unknown.
std::uint32_t foreground_process_id();

// The same process id, with a number that changes whenever the answer was worked out
// anew: while it stays the same, the focused window and its process are the same.
struct ForegroundIdentity {
  std::uint32_t process_id = 0;
  std::uint64_t generation = 0;
  // The top-level window the keys go to (the managed client, or the window on the root); 0 when
  // unknown. Two windows of one process are told apart by it.
  std::uint32_t window = 0;
  // The keys go to a window that takes no text: a menu, a popup list or another window that no
  // manager manages (override-redirect), by the focus or by a keyboard grab.
  bool popup = false;
  // The keys go to the window under the pointer (the focus is at PointerRoot or on the root).
  bool follows_pointer = false;
  // Answers are numbered in the order they were given: of two threads' answers, the one with the
  // higher number saw the display later.
  std::uint64_t order = 0;
};
ForegroundIdentity foreground_identity();

// The keyboard focus may have moved: the next foreground_identity asks the display where the
// focus is (one round trip) instead of answering from the events so far (more may be on the way).
void foreground_may_have_moved();

// Another client has taken the keyboard (the input hook saw the focus leave or arrive with a
// grab): until keyboard_grab_ended, keys go to it, whatever the focus says. `window` is the
// top-level window that took it, 0 when the hook could not tell which.
void keyboard_grab_started(std::uint32_t window);
void keyboard_grab_ended();

// The file name of the process's executable image (e.g. "xterm"); empty when unreadable.
std::optional<std::string> process_image_name(std::uint32_t process_id);

// The name the process table gives the process (its short command name), the fallback
// when the image cannot be read; empty when there is no such process.
std::optional<std::string> process_snapshot_name(std::uint32_t process_id);

}  // namespace qm::platform
