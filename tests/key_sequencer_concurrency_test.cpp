// The key and special-code threads keep the posting order between them.
#include "main/key-sequencer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Key items carry their index as the virtual key and special items carry it in their closure.
// Every record lands in one vector, which must read 0 to 19999 with no two records ever running at
// once.
TEST(KeySequencer, KeysAndCodesRunInPostingOrderOneAtATime) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto record = [&](int value) {
    // fetch_add returns the previous count, so any value other than 0 means another record was
    // still running.
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      order.push_back(value);
    }
    // Yielding while counted as running widens the window in which an overlap would be caught.
    std::this_thread::yield();
    running.fetch_sub(1);
  };
  constexpr int kCount = 20000;
  {
    KeySequencer sequencer([&](KeyMessage message) { record(static_cast<int>(message.key)); });
    // One poster, as the hook thread is; every seventh item is a special code.
    for (int i = 0; i < kCount; ++i) {
      // i % 7 == 3 picks 3, 10, 17 and so on: one item in seven is a special code.
      if (i % 7 == 3) {
        ASSERT_TRUE(sequencer.post_special([&record, i] { record(i); }, true));
      } else {
        ASSERT_TRUE(sequencer.post_key({"", static_cast<VirtualKey>(i), false, {}}));
      }
    }
    // The block closes right after, destroying the sequencer before `overlapped` and `order` are
    // checked.
    sequencer.wait_idle();
    EXPECT_EQ(sequencer.pending(), 0u);
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
}

// The handler for key 1 blocks on `gate`, which this thread holds until the four later items are
// posted. So pending_inputs() sees exactly those four, in posting order. Special items carry no
// key and report the flag given as post_special's second argument as changes_text.
TEST(KeySequencer, PendingInputsListWhatWaitsBehindTheRunningKey) {
  std::mutex gate;
  gate.lock();
  std::vector<PendingInput> seen;
  // Set after construction, because the handler lambda is built before `sequencer` exists and
  // needs to reach it.
  KeySequencer* self = nullptr;
  KeySequencer sequencer([&](KeyMessage message) {
    if (message.key == 1) {
      std::lock_guard wait(gate);  // holds the lane until everything else is queued
      seen = self->pending_inputs();
    }
  });
  self = &sequencer;
  sequencer.post_key({"a", 1, false, {}});
  sequencer.post_key({"b", 2, false, {}});
  sequencer.post_special([] {}, true);
  sequencer.post_key({"c", 3, false, {}});
  sequencer.post_special([] {}, false);
  gate.unlock();
  sequencer.wait_idle();
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(seen[0].key);
  EXPECT_EQ(seen[0].key->text, "b");
  EXPECT_FALSE(seen[1].key);
  EXPECT_TRUE(seen[1].changes_text);
  ASSERT_TRUE(seen[2].key);
  EXPECT_EQ(seen[2].key->text, "c");
  EXPECT_FALSE(seen[3].key);
  EXPECT_FALSE(seen[3].changes_text);
}

}  // namespace
}  // namespace qm
