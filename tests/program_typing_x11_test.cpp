// The real quillmate executable expanding shorthand from its shipped dictionary in real
// applications (the test editor and xterm) enabled in its database: at an ordinary
// pace and as fast as xdotool types, F3, and a second copy that must not disturb it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "support/app-database.h"
#include "support/quillmate-desktop.h"
#include "support/screen-pixels.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

const std::string kTool = std::string(QM_BINARY_DIR) + "/tools/quillmate-map/quillmate-map";
const std::string kEditor = std::string(QM_BINARY_DIR) + "/tools/qm-test-editor/qm-test-editor";

// Shorthands of the shipped dictionary in one paragraph.
constexpr const char* kParagraph = "so teh cat adn teh dog did not recieve thier food becuase it was wierd ";
constexpr const char* kExpanded = "so the cat and the dog did not receive their food because it was weird ";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProgramTyping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appdata_ = new test::TempDir;
    desktop_ = new test::Desktop;
    {
      // The applications enabled as the settings window's Add Application does it.
      test::ScopedEnv appdata("APPDATA", appdata_->path());
      production_mode = true;
      ASSERT_TRUE(update_enabled_apps());  // the list with its default rows
      for (const char* name : {"qm-test-editor", "xterm"}) {
        const auto added = add_software(name, name);
        ASSERT_TRUE(added) << added.error();
      }
    }
    quillmate_ = new test::QuillmateProcess(
        *desktop_, {.args = {"--debug"}, .cwd = {}, .appdata = appdata_->path(), .terminal = true});
    ASSERT_TRUE(quillmate_->wait_until_active()) << quillmate_->program().out();
  }

  static void TearDownTestSuite() {
    delete quillmate_;
    delete desktop_;
    delete appdata_;
  }

  void SetUp() override { ASSERT_TRUE(quillmate_->program().running()) << quillmate_->program().out(); }

  // A fresh editor with the focus, once the program's window sensor has seen it.
  struct Editor {
    std::string file;
    test::ChildProcess process;
  };
  Editor start_editor() {
    Editor editor;
    editor.file = appdata_->path() + "/editor-" + std::to_string(++editors_) + ".txt";
    const int seen = quillmate_->count_of("Window Change buffer sense\n");
    editor.process = desktop_->session().spawn({kEditor, editor.file});
    EXPECT_TRUE(eventually([&] { return fs::exists(editor.file); }, 20s)) << "the editor has no focus";
    EXPECT_TRUE(quillmate_->wait_for_line("Window Change buffer sense\n", seen + 1))
        << "the program never saw the editor";
    return editor;
  }

  static void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(test::run_program(argv), 0);
  }

  // Each character as one quick stroke, one every delay_ms.
  static void type(const std::string& text, int delay_ms = 12) {
    std::vector<std::string> args = {"key", "--delay", std::to_string(delay_ms)};
    for (const char c : text) {
      if (c == ' ') {
        args.emplace_back("space");
      } else {
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << "no key name for " << c;
        args.emplace_back(1, c);
      }
    }
    xdotool(args);
  }

  // The file's text once it stops changing (or equals what is expected).
  static std::string settled(const std::string& file, const std::string& expected) {
    std::string text = read_file(file);
    auto stable_since = std::chrono::steady_clock::now();
    const auto deadline = stable_since + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (text == expected && std::chrono::steady_clock::now() - stable_since > 100ms) return text;
      if (std::chrono::steady_clock::now() - stable_since > 1500ms) return text;
      std::this_thread::sleep_for(5ms);
      std::string now = read_file(file);
      if (now != text) {
        text = std::move(now);
        stable_since = std::chrono::steady_clock::now();
      }
    }
    return text;
  }

  // What quillmate-map try makes of the keys with the shipped dictionary.
  static std::string tried(const std::string& keys) {
    const std::string input = appdata_->path() + "/try-input.txt";
    std::ofstream(input, std::ios::binary) << keys;
    std::string output;
    EXPECT_EQ(test::run_program({"sh", "-c", "\"$0\" try --maps \"$1\" < \"$2\"", kTool,
                                 test::staged_program_folder() + "/map-data", input},
                                &output),
              0);
    return output;
  }

  static test::TempDir* appdata_;
  static test::Desktop* desktop_;
  static test::QuillmateProcess* quillmate_;
  int editors_ = 0;
};

test::TempDir* ProgramTyping::appdata_ = nullptr;
test::Desktop* ProgramTyping::desktop_ = nullptr;
test::QuillmateProcess* ProgramTyping::quillmate_ = nullptr;

TEST_F(ProgramTyping, ShorthandsExpandInTheEditorAndInXterm) {
  ASSERT_EQ(tried(kParagraph), kExpanded);
  {
    Editor editor = start_editor();
    type(kParagraph, 30);
    EXPECT_EQ(settled(editor.file, kExpanded), kExpanded);
  }
  const std::string file = appdata_->path() + "/xterm.txt";
  const int seen = quillmate_->count_of("Window Change buffer sense\n");
  auto xterm = desktop_->session().spawn({"xterm", "-e", "sh", "-c", "echo ready > \"$0.ready\"; cat > \"$0\"", file});
  ASSERT_TRUE(eventually([&] { return fs::exists(file + ".ready"); }, 20s)) << "xterm does not run";
  ASSERT_TRUE(quillmate_->wait_for_line("Window Change buffer sense\n", seen + 1)) << "xterm never seen";
  type("teh cat adn teh dog ");
  xdotool({"key", "Return"});
  EXPECT_EQ(settled(file, "the cat and the dog \n"), "the cat and the dog \n");
}

// F3 switches without a toast; the tray's icon follows.
TEST_F(ProgramTyping, F3SwitchesExpansionOffAndOn) {
  // The start-up toast comes from its own thread and may not have reached the daemon yet.
  ASSERT_TRUE(eventually([&] { return !desktop_->toast_summaries().empty(); }, 20s)) << "no start-up toast";
  const std::size_t toasts = desktop_->toast_summaries().size();
  Editor editor = start_editor();
  type("teh ");
  const int inactive = quillmate_->count_of("Quillmate Inactive\n");
  const int active = quillmate_->count_of("Quillmate Activated\n");
  xdotool({"key", "F3"});
  ASSERT_TRUE(quillmate_->wait_for_line("Quillmate Inactive\n", inactive + 1));
  type("teh ");
  xdotool({"key", "F3"});
  ASSERT_TRUE(quillmate_->wait_for_line("Quillmate Activated\n", active + 1));
  type("teh ");
  EXPECT_EQ(settled(editor.file, "the teh the "), "the teh the ");
  EXPECT_EQ(desktop_->toast_summaries().size(), toasts);
}

// As fast as xdotool types, 5 ms per key and with no delay: every run exact.
TEST_F(ProgramTyping, FastTypingComesOutExactlyEveryTime) {
  for (const char* delay : {"5", "0"}) {
    for (int run = 0; run < 3; ++run) {
      Editor editor = start_editor();
      xdotool({"type", "--delay", delay, kParagraph});
      EXPECT_EQ(settled(editor.file, kExpanded), kExpanded) << "delay " << delay << " ms, run " << run;
    }
  }
}

TEST_F(ProgramTyping, ASecondCopyEndsAndTheFirstKeepsExpanding) {
  test::QuillmateProcess second(*desktop_,
                                {.args = {"--debug"}, .cwd = {}, .appdata = appdata_->path(), .terminal = true});
  EXPECT_EQ(second.program().wait(20000), 1);
  EXPECT_NE(second.program().err().find("Quillmate already Running."), std::string::npos);
  Editor editor = start_editor();
  type("teh cat ");
  EXPECT_EQ(settled(editor.file, "the cat "), "the cat ");
}

}  // namespace
}  // namespace qm
