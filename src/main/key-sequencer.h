// Runs the work of keys and special codes in the order they were typed, on two
// long-lived threads: the key lane (key_thread) and the special-code lane
// (special_key_thread). A task starts only when every task posted before it, on
// either lane, has finished; so keys reach the engine in typing order, a special
// code never overtakes the keys typed before it, and no key overtakes a code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "main/key-decisions.h"

namespace qm {

class KeySequencer {
 public:
  enum class Lane : std::uint8_t { Key = 0, Special = 1 };

  using KeyHandler = std::function<void(KeyMessage)>;

  explicit KeySequencer(KeyHandler key_handler);
  ~KeySequencer();  // finishes what was posted, then stops both threads
  KeySequencer(const KeySequencer&) = delete;
  KeySequencer& operator=(const KeySequencer&) = delete;

  // Queue a key for the key handler, or a task for the special-code lane; false when
  // the lane's thread cannot be started (the work is dropped). Never waits for the
  // work itself, so they may be called from the hook thread.
  bool post_key(KeyMessage message);
  // `changes_text`: the event behind the task may have changed the application's text
  // or moved its caret (see pending_inputs).
  bool post_special(std::function<void()> task, bool changes_text);

  // Tasks posted and not yet finished.
  std::size_t pending() const;

  // Everything posted and not yet started, in posting order.
  std::vector<PendingInput> pending_inputs() const;

  // Waits until every task posted so far has finished.
  void wait_idle();

 private:
  struct Item {
    std::uint64_t seq;
    KeyMessage message;          // key lane
    std::function<void()> task;  // special-code lane
    bool changes_text = false;
  };
  bool post(Lane lane, Item item);
  void run(Lane lane);
  bool start_locked(Lane lane);

  KeyHandler key_handler_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> lanes_[2];
  std::thread threads_[2];
  std::uint64_t next_seq_ = 0;  // sequence number of the next task posted
  std::uint64_t done_seq_ = 0;  // every task numbered below it has finished
  bool stopping_ = false;
};

}  // namespace qm
