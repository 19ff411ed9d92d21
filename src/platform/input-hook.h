// System-wide keyboard and mouse input: every key and mouse event of the desktop as an InputEvent.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "lib/input-event.h"

namespace qm::platform {

using InputCallback = std::function<void(InputEvent)>;

// Delivers every key and mouse event of the desktop to the callback, on the calling thread, one after
// the other, until `stop` is requested. Returns at once with an error text when the events cannot be
// received (no display, no input extension). Waits without using the processor between events.
// Events that this program injected itself carry `injected`.
// `on_focus` is called on the same thread, in its place among the events, when the keyboard focus
// may have moved to another window: the events before went to the window of before, those after
// may go to another.
using FocusCallback = std::function<void()>;
std::expected<void, std::string> hook_listen(InputCallback callback, std::stop_token stop = {},
                                             FocusCallback on_focus = {});

// The keyboard's state as the system has it now; all false when it cannot be read.
struct KeyboardSnapshot {
  bool caps_lock_on = false;
  bool shift_held = false;        // either Shift key
  bool right_shift_held = false;  // the right one
  bool control_held = false;      // either Control key
  bool right_control_held = false;
};
KeyboardSnapshot read_keyboard_state();

}  // namespace qm::platform
