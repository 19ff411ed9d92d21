// Quillmate's pieces expanding shorthand in real X applications: the hook, the key
// handling, the engine, the executor, the window sensor and the Active switch, with
// a dictionary packed by quillmate-map and the applications enabled in the
// database. Keys are typed with xdotool, as a user's keyboard would.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/io-processor.h"
#include "assets/window-sensor.h"
#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/ReverseTree.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "main/hook-controller.h"
#include "main/key-handling.h"
#include "main/process-state.h"
#include "support/app-database.h"
#include "support/program-run.h"
#include "support/x-session.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::xdotool;

const std::string kTool = std::string(QM_BINARY_DIR) + "/tools/quillmate-map/quillmate-map";
const std::string kEditor = std::string(QM_BINARY_DIR) + "/tools/qm-test-editor/qm-test-editor";

constexpr const char* kShorthands =
    "teh\tthe\nadn\tand\nbecuase\tbecause\nrecieve\treceive\nwich\twhich\nthier\ttheir\nwierd\tweird\n"
    "occured\toccurred\nuntill\tuntil\nalot\ta lot\ncafe\tcafé\nbrb\tbe right back\n";

// Eleven shorthands in one paragraph, and what it must become.
constexpr const char* kParagraph =
    "so teh cat adn teh dog did not recieve thier food becuase it was wierd wich is odd and alot of it "
    "occured untill now ";
constexpr const char* kExpanded =
    "so the cat and the dog did not receive their food because it was weird which is odd and a lot of it "
    "occurred until now ";

class Expansion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new test::XSession(test::XSession::Options{.window_manager = true});
    root_ = new test::TempDir;
    appdata_ = new test::ScopedEnv("APPDATA", root_->path());
    production_mode = true;

    // The start-up steps, in their order.
    ASSERT_TRUE(update_software_settings());
    const std::string list = root_->path() + "/shorthands.tsv";
    std::ofstream(list) << kShorthands;
    std::filesystem::create_directories(maps());
    std::string output;
    ASSERT_EQ(test::run_program(
                  {kTool, "pack", "--list", list, "--whole-words", "--out", maps() + "/e2e.map"}, &output),
              0)
        << output;
    ASSERT_TRUE(load_datamaps_from(maps(), dictionary_tree()));
    ASSERT_TRUE(update_enabled_apps());  // creates the list with its default rows
    for (const char* name : {"qm-test-editor", "xterm"}) {
      const auto added = add_software(name, name);
      ASSERT_TRUE(added) << added.error();
    }
    ASSERT_TRUE(update_enabled_apps());
    register_key_listeners(hook_controller());
    hook_start(hook_controller());
    set_process_state(true, false);
  }

  static void TearDownTestSuite() {
    set_process_state(false, false);
    hook_shutdown(hook_controller());
    // The window sensor ends within one poll; its display connection must not
    // outlive the server in use.
    std::this_thread::sleep_for(1500ms);
    delete appdata_;
    delete root_;
    delete session_;
  }

  static std::string maps() { return root_->path() + "/map-data"; }

  // A fresh editor with the focus, in which the program expands.
  struct Editor {
    std::string file;
    test::ChildProcess process;
  };
  Editor start_editor() {
    Editor editor;
    editor.file = root_->path() + "/editor-" + std::to_string(++editors_) + ".txt";
    editor.process = session_->spawn({kEditor, editor.file});
    wait_until([&] { return std::filesystem::exists(editor.file); }, "the editor has the focus");
    wait_until([&] { return tracked_process_id() == static_cast<std::uint32_t>(editor.process.pid()); },
               "the window sensor sees the editor");
    wait_until([&] { return foreground_app_enabled.load(); }, "the editor counts as enabled");
    return editor;
  }

  template <typename Condition>
  static void wait_until(Condition condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out: " << what;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Each character as one quick stroke (press and release together), one every
  // delay_ms. (FastTyping types with xdotool type, whose keys are still held while
  // their expansion is sent.)
  static void type(const std::string& text, int delay_ms = 12) {
    std::vector<std::string> args = {"key", "--delay", std::to_string(delay_ms)};
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == ' ') {
        args.emplace_back("space");
      } else if (c == '.') {
        args.emplace_back("period");
      } else if (c == '"') {
        args.emplace_back("quotedbl");
      } else if (c == '^') {
        args.emplace_back("asciicircum");
      } else {
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << "no key name for " << c;
        args.emplace_back(1, c);
      }
    }
    xdotool(args);
  }

  // What quillmate-map try makes of the keys with the same dictionary.
  static std::string tried(const std::string& keys) {
    const std::string input = root_->path() + "/try-input.txt";
    std::ofstream(input, std::ios::binary) << keys;
    std::string output;
    EXPECT_EQ(
        test::run_program({"sh", "-c", "\"$0\" try --maps \"$1\" < \"$2\"", kTool, maps(), input}, &output),
        0);
    return output;
  }

  static test::XSession* session_;
  static test::TempDir* root_;
  static test::ScopedEnv* appdata_;
  int editors_ = 0;
};

test::XSession* Expansion::session_ = nullptr;
test::TempDir* Expansion::root_ = nullptr;
test::ScopedEnv* Expansion::appdata_ = nullptr;

struct RuleCase {
  const char* typed;
  const char* expected;
};

TEST_F(Expansion, ShorthandsAndTypingRulesInPlace) {
  const std::vector<RuleCase> cases = {
      {"teh cat ", "the cat "},   {"end.next ", "end. Next "}, {"it is 3.5 now ", "it is 3.5 now "},
      {"hello^", "Hello "},       {"hello^^", "HELLO "},       {"a cafe here ", "a café here "},
      {"brb ", "be right back "},
  };
  for (const auto& c : cases) {
    Editor editor = start_editor();
    type(c.typed);
    EXPECT_EQ(test::settled_text(editor.file, c.expected), c.expected) << "typed: " << c.typed;
    // The dictionary tool gives the same text without a desktop.
    EXPECT_EQ(tried(c.typed), c.expected) << "typed: " << c.typed;
  }
}

TEST_F(Expansion, AParagraphAtAnOrdinaryPace) {
  ASSERT_EQ(tried(kParagraph), kExpanded);
  Editor editor = start_editor();
  type(kParagraph, 30);
  EXPECT_EQ(test::settled_text(editor.file, kExpanded), kExpanded);
}

// As fast as xdotool types, 5 ms per key and with no delay: every run exact, so no
// key is lost, doubled or reordered and none of the program's own keys comes back.
// The second text has the typist's Shift down while capitals and quotes are sent.
TEST_F(Expansion, FastTypingComesOutExactlyEveryTime) {
  const std::string shifted = "she said \"teh cat\" and \"hi\" twice. Then \"Teh\" it ";
  const std::string shifted_expected = tried(shifted);
  ASSERT_EQ(shifted_expected, "she said \"the cat\"  and \"hi\"  twice.  Then \"Teh\"  it ");
  struct Run {
    std::string typed, expected;
  };
  const std::vector<Run> texts = {{kParagraph, kExpanded}, {shifted, shifted_expected}};
  for (const char* delay : {"5", "0"}) {
    for (const auto& text : texts) {
      for (int run = 0; run < 3; ++run) {
        Editor editor = start_editor();
        xdotool({"type", "--delay", delay, text.typed});
        EXPECT_EQ(test::settled_text(editor.file, text.expected), text.expected)
            << "delay " << delay << " ms, run " << run;
      }
    }
  }
}

// A fast typist's Return still down when the next key goes down: the line feed is
// in the application already, so the space must not expand over it.
TEST_F(Expansion, AReturnStillDownIsNotTypedOver) {
  Editor editor = start_editor();
  type("teh");
  xdotool({"keydown", "Return", "key", "space", "keyup", "Return"});
  type("teh ");
  EXPECT_EQ(test::settled_text(editor.file, "teh\n the "), "teh\n the ");
}

// Held keys repeat in the application; the buffer must follow each repeat, or a
// later replacement would erase the wrong characters.
TEST_F(Expansion, HeldKeysKeepTheBufferInStep) {
  ASSERT_EQ(test::run_program({"xset", "r", "rate", "150", "40"}), 0);
  Editor editor = start_editor();
  type("so teh cat adn teh dog ");
  ASSERT_EQ(test::settled_text(editor.file, "so the cat and the dog "), "so the cat and the dog ");
  for (const char* key : {"BackSpace", "x", "BackSpace"}) {
    xdotool({"keydown", key});
    std::this_thread::sleep_for(400ms);
    xdotool({"keyup", key});
    const std::string text = test::settled_text(editor.file, "");
    std::lock_guard lock(engine_lock());
    EXPECT_EQ(typed_buffer(), text) << "after holding " << key;
  }
  ASSERT_EQ(test::run_program({"xset", "r", "rate", "660", "25"}), 0);
}

TEST_F(Expansion, F3SwitchesExpansionOffAndOn) {
  Editor editor = start_editor();
  type("teh ");
  xdotool({"key", "F3"});
  wait_until([] { return !app_active.load(); }, "Inactive");
  type("teh ");
  xdotool({"key", "F3"});
  wait_until([] { return app_active.load() && foreground_app_enabled.load(); }, "Active again");
  type("teh ");
  EXPECT_EQ(test::settled_text(editor.file, "the teh the "), "the teh the ");
}

TEST_F(Expansion, ClickAndArrowClearTheBuffer) {
  Editor editor = start_editor();
  type("te");
  xdotool({"click", "1"});
  type("h ");
  xdotool({"key", "Return"});
  type("teh");
  xdotool({"key", "Left", "Right"});
  type(" ");
  xdotool({"key", "Return"});
  type("teh ");
  EXPECT_EQ(test::settled_text(editor.file, "teh \nteh \nthe "), "teh \nteh \nthe ");
}

TEST_F(Expansion, ADisabledApplicationGetsNoExpansion) {
  const auto rows = load_softwares_list();
  ASSERT_TRUE(rows);
  std::optional<std::uint64_t> id;
  for (const auto& row : *rows) {
    const auto list_row = read_list_row(row);
    if (list_row && list_row->name == "qm-test-editor") id = list_row->id;
  }
  ASSERT_TRUE(id);
  ASSERT_TRUE(set_software_active(*id, false));
  ASSERT_TRUE(update_enabled_apps());
  {
    const std::string file = root_->path() + "/disabled.txt";
    auto process = session_->spawn({kEditor, file});
    wait_until([&] { return std::filesystem::exists(file); }, "the editor has the focus");
    std::this_thread::sleep_for(1500ms);  // two polls of the window sensor
    EXPECT_FALSE(foreground_app_enabled.load());
    type("teh cat ");
    EXPECT_EQ(test::settled_text(file, "teh cat "), "teh cat ");
  }
  ASSERT_TRUE(set_software_active(*id, true));
  ASSERT_TRUE(update_enabled_apps());
}

TEST_F(Expansion, XtermAsASecondApplication) {
  const std::string file = root_->path() + "/xterm.txt";
  auto xterm = session_->spawn({"xterm", "-e", "sh", "-c", "echo ready > \"$0.ready\"; cat > \"$0\"", file});
  wait_until([&] { return std::filesystem::exists(file + ".ready"); }, "xterm runs");
  wait_until([&] { return foreground_app_enabled.load(); }, "xterm counts as enabled");
  type("teh cat adn teh dog ");
  xdotool({"key", "Return"});
  EXPECT_EQ(test::settled_text(file, "the cat and the dog \n"), "the cat and the dog \n");
}

}  // namespace
}  // namespace qm
