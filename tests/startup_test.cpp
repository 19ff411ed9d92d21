// The program itself, started as a user starts it: the command line, the one-copy lock
// in the data folder, the console rule and the GUI loop under a private X server.
#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "support/program-run.h"
#include "support/x-session.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ProgramOptions;
using test::RunningProgram;

const std::string kStage = QM_BINARY_DIR "/stage";
const std::string kProgram = kStage + "/quillmate";
const std::string kArgsLine = "args: Args { debug: true, local: false, autostart: false, dev: false }\n";

// True when a client with this process id is connected to the X server.
bool connected_to(Display* display, pid_t pid) {
  XResClientIdSpec spec{0, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  bool found = false;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count; ++i) found = found || XResGetClientPid(&ids[i]) == pid;
    XResClientIdsDestroy(count, ids);
  }
  return found;
}

// Connecting to the display comes after the lock and the toolkit set-up: from then on the
// program is in its GUI loop.
bool reaches_gui_loop(Display* display, RunningProgram& program) {
  for (int i = 0; i < 1000; ++i) {
    if (!program.running()) return false;
    if (connected_to(display, program.pid())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Probes the lock as another copy would, and lets go at once. Only for a lock that is
// already taken: a probe could otherwise win it.
bool lock_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

class Startup : public ::testing::Test {
 protected:
  // The program with a per-user data root of its own (none at all without data_root).
  ProgramOptions options(std::vector<std::string> args, bool terminal = false, bool data_root = true) const {
    ProgramOptions o;
    o.argv = {kProgram};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> drop = {"APPDATA", "XDG_CONFIG_HOME", "DISPLAY"};
    std::vector<std::string> extra = {"DISPLAY=" + session_.display()};
    if (data_root) {
      extra.push_back("APPDATA=" + appdata_.path());
    } else {
      drop.push_back("HOME");
    }
    o.env = test::environment_without(drop, extra);
    o.terminal_stdin = terminal;
    // Beside its dictionary and pictures, as it is installed, so that its start-up goes through.
    o.cwd = kStage;
    return o;
  }
  fs::path lock_file() const { return fs::path(appdata_.path()) / "Quillmate" / "quillmate.lock"; }

  void SetUp() override { ASSERT_NE(display_, nullptr); }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  test::XSession session_;
  test::TempDir appdata_;
  // Held for the whole test: the server resets whenever its last client leaves, and a
  // program connecting during a reset is refused.
  Display* display_ = XOpenDisplay(session_.display().c_str());
};

TEST_F(Startup, CommandLineOutcomesOfTheProgram) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, true, "Usage: quillmate [OPTIONS]"},
      {{"-h"}, 0, true, "If the debug option is enabled"},
      {{"--version"}, 0, true, "quillmate 2.3.5"},
      {{"-V"}, 0, true, "2.3.5"},
      {{"--debug=true"}, 2, false, "--debug takes no value"},
      {{"--nope"}, 2, false, "--nope"},
      {{"-d", "extra"}, 2, false, "extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto result = test::run_to_end(options(c.args));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_NE((c.on_stdout ? result.out : result.err).find(c.contains), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(c.on_stdout ? result.err : result.out, "");
  }
  // Nothing was started: no data folder, no lock file.
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(Startup, TakesItsLockAndRunsItsGuiLoop) {
  RunningProgram program(options({"--debug"}, /*terminal=*/true));
  ASSERT_TRUE(reaches_gui_loop(display_, program)) << program.err();
  EXPECT_TRUE(lock_held(lock_file()));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  // --debug from a terminal keeps the console, and the arguments come first.
  EXPECT_EQ(program.out().substr(0, kArgsLine.size()), kArgsLine);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(program.running());
}

TEST_F(Startup, SecondCopyIsRefusedWhileTheFirstRunsOn) {
  RunningProgram first(options({}));
  ASSERT_TRUE(reaches_gui_loop(display_, first));

  const auto shown = test::run_to_end(options({"--debug"}, /*terminal=*/true));
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_EQ(shown.out, kArgsLine);
  EXPECT_EQ(shown.err, "Error: StartupError { kind: AddrInUse, message: \"Quillmate already Running.\" }\n");

  // Without --debug the console is gone before the error: the same end, silently.
  const auto silent = test::run_to_end(options({}));
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.out + silent.err, "");

  EXPECT_TRUE(first.running());
  EXPECT_TRUE(lock_held(lock_file()));
}

TEST_F(Startup, DevCopiesLockInTheirWorkingFolders) {
  test::TempDir here, there;
  // A --dev copy keeps its database in ./db and reads its dictionary and pictures from its
  // working folder.
  for (const auto* dir : {&here, &there}) {
    fs::create_directory(fs::path(dir->path()) / "db");
    for (const char* name : {"map-data", "images", "fonts"}) {
      fs::create_directory_symlink(fs::path(kStage) / name, fs::path(dir->path()) / name);
    }
  }
  RunningProgram normal(options({}));
  ProgramOptions a = options({"--dev"});
  a.cwd = here.path();
  ProgramOptions b = options({"--dev"});
  b.cwd = there.path();
  RunningProgram dev_here(a);
  RunningProgram dev_there(b);
  ASSERT_TRUE(reaches_gui_loop(display_, normal));
  ASSERT_TRUE(reaches_gui_loop(display_, dev_here));
  ASSERT_TRUE(reaches_gui_loop(display_, dev_there));
  EXPECT_TRUE(lock_held(fs::path(here.path()) / "quillmate.lock"));
  EXPECT_TRUE(lock_held(fs::path(there.path()) / "quillmate.lock"));
  EXPECT_TRUE(lock_held(lock_file()));

  // A second --dev copy in the same folder is refused like any second copy.
  ProgramOptions again = options({"--dev"});
  again.cwd = here.path();
  EXPECT_EQ(test::run_to_end(again).exit_code, 1);
  EXPECT_TRUE(dev_here.running());
}

TEST_F(Startup, StaleLockFileOfAKilledCopyDoesNotBlock) {
  {
    RunningProgram killed(options({}));
    ASSERT_TRUE(reaches_gui_loop(display_, killed));
    killed.kill(SIGKILL);
    EXPECT_EQ(killed.wait(5000), -1);  // ended by the signal
  }
  ASSERT_TRUE(fs::exists(lock_file()));
  EXPECT_FALSE(lock_held(lock_file()));
  RunningProgram next(options({}));
  ASSERT_TRUE(reaches_gui_loop(display_, next));
  EXPECT_TRUE(lock_held(lock_file()));
}

TEST_F(Startup, WithoutAPerUserDataRootItEndsBeforeAnyWindow) {
  const auto shown = test::run_to_end(options({"--debug"}, /*terminal=*/true, /*data_root=*/false));
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_EQ(shown.out, kArgsLine);
  EXPECT_EQ(shown.err,
            "Error: StartupError { kind: AddrNotAvailable, message: \"Fail to access APPDATA dir.\" }\n");
  const auto silent = test::run_to_end(options({}, /*terminal=*/false, /*data_root=*/false));
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.out + silent.err, "");
}

TEST_F(Startup, LockFileThatCannotBeOpenedEndsWithLockingFailed) {
  fs::create_directories(lock_file());  // a folder where the file should be
  const auto result = test::run_to_end(options({"--debug"}, /*terminal=*/true));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: StartupError { kind: ConnectionAborted, message: \"Quillmate locking failed.\" }\n");
}

// The lock file is opened without following a link and emptied only once it is locked:
// a link planted at its place empties nothing, and a second copy leaves the running
// copy's file as it is.
TEST_F(Startup, TheLockFileIsNeverTruncatedThroughALinkOrBeforeTheLock) {
  fs::create_directories(lock_file().parent_path());
  const fs::path victim = fs::path(appdata_.path()) / "precious.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, lock_file());
  const auto linked = test::run_to_end(options({"--debug"}, /*terminal=*/true));
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err,
            "Error: StartupError { kind: ConnectionAborted, message: \"Quillmate locking failed.\" }\n");
  EXPECT_EQ(fs::file_size(victim), 7u);
  fs::remove(lock_file());

  RunningProgram first(options({}));
  ASSERT_TRUE(reaches_gui_loop(display_, first));
  std::ofstream(lock_file(), std::ios::app) << "written meanwhile";
  EXPECT_EQ(test::run_to_end(options({})).exit_code, 1);
  EXPECT_EQ(fs::file_size(lock_file()), 17u);
  EXPECT_TRUE(first.running());
}

TEST_F(Startup, DebugWithoutATerminalShowsNothing) {
  // As from a desktop shortcut: no terminal on any standard stream.
  RunningProgram program(options({"--debug"}));
  ASSERT_TRUE(reaches_gui_loop(display_, program));
  EXPECT_EQ(program.out() + program.err(), "");
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace qm
