// The foreground query and the window sensor with real X client windows under a real
// window manager (openbox): which process is in front, and whether it is enabled.
#include "assets/window-sensor.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "assets/io-processor.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager-foreground.h"
#include "lib/windowManager.h"
#include "main/process-state.h"
#include "support/app-database.h"
#include "support/desktop-services.h"
#include "support/engine-fixture.h"
#include "support/x-session.h"

namespace {

using namespace std::chrono_literals;
using qm::test::eventually;
using qm::test::run_program;
using qm::test::threads_named;

constexpr auto* set_buffer = &qm::test::EngineFixture::set_buffer;
constexpr auto* buffer = &qm::test::EngineFixture::buffer;

// One X server with openbox and the test's windows for the whole program; each test
// gets its own database with its own enabled list.
class WindowSensor : public qm::test::AppDatabaseTest {
 protected:
  struct Window {
    qm::test::ChildProcess process;
    std::string id;  // X window id
  };

  static void SetUpTestSuite() {
    session_ = new qm::test::XSession({.window_manager = true});
    tools_ = new qm::test::TempDir;
    // Programs of their own names: one named like an excluded Windows program, one
    // that no list names.
    std::filesystem::copy_file("/usr/bin/xterm", tools_->path() + "/explorer.exe");
    std::filesystem::copy_file("/usr/bin/xterm", tools_->path() + "/notes-app");
  }
  static void TearDownTestSuite() {
    windows_.clear();
    delete tools_;
    delete session_;
  }

  void SetUp() override {
    qm::stop_window_sensor();
    ASSERT_TRUE(eventually([] { return threads_named("window-sensor") == 0; }));
  }
  void TearDown() override {
    qm::stop_window_sensor();
    eventually([] { return threads_named("window-sensor") == 0; });
  }

  void enable(const std::vector<std::string>& names) {
    ASSERT_TRUE(qm::update_enabled_apps());  // a fresh database with its default rows
    for (const auto& name : names) {
      const auto added = qm::add_software(name, name + " label");
      ASSERT_TRUE(added) << added.error();
    }
    ASSERT_TRUE(qm::update_enabled_apps());
  }

  // A window of its own process, found by its unique title and mapped.
  static Window& window(const std::string& title, const std::vector<std::string>& argv) {
    if (auto found = windows_.find(title); found != windows_.end()) return found->second;
    Window w;
    std::vector<std::string> with_title = argv;
    with_title.insert(with_title.begin() + 1, {"-title", title});
    w.process = session_->spawn(with_title);
    std::string ids;
    eventually([&] {
      ids.clear();
      return run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(w.process.pid())},
                         &ids) == 0 &&
             !ids.empty();
    });
    w.id = ids.substr(0, ids.find('\n'));
    return windows_.emplace(title, std::move(w)).first->second;
  }
  static Window& xterm(int n) { return window("qm-term-" + std::to_string(n), {"xterm"}); }
  static Window& other() { return window("qm-other", {tools_->path() + "/notes-app"}); }
  static Window& excluded() { return window("qm-excluded", {tools_->path() + "/explorer.exe"}); }

  // Brings the window to the front through the window manager, as the keyboard would.
  static void activate(const Window& w) {
    run_program({"xdotool", "windowactivate", "--sync", w.id});
    eventually(
        [&] { return qm::get_foreground_window().process_id == static_cast<std::uint32_t>(w.process.pid()); },
        5s);
  }

  static qm::test::XSession* session_;
  static qm::test::TempDir* tools_;
  static std::map<std::string, Window> windows_;
};

qm::test::XSession* WindowSensor::session_ = nullptr;
qm::test::TempDir* WindowSensor::tools_ = nullptr;
std::map<std::string, WindowSensor::Window> WindowSensor::windows_;

TEST_F(WindowSensor, TheForegroundQueryNamesTheProcessOfTheActiveWindow) {
  const struct {
    Window& window;
    const char* name;
  } cases[] = {
      {xterm(1), "xterm"}, {other(), "notes-app"}, {excluded(), "explorer.exe"}, {xterm(2), "xterm"}};
  for (const auto& c : cases) {
    activate(c.window);
    const auto info = qm::get_foreground_window();
    EXPECT_EQ(info.process_id, static_cast<std::uint32_t>(c.window.process.pid())) << c.name;
    EXPECT_EQ(info.app_name, c.name);
  }
  // A window that does not give its process id: the X server knows whose it is.
  run_program({"xprop", "-id", other().id, "-remove", "_NET_WM_PID"});
  activate(other());
  const auto info = qm::get_foreground_window();
  EXPECT_EQ(info.process_id, static_cast<std::uint32_t>(other().process.pid()));
  EXPECT_EQ(info.app_name, "notes-app");
}

TEST_F(WindowSensor, TheCheckFollowsTheEnabledListTheExclusionsAndUnknownPrograms) {
  enable({"xterm", "explorer.exe", "NOTES-APP"});
  const struct {
    Window& window;
    bool enabled;
    const char* why;
  } cases[] = {
      {xterm(1), true, "in the list"},
      {other(), false, "the list has it in other letter case only"},
      {excluded(), false, "excluded even though it is in the list"},
      {xterm(2), true, "in the list"},
  };
  for (const auto& c : cases) {
    activate(c.window);
    EXPECT_EQ(qm::check_foreground_app(), c.enabled) << c.why;
  }
}

TEST_F(WindowSensor, MovingToAnotherEnabledProcessResetsTheBufferOnce) {
  enable({"xterm"});
  activate(xterm(1));
  qm::check_foreground_app();  // the first process seen
  qm::set_debug_switch(true);
  struct Step {
    Window& window;
    bool reset;
    const char* why;
  };
  const Step steps[] = {
      {xterm(1), false, "same process again"},
      {xterm(2), true, "another process of the same program"},
      {xterm(2), false, "checked twice: reset once"},
      {other(), false, "to a program that is not enabled"},
      {xterm(2), false, "back to the process seen last"},
      {xterm(1), true, "back to the first process"},
  };
  for (const auto& step : steps) {
    activate(step.window);
    set_buffer("typed so far");
    testing::internal::CaptureStdout();
    qm::check_foreground_app();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(buffer(), step.reset ? "" : "typed so far") << step.why;
    EXPECT_EQ(out, step.reset ? "Window Change buffer sense\n" : "") << step.why;
    if (step.reset) {
      EXPECT_EQ(qm::tracked_process_id(), static_cast<std::uint32_t>(step.window.process.pid()));
    }
  }
  qm::set_debug_switch(false);
}

TEST_F(WindowSensor, TheSensorThreadKeepsTheFlagWhileItRuns) {
  enable({"xterm"});
  activate(other());
  qm::start_window_sensor();
  EXPECT_EQ(threads_named("window-sensor"), 1);
  EXPECT_TRUE(eventually([] { return !qm::foreground_app_enabled.load(); }, 3s));
  activate(xterm(1));
  EXPECT_TRUE(eventually([] { return qm::foreground_app_enabled.load(); }, 3s))
      << "the poll did not see xterm";
  qm::stop_window_sensor();
  EXPECT_TRUE(eventually([] { return threads_named("window-sensor") == 0; }, 1s)) << "a stop ends the thread";
  activate(other());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(qm::foreground_app_enabled.load()) << "a stopped sensor writes nothing";
}

TEST_F(WindowSensor, StopAndStartNeverLeaveTwoSensorThreads) {
  enable({"xterm"});
  activate(xterm(1));
  int most = 0;
  for (int i = 0; i < 30; ++i) {
    qm::start_window_sensor();
    if (i % 3 == 0) qm::start_window_sensor();  // a second start while it runs returns at once
    most = std::max(most, threads_named("window-sensor"));
    qm::stop_window_sensor();
    most = std::max(most, threads_named("window-sensor"));
  }
  qm::start_window_sensor();
  most = std::max(most, threads_named("window-sensor"));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(threads_named("window-sensor"), 1);
}

// The query answers from what the server last told it: a change of the focused window's
// process id, or of the focus, shows in the next answer without anything else happening.
TEST_F(WindowSensor, TheAnswerFollowsChangesOfTheFocusedWindow) {
  const auto stand_in = std::to_string(xterm(1).process.pid());  // made first: a new window takes the focus
  Window& w = window("qm-changing", {tools_->path() + "/notes-app"});
  activate(w);
  ASSERT_EQ(run_program({"xprop", "-id", w.id, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", stand_in}), 0);
  EXPECT_TRUE(eventually([&] { return std::to_string(qm::get_foreground_window().process_id) == stand_in; }, 5s));
  EXPECT_EQ(qm::get_foreground_window().app_name, "xterm");
  ASSERT_EQ(run_program({"xprop", "-id", w.id, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
                         std::to_string(w.process.pid())}),
            0);
  EXPECT_TRUE(eventually([&] { return qm::get_foreground_window().app_name == "notes-app"; }, 5s));
  // The window goes away with the focus on it: the answer does not stay on it.
  const auto gone = static_cast<std::uint32_t>(w.process.pid());
  w.process.stop();
  EXPECT_TRUE(eventually([&] { return qm::get_foreground_window().process_id != gone; }, 5s));
  windows_.erase("qm-changing");
  activate(xterm(2));
  EXPECT_EQ(qm::get_foreground_window().app_name, "xterm");
}

// Keys go to the keyboard focus: the answer asked anew names the focused window's process at
// once, before the window manager's _NET_ACTIVE_WINDOW says so, and even when that says otherwise.
TEST_F(WindowSensor, TheAnswerAskedAnewNamesTheKeyboardFocusAtOnce) {
  activate(xterm(1));
  for (Window* w : {&xterm(2), &other(), &xterm(1)}) {
    // Moved by a client itself, as a window that takes the focus does.
    ASSERT_EQ(run_program({"xdotool", "windowfocus", "--sync", w->id}), 0);
    qm::forget_foreground_window();
    EXPECT_EQ(qm::get_foreground_window().process_id, static_cast<std::uint32_t>(w->process.pid()));
  }
  {
    // A _NET_ACTIVE_WINDOW that names another window.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const char* name = "_NET_ACTIVE_WINDOW";
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    ASSERT_NE(atom, nullptr);
    const auto claimed = static_cast<std::uint32_t>(std::stoul(xterm(2).id));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                        atom->atom, XCB_ATOM_WINDOW, 32, 1, &claimed);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // done once this returns
    std::free(atom);
    xcb_disconnect(c);
  }
  qm::forget_foreground_window();
  EXPECT_EQ(qm::get_foreground_window().process_id, static_cast<std::uint32_t>(xterm(1).process.pid()));
  activate(other());  // the window manager's word again, for what follows
}

}  // namespace
