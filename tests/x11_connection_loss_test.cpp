// The X server going away under a running hook and simulated typing: each ends what
// used the connection, and the process goes on (Xlib's own handler would end it at
// once from whichever thread noticed first).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "lib/MouseKeyboardHook.h"
#include "lib/keyCodeParser.h"
#include "platform/console.h"
#include "platform/input-simulation.h"
#include "platform/linux/x11-input-shared.h"
#include "support/x-session.h"
#include "support/x-text-window.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionLoss, TheHookAndTheTypingEndWithTheServerAndTheProcessGoesOn) {
  // As the program does at its start: a write to the vanished server's socket must fail, not
  // end the process by SIGPIPE.
  qm::platform::survive_closed_outputs();
  std::optional<qm::test::XSession> session(std::in_place);
  auto state = qm::hook_state_new();
  qm::hook_start(state);
  auto& registry = qm::platform::x11::hook_registry();
  for (int i = 0; i < 500 && registry.hooks().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registry.hooks().size(), 1u);
  {
    qm::test::XTextWindow window;
    qm::type_text(state, "ok \u2603");
    ASSERT_EQ(window.wait_for_length(6, 5s), "ok \u2603");
  }

  session.reset();  // the server ends

  // The hook notices, its thread ends and it leaves the registry.
  for (int i = 0; i < 1000 && !registry.hooks().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(registry.hooks().empty());
  // Simulated input finds its connection lost and fails, without ending the process.
  EXPECT_FALSE(qm::platform::simulate_input_event(qm::vk::letter('A'), true));
  qm::type_text(state, "still here \u2603");
  qm::platform::end_simulated_input();
  qm::hook_shutdown(state);
}

}  // namespace
