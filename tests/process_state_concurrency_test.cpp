// Switches from several threads at once (tray, F3, start-up) beside clicks that run the
// check: they never interleave, never deadlock, and leave one consistent state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "assets/tray-bar.h"
#include "assets/window-sensor.h"
#include "lib/settings-map.h"
#include "main/process-state.h"
#include "support/app-database.h"
#include "support/screen-pixels.h"
#include "support/x-session.h"

namespace {

// Counts this process's threads whose kernel name equals `name`, by reading
// /proc/self/task/<tid>/comm; a thread whose comm cannot be read is not counted.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

class SwitchesAtOnce : public qm::test::AppDatabaseTest {};

TEST_F(SwitchesAtOnce, LeaveTheFlagsTheSensorAndTheTrayInAgreement) {
  qm::test::XSession session({.window_manager = true});
  auto host = session.spawn({"trayer", "--edge", "top", "--widthtype", "request", "--height", "32"});
  auto term = session.spawn({"xterm"});
  ASSERT_TRUE(qm::update_enabled_apps());
  ASSERT_TRUE(qm::add_software("xterm", "XTerm"));
  ASSERT_TRUE(qm::update_enabled_apps());

  auto config = std::make_shared<qm::TrayConfig>();
  config->name = "Quillmate";
  config->icon.assign(qm::active_tray_icon.begin(), qm::active_tray_icon.end());
  qm::TrayMenuItem active;
  active.kind = qm::TrayMenuKind::Checkable;
  active.name = "Active";
  active.id = qm::MenuItemId::of_text("active_item");
  config->menu.push_back(active);
  auto started = qm::start_tray(config);
  ASSERT_TRUE(started) << started.error();
  // Publishes the handle so that each set_process_state call below also updates the tray's check
  // mark, icon and tooltip.
  qm::set_tray_handle(*started);

  std::atomic<bool> done{false};
  std::vector<std::thread> switchers;
  for (int t = 0; t < 4; ++t) {
    // Captures `t` by value and seeds the generator with it, so each thread's sequence of on and
    // off repeats from run to run.
    switchers.emplace_back([t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 15; ++i) {
        // Thread 0 reads and stores app_active as two separate steps, so another switcher may
        // change the flag between them; the test only requires that no interleaving breaks the
        // final agreement.
        if (t == 0) {
          // Like F3 and the double click: flip, then switch to the flipped state.
          const bool next = !qm::app_active.load();
          qm::app_active.store(next);
          qm::set_process_state(next, false);
        } else {
          qm::set_process_state(random() % 2 == 0, false);
        }
      }
    });
  }
  // Runs the foreground check until `done` is set, which happens only after every switcher has
  // joined, so checks overlap the whole run of switches.
  std::thread clicks([&] {
    while (!done) qm::foreground_app_enabled.store(qm::check_foreground_app());
  });
  for (auto& s : switchers) s.join();
  done = true;
  clicks.join();

  // One last switch from here fixes the state; everything must agree with it.
  for (const bool last : {true, false}) {
    qm::set_process_state(last, false);
    EXPECT_EQ(qm::app_active.load(), last);
    const auto handle = qm::tray_handle();
    {
      // Holds the tray's own mutex while it reads the menu item and the tooltip.
      std::lock_guard lock(handle->mutex);
      EXPECT_EQ(qm::tray_get_item_checked(*handle, qm::TrayId::of_text("active_item")), last);
      EXPECT_EQ(handle->icon->tooltip(), last ? "Quillmate" : "Quillmate (INACTIVE)");
    }
    // The sensor thread starts and ends on its own, so this waits up to 2 s for 1 thread when on
    // and 0 when off.
    EXPECT_TRUE(qm::test::eventually([&] { return threads_named("window-sensor") == (last ? 1 : 0); },
                                     std::chrono::seconds(2)));
  }
  // Unpublishes the handle before resetting the started tray, so no switch can reach a tray that
  // is being torn down.
  qm::set_tray_handle(nullptr);
  started->reset();
}

}  // namespace
