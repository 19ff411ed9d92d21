/*
 * Checks qm's channel from make_channel: recv returns values in sending order and then nullopt
 * once every sender is reset or destroyed and nothing is queued. send returns false after the
 * receiver is gone, and copies of one sender may send from several threads.
 */
#include "lib/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Channel, DeliversInOrderAndReportsClosedWhenSendersAreGone) {
  auto [tx, rx] = qm::make_channel<int>();
  tx.send(1);
  tx.send(2);
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = qm::make_channel<int>();
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send(3));
}

TEST(Channel, ManySendersOneReceiver) {
  auto [tx, rx] = qm::make_channel<int>();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < kEach; ++i) sender.send(t * kEach + i);
    });
  }
  // The original sender must be dropped too, or the channel would never report closed.
  tx.reset();
  std::vector<int> last(kThreads, -1);
  long count = 0;
  while (auto v = rx.recv()) {
    const int t = *v / kEach;
    EXPECT_GT(*v, last[t]);  // each sender's values stay in its order
    last[t] = *v;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
