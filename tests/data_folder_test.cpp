/*
 * Checks where per-user data lives. user_data_root takes APPDATA, then XDG_CONFIG_HOME, then HOME
 * with .config appended, skipping variables that are unset or empty, and fails with one fixed
 * message when none names a folder. app_data_dir creates a Quillmate folder under that root and
 * gives the same path on later calls.
 */
#include "platform/data-folder.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/app-database.h"

namespace {

using qm::test::ScopedEnv;

TEST(UserDataRoot, TakesTheFirstVariableThatNamesAFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> appdata, xdg, home;
    std::optional<std::string> root;  // nullopt: the error
  };
  const Case cases[] = {
      {"APPDATA first", "/a/app", "/a/xdg", "/a/home", "/a/app"},
      {"then XDG_CONFIG_HOME", std::nullopt, "/a/xdg", "/a/home", "/a/xdg"},
      {"then HOME/.config", std::nullopt, std::nullopt, "/a/home", "/a/home/.config"},
      {"empty values name no folder", "", "", "/a/home", "/a/home/.config"},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"only empty values", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto root = qm::platform::user_data_root();
    if (c.root) {
      ASSERT_TRUE(root) << root.error();
      EXPECT_EQ(*root, std::filesystem::path(*c.root));
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error(), "Fail to access APPDATA dir.");
    }
  }
}

TEST(AppDataDir, CreatesTheQuillmateFolderUnderTheRootOnce) {
  qm::test::TempDir dir;
  // APPDATA is cleared so the XDG variable decides the root, pointing it into the temporary
  // folder.
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path() + "/config");
  const auto folder = qm::app_data_dir();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, std::filesystem::path(dir.path()) / "config" / "Quillmate");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  // A second call finds the folder already there and still succeeds with the same path.
  EXPECT_EQ(qm::app_data_dir(), folder);
}

}  // namespace
