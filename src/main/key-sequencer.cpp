/*
 * Runs keys and special-code tasks in posting order on two lanes. Each post takes a sequence
 * number under one mutex and queues the item on its lane. A lane's thread runs its front item only
 * when that item's number equals done_seq_, which means every earlier item on either lane has
 * finished. A lane's thread starts on the first post to that lane. The destructor lets everything
 * already posted finish and then stops both threads.
 */
#include "main/key-sequencer.h"

#include <system_error>
#include <utility>

namespace qm {

KeySequencer::KeySequencer(KeyHandler key_handler) : key_handler_(std::move(key_handler)) {}

KeySequencer::~KeySequencer() {
  {
    std::unique_lock lock(mutex_);
    // Waiting for done_seq_ to reach next_seq_ before setting stopping_ lets queued items run; run
    // returns as soon as it sees stopping_.
    changed_.wait(lock, [&] { return done_seq_ == next_seq_; });
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool KeySequencer::start_locked(Lane lane) {
  auto& thread = threads_[static_cast<int>(lane)];
  // A joinable thread means the lane is already running. The check and the start happen under the
  // mutex, so two posts cannot both start a thread.
  if (thread.joinable()) return true;
  try {
    thread = std::thread([this, lane] { run(lane); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool KeySequencer::post(Lane lane, Item item) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !start_locked(lane)) return false;
    // The number is taken only once the lane's thread is known to exist. A number given to a
    // dropped item would never be finished, and every later item on both lanes would wait for it
    // forever.
    item.seq = next_seq_++;
    lanes_[static_cast<int>(lane)].push_back(std::move(item));
  }
  changed_.notify_all();
  return true;
}

bool KeySequencer::post_key(KeyMessage message) {
  return post(Lane::Key, {0, std::move(message), {}, false});
}

bool KeySequencer::post_special(std::function<void()> task, bool changes_text) {
  return post(Lane::Special, {0, {}, std::move(task), changes_text});
}

std::size_t KeySequencer::pending() const {
  std::lock_guard lock(mutex_);
  // For example, with next_seq_ 5 and done_seq_ 3 this gives 2, and one of those two may be
  // running right now.
  return static_cast<std::size_t>(next_seq_ - done_seq_);
}

std::vector<PendingInput> KeySequencer::pending_inputs() const {
  std::lock_guard lock(mutex_);
  const auto& keys = lanes_[static_cast<int>(Lane::Key)];
  const auto& specials = lanes_[static_cast<int>(Lane::Special)];
  std::vector<PendingInput> inputs;
  inputs.reserve(keys.size() + specials.size());
  auto k = keys.begin();
  auto s = specials.begin();
  while (k != keys.end() || s != specials.end()) {
    // Both deques are sorted by seq because numbers are handed out in increasing order under the
    // lock, so this merge restores posting order. An item that is already running has been popped
    // and is not listed.
    if (s == specials.end() || (k != keys.end() && k->seq < s->seq)) {
      inputs.push_back({k->message, false});
      ++k;
    } else {
      inputs.push_back({std::nullopt, s->changes_text});
      ++s;
    }
  }
  return inputs;
}

void KeySequencer::wait_idle() {
  std::unique_lock lock(mutex_);
  // The target is fixed now, so items posted while waiting do not make the wait longer.
  const auto target = next_seq_;
  changed_.wait(lock, [&] { return done_seq_ >= target; });
}

void KeySequencer::run(Lane lane) {
  auto& queue = lanes_[static_cast<int>(lane)];
  std::unique_lock lock(mutex_);
  for (;;) {
    // Example: key 0, special 1, key 2 are posted. The special lane waits until done_seq_ is 1,
    // and the key lane's key 2 waits until it is 2.
    changed_.wait(lock, [&] { return stopping_ || (!queue.empty() && queue.front().seq == done_seq_); });
    if (stopping_) return;
    Item item = std::move(queue.front());
    queue.pop_front();
    // The lock is released while the item runs so posts can continue. The other lane still cannot
    // start anything, because done_seq_ has not moved.
    lock.unlock();
    if (lane == Lane::Key) {
      key_handler_(std::move(item.message));
    } else if (item.task) {
      item.task();
    }
    // The message and the task's captures are destroyed before done_seq_ is bumped, so they are
    // gone before the next item may start.
    item = {};
    lock.lock();
    ++done_seq_;
    // One condition variable serves both lanes, the destructor and wait_idle, so every waiter must
    // be woken.
    changed_.notify_all();
  }
}

}  // namespace qm
