// Test support: the real program on a desktop of its own, with a keyboard layout, the
// applications it types into enabled, and its shipped dictionary or shorthands of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/app-database.h"
#include "support/program-run.h"
#include "support/quillmate-desktop.h"
#include "support/text-widget.h"

namespace qm::test {

using namespace std::chrono_literals;

inline const std::string kTool = std::string(QM_BINARY_DIR) + "/tools/quillmate-map/quillmate-map";
inline const std::string kEditor = std::string(QM_BINARY_DIR) + "/tools/qm-test-editor/qm-test-editor";

inline const std::vector<std::string> kUtf8 = {"LC_ALL=C.UTF-8"};

struct Shorthand {
  const char* keys;
  const char* expansion;
};

// The real program on a desktop of its own with one keyboard layout and four applications enabled
// (the test editor, xterm, and the Python interpreter that runs Tk and GTK): with its shipped
// dictionary, or with one of the shorthands given (whole words) in its place.
class ProgramDesktop {
 public:
  explicit ProgramDesktop(const std::string& layout, std::span<const Shorthand> shorthands = {},
                          const std::vector<std::string>& more_applications = {},
                          test::Desktop::Options desktop_options = {})
      : desktop_(desktop_options) {
    EXPECT_EQ(test::run_program({"setxkbmap", layout}), 0);
    if (!shorthands.empty()) {
      const std::filesystem::path folder = work_.path();
      work_folder_ = folder.string();
      for (const char* name : {"images", "fonts"}) {
        std::filesystem::create_directory_symlink(std::filesystem::path(test::staged_program_folder()) / name, folder / name);
      }
      std::filesystem::create_directories(folder / "map-data");
      std::string list;
      for (const auto& s : shorthands) list += std::string(s.keys) + "\t" + s.expansion + "\n";
      std::ofstream(folder / "list.tsv", std::ios::binary) << list;
      EXPECT_EQ(test::run_program({kTool, "pack", "--list", (folder / "list.tsv").string(), "--whole-words",
                                   "--out", (folder / "map-data" / "shorthands.map").string()}),
                0);
    }
    // Tk and GTK run in the Python interpreter: its executable is the application.
    std::vector<std::string> enabled = {"qm-test-editor", "xterm", kPython.filename().string()};
    enabled.insert(enabled.end(), more_applications.begin(), more_applications.end());
    test::enable_applications(appdata_.path(), enabled);
    quillmate_ = std::make_unique<test::QuillmateProcess>(desktop_, options());
    EXPECT_TRUE(quillmate_->wait_until_active()) << quillmate_->program().out();
  }

  test::Desktop& desktop() { return desktop_; }
  test::QuillmateProcess& quillmate() { return *quillmate_; }
  const std::string& appdata() const { return appdata_.path(); }
  // How the program was started: a second copy starts the same way.
  test::QuillmateProcess::Options options() const {
    return {.args = {"--debug"}, .cwd = work_folder_, .appdata = appdata_.path(), .terminal = true};
  }

  // An application with the focus, once the program's window sensor has seen it: "editor",
  // "xterm", "tk" or "gtk". What it holds is written to `file`, xterm's input as it comes: a Return
  // would end the line, and one typed while a replacement is under way rightly cancels it.
  test::ChildProcess start(const std::string& toolkit, const std::string& file) {
    const int seen = quillmate_->count_of("Window Change buffer sense\n");
    test::ChildProcess process;
    if (toolkit == "editor") {
      process = desktop_.session().spawn({kEditor, file});
    } else if (toolkit == "xterm") {
      process = desktop_.session().spawn({"xterm", "-e", kPython, kTextWidget, "tty", file}, kUtf8);
    } else {
      process = desktop_.session().spawn({kPython, kTextWidget, toolkit, file}, kUtf8);
    }
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(file); }, 20s)) << toolkit << " has no focus";
    if (toolkit == "xterm") {
      // The toolkits' windows write their file once they have the focus; xterm's child starts
      // before its window is mapped, and openbox may name it active a moment before it moves
      // the focus there: a key typed then would reach no application.
      EXPECT_TRUE(test::eventually([&] { return focused_pid() == std::to_string(process.pid()); }, 20s))
          << "xterm never got the focus";
    }
    EXPECT_TRUE(quillmate_->wait_for_line("Window Change buffer sense\n", seen + 1))
        << "the program never saw " << toolkit;
    return process;
  }

  // The process of the window with the keyboard focus, as xdotool finds it.
  static std::string focused_pid() {
    std::string out;
    if (test::run_program({"xdotool", "getwindowfocus", "getwindowpid"}, &out) != 0) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // What quillmate-map try makes of the keys with the program's dictionary: what the program's
  // buffer records for them.
  std::string tried(const std::string& keys) {
    const std::string input = appdata_.path() + "/try-input.txt";
    std::ofstream(input, std::ios::binary) << keys;
    const std::string maps =
        (work_folder_.empty() ? test::staged_program_folder() : work_folder_) + "/map-data";
    std::string output;
    EXPECT_EQ(
        test::run_program({"sh", "-c", "\"$0\" try --maps \"$1\" < \"$2\"", kTool, maps, input}, &output), 0);
    return output;
  }

  // A fresh file name for what an application holds.
  std::string file() { return appdata_.path() + "/app-" + std::to_string(++files_) + ".txt"; }

 private:
  test::Desktop desktop_;
  test::TempDir work_, appdata_;
  std::string work_folder_;
  std::unique_ptr<test::QuillmateProcess> quillmate_;
  int files_ = 0;
};

}  // namespace qm::test
