// The hook and simulated typing on a real X server: xdotool as the user, a plain Xlib window as the
// focused application.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/MouseKeyboardHook.h"
#include "lib/keyCodeParser.h"
#include "platform/input-simulation.h"
#include "platform/linux/x11-input-shared.h"
#include "support/x-session.h"
#include "support/x-text-window.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
// Xlib names core event types with macros that clash with the program's event kinds.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

namespace {

using namespace std::chrono_literals;
using qm::test::run_program;

// Everything the listeners were called with, one line per call.
class Recorder {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Waits until a line equal to `line` has been recorded.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string button_name(qm::MouseButton b) {
  switch (b.kind) {
    case qm::MouseButton::Left: return "left";
    case qm::MouseButton::Right: return "right";
    case qm::MouseButton::Middle: return "middle";
    case qm::MouseButton::Other: return fmt::format("other{}", b.number);
  }
  return "?";
}

std::string special_name(qm::SpecialKeyCode c) {
  constexpr const char* names[] = {"CtrlV", "CtrlC", "CtrlY", "CtrlZ", "F3", "Enter"};
  return names[static_cast<int>(c)];
}

class InputOnX : public ::testing::Test {
 public:
 protected:
  void SetUp() override {
    window_ = std::make_unique<qm::test::XTextWindow>();
    state_ = qm::hook_state_new();
    auto* r = &recorder_;
    qm::add_key_press_listener(state_, [r](std::string text, qm::VirtualKey key) {
      r->add(fmt::format("press {:02X} '{}'", key, text));
    });
    qm::add_key_release_listener(
        state_, [r](std::string, qm::VirtualKey key) { r->add(fmt::format("release {:02X}", key)); });
    qm::add_click_listener(state_, [r](qm::MouseButton b, double x, double y) {
      r->add(fmt::format("click {} {} {}", button_name(b), x, y));
    });
    qm::add_drag_listener(state_, [r](qm::MouseButton b, double x, double y) {
      r->add(fmt::format("drag {} {} {}", button_name(b), x, y));
    });
    qm::add_move_listener(state_, [r](double x, double y) { r->add(fmt::format("move {} {}", x, y)); });
    qm::add_special_key_listener(state_, [r](qm::SpecialKeyCode c) { r->add("special " + special_name(c)); });
    qm::hook_start(state_);
    // The hook is ready once its marker window is registered.
    for (int i = 0; i < 500 && qm::platform::x11::hook_registry().hooks().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(qm::platform::x11::hook_registry().hooks().empty());
  }

  void TearDown() override {
    qm::hook_shutdown(state_);
    window_.reset();
  }

  // Runs xdotool and waits until the hook has seen an F12 sent after it, so every event of the
  // command has been dispatched.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    if (args.size() > 1) {
      ASSERT_EQ(run_program(args), 0);
    }
    ASSERT_EQ(run_program({"xdotool", "key", "F12"}), 0);
    ASSERT_TRUE(recorder_.wait_for("release 7B"));
  }

  // The recorded lines without the F12 fences.
  std::vector<std::string> lines_without_fences() const {
    std::vector<std::string> out;
    for (auto& l : recorder_.lines()) {
      if (l != "press 7B ''" && l != "release 7B") out.push_back(l);
    }
    return out;
  }

  // One server for the whole program: the process keeps one connection for simulated input.
  static void SetUpTestSuite() { session_ = new qm::test::XSession; }
  static void TearDownTestSuite() {
    qm::platform::end_simulated_input();
    delete session_;
    session_ = nullptr;
  }

  static qm::test::XSession* session_;
  std::unique_ptr<qm::test::XTextWindow> window_;
  qm::SharedHookState state_;
  Recorder recorder_;
};

qm::test::XSession* InputOnX::session_ = nullptr;

TEST_F(InputOnX, KeysReachTheListenersWithVirtualKeysAndTexts) {
  // xdotool's chords press the keys in order, then release the modifier (twice) before the key.
  xdotool({"key", "a", "shift+b", "5", "shift+1", "comma", "space", "Return", "F3", "BackSpace", "keydown",
           "Control_L", "key", "v", "keyup", "Control_L"});
  const std::vector<std::string> expected = {
      "press 41 'a'",  "release 41",   "press A0 ''",   "press 42 'B'", "release A0",   "release A0",
      "release 42",    "press 35 '5'", "release 35",    "press A0 ''",  "press 31 '!'", "release A0",
      "release A0",    "release 31",   "press BC ','",  "release BC",   "press 20 ' '", "release 20",
      "special Enter", "special F3",   "press 08 '\b'", "release 08",   "press A2 ''",  "special CtrlV",
      "release A2",    "release A2",
  };
  EXPECT_EQ(lines_without_fences(), expected);
}

// A window made after the hook began takes the focus itself: the listeners hear of the move
// after the key typed before it and before the key typed after it.
TEST_F(InputOnX, AFocusMoveIsToldInItsPlaceAmongTheKeys) {
  auto* r = &recorder_;
  qm::add_focus_listener(state_, [r] { r->add("focus"); });
  xdotool({"key", "a"});
  qm::test::XTextWindow second;
  xdotool({"key", "b"});
  const auto lines = lines_without_fences();
  const auto a = std::find(lines.begin(), lines.end(), "release 41");
  const auto b = std::find(lines.begin(), lines.end(), "press 42 'b'");
  ASSERT_TRUE(a != lines.end() && b != lines.end() && a < b) << fmt::format("{}", fmt::join(lines, ", "));
  EXPECT_GT(b - a, 1) << "no focus move between the keys";
  EXPECT_TRUE(std::all_of(a + 1, b, [](const std::string& l) { return l == "focus"; }))
      << fmt::format("{}", fmt::join(lines, ", "));
  EXPECT_EQ(second.wait_for_length(1, 5s), "b");
}

TEST_F(InputOnX, AKeymapChangeIsPickedUpWithoutARestart) {
  ASSERT_EQ(run_program({"setxkbmap", "de"}), 0);
  xdotool({"key", "odiaeresis", "z", "y"});
  ASSERT_EQ(run_program({"setxkbmap", "us"}), 0);
  const auto lines = lines_without_fences();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].substr(9), "'ö'");
  EXPECT_EQ(lines[2], "press 5A 'z'");  // the German Z key sits where the US layout has Y
  EXPECT_EQ(lines[4], "press 59 'y'");
}

TEST_F(InputOnX, AHeldKeyRepeatsAsOftenAsTheApplicationSeesIt) {
  ASSERT_EQ(run_program({"xdotool", "keydown", "a"}), 0);
  std::this_thread::sleep_for(900ms);
  xdotool({"keyup", "a"});
  const std::string typed = window_->wait_until_quiet(300ms, 5s);
  ASSERT_GT(typed.size(), 2u) << "the server did not repeat the key";
  EXPECT_EQ(typed, std::string(typed.size(), 'a'));
  auto lines = lines_without_fences();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "release 41");
  lines.pop_back();
  for (const auto& l : lines) EXPECT_EQ(l, "press 41 'a'");
  // One press per character, however the server's repeat timer keeps time under load.
  EXPECT_EQ(lines.size(), typed.size());
}

TEST_F(InputOnX, ClicksMovesAndDragsReachTheirListeners) {
  // A warp moves the pointer without a motion event; the relative step that follows is one.
  xdotool({"mousemove", "99", "119", "mousemove_relative", "1", "1", "click", "1"});
  EXPECT_EQ(lines_without_fences(), (std::vector<std::string>{"move 100 120", "click left 100 120"}));
  recorder_.clear();
  // Press, move, release: a drag with the button of the last release, and no click; the wheel
  // reaches no listener.
  xdotool({"mousedown", "3", "mousemove_relative", "50", "50", "mouseup", "3", "click", "4", "click", "5"});
  EXPECT_EQ(lines_without_fences(), (std::vector<std::string>{"drag left 150 170"}));
}

TEST_F(InputOnX, TypedTextArrivesExactlyAndNoShiftStaysHeld) {
  const std::string text = "Hello, World! caf\u00e9 \u20ac 42 ~_+{}|:\"<>?\tend";
  qm::type_text(state_, text);
  EXPECT_EQ(window_->wait_for_length(text.size(), 5s), text);
  EXPECT_TRUE(qm::test::no_shift_held());
  // None of it reached a listener.
  xdotool({});
  EXPECT_EQ(lines_without_fences(), std::vector<std::string>{});
}

// Each layout types the text exactly: its own keys with the modifiers of their level (Shift,
// AltGr), and spare key codes only for what it has no key for.
TEST_F(InputOnX, EveryLayoutTypesExactlyTheText) {
  const std::string ascii = "a/b@c;d[e]f:1!x`z ~^{}|\"<>?=+-_#$%&*()',.\\ 0123456789 AZ";
  const std::string lacking = "\u2192\u2603";  // an arrow and a snowman: on no layout here
  const struct {
    const char* layout;
    std::string own;
  } layouts[] = {
      {"us", "Hello World"},
      {"de", "\u00e4\u00f6\u00fc\u00df\u00c4\u00d6\u00dc\u20ac\u00b5\u00b2"},
      {"fr", "\u00e9\u00e8\u00e0\u00f9\u00e7\u00b2\u20ac\u00a7"},
      {"ru", "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0451\u0401 \u2116"},
      {"jp", "\u00a5|\\_"},
  };
  for (const auto& l : layouts) {
    ASSERT_EQ(run_program({"setxkbmap", l.layout}), 0);
    for (const std::string& text : {ascii, l.own, lacking, l.own + " " + ascii + lacking}) {
      SCOPED_TRACE(std::string(l.layout) + ": " + text);
      window_->clear();
      qm::type_text(state_, text);
      EXPECT_EQ(window_->wait_for_length(text.size(), 5s), text);
      EXPECT_TRUE(qm::test::no_shift_held());
    }
  }
  ASSERT_EQ(run_program({"setxkbmap", "us"}), 0);
}

// More distinct characters without a key than there are spare key codes: no code is bound to
// another character while the application may not have read the key that used it.
TEST_F(InputOnX, MoreCharactersWithoutAKeyThanSpareKeyCodesAllArrive) {
  const std::string pangram =
      "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
      "\u043c\u044f\u0433\u043a\u0438\u0445 \u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a"
      "\u0438\u0445 \u0431\u0443\u043b\u043e\u043a, \u0434\u0430 \u0432\u044b\u043f\u0435\u0439 "
      "\u0436\u0435 \u0447\u0430\u044e";
  ASSERT_GT(qm::test::distinct_characters(pangram), qm::test::spare_key_codes() + 5);
  qm::type_text(state_, pangram);
  EXPECT_EQ(window_->wait_for_length(pangram.size(), 10s), pangram);
}

// Key codes that someone else binds after the typing has begun are theirs: a user's own binding
// and the keys of a layout switched to later stay as they made them.
TEST_F(InputOnX, BindingsMadeAfterTheStartAreLeftAlone) {
  qm::type_text(state_, "\u00e9");  // connects, and takes the spare codes of the US layout
  ASSERT_EQ(window_->wait_for_length(2, 5s), "\u00e9");
  window_->clear();
  ASSERT_EQ(run_program({"setxkbmap", "jp"}), 0);
  ASSERT_EQ(run_program({"xmodmap", "-e", "keycode 248 = F13"}), 0);
  const auto jp_before = qm::test::key_mapping();
  ASSERT_FALSE(jp_before[97].empty());
  ASSERT_FALSE(jp_before[132].empty());
  ASSERT_EQ(jp_before[248].front(), XK_F13);
  std::string accents;
  for (const char* c : {"\u00e0", "\u00e1", "\u00e2", "\u00e3", "\u00e4", "\u00e5", "\u00e8", "\u00e9",
                        "\u00ea", "\u00eb", "\u00ec", "\u00ed", "\u00ee", "\u00ef", "\u00f2", "\u00f3",
                        "\u00f4", "\u00f5", "\u00f6", "\u00f9", "\u00fa", "\u00fb", "\u00fc"})
    accents += c;
  qm::type_text(state_, accents);
  EXPECT_EQ(window_->wait_for_length(accents.size(), 10s), accents);
  // The spare codes stay bound while the process runs; none of them is one of those.
  EXPECT_FALSE(qm::test::codes_bound_to(accents).empty());
  const auto after = qm::test::key_mapping();
  EXPECT_EQ(after[97], jp_before[97]);
  EXPECT_EQ(after[132], jp_before[132]);
  EXPECT_EQ(after[248], jp_before[248]) << "the user's binding was changed";
  ASSERT_EQ(run_program({"setxkbmap", "us"}), 0);
}

// However a typing process ends, the spare key codes it bound get their empty mapping back;
// those of a killed one are given back by the next run.
TEST_F(InputOnX, NoSpareBindingOutlivesTheProcessThatMadeIt) {
  const std::string typer = std::string(QM_BINARY_DIR) + "/tools/qm-type-text/qm-type-text";
  const std::string text = "\u2603\u2192\u00e9\u0436";
  const auto none_left = [&] {
    EXPECT_EQ(qm::test::codes_bound_to(text), std::vector<unsigned>{});
    EXPECT_EQ(qm::test::root_properties("_QUILLMATE_SPARE_KEYS_"), std::vector<std::string>{});
  };
  {
    SCOPED_TRACE("ends on its own");
    window_->clear();
    ASSERT_EQ(run_program({typer, text}), 0);
    EXPECT_EQ(window_->wait_for_length(text.size(), 5s), text);
    none_left();
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(fmt::format("ended by signal {}", signal));
    window_->clear();
    auto process = session_->spawn({typer, "--stay", text});
    ASSERT_EQ(window_->wait_for_length(text.size(), 5s), text);
    ::kill(process.pid(), signal);
    EXPECT_EQ(process.wait(10000), 128 + signal);
    none_left();
  }
  {
    SCOPED_TRACE("killed, then started again");
    window_->clear();
    auto process = session_->spawn({typer, "--stay", text});
    ASSERT_EQ(window_->wait_for_length(text.size(), 5s), text);
    ::kill(process.pid(), SIGKILL);
    EXPECT_EQ(process.wait(10000), -1);
    EXPECT_EQ(qm::test::codes_bound_to(text).size(), 4u) << "nothing was left to give back";
    EXPECT_EQ(qm::test::root_properties("_QUILLMATE_SPARE_KEYS_").size(), 1u);
    ASSERT_EQ(run_program({typer, "x"}), 0);
    none_left();
  }
}

// The pointer moving all the time while replacements are sent: each one's catching up with the
// hook (with the server held) completes, and its text arrives.
TEST_F(InputOnX, ReplacementsWhileThePointerMovesArrive) {
  std::atomic<bool> moving = true;
  std::thread mover([&] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    for (int i = 0; moving; ++i) {
      XTestFakeRelativeMotionEvent(d, (i / 50) % 2 ? -1 : 1, 1, CurrentTime);
      XFlush(d);
      if (i % 100 == 99) XTestFakeMotionEvent(d, -1, 200, 200, CurrentTime);
      std::this_thread::sleep_for(1ms);
    }
    XCloseDisplay(d);
  });
  constexpr int kReplacements = 60;
  int caught_up = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < kReplacements; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    qm::pause_listening(state_);
    const auto start = std::chrono::steady_clock::now();
    {
      qm::platform::Injection injection;
      if (injection.catch_up()) ++caught_up;
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      (void)qm::replace_text(state_, 0, "x");
    }
    qm::resume_listening(state_);
  }
  moving = false;
  mover.join();
  EXPECT_EQ(caught_up, kReplacements);
  EXPECT_EQ(window_->wait_for_length(kReplacements, 10s), std::string(kReplacements, 'x'));
  std::printf("slowest catching up: %.2f ms\n", std::chrono::duration<double, std::milli>(slowest).count());
}

// Caps Lock changes the level of letter keys; the typing takes it into account, so the
// application gets the text as it is, as the engine's buffer holds it.
TEST_F(InputOnX, WithCapsLockOnTheTextStillArrivesAsItIs) {
  xdotool({"key", "Caps_Lock"});
  // Through spare key codes too: case pairs the server does not know (œ, ə, ŵ), and characters
  // whose case forms do not lead back to them (ß, the Kelvin, Ohm and Angstrom signs, ǅ, ϴ).
  const std::string text =
      "Hello, World! ab?a!1 \u00e9\u00c9 \u00df \u0153\u0152 \u0259\u018f \u0175\u0174 \u212a \u2126 "
      "\u212b \u01c5 \u03f4";
  qm::type_text(state_, text);
  EXPECT_EQ(window_->wait_for_length(text.size(), 5s), text);
  xdotool({"key", "Caps_Lock"});
  EXPECT_TRUE(qm::test::no_shift_held());
}

TEST_F(InputOnX, AHeldShiftIsReleasedForTheTextAndPressedBack) {
  xdotool({"keydown", "Shift_L"});
  qm::type_text(state_, "ab");
  EXPECT_EQ(window_->wait_for_length(2, 5s), "ab");
  EXPECT_FALSE(qm::test::no_shift_held());
  ASSERT_EQ(run_program({"xdotool", "keyup", "Shift_L"}), 0);
  EXPECT_TRUE(qm::test::no_shift_held());
}

TEST_F(InputOnX, EventsInjectedWhilePausedReachNoListenerButTheNextUserKeyDoes) {
  std::vector<qm::InputEventKind> events;
  for (int i = 0; i < 1000; ++i) {
    events.emplace_back(qm::KeyPress{'A'});
    events.emplace_back(qm::KeyRelease{'A'});
  }
  qm::pause_listening(state_);
  ASSERT_TRUE(qm::send_input_events(events));
  qm::resume_listening(state_);
  xdotool({"key", "b"});
  EXPECT_EQ(lines_without_fences(), (std::vector<std::string>{"press 42 'b'", "release 42"}));
  EXPECT_EQ(window_->wait_for_length(1001, 5s), std::string(1000, 'a') + "b");
}

TEST_F(InputOnX, AUserTypingAtFullSpeedDuringReplacementsLosesNothingAndNeverLandsInside) {
  std::string user;
  while (user.size() < 600) user += "the quick brown fox jumps over the lazy dog ";
  auto typist = session_->spawn({"xdotool", "type", "--delay", "0", user});
  const std::string replacement = "[QM-7]";
  int replacements = 0;
  while (typist.running() && replacements < 2000) {
    ASSERT_TRUE(qm::replace_text(state_, 0, replacement));
    ++replacements;
  }
  ASSERT_EQ(typist.wait(10000), 0);
  xdotool({});

  // The listeners got every one of the user's keys, in order, and none of the program's.
  std::string heard;
  for (const auto& l : lines_without_fences()) {
    if (l.rfind("press ", 0) == 0) heard += l.substr(10, l.size() - 11);
  }
  EXPECT_EQ(heard, user);

  // The window got the user's text with each replacement whole between two of its keys.
  const std::string got = window_->wait_for_length(user.size() + replacements * replacement.size(), 10s);
  std::string rest;
  int whole = 0;
  for (std::size_t i = 0; i < got.size();) {
    if (got.compare(i, replacement.size(), replacement) == 0) {
      ++whole;
      i += replacement.size();
    } else {
      rest += got[i++];
    }
  }
  EXPECT_EQ(rest, user);
  EXPECT_EQ(whole, replacements);
  EXPECT_GT(replacements, 5) << "the typist finished before the replacements overlapped it";
  std::printf("%d replacements while the typist typed %zu characters\n", replacements, user.size());
}

}  // namespace
