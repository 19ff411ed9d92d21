// The hook state and simulated typing used from several threads at once.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/MouseKeyboardHook.h"
#include "lib/keyCodeParser.h"
#include "platform/input-simulation.h"
#include "platform/linux/x11-input-shared.h"
#include "support/x-session.h"
#include "support/x-text-window.h"

namespace {

using namespace std::chrono_literals;

class CountingSink : public qm::KeySink {
 public:
  void begin() override {}
  void end() override {}
  bool key(qm::VirtualKey, bool) override { return ++keys, true; }
  bool character(char32_t) override { return true; }
  void wait(std::chrono::milliseconds) override {}
  void yield() override {}
  long keys = 0;
};

TEST(HookConcurrency, SwitchesTypingAndDispatchRunTogether) {
  auto state = qm::hook_state_with(false, false, false, false, false);
  std::atomic<long> reported = 0;
  qm::add_key_press_listener(state, [&](std::string, qm::VirtualKey) { ++reported; });
  qm::resume_listening(state);
  qm::enable_keyboard(state);
  constexpr int kEvents = 20000;
  std::thread dispatcher([&] {
    for (int i = 0; i < kEvents; ++i) {
      qm::InputEvent e{std::string("a"), qm::KeyPress{i % 2 ? qm::vk::LeftShift : 'A'}};
      e.injected = i % 3 == 0;
      qm::dispatch_input_event(state, e);
      qm::dispatch_input_event(state, {std::nullopt, qm::KeyRelease{i % 2 ? qm::vk::LeftShift : 'A'}});
    }
  });
  std::thread switcher([&] {
    for (int i = 0; i < 2000; ++i) {
      i % 2 ? qm::disable_keyboard(state) : qm::enable_keyboard(state);
      (void)qm::is_listening(state);
    }
  });
  std::vector<std::thread> typists;
  std::vector<CountingSink> sinks(2);
  for (auto& sink : sinks) {
    typists.emplace_back([&] {
      for (int i = 0; i < 300; ++i) qm::type_text(state, "Hi!", sink);
    });
  }
  dispatcher.join();
  switcher.join();
  for (auto& t : typists) t.join();
  EXPECT_LE(reported.load(), kEvents);
  // Every typist put the switch back: the next event of the user is reported.
  EXPECT_TRUE(qm::is_listening(state));
  qm::enable_keyboard(state);
  const long before = reported.load();
  qm::dispatch_input_event(state, {std::string("b"), qm::KeyPress{'B'}});
  EXPECT_EQ(reported.load(), before + 1);
  for (const auto& sink : sinks) EXPECT_GE(sink.keys, 300 * 6);
}

TEST(HookConcurrency, ReplacementsOfSeveralThreadsNeverInterleaveOnX) {
  qm::test::XSession session;
  qm::test::XTextWindow window;
  auto state = qm::hook_state_new();
  std::atomic<long> reported = 0;
  qm::add_key_press_listener(state, [&](std::string, qm::VirtualKey) { ++reported; });
  qm::hook_start(state);
  for (int i = 0; i < 500 && qm::platform::x11::hook_registry().hooks().empty(); ++i)
    std::this_thread::sleep_for(10ms);

  constexpr int kThreads = 4, kEach = 25;
  // The pause is one switch, not a count: callers that type at the same time keep it off around
  // all of their typing (the replacement executor holds one lock around each replacement instead).
  qm::pause_listening(state);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (void)qm::replace_text(state, 0, fmt::format("<{}{}{}>", t, t, t));
    });
  }
  for (auto& t : threads) t.join();
  qm::resume_listening(state);
  const std::size_t total = kThreads * kEach * 5;
  const std::string got = window.wait_for_length(total, 10s);
  ASSERT_EQ(got.size(), total);
  for (std::size_t i = 0; i < got.size(); i += 5) {
    const std::string block = got.substr(i, 5);
    EXPECT_TRUE(block[0] == '<' && block[4] == '>' && block[1] == block[2] && block[2] == block[3]) << block;
  }
  EXPECT_EQ(reported.load(), 0);
  qm::hook_shutdown(state);
  qm::platform::end_simulated_input();
}

}  // namespace
