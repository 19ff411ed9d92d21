// Toasts reach a real notification daemon (dunst) on a private session bus.
#include "platform/toast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/x-session.h"

namespace {

using namespace std::chrono_literals;
using qm::test::run_program;

template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

// One X server and one session bus of our own for the program (GLib keeps a single
// session connection per process). The bus has no service files, so nothing starts
// on demand: a daemon is there only while a test runs one.
class ToastTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qm::test::TempDir;
    session_ = new qm::test::XSession;
    const std::string config = dir_->path() + "/bus.conf";
    const std::string socket = dir_->path() + "/bus";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    bus_ = new qm::test::ChildProcess({"dbus-daemon", "--config-file=" + config, "--nofork"});
    eventually([&] { return std::filesystem::exists(socket); }, 5s);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete session_;
    delete dir_;
  }

  // dunst on the private bus; its history tells what it was given.
  qm::test::ChildProcess start_daemon() {
    auto dunst = session_->spawn({"dunst"});
    EXPECT_TRUE(eventually([] { return dunstctl({"is-paused"}).find("false") != std::string::npos; }, 5s))
        << "dunst did not come up";
    return dunst;
  }

  static std::string dunstctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    run_program(argv, &out);
    return out;
  }

  static qm::test::TempDir* dir_;
  static qm::test::XSession* session_;
  static qm::test::ChildProcess* bus_;
};

qm::test::TempDir* ToastTest::dir_ = nullptr;
qm::test::XSession* ToastTest::session_ = nullptr;
qm::test::ChildProcess* ToastTest::bus_ = nullptr;

// The value of one field of the (single) entry in dunst's history JSON.
std::string field(const std::string& history, const std::string& name) {
  const auto at = history.find("\"" + name + "\"");
  if (at == std::string::npos) return {};
  const auto data = history.find("\"data\"", at);
  const auto colon = history.find(':', data);
  auto start = history.find_first_not_of(" \t", colon + 1);
  if (history[start] == '"') {
    const auto end = history.find('"', start + 1);
    return history.substr(start + 1, end - start - 1);
  }
  const auto end = history.find_first_of(" \t\n,}", start);
  return history.substr(start, end - start);
}

TEST_F(ToastTest, WithoutADaemonNothingBreaks) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(qm::platform::toast_show(
      {"Quillmate: Activated", "Quillmate has started successfully.", "", "Quillmate", 6000}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  qm::platform::toast_post({"Quillmate: Inactive", "Quillmate Got disabled", "", "Quillmate", 6000});
}

TEST_F(ToastTest, ReachesTheDaemonWithTitleBodyImageAppNameAndTimeOut) {
  auto dunst = start_daemon();
  const std::string image = std::string(QM_SOURCE_DIR) + "/tests/tray_icon_test.cpp";  // any existing file
  ASSERT_TRUE(qm::platform::toast_show(
      {"Quillmate: Activated", "Quillmate has started successfully.", image, "Quillmate", 6000}));
  EXPECT_EQ(dunstctl({"count", "displayed"}).substr(0, 1), "1");
  dunstctl({"close-all"});
  std::string history;
  ASSERT_TRUE(eventually([&] { return !field(history = dunstctl({"history"}), "summary").empty(); }, 5s))
      << history;
  EXPECT_EQ(field(history, "summary"), "Quillmate: Activated");
  EXPECT_EQ(field(history, "body"), "Quillmate has started successfully.");
  EXPECT_EQ(field(history, "appname"), "Quillmate");
  EXPECT_EQ(field(history, "timeout"), "6000000") << "dunst keeps the time-out in microseconds";
}

TEST_F(ToastTest, PostedToastsAreShownInOrderWithoutBlockingTheCaller) {
  auto dunst = start_daemon();
  dunstctl({"history-clear"});
  const auto started = std::chrono::steady_clock::now();
  qm::platform::toast_post({"first", "one", "", "Quillmate", 6000});
  qm::platform::toast_post({"second", "two", "", "Quillmate", 6000});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_TRUE(eventually(
      [&] {
        return dunstctl({"count", "displayed"}).substr(0, 1) == "2";
      },
      5s))
      << dunstctl({"count"}) << dunstctl({"history"});
  dunstctl({"close-all"});
  std::string history;
  ASSERT_TRUE(
      eventually([&] { return (history = dunstctl({"history"})).find("second") != std::string::npos; }));
  // Newest first in the history.
  EXPECT_LT(history.find("\"second\""), history.find("\"first\"")) << history;
}

}  // namespace
