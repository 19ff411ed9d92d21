// Test support: a plain X client window that takes the keyboard focus and records what is typed
// into it, the way a simple Xlib application reads its keys (XLookupString, keymap refreshed on
// every MappingNotify). Backspace erases the last character, Return adds a line break.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class XTextWindow {
 public:
  // How the window comes up: a prompt of the kind launchers and screen lockers show is
  // override-redirect (no window manager frames or focuses it) and either sets the focus to
  // itself or, leaving the focus where it is, takes the keys with a keyboard grab.
  struct Options {
    bool override_redirect = false;
    bool grab_keyboard = false;  // instead of taking the focus
    int x = 0, y = 0;
  };
  XTextWindow();  // on the display of DISPLAY; throws when it cannot open it
  explicit XTextWindow(Options options);
  ~XTextWindow();
  XTextWindow(const XTextWindow&) = delete;
  XTextWindow& operator=(const XTextWindow&) = delete;

  // The text so far (UTF-8).
  std::string text() const;
  void clear();
  // Waits until the text has at least `length` bytes, or the time-out passed; gives the text.
  std::string wait_for_length(std::size_t length, std::chrono::milliseconds timeout) const;
  // Waits until no key event has arrived for `quiet`; gives the text.
  std::string wait_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;
  // Number of key events received.
  std::size_t key_events() const;

 private:
  void run();
  struct X;
  std::unique_ptr<X> x_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  std::size_t key_events_ = 0;
  std::chrono::steady_clock::time_point last_event_;
  std::thread thread_;
};

// True when the display's keyboard has no Shift key down.
bool no_shift_held();
// The key codes the display's keyboard holds down now.
std::vector<int> keys_down();
// Strikes the keys that type these keysyms in the first group (a press and a release each, one
// every delay), as a typist strikes the same keys whatever the group; false when one has no key.
bool strike_keys(const std::vector<unsigned long>& keysyms, std::chrono::milliseconds delay);
// The key codes that the input device of this name (e.g. "Virtual core XTEST keyboard") holds down.
std::vector<int> device_keys_down(const std::string& name);
// The keyboard's locked group and locked modifiers now.
struct LockState {
  unsigned group = 0;
  unsigned modifiers = 0;
  friend bool operator==(const LockState&, const LockState&) = default;
};
LockState lock_state();

// The display's keyboard mapping now: for each key code (0 to 255) its keysyms, without the
// trailing empty ones.
std::vector<std::vector<unsigned long>> key_mapping();
// How many key codes have nothing bound to them now.
std::size_t spare_key_codes();
// Key codes bound to characters of `text` (and their case forms) and to nothing else, as simulated
// typing binds its spare codes: one character with its case forms, or several, one a level.
std::vector<unsigned> codes_bound_to(const std::string& text);
// Root-window properties whose name begins with `prefix`.
std::vector<std::string> root_properties(const std::string& prefix);
// The number of different characters in a UTF-8 text.
std::size_t distinct_characters(const std::string& text);

}  // namespace qm::test
