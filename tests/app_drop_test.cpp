// What a dropped file stands for: the drop's text, the Windows forms (.exe, .lnk) and the
// Linux forms (an executable, a .desktop launcher), on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/config-panel/app-drop.h"
#include "lib/desktop-entry.h"
#include "platform/shortcut-file.h"
#include "support/app-database.h"
#include "support/shortcut-fixture.h"
#include "support/x-session.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using panel::app_from_dropped_path;
using panel::DroppedApp;
using panel::dropped_path;

}  // namespace
namespace panel {
// Declared in the panel namespace so that googletest finds it by argument-dependent lookup when it
// prints a failed comparison.
void PrintTo(const DroppedApp& app, std::ostream* out) {
  *out << "{" << app.name << ", " << app.label << "}";
}
}  // namespace panel
namespace {

TEST(DroppedPath, UrisArePlainPathsAndTheLastFileCounts) {
  // One byte less than the buffer is passed, so the name always keeps a terminating zero.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // A file URI becomes a percent-decoded path when its host is empty, localhost or this machine's
  // name. Other hosts and schemes come back unchanged. Only the last line of a drop counts, and a
  // trailing CR LF is dropped.
  const struct {
    std::string text, path;
  } cases[] = {
      {"file:///home/u/notepad.exe", "/home/u/notepad.exe"},
      {"file:///home/u/notepad.exe\r\n", "/home/u/notepad.exe"},
      {"file:///home/u/My%20App/run%C3%A9.exe", "/home/u/My App/runé.exe"},
      {"file://localhost/usr/bin/xterm", "/usr/bin/xterm"},
      {std::string("file://") + host + "/usr/bin/xterm", "/usr/bin/xterm"},
      {"file:/usr/bin/xterm", "/usr/bin/xterm"},
      {"file:///a/first.exe\nfile:///b/second.exe\n", "/b/second.exe"},
      {"/plain/path/tool.exe", "/plain/path/tool.exe"},
      {"file://elsewhere.example/usr/bin/xterm", "file://elsewhere.example/usr/bin/xterm"},
      {"https://example.com/app.exe", "https://example.com/app.exe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dropped_path(c.text), c.path) << c.text;
}

// What a drop of `path` stands for, asked on this thread. A caller still waiting after ten
// seconds (stuck in the open of a named pipe) is let go by opening the pipe's write end,
// and the test fails instead of hanging.
std::optional<DroppedApp> dropped_promptly(const std::string& path) {
  // The watchdog and this thread share `done` and `stuck` under this mutex.
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false, stuck = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // Returns quietly when the answer comes within ten seconds.
    if (answered.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    stuck = true;
    while (!done) {
      // With O_NONBLOCK, opening the write end fails while no reader is waiting, so it is retried
      // every second until the reader reaches open().
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);  // a reader waiting in open() returns and reads the end
      answered.wait_for(lock, std::chrono::seconds(1), [&] { return done; });
    }
  });
  // Runs on the calling thread, which the watchdog may have to free.
  auto app = app_from_dropped_path(path);
  {
    std::lock_guard lock(mutex);
    // `done` is set under the mutex before the notification, so the watchdog's predicate cannot
    // miss it.
    done = true;
  }
  answered.notify_one();
  watchdog.join();
  // `stuck` is read after join(), when the watchdog no longer writes it.
  EXPECT_FALSE(stuck) << path << " kept the caller waiting";
  return app;
}

// Each helper creates its object in a fresh temporary folder and returns its full path.
class DroppedApps : public ::testing::Test {
 protected:
  std::string fifo(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    // A named pipe with mode 0600; opening it for reading blocks until a writer appears.
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }
  std::string folder(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    fs::create_directories(path);
    return path;
  }
  std::string symlink_to(const std::string& name, const std::string& target) {
    const std::string path = dir_.path() + "/" + name;
    fs::create_symlink(target, path);
    return path;
  }
  // Creates missing parent folders, writes the text, and sets mode 0755 when `executable` is true.
  std::string file(const std::string& name, const std::string& text = "", bool executable = false) {
    const std::string path = dir_.path() + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    if (executable) ::chmod(path.c_str(), 0755);
    return path;
  }
  // Writes the shortcut bytes built by the test support code, pointing at `target` when the link
  // info carries a local path.
  std::string shortcut(const std::string& name, test::ShortcutLinkInfo info, const std::string& target = "") {
    const std::string path = dir_.path() + "/" + name;
    test::write_bytes(path, test::shortcut_bytes(info, target));
    return path;
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

// The cases array is built before the loop, so every file they name exists before the first query.
TEST_F(DroppedApps, WindowsFormsKeepTheirRules) {
  const struct {
    std::string path;
    std::optional<DroppedApp> app;
  } cases[] = {
      // The name alone decides: the file need not exist.
      {"/somewhere/notepad.exe", DroppedApp{"notepad.exe", "notepad"}},
      {"/somewhere/my.tool.exe", DroppedApp{"my.tool.exe", "my.tool"}},
      {"/somewhere/SETUP.EXE", std::nullopt},
      {"/somewhere/Setup.Exe", std::nullopt},
      {"/somewhere/.exe", std::nullopt},
      {"/somewhere/readme.txt", std::nullopt},
      {"/somewhere/\xff\xfe.exe", std::nullopt},
      {"", std::nullopt},
      {shortcut("word.lnk", test::ShortcutLinkInfo::WithLocalPath, "C:\\Program Files\\Office\\WINWORD.EXE"),
       std::nullopt},
      {shortcut("pad.lnk", test::ShortcutLinkInfo::WithLocalPath, "C:\\Windows\\notepad.exe"),
       DroppedApp{"notepad.exe", "notepad"}},
      {shortcut("no-info.lnk", test::ShortcutLinkInfo::Absent), std::nullopt},
      {shortcut("no-path.lnk", test::ShortcutLinkInfo::WithoutLocalPath), std::nullopt},
      {file("broken.lnk", "not a shortcut at all"), std::nullopt},
      {dir() + "/missing.lnk", std::nullopt},
      {shortcut("UPPER.LNK", test::ShortcutLinkInfo::WithLocalPath, "C:\\Windows\\notepad.exe"), std::nullopt},
      // Only a regular file is read as a shortcut: a pipe would wait for a writer.
      {fifo("x.lnk"), std::nullopt},
      {folder("folder.lnk"), std::nullopt},
      {symlink_to("device.lnk", "/dev/zero"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropped_promptly(c.path), c.app) << c.path;
  }
}

TEST_F(DroppedApps, ShortcutReaderGivesTheLocalPath) {
  const auto read = [](const std::string& path) {
    auto result = platform::shortcut_local_base_path(path);
    EXPECT_TRUE(result.has_value()) << path << ": " << (result ? "" : result.error());
    // A read error is already recorded by the EXPECT above and then treated as no path.
    return result.value_or(std::nullopt);
  };
  EXPECT_EQ(read(shortcut("a.lnk", test::ShortcutLinkInfo::WithLocalPath, "C:\\Tools\\run.exe")),
            std::optional<std::string>("C:\\Tools\\run.exe"));
  EXPECT_EQ(read(shortcut("b.lnk", test::ShortcutLinkInfo::Absent)), std::nullopt);
  EXPECT_EQ(read(shortcut("c.lnk", test::ShortcutLinkInfo::WithoutLocalPath)), std::nullopt);
  // Bytes that are not a shortcut give an error, not an empty path.
  EXPECT_FALSE(platform::shortcut_local_base_path(file("d.lnk", "garbage")).has_value());
  // Cut short in the middle of its LinkInfo.
  auto bytes = test::shortcut_bytes(test::ShortcutLinkInfo::WithLocalPath, "C:\\x.exe");
  bytes.resize(90);
  test::write_bytes(dir() + "/cut.lnk", bytes);
  EXPECT_FALSE(platform::shortcut_local_base_path(dir() + "/cut.lnk").has_value());
}

TEST_F(DroppedApps, LinuxFormsAreNamedAsTheRunningProgramIs) {
  const std::string tool = file("bin/fancy-editor", "#!/bin/sh\n", true);
  // A symbolic link is named after the program it points to, as the case for bin/editor expects.
  fs::create_symlink(tool, dir() + "/bin/editor");
  const std::string plain = file("bin/notes.txt", "text");
  fs::create_directories(dir() + "/folder");
  const std::string versioned = file("bin/python3.11", "", true);
  // PATH starts with a relative entry, followed by the test's bin folder.
  test::ScopedEnv path("PATH", "relative/bin:" + dir() + "/bin:/usr/bin");
  file("relative/bin/fancy-editor", "", true);

  // The comment line and the localized Name[de] are passed over. "editor" is found through PATH as
  // the symbolic link, so the program is fancy-editor and the label is the plain Name.
  const std::string launcher = file("apps/editor.desktop",
                                    "# a launcher\n[Desktop Entry]\nType=Application\nName=Fancy Editor\n"
                                    "Name[de]=Schicker Editor\nExec=editor --new-window %U\n");
  const std::string absolute =
      file("apps/abs.desktop", "[Desktop Entry]\nName=Py\nExec=\"" + versioned + "\" -m idlelib %F\n");
  // The env command and its assignments are skipped, leaving fancy-editor as the program.
  const std::string with_env =
      file("apps/env.desktop", "[Desktop Entry]\nName=E\nExec=env GDK_BACKEND=x11 LANG=C fancy-editor\n");
  // Without a Name, the label is the program's name.
  const std::string nameless = file("apps/nameless.desktop", "[Desktop Entry]\nExec=fancy-editor\n");
  // A Link entry, an Exec naming no program on PATH, an entry without Exec, and an Exec naming a
  // file that is not executable all give no app.
  const std::string link = file("apps/link.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.com\n");
  const std::string no_program = file("apps/gone.desktop", "[Desktop Entry]\nExec=no-such-program-here\n");
  const std::string no_exec = file("apps/dbus.desktop", "[Desktop Entry]\nName=X\nDBusActivatable=true\n");
  const std::string not_executable =
      file("apps/txt.desktop", "[Desktop Entry]\nExec=" + plain + "\n");

  const struct {
    std::string path;
    std::optional<DroppedApp> app;
  } cases[] = {
      {tool, DroppedApp{"fancy-editor", "fancy-editor"}},
      {dir() + "/bin/editor", DroppedApp{"fancy-editor", "fancy-editor"}},
      {versioned, DroppedApp{"python3.11", "python3.11"}},
      {plain, std::nullopt},
      {dir() + "/folder", std::nullopt},
      {dir() + "/does-not-exist", std::nullopt},
      {launcher, DroppedApp{"fancy-editor", "Fancy Editor"}},
      {absolute, DroppedApp{"python3.11", "Py"}},
      {with_env, DroppedApp{"fancy-editor", "E"}},
      {nameless, DroppedApp{"fancy-editor", "fancy-editor"}},
      {link, std::nullopt},
      {no_program, std::nullopt},
      {no_exec, std::nullopt},
      {not_executable, std::nullopt},
      {file("apps/big.desktop", std::string(2 << 20, '#')), std::nullopt},
      {fifo("apps/x.desktop"), std::nullopt},
      {fifo("bin/pipe"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropped_promptly(c.path), c.app) << c.path;
  }

  // An executable whose name ends in ".EXE" in capitals stays unsupported.
  EXPECT_EQ(app_from_dropped_path(file("bin/SETUP.EXE", "", true)), std::nullopt);
}

// Exec lines are split as quoted arguments. Field codes are dropped whole and %% becomes %, so
// "\"50%%%%\"" gives 50%%. An unterminated quote or a lone trailing % makes the line unusable.
TEST(DesktopLauncher, ExecLinesAndEntries) {
  const struct {
    std::string exec;
    std::optional<std::vector<std::string>> args;
  } lines[] = {
      {"gedit %U", std::vector<std::string>{"gedit"}},
      {"\"/opt/My App/run\" --x=\"a b\" %f", std::vector<std::string>{"/opt/My App/run", "--x=a b"}},
      {R"("quote\"d" "back\\slash" "\$HOME" "")", std::vector<std::string>{"quote\"d", "back\\slash", "$HOME", ""}},
      {"app 100%%", std::vector<std::string>{"app", "100%"}},
      {"\"/opt/My 100%%/app\" %U", std::vector<std::string>{"/opt/My 100%/app"}},
      {"\"50%%%%\" \"a\\%%\"", std::vector<std::string>{"50%%", "a\\%"}},
      // A field code's character is dropped whole, never half of it.
      {"prog %\xc3\xa9x", std::vector<std::string>{"prog", "x"}},
      {"  spaced\t out  ", std::vector<std::string>{"spaced", "out"}},
      {"\"unterminated", std::nullopt},
      {"trailing %", std::nullopt},
  };
  for (const auto& c : lines) {
    const auto args = split_exec_line(c.exec);
    // Converts the result to an optional vector so both sides compare the same way.
    EXPECT_EQ(args ? std::optional(*args) : std::nullopt, c.args) << c.exec;
  }

  // Only the [Desktop Entry] group is read, and its first Exec wins. Spaces around = are trimmed,
  // \s in a value is a space, and the program is the first argument after any env assignments. env
  // with an option, env without a program, an Exec that is only a field code, a non-application
  // Type, a missing or broken group header, and invalid bytes all give no launcher.
  const struct {
    std::string text;
    std::optional<DesktopLauncher> launcher;
  } entries[] = {
      {"[Desktop Entry]\nExec=a\nName=N\n", DesktopLauncher{"a", "N"}},
      {"[Desktop Entry]\r\nName = Spaced \r\nExec = a b\r\n", DesktopLauncher{"a", "Spaced"}},
      {"[Desktop Entry]\nExec=first\nExec=second\n", DesktopLauncher{"first", ""}},
      {"[Desktop Entry]\nName=A\\sB\nExec=\"x\\\\y\"\n", DesktopLauncher{"x\\y", "A B"}},
      {"[Desktop Entry]\nExec=\"/opt/My 100%%/app\" %U\n", DesktopLauncher{"/opt/My 100%/app", ""}},
      {"[Other]\nExec=other\n[Desktop Entry]\nExec=mine\n[Desktop Action new]\nExec=action\n",
       DesktopLauncher{"mine", ""}},
      {"[Desktop Entry]\nType=Application\nExec=env A=1 B=2 prog --flag\n", DesktopLauncher{"prog", ""}},
      {"[Desktop Entry]\nExec=env -i prog\n", std::nullopt},
      {"[Desktop Entry]\nExec=env A=1\n", std::nullopt},
      {"[Desktop Entry]\nExec=%U\n", std::nullopt},
      {"[Desktop Entry]\nType=Directory\nExec=a\n", std::nullopt},
      {"[Desktop Entry]\nName=no exec\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"Exec=a\n", std::nullopt},
      {"[Desktop Entry\nExec=a\n", std::nullopt},
      {"[Desktop Entry]\njust words\n", std::nullopt},
      {"[Desktop Entry]\nExec=\xff\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : entries) {
    const auto launcher = read_desktop_launcher(c.text);
    // ASSERT, so c.launcher is dereferenced below only when both sides have a value.
    ASSERT_EQ(launcher.has_value(), c.launcher.has_value()) << c.text;
    if (launcher) {
      EXPECT_EQ(launcher->program, c.launcher->program) << c.text;
      EXPECT_EQ(launcher->name, c.launcher->name) << c.text;
    }
  }
}

}  // namespace
}  // namespace qm
