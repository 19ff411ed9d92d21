// Switching a setting: the settings row in the database file, and the settings map with
// its mirrors in memory.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "support/app-database.h"

namespace qm {
namespace {

class SettingsWrite : public test::AppDatabaseTest {
 protected:
  // Starts each test with an empty settings map, so lookups see only what the test itself loads or
  // applies.
  SettingsWrite() { settings_map().clear(); }
  // The map and both mirrors are process-wide, so they are cleared and reset to true here;
  // otherwise one test's apply_setting calls would leak into the next.
  ~SettingsWrite() override {
    settings_map().clear();
    setting_auto_start_up = true;
    setting_space_rejoin = true;
  }
};

TEST_F(SettingsWrite, StoresTheFlagOfOneRowAsAnInteger) {
  ASSERT_TRUE(load_settings());
  ASSERT_TRUE(load_softwares_list());
  // Rowid 2 gets the integer 0, while rowid 1 keeps the text 'true' it was seeded with.
  ASSERT_TRUE(set_setting_active(2, false));
  test::RawDatabase raw(db_file());
  EXPECT_EQ(raw.column("SELECT active || ':' || typeof(active) FROM settings ORDER BY rowid"),
            (std::vector<std::string>{"true:text", "0:integer"}));
  // The application with the same rowid is not touched.
  EXPECT_EQ(raw.column("SELECT active FROM softwares_list WHERE rowid = 2"), std::vector<std::string>{"false"});

  // Reading back accepts both kinds: text 'true' gives true and integer 0 gives false.
  auto rows = load_settings();
  ASSERT_TRUE(rows);
  const auto listed = test::list_rows(*rows);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].active);
  EXPECT_FALSE(listed[1].active);

  ASSERT_TRUE(set_setting_active(2, true));
  EXPECT_EQ(raw.column("SELECT active FROM settings WHERE rowid = 2"), std::vector<std::string>{"1"});
  // No such row: nothing changes, and that is no failure.
  EXPECT_TRUE(set_setting_active(99, false));
  EXPECT_EQ(raw.column("SELECT count(*) FROM settings"), std::vector<std::string>{"2"});
}

TEST_F(SettingsWrite, AMissingTableIsReported) {
  ASSERT_TRUE(load_settings());
  test::RawDatabase raw(db_file());
  ASSERT_EQ(raw.exec("DROP TABLE settings"), "");
  const auto result = set_setting_active(1, true);
  ASSERT_FALSE(result);
  // The error text carries the SQL failure behind a fixed prefix.
  EXPECT_TRUE(result.error().starts_with("Process sql error: ")) << result.error();
}

TEST_F(SettingsWrite, ApplyingChangesTheMapAndTheMirrors) {
  ASSERT_TRUE(update_software_settings());
  // Each of these two names drives only its own mirror, as the checks on the other mirror show.
  apply_setting("user_space_rejoin_action", false);
  EXPECT_FALSE(setting_space_rejoin.load());
  EXPECT_TRUE(setting_auto_start_up.load());
  EXPECT_FALSE(settings_lookup("user_space_rejoin_action"));
  apply_setting("auto_start_up", false);
  EXPECT_FALSE(setting_auto_start_up.load());
  // A name with no mirror still lands in the map.
  apply_setting("something_else", true);
  EXPECT_TRUE(settings_lookup("something_else"));
  EXPECT_FALSE(setting_space_rejoin.load());
  apply_setting("user_space_rejoin_action", true);
  EXPECT_TRUE(setting_space_rejoin.load());
}

}  // namespace
}  // namespace qm
