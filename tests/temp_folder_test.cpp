// The per-user download folder: made private, never a shared or planted one.
#include "platform/temp-folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/x-session.h"

namespace {

// lstat reports a symlink's own mode, not its target's. Masking with 07777 drops the file-type
// bits: a directory of mode 040700 gives 0700. If lstat fails, the EXPECT records it and the
// zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// XDG_CACHE_HOME is set for the whole process; the next test unsets it before relying on HOME.
TEST(TempFolder, IsMadePrivateUnderTheCacheFolder) {
  qm::test::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const auto folder = qm::platform::user_temp_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, std::filesystem::path(cache.path()) / "Quillmate" / "downloads");
  EXPECT_EQ(mode_of(*folder), 0700u);
  // The parent (the Quillmate folder) must be private too, not just the downloads folder.
  EXPECT_EQ(mode_of(folder->parent_path()), 0700u);

  // A folder others can reach is narrowed again.
  ::chmod(folder->c_str(), 0777);
  ASSERT_TRUE(qm::platform::user_temp_folder());
  EXPECT_EQ(mode_of(*folder), 0700u);
}

TEST(TempFolder, FallsBackToHomeAndRefusesALink) {
  qm::test::TempDir home;
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  qm::test::TempDir elsewhere;
  std::filesystem::create_directories(std::filesystem::path(home.path()) / ".cache" / "Quillmate");
  // downloads is made a symlink to another directory, so the call must refuse it and name the path
  // in its error.
  std::filesystem::create_directory_symlink(elsewhere.path(),
                                            std::filesystem::path(home.path()) / ".cache/Quillmate/downloads");
  const auto folder = qm::platform::user_temp_folder();
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("downloads"), std::string::npos) << folder.error();

  // remove deletes only the link, not the directory it points to, so the next call creates a real
  // folder in its place.
  std::filesystem::remove(std::filesystem::path(home.path()) / ".cache/Quillmate/downloads");
  const auto made = qm::platform::user_temp_folder();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, std::filesystem::path(home.path()) / ".cache/Quillmate/downloads");
}

}  // namespace
