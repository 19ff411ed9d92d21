// The window sensor: is the application in the foreground one that shorthand is
// expanded in? Polls while the program is Active and keeps foreground_app_enabled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// A mutex holding a flag that starts false; `changed` is signalled when the flag is written.
struct SharedFlag {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
};
std::shared_ptr<SharedFlag> new_shared_flag();

// Executable names that never count as enabled, in this order.
const std::vector<std::string>& excluded_processes();

// The process of the enabled application that the check saw last; none at start.
std::optional<std::uint32_t> tracked_process_id();

// The foreground application is enabled. Resets the typed buffer when it is an
// enabled application in a process other than the one seen last, and stores the answer in
// foreground_app_enabled; an answer that the display gave before another thread's, already
// applied, changes neither.
bool check_foreground_app();

// The same check, with the window the keys go to (0 when unknown).
struct ForegroundCheck {
  bool enabled = false;
  std::uint64_t window = 0;
  // The keys go to the window under the pointer: they change windows as it moves.
  bool follows_pointer = false;
};
ForegroundCheck check_foreground_window();

// Starts the sensor thread; waits for a previous one that is stopping to end first,
// and returns at once when a sensor is running and has not been asked to stop.
void start_window_sensor();
// Asks the sensor thread to stop; does not wait for it.
void stop_window_sensor();

// Body of the sensor thread.
void window_sensor_loop(std::shared_ptr<SharedFlag> keep_running, std::shared_ptr<SharedFlag> running);

}  // namespace qm
