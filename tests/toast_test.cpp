// Toasts reach a real notification daemon (dunst) on a private session bus.
#include "platform/toast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop-services.h"
#include "support/x-session.h"

namespace {

using namespace std::chrono_literals;
using qm::test::describe;
using qm::test::dunst_history;
using qm::test::dunstctl;
using qm::test::DunstNotification;
using qm::test::eventually;
using qm::test::run_program;

// One X server and one private session bus for the program.
class ToastTest : public ::testing::Test {
 protected:
  // One X session and one bus serve every test in the suite; teardown deletes them in reverse
  // order, bus first.
  static void SetUpTestSuite() {
    session_ = new qm::test::XSession;
    bus_ = new qm::test::PrivateSessionBus;
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete session_;
  }

  // dunst on the private bus; its history tells what it was given.
  qm::test::ChildProcess start_daemon() { return qm::test::start_dunst(*session_); }

  static qm::test::XSession* session_;
  static qm::test::PrivateSessionBus* bus_;
};

qm::test::XSession* ToastTest::session_ = nullptr;
qm::test::PrivateSessionBus* ToastTest::bus_ = nullptr;

// No daemon is started, so toast_show must report failure within 20 s, and toast_post must return
// without throwing.
TEST_F(ToastTest, WithoutADaemonNothingBreaks) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(qm::platform::toast_show(
      {"Quillmate: Activated", "Quillmate has started successfully.", "", "Quillmate", 6000}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  qm::platform::toast_post({"Quillmate: Inactive", "Quillmate Got disabled", "", "Quillmate", 6000});
}

TEST_F(ToastTest, ReachesTheDaemonWithTitleBodyImageAppNameAndTimeOut) {
  auto dunst = start_daemon();
  // The image only has to be an existing file.
  const std::string image = std::string(QM_SOURCE_DIR) + "/tests/tray_icon_test.cpp";  // any existing file
  ASSERT_TRUE(qm::platform::toast_show(
      {"Quillmate: Activated", "Quillmate has started successfully.", image, "Quillmate", 6000}));
  // dunstctl's count starts with the number shown; exactly one notification is expected.
  EXPECT_EQ(dunstctl({"count", "displayed"}).substr(0, 1), "1");
  // The history is read after closing everything, and is retried for up to 5 s until it is no
  // longer empty.
  dunstctl({"close-all"});
  std::vector<DunstNotification> history;
  ASSERT_TRUE(eventually([&] { return !(history = dunst_history()).empty(); }, 5s)) << describe(history);
  ASSERT_EQ(history.size(), 1u) << describe(history);
  EXPECT_EQ(history[0]["summary"], "Quillmate: Activated");
  EXPECT_EQ(history[0]["body"], "Quillmate has started successfully.");
  EXPECT_EQ(history[0]["appname"], "Quillmate");
  // 6000 ms passed in comes back as 6000000.
  EXPECT_EQ(history[0]["timeout"], "6000000") << "dunst keeps the time-out in microseconds";
}

// Both posts together must take under 100 ms, so the caller does not wait on the daemon; both must
// then be shown within 5 s.
TEST_F(ToastTest, PostedToastsAreShownInOrderWithoutBlockingTheCaller) {
  auto dunst = start_daemon();
  const auto started = std::chrono::steady_clock::now();
  qm::platform::toast_post({"first", "one", "", "Quillmate", 6000});
  qm::platform::toast_post({"second", "two", "", "Quillmate", 6000});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_TRUE(eventually(
      [&] {
        return dunstctl({"count", "displayed"}).substr(0, 1) == "2";
      },
      5s))
      << dunstctl({"count"}) << describe(dunst_history());
  dunstctl({"close-all"});
  std::vector<DunstNotification> history;
  ASSERT_TRUE(eventually([&] { return (history = dunst_history()).size() >= 2; })) << describe(history);
  // Newest first in the history.
  ASSERT_EQ(history.size(), 2u) << describe(history);
  // History lists newest first, so index 0 being "second" shows the posts kept their order.
  EXPECT_EQ(history[0]["summary"], "second");
  EXPECT_EQ(history[1]["summary"], "first");
}

}  // namespace
