// The Active switch with everything it drives being real: the window sensor over real
// windows, the hook's keyboard switch, the typed buffer, the tray icon docked in trayer
// and the toast shown by dunst on a private session bus.
#include "main/process-state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "assets/io-processor.h"
#include "assets/tray-bar.h"
#include "assets/window-sensor.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "main/hook-controller.h"
#include "support/app-database.h"
#include "support/desktop-services.h"
#include "support/engine-fixture.h"
#include "support/screen-pixels.h"
#include "support/x-session.h"

namespace {

using namespace std::chrono_literals;
using qm::test::describe;
using qm::test::dunst_history;
using qm::test::dunstctl;
using qm::test::DunstNotification;
using qm::test::eventually;
using qm::test::run_program;
using qm::test::threads_named;

// These point to the fixture's static buffer accessors, so these tests can set and read the typed
// buffer without deriving from EngineFixture.
constexpr auto* set_buffer = &qm::test::EngineFixture::set_buffer;
constexpr auto* buffer = &qm::test::EngineFixture::buffer;

// Takes the shared side of hook_state_lock, so the read cannot race a writer of keyboard_enabled.
bool keyboard_enabled() {
  const auto& hook = qm::init_hook_controller();
  std::shared_lock lock(hook->hook_state_lock);
  return hook->keyboard_enabled;
}

// Splits captured output into lines without their newlines; empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::shared_ptr<qm::TrayConfig> tray_config() {
  auto config = std::make_shared<qm::TrayConfig>();
  config->name = "Quillmate";
  config->icon.assign(qm::active_tray_icon.begin(), qm::active_tray_icon.end());
  qm::TrayMenuItem active;
  active.kind = qm::TrayMenuKind::Checkable;
  active.name = "Active";
  active.id = qm::MenuItemId::of_text("active_item");
  // The check mark starts from the current app_active value, so a tray started after earlier
  // switches matches the state already in force.
  active.checked = qm::app_active.load();
  config->menu.push_back(active);
  return config;
}

class ActiveSwitch : public qm::test::AppDatabaseTest {
 protected:
  // The session, bus, dunst, trayer and xterm are made once and shared by every test in the suite;
  // xterm is activated so that it is the foreground window.
  static void SetUpTestSuite() {
    session_ = new qm::test::XSession({.window_manager = true});
    bus_ = new qm::test::PrivateSessionBus;
    dunst_ = new qm::test::ChildProcess(qm::test::start_dunst(*session_));
    tray_host_ = new qm::test::ChildProcess(session_->spawn(
        {"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32"}));
    // The title stays the test's: a user's shell (Debian's ~/.bashrc) retitles xterm at its prompt.
    xterm_ = new qm::test::ChildProcess(
        session_->spawn({"xterm", "-title", "qm-switch-term", "-xrm", "XTerm*allowTitleOps: false"}));
    std::string id;
    eventually([&] {
      // The output is cleared on each retry so that earlier attempts do not pile up in it.
      id.clear();
      return run_program({"xdotool", "search", "--onlyvisible", "--name", "^qm-switch-term$"}, &id) == 0 &&
             !id.empty();
    });
    // xdotool prints one id per line and may print several; only the first is activated.
    run_program({"xdotool", "windowactivate", "--sync", id.substr(0, id.find('\n'))});
  }
  // Tears down in reverse: it stops the sensor and waits for its thread to end, drops the tray
  // handle, then deletes the children, the bus and, last, the X session.
  static void TearDownTestSuite() {
    qm::stop_window_sensor();
    eventually([] { return threads_named("window-sensor") == 0; });
    qm::set_tray_handle(nullptr);  // the icon goes before its display does
    delete xterm_;
    delete tray_host_;
    delete dunst_;
    delete bus_;
    delete session_;
  }

  void SetUp() override {
    ASSERT_TRUE(qm::update_enabled_apps());
    ASSERT_TRUE(qm::add_software("xterm", "XTerm"));
    ASSERT_TRUE(qm::update_enabled_apps());
  }

  // Starts the tray once and publishes it, as the start-up worker does.
  static qm::TrayHandle tray() {
    // Starts a tray only when none is published; later calls reuse it, and if starting fails the
    // failure is recorded and the published handle stays null.
    if (!qm::tray_handle()) {
      auto started = qm::start_tray(tray_config());
      EXPECT_TRUE(started) << started.error();
      if (started) qm::set_tray_handle(*started);
    }
    return qm::tray_handle();
  }

  static std::optional<bool> checked() {
    const auto handle = tray();
    std::lock_guard lock(handle->mutex);
    return qm::tray_get_item_checked(*handle, qm::TrayId::of_text("active_item"));
  }
  static std::string tooltip() {
    const auto handle = tray();
    std::lock_guard lock(handle->mutex);
    return handle->icon->tooltip();
  }
  // Waits up to 25 s for the icon to dock in trayer with a width above 1 pixel, then grabs that
  // screen area; it returns an empty vector if no geometry ever came.
  static std::vector<qm::test::Rgb> icon_pixels() {
    const auto handle = tray();
    std::optional<qm::platform::TrayIconObject::Geometry> g;
    eventually(
        [&] {
          std::lock_guard lock(handle->mutex);
          g = handle->icon->docked_geometry();
          return g && g->width > 1;
        },
        25s);
    if (!g) return {};
    return qm::test::grab_screen(session_->display(), g->x, g->y, g->width, g->height);
  }

  static qm::test::XSession* session_;
  static qm::test::PrivateSessionBus* bus_;
  static qm::test::ChildProcess *dunst_, *tray_host_, *xterm_;
};

qm::test::XSession* ActiveSwitch::session_ = nullptr;
qm::test::PrivateSessionBus* ActiveSwitch::bus_ = nullptr;
qm::test::ChildProcess *ActiveSwitch::dunst_ = nullptr, *ActiveSwitch::tray_host_ = nullptr,
                       *ActiveSwitch::xterm_ = nullptr;

// The first switch runs with no tray, so its steps leave out the check mark, icon and tooltip
// lines; the second switch runs with a tray and lists them.
TEST_F(ActiveSwitch, EveryStepInOrderWithAndWithoutTray) {
  qm::set_debug_switch(true);
  set_buffer("before");
  // Captures stdout around the single switch only, so the lines compared are exactly that call's
  // debug steps.
  testing::internal::CaptureStdout();
  qm::set_process_state(true, false);
  auto out = lines(testing::internal::GetCapturedStdout());
  const std::vector<std::string> on_without_tray = {
      "Process state change request",    "Process state changing",
      "Window Change buffer sense",      "Starting",
      "Running Window Sensor",           "Window Sensor thread",
      "Context checking update",         "Keyboard Resume",
      "Process change icon change step", "Quillmate Activated"};
  EXPECT_EQ(out, on_without_tray);
  EXPECT_TRUE(qm::app_active.load());
  EXPECT_TRUE(qm::foreground_app_enabled.load()) << "xterm is in front and enabled";
  EXPECT_TRUE(keyboard_enabled());
  // Switching on empties the typed buffer that was set to "before".
  EXPECT_EQ(buffer(), "");
  EXPECT_EQ(threads_named("window-sensor"), 1);

  // Creates the tray only now, so the off switch below has a tray to update.
  tray();
  set_buffer("kept");
  testing::internal::CaptureStdout();
  qm::set_process_state(false, false);
  out = lines(testing::internal::GetCapturedStdout());
  const std::vector<std::string> off_with_tray = {"Process state change request",
                                                  "Process state changing",
                                                  "Stopping",
                                                  "Window sensor closed",
                                                  "Keyboard Pause",
                                                  "Process change icon change step",
                                                  "Checkable update",
                                                  "Icon setting",
                                                  "Tooltip changing",
                                                  "Quillmate Inactive"};
  EXPECT_EQ(out, off_with_tray);
  // The debug switch goes off here so that later tests print no step lines.
  qm::set_debug_switch(false);
  EXPECT_FALSE(qm::app_active.load());
  EXPECT_FALSE(keyboard_enabled());
  EXPECT_EQ(buffer(), "kept") << "switching off leaves the buffer";
  // The sensor thread ends on its own, so this waits up to 2 s for none to be left.
  EXPECT_TRUE(eventually([] { return threads_named("window-sensor") == 0; }, 2s));
}

TEST_F(ActiveSwitch, TheTrayFollowsTheState) {
  const struct {
    bool active;
    const char* tooltip;
    qm::test::Rgb colour;
  } steps[] = {
      {true, "Quillmate", {26, 134, 254}},
      {false, "Quillmate (INACTIVE)", {115, 121, 121}},
      {false, "Quillmate (INACTIVE)", {115, 121, 121}},  // the state in force: every step again
      {true, "Quillmate", {26, 134, 254}},
  };
  tray();
  for (const auto& step : steps) {
    qm::set_process_state(step.active, false);
    EXPECT_EQ(checked(), step.active);
    EXPECT_EQ(tooltip(), step.tooltip);
    std::vector<qm::test::Rgb> pixels;
    EXPECT_TRUE(eventually([&] {
      pixels = icon_pixels();
      // More than a third of the grabbed pixels must lie near the step's colour; for example a
      // 32×32 icon has 1024 pixels and needs more than 341.
      return qm::test::count_near(pixels, step.colour) > static_cast<int>(pixels.size()) / 3;
    })) << step.tooltip;
    // After the pixel wait, the sensor thread count is checked at once: 1 when on, 0 when off.
    EXPECT_EQ(threads_named("window-sensor"), step.active ? 1 : 0);
  }
}

TEST_F(ActiveSwitch, ATrayChangeOfStateShowsItsToast) {
  const struct {
    bool active;
    const char* summary;
    const char* body;
  } steps[] = {
      {false, "Quillmate: Inactive", "Quillmate Got disabled"},
      {true, "Quillmate: Activated", "Quillmate has started successfully."},
  };
  for (const auto& step : steps) {
    // Closed toasts go to the history; the step's own is the one that comes after these.
    dunstctl({"close-all"});
    const std::size_t before = dunst_history().size();
    // The second argument true asks for the toast; the other tests pass false.
    qm::set_process_state(step.active, true);
    ASSERT_TRUE(eventually(
        [] {
          // Waits until the displayed count printed by dunstctl starts with "1".
          return dunstctl({"count", "displayed"}).substr(0, 1) == "1";
        },
        5s))
        << step.summary;
    // Closing the shown toast moves it into the history, where it can be read.
    dunstctl({"close-all"});
    std::vector<DunstNotification> history;
    ASSERT_TRUE(eventually([&] { return (history = dunst_history()).size() > before; }))
        << step.summary << ": " << describe(history);
    // Exactly one entry may be new; the test takes the first entry of the history as that newest
    // one.
    EXPECT_EQ(history.size(), before + 1) << describe(history);
    auto& toast = history.front();
    EXPECT_EQ(toast["summary"], step.summary);
    EXPECT_EQ(toast["body"], step.body);
    EXPECT_EQ(toast["appname"], "Quillmate");
    EXPECT_EQ(toast["timeout"], "6000000") << "dunst keeps the time-out in microseconds";
  }
}

// Switches off and straight back on ten times; each on must already leave exactly one sensor
// thread with no waiting, so it cannot run beside the sensor being closed.
TEST_F(ActiveSwitch, OnRightAfterOffWaitsForTheOldSensorAndKeepsOne) {
  for (int i = 0; i < 10; ++i) {
    qm::set_process_state(false, false);
    qm::set_process_state(true, false);
    EXPECT_EQ(threads_named("window-sensor"), 1);
  }
  qm::set_process_state(true, false);  // on while on
  // A second on starts no further sensor.
  EXPECT_EQ(threads_named("window-sensor"), 1);
}

}  // namespace
