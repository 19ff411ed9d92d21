// Test support: another X client that makes a round trip to the server every few milliseconds, to
// see how long the server keeps other clients waiting (a grab of the whole server holds it off).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace qm::test {

class RoundTripProbe {
 public:
  // On the display of DISPLAY, from now on; one round trip every `interval`.
  explicit RoundTripProbe(std::chrono::milliseconds interval = std::chrono::milliseconds(2));
  ~RoundTripProbe();
  RoundTripProbe(const RoundTripProbe&) = delete;
  RoundTripProbe& operator=(const RoundTripProbe&) = delete;

  // The longest round trip so far, the one still waiting for its answer included.
  std::chrono::milliseconds longest() const;
  // How many round trips were answered.
  long count() const { return count_.load(); }
  // Starts afresh: only round trips from now on count.
  void reset();

 private:
  void run(std::chrono::milliseconds interval);

  std::atomic<bool> stop_ = false;
  std::atomic<long> count_ = 0;
  std::atomic<std::int64_t> longest_us_ = 0;
  std::atomic<std::int64_t> started_us_ = -1;  // the round trip under way, if any
  std::thread thread_;
};

}  // namespace qm::test
