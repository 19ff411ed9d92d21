/*
 * Tests that load settings rows and the enabled-app list from a test database into process-wide
 * state. update_software_settings fills settings_map and sets the two atomic flags from the rows
 * it finds. update_enabled_apps replaces the snapshot that working_window_list returns, and
 * snapshots already held by readers stay unchanged. A load that fails keeps the earlier map, flags
 * and list, and the fixture resets the map and flags around every test.
 */
#include "lib/settings-map.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/app-database.h"

namespace {

using qm::test::AppDatabaseTest;
using qm::test::RawDatabase;
using qm::test::ScopedEnv;
using Names = std::vector<std::string>;

// These are the names a fresh database lists as enabled, in the order the list returns them.
const Names kDefaultEnabled{"WINWORD.EXE",     "POWERPNT.EXE",  "ONENOTE.EXE", "olk.exe",     "OUTLOOK.EXE",
                            "WebViewHost.exe", "notepad++.exe", "Notepad.exe", "Wordpad.exe", "ms-teams.exe"};

// The values are process-wide: each test starts from the state before the first load.
class SettingsMapTest : public AppDatabaseTest {
 protected:
  SettingsMapTest() { reset(); }
  ~SettingsMapTest() override { reset(); }

  static void reset() {
    qm::settings_map().clear();
    qm::setting_auto_start_up.store(true);
    qm::setting_space_rejoin.store(true);
  }

  // Fills the list from a fresh database, then makes a later load fail.
  void break_the_data_root() {
    // A regular file put where APPDATA should name a directory makes the next load fail with "Fail
    // to create directories: ".
    std::ofstream(root() / "file") << "x";
    broken_.emplace("APPDATA", (root() / "file").string());
  }

 private:
  // Kept in an optional so that the environment override lasts until the fixture is destroyed.
  std::optional<ScopedEnv> broken_;
};

// This test uses no fixture, so it sees the untouched initial state only when no load has run
// before it in the process.
TEST(SettingsMapBeforeAnyLoad, IsEmptyWithBothFlagsOn) {
  EXPECT_TRUE(qm::settings_map().empty());
  EXPECT_TRUE(qm::setting_auto_start_up.load());
  EXPECT_TRUE(qm::setting_space_rejoin.load());
  EXPECT_TRUE(qm::working_window_list()->empty());
  EXPECT_FALSE(qm::settings_lookup("context_buffer"));
}

TEST_F(SettingsMapTest, FreshDatabaseGivesBothSettingsOnAndTheDefaultEnabledApps) {
  ASSERT_TRUE(qm::update_software_settings());
  EXPECT_EQ(qm::settings_map(), (std::unordered_map<std::string, bool>{{"auto_start_up", true},
                                                                       {"user_space_rejoin_action", true}}));
  EXPECT_TRUE(qm::setting_auto_start_up.load());
  EXPECT_TRUE(qm::setting_space_rejoin.load());
  EXPECT_TRUE(qm::settings_lookup("auto_start_up"));
  EXPECT_FALSE(qm::settings_lookup("context_buffer"));

  ASSERT_TRUE(qm::update_enabled_apps());
  EXPECT_EQ(*qm::working_window_list(), kDefaultEnabled);
}

TEST_F(SettingsMapTest, RowsSetTheFlagsTheyNameAndLeaveTheOthers) {
  struct Case {
    const char* rows;  // VALUES of settings
    bool auto_start_up, space_rejoin;
  };
  const Case cases[] = {
      {"('user_space_rejoin_action', 'l', 'false')", true, false},
      {"('auto_start_up', 'l', 0)", false, true},
      // A later row with the same name wins; a row that does not convert is skipped.
      {"('auto_start_up', 'l', 'false'), ('auto_start_up', 'l', 1), ('user_space_rejoin_action', NULL, "
       "'false')",
       true, true},
      {"('other', 'l', 'true')", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // Resetting between cases stops one case's flags from carrying over into the next.
    reset();
    {
      // The raw connection closes at the end of the block, before the settings are loaded.
      RawDatabase raw(db_file());
      ASSERT_EQ(raw.exec("DROP TABLE IF EXISTS settings;"
                         "CREATE TABLE settings (name TEXT,label TEXT,active BOOLEAN);"
                         "INSERT INTO settings VALUES " +
                         std::string(c.rows)),
                "");
    }
    ASSERT_TRUE(qm::update_software_settings());
    EXPECT_EQ(qm::setting_auto_start_up.load(), c.auto_start_up);
    EXPECT_EQ(qm::setting_space_rejoin.load(), c.space_rejoin);
  }
  // The row for "other" from the last case stays in the map with its value true, while neither
  // flag changes.
  EXPECT_TRUE(qm::settings_lookup("other"));
}

TEST_F(SettingsMapTest, AFailedLoadChangesNothing) {
  ASSERT_TRUE(qm::update_software_settings());
  ASSERT_TRUE(qm::update_enabled_apps());
  // Setting the flag by hand shows that the failed load below does not restore it to the
  // database's value.
  qm::setting_space_rejoin.store(false);
  const auto before = qm::working_window_list();
  break_the_data_root();

  auto settings = qm::update_software_settings();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().rfind("Fail to create directories: ", 0), 0u) << settings.error();
  EXPECT_FALSE(qm::setting_space_rejoin.load());
  EXPECT_EQ(qm::settings_map().size(), 2u);

  auto apps = qm::update_enabled_apps();
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error(), settings.error());
  // The same pointer comes back, so the failed load did not replace the snapshot.
  EXPECT_EQ(qm::working_window_list(), before);
  EXPECT_EQ(*qm::working_window_list(), kDefaultEnabled);
}

TEST_F(SettingsMapTest, ListFollowsTheFlagsInRowOrder) {
  ASSERT_TRUE(qm::update_enabled_apps());
  const auto held = qm::working_window_list();

  ASSERT_TRUE(qm::set_software_active(1, false));  // WINWORD.EXE
  ASSERT_TRUE(qm::set_software_active(2, true));   // EXCEL.EXE
  ASSERT_TRUE(qm::add_software("Notepad.exe-copy", "x"));
  ASSERT_TRUE(qm::update_enabled_apps());
  Names expected = kDefaultEnabled;
  expected.erase(expected.begin());
  // Turning off id 1 and turning on id 2 moves EXCEL.EXE to the front, and the added row comes
  // last, so the list follows row order.
  expected.insert(expected.begin(), "EXCEL.EXE");
  expected.push_back("Notepad.exe-copy");
  EXPECT_EQ(*qm::working_window_list(), expected);
  EXPECT_EQ(*held, kDefaultEnabled);  // a snapshot a reader holds stays whole

  // Turning off ids 1 through 16 leaves the list empty, so every default row and the added row
  // have ids no higher than 16.
  for (std::uint64_t id = 1; id <= 16; ++id) ASSERT_TRUE(qm::set_software_active(id, false));
  ASSERT_TRUE(qm::update_enabled_apps());
  EXPECT_TRUE(qm::working_window_list()->empty());
}

TEST_F(SettingsMapTest, NamesAreListedAsStoredAndRowsThatDoNotConvertAreSkipped) {
  {
    RawDatabase raw(db_file());
    ASSERT_EQ(raw.exec("CREATE TABLE softwares_list (name TEXT,label TEXT,active BOOLEAN);"
                       "INSERT INTO softwares_list VALUES ('xterm', 'a', 1), ('XTerm', 'b', 'true'),"
                       "('xterm', 'c', 1), (NULL, 'd', 1), ('gedit', NULL, 1), ('off', 'e', 'false'),"
                       "('blob', 'f', X'01'), ('kate', 'g', NULL), ('emacs', 'h', '1')"),
              "");
  }
  ASSERT_TRUE(qm::update_enabled_apps());
  // Duplicate names and names that differ only in case are all kept. Rows with a NULL name, label
  // or active, a blob active, or a false value are left out. Both 'true' and '1' written as text
  // count as active.
  EXPECT_EQ(*qm::working_window_list(), (Names{"xterm", "XTerm", "xterm", "emacs"}));
}

}  // namespace
