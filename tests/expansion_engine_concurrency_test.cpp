// The engine called from several threads at once, as key, click and window
// threads do: every call and reset is one step under engine_lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "assets/io-processor.h"
#include "lib/utf8-text.h"
#include "support/engine-fixture.h"

namespace qm {
namespace {

using EngineConcurrency = test::EngineFixture;

TEST_F(EngineConcurrency, TypingResettingAndBackspacingFromManyThreads) {
  use_dictionary({{"cafe", "café"}, {"teh", "the"}, {" abc", " xyz"}});
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      const std::string keys = "cafe teh abc. ^\"x";
      for (int i = 0; i < 3000; ++i) expand_typed_text(std::string(1, keys[(i * 7 + t) % keys.size()]));
    });
  }
  threads.emplace_back([&stop] {
    while (!stop) {
      std::lock_guard lock(engine_lock());
      typed_buffer_backspace();
    }
  });
  threads.emplace_back([&stop] {
    while (!stop) {
      reset_typed_buffer();
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 3; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  threads[3].join();
  threads[4].join();
  // A trim may leave the tail of a character at the start; the rest is whole text.
  const std::string now = buffer();
  std::size_t start = 0;
  while (start < now.size() && start < 3 && (static_cast<unsigned char>(now[start]) & 0xC0) == 0x80) ++start;
  EXPECT_TRUE(utf8::is_valid(std::string_view(now).substr(start))) << utf8::debug_quoted(now);
  EXPECT_LE(now.size(), 499u + 3000u * 3u);
}

}  // namespace
}  // namespace qm
