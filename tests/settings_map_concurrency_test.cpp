// The settings window changes a setting while key threads look settings up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/settings-map.h"

namespace qm {
namespace {

TEST(SettingsMapConcurrency, ApplyingBesideLookupsIsSafe) {
  // The map is cleared first so that readers start from a known empty state.
  settings_map().clear();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> seen{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        seen += settings_lookup("user_space_rejoin_action") ? 1 : 0;
        seen += settings_lookup("context_buffer") ? 1 : 0;
        seen += setting_space_rejoin.load() ? 1 : 0;
      }
    });
  }
  // The last pass has i = 19999, which is odd, so its value for user_space_rejoin_action is false;
  // this is what the checks after the join expect from both the map and the flag.
  for (int i = 0; i < 20000; ++i) {
    apply_setting("user_space_rejoin_action", i % 2 == 0);
    apply_setting(i % 3 == 0 ? "auto_start_up" : "another_one", i % 2 == 1);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(settings_lookup("user_space_rejoin_action") == false);
  EXPECT_EQ(setting_space_rejoin.load(), false);
  // The map and both flags are process-wide, so they are put back to their initial state for the
  // tests that run after this one.
  settings_map().clear();
  setting_space_rejoin = true;
  setting_auto_start_up = true;
}

}  // namespace
}  // namespace qm
