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

namespace qm::test {

class XTextWindow {
 public:
  XTextWindow();  // on the display of DISPLAY; throws when it cannot open it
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

}  // namespace qm::test
