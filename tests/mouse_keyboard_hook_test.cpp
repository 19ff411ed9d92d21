// Dispatch of synthetic events: bookkeeping, switches, special codes and the mouse rules.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/MouseKeyboardHook.h"
#include "main/hook-controller.h"

namespace {

using namespace qm;

// Gives the button's name for the log lines. "?" comes back only for a kind matching none of the
// four cases.
std::string name(MouseButton b) {
  switch (b.kind) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
    case MouseButton::Other: return fmt::format("other{}", b.number);
  }
  return "?";
}

// A hook state whose listeners write one line per call.
struct Rig {
  // The listeners capture `this` and append to `log`, so a Rig must stay where it was built. The
  // two arguments become the last two flags of hook_state_with: left and right Control held.
  explicit Rig(bool control_left = false, bool control_right = false)
      : state(hook_state_with(false, false, false, control_left, control_right)) {
    add_key_press_listener(
        state, [this](std::string t, VirtualKey k) { log.push_back(fmt::format("press {:X} '{}'", k, t)); });
    add_key_release_listener(state, [this](std::string t, VirtualKey k) {
      log.push_back(fmt::format("release {:X} '{}'", k, t));
    });
    add_click_listener(state, [this](MouseButton b, double x, double y) {
      log.push_back(fmt::format("click {} {} {}", name(b), x, y));
    });
    add_drag_listener(state, [this](MouseButton b, double x, double y) {
      log.push_back(fmt::format("drag {} {} {}", name(b), x, y));
    });
    add_move_listener(state, [this](double x, double y) { log.push_back(fmt::format("move {} {}", x, y)); });
    add_special_key_listener(state, [this](SpecialKeyCode c) {
      // Indexed by the enum's numeric value, so this order must follow SpecialKeyCode's order.
      constexpr const char* names[] = {"CtrlV", "CtrlC", "CtrlY", "CtrlZ", "F3", "Enter"};
      log.push_back(std::string("special ") + names[static_cast<int>(c)]);
    });
    // As after hook_start, without its thread.
    resume_listening(state);
    enable_keyboard(state);
  }
  void send(const std::vector<InputEvent>& events) {
    for (const auto& e : events) dispatch_input_event(state, e);
  }
  SharedHookState state;
  std::vector<std::string> log;
};

// The event helpers leave `injected` at its default. Only injected() sets it.
InputEvent press(VirtualKey k, std::optional<std::string> text = std::nullopt) {
  return {std::move(text), KeyPress{k}};
}
InputEvent release(VirtualKey k) {
  return {std::nullopt, KeyRelease{k}};
}
InputEvent down(MouseButton b) {
  return {std::nullopt, ButtonPress{b}};
}
InputEvent up(MouseButton b) {
  return {std::nullopt, ButtonRelease{b}};
}
InputEvent move(double x, double y) {
  return {std::nullopt, MouseMove{x, y}};
}
InputEvent wheel(double v) {
  return {std::nullopt, Wheel{0, v}};
}
// Takes the event by value and returns the copy marked as injected.
InputEvent injected(InputEvent e) {
  e.injected = true;
  return e;
}

const MouseButton L = MouseButton::left(), R = MouseButton::right(), M = MouseButton::middle();

struct Case {
  const char* what;
  bool keyboard_enabled;
  bool control_left, control_right;
  std::vector<InputEvent> events;
  std::vector<std::string> expected;
};

TEST(Dispatch, ReportsEachEventToItsListeners) {
  // Each case runs on a fresh Rig. In the Control case: the LeftControl press logs "press A2", V's
  // press logs nothing, and X still logs as a key. V's release while Control is held logs "special
  // CtrlV". After Control's release, a second V release is a plain release. In the drag case: down
  // L / up L clicks at 0 0, since no move came yet. The move with R held drags "left", the last
  // released button. The up R after that move gives no click.
  const std::vector<Case> cases = {
      {"a key with text, a key without",
       true,
       false,
       false,
       {press('A', "a"), release('A'), press(0x70)},
       {"press 41 'a'", "release 41 ''", "press 70 ''"}},
      {"F3 and Return: never their press, a special code on release",
       true,
       false,
       false,
       {press(vk::F3), release(vk::F3), press(vk::Return, "\r"), release(vk::Return)},
       {"special F3", "special Enter"}},
      {"keyboard off: only the special codes",
       false,
       true,
       false,
       {press('A', "a"), release('A'), press(vk::F3), release(vk::F3), release(vk::Return), press('V'),
        release('V'), down(L), up(L), move(1, 2), down(L), move(3, 4)},
       {"special F3", "special Enter", "special CtrlV"}},
      {"left Control held: V C Y Z are shortcuts",
       true,
       true,
       false,
       {press('V', "\x16"), release('V'), press('C'), release('C'), press('Y'), release('Y'), press('Z'),
        release('Z')},
       {"special CtrlV", "special CtrlC", "special CtrlY", "special CtrlZ"}},
      {"right Control held counts too",
       true,
       false,
       true,
       {press('C', "\x03"), release('C')},
       {"special CtrlC"}},
      {"without Control they are letters",
       true,
       false,
       false,
       {press('V', "v"), release('V'), press('X', "x"), release('X')},
       {"press 56 'v'", "release 56 ''", "press 58 'x'", "release 58 ''"}},
      {"Control followed through its own events; other letters stay keys",
       true,
       false,
       false,
       {press(vk::LeftControl), press('V'), press('X', "\x18"), release('V'), release(vk::LeftControl),
        release('V')},
       {"press A2 ''", "press 58 '\x18'", "special CtrlV", "release A2 ''", "release 56 ''"}},
      {"a click without a move between press and release, at the last move's position",
       true,
       false,
       false,
       {move(10, 20), down(L), up(L), down(R), up(R)},
       {"move 10 20", "click left 10 20", "click right 10 20"}},
      {"a move between press and release suppresses the click",
       true,
       false,
       false,
       {down(M), move(5, 6), up(M)},
       {"move 5 6"}},
      {"left held before any release: neither drag nor move",
       true,
       false,
       false,
       {down(L), move(1, 1), move(2, 2), up(L)},
       {}},
      {"a drag carries the button of the last release, not the one held",
       true,
       false,
       false,
       {down(L), up(L), down(R), move(3, 4), up(R), move(5, 5)},
       {"click left 0 0", "drag left 3 4", "move 5 5"}},
      {"the extra buttons click as Other",
       true,
       false,
       false,
       {down(MouseButton::other(2)), up(MouseButton::other(2))},
       {"click other2 0 0"}},
      {"the wheel reaches no listener and does not count as a move",
       true,
       false,
       false,
       {down(L), wheel(1), wheel(-1), up(L)},
       {"click left 0 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.control_left, c.control_right);
    // Rig enables the keyboard, so the off cases disable it after construction. Their control_left
    // flag makes V a CtrlV code even then.
    if (!c.keyboard_enabled) disable_keyboard(rig.state);
    rig.send(c.events);
    EXPECT_EQ(rig.log, c.expected);
  }
}

// With the keyboard off the mouse fields still change. After up(L), R is still down, so the move
// after re-enabling is a drag carrying L, the last released button.
TEST(Dispatch, WithTheKeyboardOffTheMouseIsStillFollowed) {
  Rig rig;
  disable_keyboard(rig.state);
  rig.send({move(7, 8), down(L), down(R)});
  // No move came after the presses, so moved_since_press stays false.
  EXPECT_TRUE(rig.state->left_down && rig.state->right_down && rig.state->moved_since_press == false);
  EXPECT_EQ(rig.state->last_x, 7);
  rig.send({up(L)});
  EXPECT_EQ(rig.state->last_button, L);
  enable_keyboard(rig.state);
  rig.send({move(9, 9)});
  EXPECT_EQ(rig.log, std::vector<std::string>{"drag left 9 9"});
}

// Every event is sent injected, and the whole table runs once listening and once paused. CapsLock
// toggles on each press and ignores its release. Shift and Control set on press and clear on their
// own release. LeftAlt touches none of the flags.
TEST(Dispatch, ModifierFlagsFollowEveryKeyEvent) {
  struct Flags {
    bool caps, shift_l, shift_r, ctrl_l, ctrl_r;
    bool operator==(const Flags&) const = default;
  };
  const auto flags = [](const HookState& s) {
    return Flags{s.caps_lock_on, s.shift_left, s.shift_right, s.control_left, s.control_right};
  };
  const struct {
    std::vector<InputEvent> events;
    Flags expected;
  } cases[] = {
      {{press(vk::CapsLock)}, {true, false, false, false, false}},
      {{press(vk::CapsLock), release(vk::CapsLock)}, {true, false, false, false, false}},
      {{press(vk::CapsLock), press(vk::CapsLock)}, {false, false, false, false, false}},
      {{press(vk::LeftShift), press(vk::RightShift), press(vk::LeftControl), press(vk::RightControl)},
       {false, true, true, true, true}},
      {{press(vk::LeftShift), press(vk::RightShift), release(vk::LeftShift)},
       {false, false, true, false, false}},
      {{press(vk::RightControl), release(vk::RightControl), press(vk::LeftAlt)},
       {false, false, false, false, false}},
  };
  for (const bool listening : {true, false}) {
    for (const auto& c : cases) {
      Rig rig;
      if (!listening) pause_listening(rig.state);
      // Injected or not, paused or not: the flags follow what the keyboard does.
      for (const auto& e : c.events) dispatch_input_event(rig.state, injected(e));
      EXPECT_EQ(flags(*rig.state), c.expected);
    }
  }
}

// While paused, injected events reach no listener and leave the mouse bookkeeping untouched. The
// user's own events still pass, so release(F3) still yields its special code.
TEST(Dispatch, WhilePausedOnlyTheProgramsOwnEventsAreHeldBack) {
  Rig rig;
  pause_listening(rig.state);
  rig.send({injected(press('A', "a")), injected(release('A')), injected(release(vk::Return)),
            injected(down(L)), injected(move(4, 4)), injected(up(L))});
  EXPECT_EQ(rig.log, std::vector<std::string>{});
  // The injected mouse events changed nothing either.
  EXPECT_FALSE(rig.state->moved_since_press);
  EXPECT_EQ(rig.state->last_x, 0);
  EXPECT_FALSE(rig.state->last_button.has_value());
  // The user's own keys typed meanwhile still reach the listeners, in order.
  rig.send({press('B', "b"), injected(press('C', "c")), release('B'), release(vk::F3)});
  EXPECT_EQ(rig.log, (std::vector<std::string>{"press 42 'b'", "release 42 ''", "special F3"}));
  // Once resumed, even injected events are reported (nothing injects while listening).
  resume_listening(rig.state);
  rig.send({injected(press('D', "d"))});
  EXPECT_EQ(rig.log.back(), "press 44 'd'");
}

// Each listener takes the text by value: the first appends "1" to its own copy, so the second
// still gets plain "a".
TEST(Dispatch, ListenersAreCalledInRegistrationOrderEachWithItsOwnText) {
  auto state = hook_state_with(false, false, false, false, false);
  std::vector<std::string> seen;
  add_key_press_listener(state, [&](std::string t, VirtualKey) {
    t += "1";
    seen.push_back(t);
  });
  add_key_press_listener(state, [&](std::string t, VirtualKey) { seen.push_back(t + "2"); });
  resume_listening(state);
  enable_keyboard(state);
  dispatch_input_event(state, press('A', "a"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2"}));
}

// DISPLAY is pointed at :4093, where the test expects no server, and the old value is kept for
// restoring.
TEST(HookStart, WithoutADisplayStartsOneThreadOnlyOnce) {
  const char* previous = std::getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  ::setenv("DISPLAY", ":4093", 1);  // no server there
  auto state = hook_state_new();
  EXPECT_FALSE(state->caps_lock_on || state->shift_left || state->control_left);
  hook_start(state);
  // The hook thread ends on its own here, since no hook can be installed without a server.
  hook_shutdown(state);  // the thread ended on its own: the hook could not be installed
  // started, listening and the keyboard flag stay set after the failed attempt.
  EXPECT_TRUE(state->started);
  EXPECT_TRUE(is_listening(state));
  EXPECT_TRUE(state->keyboard_enabled);
  // Once `started` is set, a second hook_start leaves thread_running false.
  hook_start(state);
  EXPECT_FALSE(state->thread_running);  // no second attempt
  // DISPLAY is put back, or removed again if it was absent before.
  if (previous) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace

namespace {

// Eight threads call init_hook_controller at once. All must get the same pointer, and
// hook_controller() must return it afterwards. Nothing here calls hook_start, so `started` stays
// false.
TEST(HookController, IsCreatedOnceAndSharedByEveryThread) {
  std::vector<qm::SharedHookState> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = qm::init_hook_controller(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(qm::hook_controller(), seen.front());
  EXPECT_FALSE(qm::hook_controller()->started);
}

}  // namespace
