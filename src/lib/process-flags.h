// Process-wide switches that main() sets once, before any other thread exists.
#pragma once

#include <atomic>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace qm {

// The debug switch: both flags always hold the same value (--debug).
extern std::atomic<bool> debug_log_enabled;
extern std::atomic<bool> debug_mode;

// True unless --dev is given; chooses where the database lives.
extern std::atomic<bool> production_mode;

void set_debug_switch(bool on);

inline bool debug_on() { return debug_log_enabled.load(std::memory_order_relaxed); }

// Writes one diagnostic line on standard output while the debug switch is on.
// The arguments are formatted only when the line is written.
template <typename... Args>
void debug_print(fmt::format_string<Args...> format, Args&&... args) {
  if (!debug_on()) return;
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  line.push_back('\n');
  // One fwrite per line keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A line written whatever the debug switch says.
template <typename... Args>
void always_print(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qm
