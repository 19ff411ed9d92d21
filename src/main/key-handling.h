// Key handling and replacement: the listeners that the start-up registers on the
// hook, the per-key edits of the typed buffer, the special codes, and the executor
// that sends a replacement into the focused application.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "lib/input-event.h"
#include "lib/keyCodeParser.h"
#include "main/key-decisions.h"
#include "main/key-sequencer.h"

namespace qm {

// Keeps replacements apart: at most one thread at a time sends Backspaces and types.
std::mutex& replacement_lock();

// The value that the click listener last stored in foreground_app_enabled.
extern std::atomic<bool> last_click_foreground_enabled;

// The listeners, in the order the start-up registers them. They run on the hook
// thread and only queue work (the click listener also asks which application has
// the focus), so the hook returns at once.
void on_key_press(std::string text, VirtualKey key);
void on_key_release(std::string text, VirtualKey key);
void on_mouse_click(MouseButton button, double x, double y);
void on_mouse_drag(MouseButton button, double x, double y);
void on_mouse_move(double x, double y);
void on_special_code(SpecialKeyCode code);
// The keyboard focus may have moved: the foreground check runs in the queue, in its place
// among the keys.
void on_focus_move();

// Registers the seven listeners above on the hook state, in that order.
void register_key_listeners(const SharedHookState& hook);

// One key press, on key_thread: edits or extends the typed buffer.
void handle_key_message(KeyMessage message);
// One special code, on special_key_thread: F3 switches Active on or off; the others
// clear the typed buffer.
void handle_special_code(SpecialKeyCode code);
// Asks the engine for a replacement of the buffer's end after `text`, and sends it
// unless the hook's press counts have moved on from `presses` (the counts when the
// key was pressed; by default, now) by the time the replacement can start.
void run_expansion(std::string text);
void run_expansion(std::string text, PressCounts presses);

// The queue behind key_thread and special_key_thread (created on first use).
KeySequencer& key_sequencer();

// What the key handling reaches outside itself. The program keeps the defaults;
// the dictionary tool's try command runs the same handling against an editor of
// its own. Set before the listeners are registered.
struct KeyHandlingHost {
  // Is the focused application enabled? Default: check_foreground_app.
  std::function<bool()> check_foreground;
  // Switches to Active or Inactive without a notification. Default: set_process_state.
  std::function<void(bool active)> switch_state;
  // Where replacements are sent. Default (null): the system's input.
  KeySink* sink = nullptr;
};
void set_key_handling_host(KeyHandlingHost host);

}  // namespace qm
