// The About window with its update check and installation: a real window under Xvfb,
// the real GUI loop, and the service and the downloads on a loopback HTTPS server.
#include "assets/config-panel/software_about.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "assets/app-gui-flex.h"
#include "assets/loadingUI-fonts.h"
#include "lib/code-signature.h"
#include "main/gui-jobs.h"
#include "main/gui-loop.h"
#include "support/https-server.h"
#include "support/x-session.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::HttpsTestServer;
using test::json_quote;
using test::TempDir;

// The route on the loopback server that answers the version check; service_replies() and the
// hand-built route tables all key their check reply under it.
const std::string check_path = "/apis/version-checker/last_version.js";

// Reads the whole file as bytes. A file that does not exist yet reads as an empty string, so the
// marker polls below keep waiting until the installer has written to it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is flushed and closed at the end of this statement, so the file is complete
// before the next press makes the server read it.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Lower-case hex, two digits a byte, high nibble first: the bytes 0xA3 0x05 give "a305". It lets
// binary signatures sit in a JSON "body_hex" route.
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The cast to unsigned char keeps bytes above 0x7F from sign-extending: a char of -1 becomes
    // 255 and gives "ff".
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// What the window shows: the status line, the button's label and whether it is active.
// With the stage behind it, which the workers set after the texts.
struct Shown {
  std::string status;
  std::string button;
  bool active = false;
  // Read in shown() under the stage's own lock, not the toolkit lock that guards the three texts
  // above.
  UpdateStage stage = UpdateStage::Idle;
  // The defaulted equality compares all four fields, so wait_for() matches only once the stage has
  // caught up with the texts as well.
  bool operator==(const Shown&) const = default;
};
// Found by googletest through argument-dependent lookup, so a failed comparison prints the four
// fields; the stage is printed as its integer value.
void PrintTo(const Shown& s, std::ostream* out) {
  *out << "{\"" << s.status << "\", \"" << s.button << "\", " << (s.active ? "active" : "inactive") << ", stage "
       << static_cast<int>(s.stage) << "}";
}
// Short aliases so that the expected Shown values in the tests fit on one line.
constexpr UpdateStage Idle = UpdateStage::Idle;
constexpr UpdateStage Checking = UpdateStage::Checking;
constexpr UpdateStage Available = UpdateStage::UpdateAvailable;

// Polls every 5 ms until the condition holds, giving true, or until the time runs out, giving
// false without failing. Each caller chooses ASSERT or EXPECT on the result.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One X session, HTTPS server, cache folder, key pair and GUI thread are created once for the
// suite and shared by its tests.
class AboutWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two monitors side by side, the main one on the right: the window opens in its middle.
    session_ = new test::XSession(test::XSession::Options{.window_manager = true, .monitor_columns = {1, 0}});
    // The server listens on a fixed port and is given the trust() call before any window sends it
    // a request.
    server_ = new HttpsTestServer(HttpsTestServer::Options{.fixed_port = 9111});
    server_->trust();
    // The temporary folder becomes XDG_CACHE_HOME, so the installers the window downloads land in
    // a downloads folder under home_, where the signature tests look for them.
    home_ = new TempDir();
    ::setenv("XDG_CACHE_HOME", home_->path().c_str(), 1);
    ::setenv("QUILLMATE_SERVICE_ENDPOINT", server_->scheme_and_host().c_str(), 1);
    // The public half goes to the window through the signing-key environment variable. The private
    // half stays in keys_, which signature_text() uses to sign the test installers.
    auto keys = signature::generate_key_pair();
    ASSERT_TRUE(keys);
    keys_ = new signature::KeyPair(*keys);
    ::setenv("QUILLMATE_SIGNING_KEY", keys_->public_pem.c_str(), 1);
    // The window's pictures are looked up relative to the working directory, as the form-picture
    // test shows by moving it to a copy that lacks one of them.
    ASSERT_EQ(::chdir(QM_BINARY_DIR "/stage"), 0);

    // The test thread waits on this promise until the loop thread has set up the toolkit and
    // marked the loop ready. Only then can run_on_gui_thread() calls find a loop to run on.
    std::promise<void> started;
    // The toolkit is set up on this thread, which makes it the GUI thread. It runs loop passes
    // until TearDownTestSuite() sets stop_.
    loop_ = std::thread([&started] {
      init_toolkit();
      mark_gui_loop_ready();
      started.set_value();
      while (!stop_.load()) gui_loop_pass();
      Fl::unlock();
    });
    started.get_future().wait();
    // Fonts are registered on the GUI thread before any test builds the window.
    run_on_gui_thread(
        [](GuiPayload) -> GuiReply {
          register_window_fonts();
          return std::nullopt;
        },
        payload::Empty{});
  }
  // stop_ is set first and Fl::awake() wakes a pass that is waiting for events, so the loop sees
  // the flag and ends. It is joined before the server and the folders are deleted, so no job still
  // running on it can use them.
  static void TearDownTestSuite() {
    stop_.store(true);
    Fl::awake();
    loop_.join();
    delete server_;
    delete home_;
    delete keys_;
    delete session_;
  }

  // The window and its update state last for the process, so each test needs a process of
  // its own (as ctest runs them).
  void SetUp() override {
    // A non-null window here was built by an earlier test in this process. It would carry that
    // test's stage and texts, so the test is skipped rather than run on it.
    if (about_window() != nullptr) GTEST_SKIP() << "the About window of an earlier test is still there; run one test a process";
  }

  // Sends the window's own job to the GUI thread, as the application does. A second call while the
  // window exists reuses it, as the first test checks.
  static void open() { run_on_gui_thread(about_window_job, payload::Empty{}); }
  // Only hides the window: the next open() shows the same window again, with the texts it last
  // had.
  static void close() {
    run_on_gui_thread(
        [](GuiPayload) -> GuiReply {
          about_window()->hide();
          return std::nullopt;
        },
        payload::Empty{});
  }
  // The button pressed as the toolkit does it: its callback on the GUI thread.
  static void press() {
    run_on_gui_thread(
        [](GuiPayload) -> GuiReply {
          button()->do_callback();
          return std::nullopt;
        },
        payload::Empty{});
  }

  // The widgets, found as the window lays them out: the column's last child and the row's button.
  static Fl_Box* status() {
    // Relies on the window's child order: child 2 is the text column and its last child is the
    // status line. Inserting a widget before it in the window or the column breaks both helpers.
    auto* column = static_cast<Fl_Flex*>(about_window()->child(2));
    return static_cast<Fl_Box*>(column->child(column->children() - 1));
  }
  static Fl_Button* button() {
    // Child 3 is the row that holds the button as its second child.
    auto* row = static_cast<Fl_Flex*>(about_window()->child(3));
    return static_cast<Fl_Button*>(row->child(1));
  }

  // Labels are read under the toolkit lock, with a null label read as "". The button's user data
  // leads to the controls, whose stage is then read under its own lock. The toolkit lock is
  // released first, so the two locks are never held at once.
  static Shown shown() {
    Fl::lock();
    Shown now{status()->label() ? status()->label() : "", button()->label() ? button()->label() : "",
              button()->active() != 0};
    auto* controls = static_cast<AboutControls*>(button()->user_data());
    Fl::unlock();
    const std::lock_guard guard(controls->stage->lock);
    now.stage = controls->stage->stage;
    return now;
  }
  // A window that was never built counts as not visible.
  static bool window_visible() {
    Fl::lock();
    const bool visible = about_window() != nullptr && about_window()->visible() != 0;
    Fl::unlock();
    return visible;
  }
  // Waits until the window shows `expected`; gives what it showed last.
  static Shown wait_for(const Shown& expected) {
    Shown last;
    eventually([&] { return (last = shown()) == expected; });
    return last;
  }

  // The service's answer to the version check.
  static void service_replies(const std::string& payload_json, const std::string& extra_routes = "") {
    // Builds {check_path: {"body": reply}} plus extra_routes, which must start with a comma. For
    // example, service_replies("[1]") serves the body {"respond":"success","payload":[1]}.
    server_->set_routes("{" + json_quote(check_path) + ": {\"body\": " +
                        json_quote(R"({"respond":"success","payload":)" + payload_json + "}") + "}" + extra_routes +
                        "}");
  }
  // A payload offering `version` with a non-empty io_map and `link` as the full download. The
  // other two links are fixed placeholders that these tests never fetch.
  static std::string offer(const std::string& version, const std::string& link) {
    return R"({"version_name":)" + json_quote(version) + R"(,"io_map":{"en":1},"full_download_link":)" +
           json_quote(link) + R"(,"process_download_link":"p","map_download_link":"m"})";
  }

  // Does nothing unless QM_SCREENSHOT_DIR is set. When it is set, it waits, then captures the
  // whole root window of the test display with the import tool.
  static void screenshot(const std::string& name) {
    if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
      // For looking at, not for checking: give the window time to draw.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      test::run_program({"import", "-display", session_->display(), "-window", "root",
                         std::string(dir) + "/" + name + ".png"});
    }
  }

  // Shared by every test in the suite; they are created in SetUpTestSuite() and deleted in
  // TearDownTestSuite().
  static inline test::XSession* session_ = nullptr;
  static inline HttpsTestServer* server_ = nullptr;
  static inline TempDir* home_ = nullptr;
  static inline signature::KeyPair* keys_ = nullptr;
  static inline std::thread loop_;
  // Written by the test thread and read by the loop thread on each pass, hence atomic.
  static inline std::atomic<bool> stop_{false};
};

// Waits until the window shows the expected state and checks it (the state it showed last otherwise).
#define EXPECT_SHOWN(...)                        \
  do {                                           \
    const Shown expected_{__VA_ARGS__};          \
    EXPECT_EQ(wait_for(expected_), expected_);   \
  } while (false)
// Same as EXPECT_SHOWN, but a mismatch ends the test, for steps that later steps depend on.
#define ASSERT_SHOWN(...)                        \
  do {                                           \
    const Shown expected_{__VA_ARGS__};          \
    ASSERT_EQ(wait_for(expected_), expected_);   \
  } while (false)

// Records every change of what the window shows, from its own thread, until stopped.
class ShownRecorder {
 public:
  // thread_ is declared last, so it starts only after read_, lock_, changes_ and stop_ have been
  // built. Moving its declaration up would start run() on members that do not exist yet.
  explicit ShownRecorder(std::function<Shown()> read) : read_(std::move(read)), thread_([this] { run(); }) {}
  // A std::thread still joinable at destruction terminates the program, so the destructor stops
  // and joins it.
  ~ShownRecorder() { stop(); }
  // Safe to call twice: the second call finds the thread no longer joinable.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, so the caller can iterate while recording goes on.
  std::vector<Shown> changes() {
    const std::lock_guard guard(lock_);
    return changes_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      const Shown now = read_();
      {
        const std::lock_guard guard(lock_);
        // A reading is kept only when it differs from the last one kept, giving one entry per
        // change. A state that lasts less than a poll (about 1 ms) can go unrecorded.
        if (changes_.empty() || !(changes_.back() == now)) changes_.push_back(now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::function<Shown()> read_;
  std::mutex lock_;
  std::vector<Shown> changes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(AboutWindow, IsBuiltOnceLaidOutAsDesignedAndShownAgain) {
  open();
  ASSERT_TRUE(eventually(window_visible));
  Fl_Window* first = about_window();
  EXPECT_STREQ(first->label(), "Quillmate | About");
  EXPECT_EQ(first->w(), 800);
  EXPECT_EQ(first->h(), 681);
  // Centred on the main 1280 x 800 monitor, the right one; the window manager's frame may
  // move it a little.
  EXPECT_TRUE(eventually([&] {
    Fl::lock();
    const int x = first->x(), y = first->y();
    Fl::unlock();
    return std::abs(x - (1280 + (1280 - 800) / 2)) <= 12 && std::abs(y - (800 - 681) / 2) <= 40;
  }, 10000)) << first->x() << ", " << first->y();
  // Child 1 is the form; its box is checked, as are the column's and the button's below.
  const Fl_Widget* form = first->child(1);
  EXPECT_EQ((std::vector{form->x(), form->y(), form->w(), form->h()}), (std::vector{50, 55, 700, 470}));
  auto* column = static_cast<Fl_Flex*>(first->child(2));
  EXPECT_EQ((std::vector{column->x(), column->y(), column->w(), column->h()}), (std::vector{165, 155, 460, 470}));
  EXPECT_STREQ(column->child(0)->label(), "Version V2.3.5.0");
  EXPECT_EQ(column->child(0)->align(), FL_ALIGN_INSIDE | FL_ALIGN_RIGHT);
  EXPECT_EQ(column->child(1)->h(), 106);
  EXPECT_EQ(column->child(1)->align(), FL_ALIGN_INSIDE | FL_ALIGN_BOTTOM);
  EXPECT_STREQ(column->child(2)->label(), "Quillmate Inc.");
  EXPECT_STREQ(column->child(3)->label(), "Patent Pending");
  Fl_Button* check = button();
  EXPECT_EQ((std::vector{check->x(), check->y(), check->w(), check->h()}), (std::vector{410, 475, 240, 80}));
  // Enter presses the button as a keyboard shortcut.
  EXPECT_EQ(check->shortcut(), FL_Enter);
  // A fresh window has an empty status line and an active "Check Updates" button, and the stage is
  // Idle.
  EXPECT_EQ(shown(), (Shown{"", "Check Updates", true, Idle}));
  screenshot("about-fresh");

  // A second request while the window is open returns the same window; no new one is built.
  open();  // a second request while it is open
  EXPECT_EQ(about_window(), first);
  close();
  EXPECT_FALSE(window_visible());
  open();
  EXPECT_TRUE(eventually(window_visible));
  EXPECT_EQ(about_window(), first);
}

TEST_F(AboutWindow, UpToDateInAnotherLetterCaseStaysSoAfterClosingDuringTheCheck) {
  server_->set_routes("{" + json_quote(check_path) + ": {\"wait_ms\": 1500, \"body\": " +
                      json_quote(R"({"respond":"success","payload":)" + offer("v2.3.5.0", "https://x.example/a.run") +
                                 "}") +
                      "}}");
  open();
  ASSERT_TRUE(eventually(window_visible));
  press();
  // Right after the press, before any answer: a checking message, the button inactive and the
  // stage Checking.
  EXPECT_EQ(shown(), (Shown{"Checking please wait...", "Check Updates", false, Checking}));
  close();  // while the check runs
  // The result arrives while the window is hidden and is still there when it is shown again. After
  // "up to date" the button stays inactive.
  EXPECT_SHOWN("Software is up to date", "Check Updates", false, Idle);
  open();
  ASSERT_TRUE(eventually(window_visible));
  EXPECT_EQ(shown(), (Shown{"Software is up to date", "Check Updates", false, Idle}));
  screenshot("about-up-to-date");
}

TEST_F(AboutWindow, AFailedCheckAsksToTryAgainAndTheNextPressChecksAfresh) {
  open();
  ASSERT_TRUE(eventually(window_visible));
  const std::string good = offer("V2.4.0.0", "https://x.example/a.run");
  const std::string without_io_map = R"({"version_name":"V2.4.0.0","full_download_link":"l","process_download_link":"p","map_download_link":"m"})";
  // Each payload is a success reply that cannot be used: an io_map that is false, zero, an empty
  // text, an empty object or missing, or a payload that is not an object.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"io_map false", R"({"version_name":"V2.4.0.0","io_map":false,"full_download_link":"l","process_download_link":"p","map_download_link":"m"})"},
      {"io_map 0", R"({"version_name":"V2.4.0.0","io_map":0,"full_download_link":"l","process_download_link":"p","map_download_link":"m"})"},
      {"io_map empty text", R"({"version_name":"V2.4.0.0","io_map":"","full_download_link":"l","process_download_link":"p","map_download_link":"m"})"},
      {"io_map {}", R"({"version_name":"V2.4.0.0","io_map":{},"full_download_link":"l","process_download_link":"p","map_download_link":"m"})"},
      {"io_map missing", without_io_map},
      {"payload no object", "[1]"},
  };
  for (const auto& [what, payload] : failing) {
    SCOPED_TRACE(what);
    service_replies(payload);
    press();
    EXPECT_SHOWN("Please try again!", "Check Updates", true, Idle);
    // The stage and the button return to exactly the same values after every failure. Without
    // clearing the text, wait_for() could match the previous failure's screen before this press's
    // check had answered.
    set_status_text(status(), "");  // so that the next failure is seen as new
  }
  // A server error status and a "danger" reply also end in "try again".
  for (const std::string route : {R"({"status": 500, "body": "down"})",
                                  R"({"body": "{\"respond\":\"danger\",\"payload\":\"Token expired\"}"})"}) {
    server_->set_routes("{" + json_quote(check_path) + ": " + route + "}");
    SCOPED_TRACE(route);
    press();
    EXPECT_SHOWN("Please try again!", "Check Updates", true, Idle);
    set_status_text(status(), "");
  }
  screenshot("about-try-again");
  // After all these failures a good offer is taken normally, so no failure leaves state behind.
  service_replies(good);
  press();
  EXPECT_SHOWN("Install latest version V2.4.0.0", "Install", true, Available);
  screenshot("about-offered");
}

TEST_F(AboutWindow, OlderAndNewerVersionsAreBothOffered) {
  open();
  ASSERT_TRUE(eventually(window_visible));
  // An older one, whose installer is not there: the installation fails and a new check can start.
  service_replies(offer("V2.3.4.9", server_->base_url() + "/dl/missing.run"));
  press();
  EXPECT_SHOWN("Install latest version V2.3.4.9", "Install", true, Available);
  press();
  EXPECT_SHOWN("Please try again!", "Check Updates", true, Idle);
  // A newer one, its name a JSON number.
  service_replies(R"({"version_name":3,"io_map":[1],"full_download_link":"https://x.example/b.run","process_download_link":"p","map_download_link":"m"})");
  press();
  EXPECT_SHOWN("Install latest version 3", "Install", true, Available);
}

// An installer that notes each run in a marker file, padded so the download takes many pieces.
std::string installer_script(const fs::path& marker) {
  return "#!/bin/sh\necho ran >> '" + marker.string() + "'\nexit 0\n#" + std::string(300000, 'x') + "\n";
}

// Signs the exact bytes with the given private key and returns the raw signature as a string. A
// signing failure is recorded as a test failure and yields an empty string.
std::string signature_text(const std::string& private_pem, const std::string& data) {
  auto signature = signature::sign(private_pem, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  EXPECT_TRUE(signature);
  return signature ? std::string(signature->begin(), signature->end()) : std::string();
}

TEST_F(AboutWindow, ASignedInstallerIsDownloadedCheckedAndStartedOnce) {
  TempDir files;
  const fs::path marker = fs::path(files.path()) / "marker";
  const std::string script = installer_script(marker);
  write_file(fs::path(files.path()) / "setup.run", script);
  const std::string link = server_->base_url() + "/dl/setup.run";
  // The installer is served in 4096-byte pieces 1 ms apart, and its signature as hex at the same
  // link plus ".sig".
  service_replies(offer("V2.4.0.0", link),
                  ", \"/dl/setup.run\": {\"body_file\": " + json_quote(files.path() + "/setup.run") +
                      ", \"chunk\": 4096, \"delay_ms\": 1}, \"/dl/setup.run.sig\": {\"body_hex\": \"" +
                      hex(signature_text(keys_->private_pem, script)) + "\"}");
  open();
  ASSERT_TRUE(eventually(window_visible));
  press();
  ASSERT_SHOWN("Install latest version V2.4.0.0", "Install", true, Available);

  // Started after the offer is on screen, so the first recorded state is the offer and every
  // change after it comes from the installation.
  ShownRecorder recorder(&AboutWindow::shown);
  press();
  // Once the installer has started, the button is back to an active "Check Updates" while the
  // status still says it is installing.
  EXPECT_SHOWN("Installing ...", "Check Updates", true, Idle);
  // The recorder polls on its own, so the test waits until it too has seen the final status before
  // stopping it.
  EXPECT_TRUE(eventually([&] { return recorder.changes().back().status == "Installing ..."; }));
  recorder.stop();
  screenshot("about-installing");
  ASSERT_TRUE(eventually([&] { return read_file(marker) == "ran\n"; }, 20000)) << read_file(marker);

  // The statuses in order: started, the percentages rising (each shown once), processing, installing.
  std::vector<std::string> statuses;
  // Consecutive entries that differ only in the button or the stage are merged, leaving one entry
  // per status text.
  for (const Shown& s : recorder.changes()) {
    if (statuses.empty() || statuses.back() != s.status) statuses.push_back(s.status);
  }
  // At least five: started, one or more percentages, 100%, processing and installing.
  ASSERT_GE(statuses.size(), 5u);
  const auto at = [&](const std::string& text) { return std::find(statuses.begin(), statuses.end(), text); };
  ASSERT_NE(at("Started downloading"), statuses.end());
  ASSERT_NE(at("Downloading  100%"), statuses.end());
  EXPECT_EQ(*(at("Downloading  100%") + 1), "Processing for install");
  EXPECT_EQ(statuses.back(), "Installing ...");
  int previous = 0;
  int percentages = 0;
  // Each entry between "Started downloading" and processing must be a percentage. "Downloading"
  // plus two spaces is 13 characters, so substr(13) of "Downloading  57%" is "57%", and std::stoi
  // stops at the % sign, giving 57.
  for (auto it = at("Started downloading") + 1; it != at("Processing for install"); ++it) {
    ASSERT_TRUE(it->starts_with("Downloading  ")) << *it;
    const int value = std::stoi(it->substr(13));
    EXPECT_GT(value, previous) << *it;
    previous = value;
    ++percentages;
  }
  // With about 74 pieces, more than ten distinct rising percentages are expected.
  EXPECT_GT(percentages, 10);
  // While the installation ran, the button was "Install" and inactive.
  for (const Shown& s : recorder.changes()) {
    if (s.status.starts_with("Downloading")) {
      EXPECT_EQ(s.button, "Install") << s.status;
      EXPECT_FALSE(s.active) << s.status;
    }
  }

  // The button is ready for a new check while the installer runs.
  service_replies(offer("v2.3.5.0", link));
  press();
  EXPECT_SHOWN("Software is up to date", "Check Updates", false, Idle);
  EXPECT_EQ(read_file(marker), "ran\n");
}

TEST_F(AboutWindow, AnInstallerWithoutAGoodSignatureNeverRuns) {
  TempDir files;
  const fs::path marker = fs::path(files.path()) / "marker";
  const std::string script = installer_script(marker);
  std::string tampered = script;
  // One byte inside the padding is changed, so the length stays the same and only the signature
  // check can tell the copy apart.
  tampered[script.size() - 10] = 'y';
  auto other = signature::generate_key_pair();
  ASSERT_TRUE(other);
  const std::string good_signature = hex(signature_text(keys_->private_pem, script));
  struct Case {
    std::string what;
    std::string body;
    std::string signature_route;
  };
  // Missing signature, signature over other bytes, signature from another key, and a signature
  // body that is not a signature at all.
  const std::vector<Case> cases = {
      {"unsigned", script, R"({"status": 404, "body": "none"})"},
      {"tampered", tampered, "{\"body_hex\": \"" + good_signature + "\"}"},
      {"another key", script, "{\"body_hex\": \"" + hex(signature_text(other->private_pem, script)) + "\"}"},
      {"malformed signature", script, R"({"body": "not a signature"})"},
  };
  open();
  ASSERT_TRUE(eventually(window_visible));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "setup-" + std::to_string(++n) + ".run";
    // Each case gets its own file name, so no download from an earlier case can be reused.
    write_file(fs::path(files.path()) / name, c.body);
    service_replies(offer("V2.4.0.0", server_->base_url() + "/dl/" + name),
                    ", \"/dl/" + name + "\": {\"body_file\": " + json_quote(files.path() + "/" + name) + "}, \"/dl/" +
                        name + ".sig\": " + c.signature_route);
    press();
    ASSERT_SHOWN("Install latest version V2.4.0.0", "Install", true, Available);
    press();
    EXPECT_SHOWN("Please try again!", "Check Updates", true, Idle);
    // Removed, so the next press fetches it afresh.
    EXPECT_FALSE(fs::exists(fs::path(home_->path()) / "Quillmate/downloads" / name));
  }
  // Gives an installer that wrongly started time to write the marker before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
}

// A bad copy of the installer's declared length, then the good one under the same name
// and size: the next press downloads and starts the good one. A good earlier download is
// still taken as it is.
TEST_F(AboutWindow, AnInstallerThatFailedItsCheckIsDownloadedAfreshNextTime) {
  TempDir files;
  const fs::path marker = fs::path(files.path()) / "marker";
  const std::string script = installer_script(marker);
  std::string bad = script;
  // The bad copy has the same size as the good script and differs in a single byte.
  bad[script.size() - 10] = 'y';
  const fs::path served = fs::path(files.path()) / "setup.run";
  const std::string link = server_->base_url() + "/dl/setup.run";
  service_replies(offer("V2.4.0.0", link),
                  ", \"/dl/setup.run\": {\"body_file\": " + json_quote(served.string()) +
                      "}, \"/dl/setup.run.sig\": {\"body_hex\": \"" +
                      hex(signature_text(keys_->private_pem, script)) + "\"}");
  open();
  ASSERT_TRUE(eventually(window_visible));
  // Each round rewrites the served file under the same name, then checks and installs. In the
  // third round the good copy is already in the downloads folder and is used as it is, so the bad
  // copy on the server is never fetched.
  for (const auto& [what, body, status] : {std::tuple{"bad copy", bad, "Please try again!"},
                                            std::tuple{"good copy", script, "Installing ..."},
                                            std::tuple{"bad copy after a good download", bad, "Installing ..."}}) {
    SCOPED_TRACE(what);
    write_file(served, body);
    press();
    ASSERT_SHOWN("Install latest version V2.4.0.0", "Install", true, Available);
    press();
    EXPECT_SHOWN(status, "Check Updates", true, Idle);
  }
  // The good copy ran twice: downloaded once, then taken from the downloads folder.
  EXPECT_TRUE(eventually([&] { return read_file(marker) == "ran\nran\n"; }, 20000)) << read_file(marker);
  // The copy in the downloads folder is still the good script after the third round.
  EXPECT_TRUE(read_file(fs::path(home_->path()) / "Quillmate/downloads/setup.run") == script) << "not the good copy";
}

TEST_F(AboutWindow, WithoutItsFormPictureNothingIsShownUntilThePictureIsBack) {
  // A staging folder with every picture but the form's background.
  TempDir stage;
  fs::create_directory(fs::path(stage.path()) / "images");
  for (const auto& entry : fs::directory_iterator(QM_BINARY_DIR "/stage/images")) {
    if (entry.path().filename() != "formbg.png") {
      fs::copy_file(entry.path(), fs::path(stage.path()) / "images" / entry.path().filename());
    }
  }
  ASSERT_EQ(::chdir(stage.path().c_str()), 0);
  // Both requests build nothing while the picture is missing, and the second one does not keep the
  // first from being retried.
  open();
  open();
  EXPECT_EQ(about_window(), nullptr);
  // Once the picture is back, the next request builds and shows the window.
  fs::copy_file(QM_BINARY_DIR "/stage/images/formbg.png", fs::path(stage.path()) / "images/formbg.png");
  open();
  EXPECT_NE(about_window(), nullptr);
  EXPECT_TRUE(eventually(window_visible));
  // Changes back to the suite's working directory for anything that runs later in this process.
  ASSERT_EQ(::chdir(QM_BINARY_DIR "/stage"), 0);
}

// Counts the toolkit's visible windows under the toolkit lock.
int shown_windows() {
  Fl::lock();
  int count = 0;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) count += w->visible() != 0 ? 1 : 0;
  Fl::unlock();
  return count;
}

TEST_F(AboutWindow, ARequestWithTheLoadingWindowClosesItAlsoAfterAFailure) {
  server_->set_routes(R"({"/slow-fail": {"wait_ms": 1500, "status": 500, "body": "x"}})");
  // No window may be shown beforehand, so any window the watcher sees belongs to the request.
  ASSERT_EQ(shown_windows(), 0);
  std::atomic<bool> seen{false};
  std::atomic<bool> done{false};
  // Polls every 5 ms during the request's 1.5 s wait, so a loading window shown meanwhile is
  // caught.
  std::thread watcher([&] {
    while (!done.load()) {
      if (shown_windows() > 0) seen.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The third argument asks for the loading window. The route answers with status 500 after 1.5 s.
  const ApiResult result = api_request(server_->base_url() + "/slow-fail", std::nullopt, true);
  // Counted right after the call returns: the loading window must already be gone, even though the
  // request failed.
  const int left = shown_windows();
  done.store(true);
  watcher.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Api Result error");
  EXPECT_TRUE(seen.load());
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace qm
