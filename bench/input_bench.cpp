// The hook's cost per event and the speed of simulated typing into a real X window.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lib/MouseKeyboardHook.h"
#include "lib/keyCodeParser.h"
#include "platform/input-simulation.h"
#include "platform/linux/x11-input-shared.h"
#include "support/x-session.h"
#include "support/x-text-window.h"

namespace {

using namespace std::chrono_literals;

qm::SharedHookState listening_state(std::atomic<long>* presses) {
  auto state = qm::hook_state_with(false, false, false, false, false);
  qm::add_key_press_listener(state, [presses](std::string text, qm::VirtualKey) {
    benchmark::DoNotOptimize(text.data());
    presses->fetch_add(1, std::memory_order_relaxed);
  });
  qm::add_key_release_listener(state, [](std::string, qm::VirtualKey) {});
  qm::add_click_listener(state, [](qm::MouseButton, double, double) {});
  qm::add_drag_listener(state, [](qm::MouseButton, double, double) {});
  qm::add_move_listener(state, [](double, double) {});
  qm::add_special_key_listener(state, [](qm::SpecialKeyCode) {});
  return state;
}

// Dispatch alone: bookkeeping, the lock and the listener calls for one key press with text.
void BM_DispatchKeyPress(benchmark::State& bench) {
  std::atomic<long> presses = 0;
  auto state = listening_state(&presses);
  qm::resume_listening(state);
  qm::enable_keyboard(state);
  const qm::InputEvent event{std::string("a"), qm::KeyPress{'A'}};
  for (auto _ : bench) qm::dispatch_input_event(state, event);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_DispatchKeyPress);

struct XFixture {
  XFixture() {
    window = std::make_unique<qm::test::XTextWindow>();
    state = listening_state(&presses);
    qm::hook_start(state);
    while (qm::platform::x11::hook_registry().hooks().empty()) std::this_thread::sleep_for(5ms);
  }
  ~XFixture() {
    qm::hook_shutdown(state);
    qm::platform::end_simulated_input();
    window.reset();
  }
  qm::test::XSession session;
  std::unique_ptr<qm::test::XTextWindow> window;
  std::atomic<long> presses = 0;
  qm::SharedHookState state;
};

XFixture& x_fixture() {
  static XFixture fixture;
  return fixture;
}

// The whole hook path per key event: the server's raw event, its decoding with the key's text, the
// dispatch. 200 press/release pairs are injected while listening; closing the injection returns
// once the hook has handled every one of them.
void BM_HookPerEventOnX(benchmark::State& bench) {
  auto& x = x_fixture();
  constexpr int kPairs = 200;
  for (auto _ : bench) {
    const long before = x.presses.load();
    {
      qm::platform::Injection injection;
      for (int i = 0; i < kPairs; ++i) {
        qm::platform::simulate_input_event('A', true);
        qm::platform::simulate_input_event('A', false);
      }
    }
    if (x.presses.load() - before != kPairs) bench.SkipWithError("the hook missed events");
  }
  bench.SetItemsProcessed(bench.iterations() * kPairs * 2);
  x.window->clear();
}
BENCHMARK(BM_HookPerEventOnX)->Unit(benchmark::kMillisecond)->UseRealTime();

// type_text into a plain X window until the window has received all of it.
void BM_TypeTextIntoXWindow(benchmark::State& bench) {
  auto& x = x_fixture();
  const std::string text = bench.range(0) ? "Dear Sir or Madam, caf\u00e9 \u20ac 100 (see below)."
                                          : "Dear Sir or Madam, thank you for your letter of the 4th.";
  long characters = 0;
  for (auto _ : bench) {
    x.window->clear();
    qm::type_text(x.state, text);
    if (x.window->wait_for_length(text.size(), 5s) != text) bench.SkipWithError("the window got other text");
    for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  bench.counters["chars_per_second"] =
      benchmark::Counter(static_cast<double>(characters), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TypeTextIntoXWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
