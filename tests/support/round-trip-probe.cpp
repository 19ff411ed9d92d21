/*
 * One thread with its own connection to DISPLAY times XGetInputFocus round trips and publishes the
 * longest time and the count through atomics. started_us_ marks a round trip in flight so that
 * longest() can include one still waiting.
 */
#include "support/round-trip-probe.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace qm::test {

namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RoundTripProbe::RoundTripProbe(std::chrono::milliseconds interval)
    : thread_([this, interval] { run(interval); }) {}

RoundTripProbe::~RoundTripProbe() {
  stop_ = true;
  thread_.join();
}

void RoundTripProbe::run(std::chrono::milliseconds interval) {
  Display* d = XOpenDisplay(nullptr);
  // Without a display the thread ends at once, and count and longest stay 0.
  if (!d) return;
  while (!stop_) {
    const auto start = now_us();
    started_us_ = start;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    started_us_ = -1;
    const auto took = now_us() - start;
    auto seen = longest_us_.load();
    // compare_exchange_weak reloads `seen` on failure, so the maximum holds even when reset() or
    // spurious failures intervene.
    while (took > seen && !longest_us_.compare_exchange_weak(seen, took)) {
    }
    ++count_;
    std::this_thread::sleep_for(interval);
  }
  XCloseDisplay(d);
}

std::chrono::milliseconds RoundTripProbe::longest() const {
  const auto started = started_us_.load();
  // A round trip started 40 ms ago, with 3 ms as the longest answered, reports 40 ms.
  const auto waiting = started < 0 ? 0 : now_us() - started;
  return std::chrono::milliseconds(std::max(longest_us_.load(), waiting) / 1000);
}

void RoundTripProbe::reset() {
  longest_us_ = 0;
}

}  // namespace qm::test
