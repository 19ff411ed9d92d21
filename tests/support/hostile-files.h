// Test support for readers and writers pointed at what is not a regular file:
// FIFOs, and a guard that turns a read or write blocked on one into a test
// failure, not a hang.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

namespace qm::test {

inline void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `read` on a thread of its own. When it has not returned after a
// generous wait, the test fails and the FIFOs get a writer and reader that
// closes at once, which ends any read or open waiting on them, so the test
// can go on.
template <typename Read>
auto without_hanging(Read read, const std::vector<std::filesystem::path>& fifos) {
  auto result = std::async(std::launch::async, std::move(read));
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the read still waits on a FIFO after 20 s";
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      for (const auto& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return result.get();
}

}  // namespace qm::test
