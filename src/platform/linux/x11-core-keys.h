// The server's own key events, as the RECORD extension reports them: unlike raw
// input events they include every auto-repeat the server makes for the focused
// application, in the server's order, so the hook can report each one exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

namespace qm::platform::x11 {

struct CoreKey {
  bool press = false;
  std::uint8_t code = 0;
  // A press of a key that was already down: the server's auto-repeat, or a second keyboard
  // pressing a key that is held on another.
  bool repeat = false;
  // The server's time stamp, the same as the raw event's for one input event.
  std::uint32_t time = 0;
};

class CoreKeyStream {
 public:
  CoreKeyStream();
  ~CoreKeyStream();
  CoreKeyStream(const CoreKeyStream&) = delete;
  CoreKeyStream& operator=(const CoreKeyStream&) = delete;

  // False when the display has no RECORD extension or the recording cannot start.
  bool open();
  bool is_open() const;
  // The descriptor to poll for more events, or -1.
  int descriptor() const;
  // Takes in whatever has arrived, without waiting. False once the connection is gone.
  bool read();
  // Waits up to `timeout` for more to arrive, then reads it. False when nothing came.
  bool wait(std::chrono::milliseconds timeout);
  // Whether anything has arrived since the last call.
  bool take_arrival();

  // What has arrived and is not yet taken, oldest first.
  std::deque<CoreKey>& keys();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::platform::x11
