// The real quillmate executable expanding shorthand in the applications people type in:
// LibreOffice Writer with its GTK 3 and its plain X11 backend, a web browser's text area
// (Chromium) and a Qt 5 editor (FeatherPad). Each gets three expansions (ASCII, Latin beyond the
// US keys, far characters) exactly, read back through the clipboard, and no key is left down;
// Writer's X11 backend is also tried with the ASCII one alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/program-desktop.h"
#include "support/x-text-window.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::xdotool;

constexpr test::Shorthand kShorthands[] = {
    {"qasc", "by the way, I'll be there at 10:30 - bring the (printed) notes & pens"},
    {"qlat", "Stra\u00dfe, \u0153uvre, caf\u00e9, na\u00efve, \u00c6r\u00f8, \u0175"},
    {"qfar", "\u03a9\u03bc\u03ad\u03b3\u03b1 \u2014 \u6771\u4eac \u2261 \u2218 \u0436"},
};

// The LibreOffice profile of the typing tests: beside the clone, as CI has it.
const fs::path kOfficeProfile = fs::path(QM_SOURCE_DIR) / ".." / "shared" / "fixtures" / "libreoffice";

struct AppCase {
  const char* name;
  const char* executable;   // what the program sees as the application
  const char* title_part;   // in the title of its window
  const char* backend;      // LibreOffice's VCL plug-in, for Writer
  bool beyond_us_keys;      // also the expansions typed through spare key codes
};

void PrintTo(const AppCase& c, std::ostream* out) { *out << c.name; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string focused_window_name() {
  std::string out;
  if (test::run_program({"xdotool", "getwindowfocus", "getwindowname"}, &out) != 0) return {};
  return trimmed(out);
}

class Applications : public ::testing::TestWithParam<AppCase> {
 protected:
  // The application started on the desktop, its window with the focus and seen by the program.
  test::ChildProcess start(test::ProgramDesktop& desktop, const AppCase& app) {
    const std::string name = app.name;
    const int seen = desktop.quillmate().count_of("Window Change buffer sense\n");
    test::ChildProcess process;
    if (name.starts_with("writer")) {
      const fs::path xcu = kOfficeProfile / "registrymodifications.xcu";
      EXPECT_TRUE(fs::exists(xcu)) << "the LibreOffice profile is not at " << kOfficeProfile;
      std::string version;
      test::run_program({"sh", "-c", "soffice --version | sed -n 's/^LibreOffice \\([0-9]*\\.[0-9]*\\).*/\\1/p'"},
                        &version);
      fs::create_directories(profile_.path() + "/user");
      std::ifstream in(xcu, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string content = text.str();
      for (auto at = content.find("@VERSION@"); at != std::string::npos; at = content.find("@VERSION@")) {
        content.replace(at, 9, trimmed(version));
      }
      std::ofstream(profile_.path() + "/user/registrymodifications.xcu", std::ios::binary) << content;
      const std::string backend = app.backend;
      process = desktop.desktop().session().spawn(
          {"soffice", "--writer", "--norestore", "--nologo", "-env:UserInstallation=file://" + profile_.path()},
          {"SAL_USE_VCLPLUGIN=" + backend});
    } else if (name == "chromium") {
      std::vector<std::string> argv = {"chromium"};
      // As root Chromium runs only without its sandbox.
      if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
      for (const char* flag : {"--no-first-run", "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--password-store=basic", "--disable-gpu"}) {
        argv.emplace_back(flag);
      }
      argv.push_back("--user-data-dir=" + profile_.path());
      // Keys that reach the window before the page has run are lost: the page names itself ready
      // from its own script, with the text area focused.
      const std::string page = profile_.path() + "/textarea.html";
      std::ofstream(page) << "<title>qm-textarea</title><body onload=\"setTimeout(() => {"
                             "document.querySelector('textarea').focus(); document.title = 'qm-textarea-ready'}, 0)\">"
                             "<textarea style='width:95%;height:90%'></textarea>";
      argv.push_back("--app=file://" + page);
      process = desktop.desktop().session().spawn(argv);
    } else {
      process = desktop.desktop().session().spawn({"featherpad", "--standalone"},
                                                  {"HOME=" + profile_.path(), "XDG_CONFIG_HOME=" + profile_.path()});
    }
    EXPECT_TRUE(test::eventually([&] { return focused_window_name().find(app.title_part) != std::string::npos; },
                                 60s))
        << name << " never got the focus (" << focused_window_name() << ")";
    EXPECT_TRUE(desktop.quillmate().wait_for_line("Window Change buffer sense\n", seen + 1))
        << "the program never saw " << name;
    // Writer names its window well before its document takes keys: one typed and read back, then
    // taken away again.
    xdotool({"type", "x"});
    EXPECT_EQ(text_of("x"), "x") << name << " never took a key";
    xdotool({"key", "BackSpace"});
    return process;
  }

  // The application's whole text, copied to the clipboard once it has stopped changing: as soon as
  // it equals `expected`, or once two copies 1.5 s apart agree (at most 30 s).
  static std::string text_of(const std::string& expected) {
    std::string last;
    auto since = std::chrono::steady_clock::now();
    const auto deadline = since + 30s;
    for (;;) {
      xdotool({"key", "--delay", "20", "ctrl+a", "ctrl+c"});
      std::string now;
      test::run_program({"timeout", "5", "xclip", "-o", "-selection", "clipboard"}, &now);
      if (now == expected) return now;
      const auto t = std::chrono::steady_clock::now();
      // Nothing yet: the copy has not reached the clipboard.
      if (now.empty() && t < deadline) {
        std::this_thread::sleep_for(300ms);
        continue;
      }
      if (now != last) {
        last = now;
        since = t;
      } else if (t - since > 1500ms || t > deadline) {
        return now;
      }
      std::this_thread::sleep_for(300ms);
    }
  }

  test::TempDir profile_;
};

// Three shorthands typed at 40 ms a key, each followed by a space, in one go: every expansion
// exact, and no key left down afterwards.
TEST_P(Applications, GetEveryExpansionExactly) {
  const AppCase app = GetParam();
  if (std::string_view(app.name) == "writer_gtk3" && !std::getenv("QM_TEST_WRITER_GTK3")) {
    // LibreOffice 7.4's GTK 3 backend puts the first pending event at the back of its queue each
    // time it asks whether input is pending (GtkInstance::AnyInput), so Backspaces that are still
    // pending when it looks come after the text, at any pace we tried up to 5 ms a key under load.
    GTEST_SKIP() << "Writer's GTK 3 backend reorders pending keys (QM_TEST_WRITER_GTK3=1 runs it)";
  }
  if (std::string_view(app.name) == "writer_gen_beyond_us_keys" && !std::getenv("QM_TEST_WRITER_GEN_SPARE")) {
    // Under load Writer's X11 backend now and then loses one character typed through a spare key
    // code (about 4 runs in 10 with the machine busy; the ASCII expansion stays exact), a fault
    // still open.
    GTEST_SKIP() << "Writer's X11 backend loses spare-code characters under load (QM_TEST_WRITER_GEN_SPARE=1 runs it)";
  }
  std::vector<test::Shorthand> shorthands(std::begin(kShorthands), std::end(kShorthands));
  if (!app.beyond_us_keys) shorthands.resize(1);
  test::ProgramDesktop desktop("us", shorthands, {app.executable});
  ASSERT_TRUE(desktop.quillmate().program().running()) << desktop.quillmate().program().out();
  auto process = start(desktop, app);
  std::string typed, expected;
  for (const auto& s : shorthands) {
    typed += std::string(s.keys) + " ";
    expected += std::string(s.expansion) + " ";
  }
  const int before = desktop.quillmate().count_of("Replacement typed\n");
  xdotool({"type", "--delay", "40", typed});
  EXPECT_TRUE(desktop.quillmate().wait_for_line("Replacement typed\n", before + static_cast<int>(shorthands.size())))
      << desktop.quillmate().program().out();
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
  EXPECT_EQ(text_of(expected), expected) << desktop.quillmate().program().out();
}

INSTANTIATE_TEST_SUITE_P(, Applications,
                         ::testing::Values(AppCase{"writer_gtk3", "soffice.bin", "Writer", "gtk3", true},
                                           AppCase{"writer_gen", "soffice.bin", "Writer", "gen", false},
                                           AppCase{"writer_gen_beyond_us_keys", "soffice.bin", "Writer", "gen", true},
                                           AppCase{"chromium", "chromium", "qm-textarea-ready", "", true},
                                           AppCase{"featherpad", "featherpad", "Untitled", "", true}),
                         [](const ::testing::TestParamInfo<AppCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace qm
