// The real quillmate executable on a desktop as a user has it (openbox, trayer, dunst):
// start-up to Active, the tray icon and its menu, the auto-start rule, a desktop
// without a tray, a tray busy at start (trayer, tint2), the install for daily use, the
// one-copy rule and the fatal start-up paths.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/settings-map.h"
#include "support/app-database.h"
#include "support/quillmate-desktop.h"
#include "support/screen-pixels.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Desktop;
using test::eventually;
using test::QuillmateProcess;
using test::Rgb;

constexpr Rgb kBlue{26, 134, 254}, kGrey{115, 121, 121};

const std::string kShots = QM_BINARY_DIR "/";

// The toasts of a start and the switches after it: Activated, Inactive, Activated, …
std::vector<std::string> switch_toasts(std::size_t count) {
  std::vector<std::string> toasts;
  for (std::size_t i = 0; i < count; ++i)
    toasts.emplace_back(i % 2 ? "Quillmate: Inactive" : "Quillmate: Activated");
  return toasts;
}

// The newest of the toasts, or a word that there was none (the comparison then fails
// saying so).
std::string newest(const std::vector<std::string>& toasts) {
  return toasts.empty() ? "(no toast)" : toasts.back();
}

class Program : public ::testing::Test {
 protected:
  QuillmateProcess::Options options(std::vector<std::string> args = {"--debug"}) const {
    return {.args = std::move(args), .cwd = {}, .appdata = appdata_.path(), .terminal = true};
  }
  fs::path database() const { return fs::path(appdata_.path()) / "Quillmate" / "db" / "application.v2.4.db"; }

  // The icon shows the picture of a state: mostly blue while Active, grey while Inactive.
  bool icon_shows(Desktop& desktop, bool active, const std::string& png = "") {
    return eventually([&] {
      const auto icon = desktop.docked_icon();
      if (!icon) return false;
      const auto pixels =
          test::grab_screen(desktop.display(), icon->x, icon->y, icon->width, icon->height, png);
      const int third = static_cast<int>(pixels.size()) / 3;
      return active ? test::count_near(pixels, kBlue) > third
                    : test::count_near(pixels, kGrey) > third && test::count_near(pixels, kBlue) == 0;
    });
  }

  // The tooltip that the icon shows under the pointer.
  bool tooltip_reads(Desktop& desktop, const std::string& text) {
    const auto icon = desktop.docked_icon();
    if (!icon) return false;
    desktop.pointer_to(*icon);
    return desktop.wait_for_window(text, 10s).has_value();
  }

  // The ink of the check mark in the menu's first row ("Active"); the whole menu is saved.
  int check_mark_ink(Desktop& desktop, const std::string& png) {
    desktop.click_icon(3);
    const auto menu = desktop.wait_for_window("Quillmate menu", 5s);
    if (!menu) return -1;
    // Drawn: the last row's label ("Close") is drawn last.
    eventually([&] {
      const auto last_row =
          test::grab_screen(desktop.display(), menu->x, menu->y + menu->height - 26, menu->width, 26);
      return test::count_near(last_row, {26, 26, 26}, 60) > 4;
    });
    test::grab_screen(desktop.display(), menu->x, menu->y, menu->width, menu->height, png);
    const auto mark = test::grab_screen(desktop.display(), menu->x + 4, menu->y, 20, 26);
    test::run_program({"xdotool", "key", "Escape"});
    desktop.wait_until_gone("Quillmate menu", 5s);
    return test::count_near(mark, {26, 26, 26}, 60);
  }

  test::TempDir appdata_;
};

TEST_F(Program, StartsActiveAndTheTrayIconSwitchesIt) {
  Desktop desktop;
  QuillmateProcess quillmate(desktop, options());
  ASSERT_TRUE(quillmate.wait_until_active()) << quillmate.program().out() << quillmate.program().err();
  EXPECT_EQ(desktop.wait_for_toasts(1), std::vector<std::string>{"Quillmate: Activated"});
  ASSERT_TRUE(desktop.docked_icon()) << "the icon never docked";
  EXPECT_TRUE(icon_shows(desktop, true, kShots + "program-icon-active.png"));
  EXPECT_TRUE(tooltip_reads(desktop, "Quillmate"));
  desktop.screenshot(kShots + "program-active.png");
  EXPECT_GT(check_mark_ink(desktop, kShots + "program-menu-active.png"), 4) << "no check mark while Active";

  // "Active" in the menu: Inactive with its toast, picture and tooltip, then back.
  ASSERT_TRUE(desktop.choose_menu_entry(1));
  EXPECT_EQ(desktop.wait_for_toasts(2), switch_toasts(2));
  EXPECT_TRUE(icon_shows(desktop, false, kShots + "program-icon-inactive.png"));
  EXPECT_TRUE(tooltip_reads(desktop, "Quillmate (INACTIVE)"));
  EXPECT_EQ(check_mark_ink(desktop, kShots + "program-menu-inactive.png"), 0)
      << "a check mark while Inactive";
  ASSERT_TRUE(desktop.choose_menu_entry(1));
  EXPECT_EQ(desktop.wait_for_toasts(3), switch_toasts(3));
  EXPECT_TRUE(icon_shows(desktop, true));

  // A double click does the same; a single click nothing.
  desktop.click_icon(1, 2);
  EXPECT_EQ(desktop.wait_for_toasts(4), switch_toasts(4));
  EXPECT_TRUE(icon_shows(desktop, false));
  std::this_thread::sleep_for(600ms);  // so the next clicks do not pair with the last ones
  desktop.click_icon(1, 2);
  EXPECT_EQ(desktop.wait_for_toasts(5), switch_toasts(5));
  EXPECT_TRUE(icon_shows(desktop, true));
  std::this_thread::sleep_for(600ms);
  desktop.click_icon(1);

  // Manage does nothing at all.
  ASSERT_TRUE(desktop.choose_menu_entry(3));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(desktop.toast_summaries().size(), 5u);
  EXPECT_TRUE(icon_shows(desktop, true));
  EXPECT_TRUE(quillmate.program().running());
  // The menu's entries reached their handlers: the state changed only through Active.
  EXPECT_EQ(quillmate.count_of("Active Item Clicked\n"), 2);
}

// A window of another program over the given one, with the focus.
test::ChildProcess cover_with_another_window(Desktop& desktop) {
  // The title stays the test's: a user's shell (Debian's ~/.bashrc) retitles xterm at its prompt.
  auto other = desktop.session().spawn(
      {"xterm", "-title", "qm-other-window", "-xrm", "XTerm*allowTitleOps: false"});
  eventually([&] { return desktop.active_window_name() == "qm-other-window"; }, 20s);
  return other;
}

// Settings and About open their windows, and raise them when chosen again.
TEST_F(Program, SettingsAndAboutOpenTheirWindowsAndRaiseThem) {
  const struct {
    int entry;
    std::string title, line, shot;
  } windows[] = {
      {2, "Quillmate V2.3.5.0 Patent Pending | Settings", "Settings Panel\n", "program-settings.png"},
      {4, "Quillmate | About", "about view\n", "program-about.png"},
  };
  Desktop desktop;
  QuillmateProcess quillmate(desktop, options());
  ASSERT_TRUE(quillmate.wait_until_active()) << quillmate.program().out();
  for (const auto& w : windows) {
    SCOPED_TRACE(w.title);
    ASSERT_TRUE(desktop.choose_menu_entry(w.entry));
    ASSERT_TRUE(desktop.wait_for_window(w.title)) << "no window";
    EXPECT_TRUE(eventually([&] { return desktop.active_window_name() == w.title; }));
    std::this_thread::sleep_for(500ms);  // drawn
    desktop.screenshot(kShots + w.shot);

    auto other = cover_with_another_window(desktop);
    ASSERT_EQ(desktop.active_window_name(), "qm-other-window");
    ASSERT_TRUE(desktop.choose_menu_entry(w.entry));
    EXPECT_TRUE(eventually([&] { return desktop.active_window_name() == w.title; })) << "not raised";
    EXPECT_EQ(desktop.count_named(w.title), 1);
    EXPECT_EQ(quillmate.count_of(w.line), 2);
  }
  EXPECT_TRUE(quillmate.program().running());
}

TEST_F(Program, AutoStartFollowsTheSetting) {
  {
    // A first run made the settings; switching auto start-up off is what the settings page does.
    test::ScopedEnv appdata("APPDATA", appdata_.path());
    production_mode = true;
    ASSERT_TRUE(update_software_settings());
    test::RawDatabase raw(database());
    ASSERT_EQ(raw.exec("UPDATE settings SET active = 0 WHERE name = 'auto_start_up'"), "");
  }
  Desktop desktop;
  {
    QuillmateProcess off(desktop, options({"--debug", "--autostart"}));
    EXPECT_EQ(off.program().wait(30000), 0);
    EXPECT_NE(off.program().out().find("Autostart disabled\n"), std::string::npos) << off.program().out();
    EXPECT_EQ(off.program().out().find("Started"), std::string::npos);
    EXPECT_FALSE(desktop.window_named("Quillmate tray icon"));
    EXPECT_TRUE(desktop.toast_summaries().empty());
  }
  {
    test::RawDatabase raw(database());
    ASSERT_EQ(raw.exec("UPDATE settings SET active = 1 WHERE name = 'auto_start_up'"), "");
  }
  QuillmateProcess on(desktop, options({"--autostart"}));
  EXPECT_EQ(desktop.wait_for_toasts(1), std::vector<std::string>{"Quillmate: Activated"});
  EXPECT_TRUE(desktop.docked_icon());
  EXPECT_TRUE(on.program().running());
}

// A desktop without a system tray: the program still starts and expands (F3 switches it),
// and its icon appears as soon as a tray does.
TEST_F(Program, ADesktopWithoutATrayStillGetsAnActiveExpander) {
  Desktop desktop({.tray_host = false});
  QuillmateProcess quillmate(desktop, options());
  ASSERT_TRUE(quillmate.wait_until_active()) << quillmate.program().out();
  EXPECT_EQ(desktop.wait_for_toasts(1), std::vector<std::string>{"Quillmate: Activated"});
  desktop.start_tray_host();
  ASSERT_TRUE(desktop.docked_icon()) << "the icon did not dock once a tray came";
  EXPECT_TRUE(icon_shows(desktop, true));
  EXPECT_TRUE(quillmate.program().running());
}

// A tray held (SIGSTOP) for 1.5 s just as the program asks it for a place, as a loaded machine
// holds a tray at log-in: the icon docks once the tray goes on, and stays.
class ProgramWithABusyTray : public Program, public ::testing::WithParamInterface<test::TrayProgram> {};

TEST_P(ProgramWithABusyTray, StillGetsItsIcon) {
  Desktop desktop({.tray_host = false});
  desktop.start_tray_host(GetParam());
  ASSERT_NE(desktop.tray_host()->wait_until_holding_selection(), 0u);
  desktop.tray_host()->pause();
  QuillmateProcess quillmate(desktop, options());
  // The icon window asks the tray as soon as it is made.
  const bool made = eventually([] { return test::tray_icon_state().exists; }, 60s);
  std::this_thread::sleep_for(1500ms);
  desktop.tray_host()->resume();
  ASSERT_TRUE(made) << quillmate.program().out();
  EXPECT_TRUE(test::wait_until_icon_docked()) << describe(test::tray_icon_state());
  EXPECT_TRUE(icon_shows(desktop, true));
  desktop.screenshot(kShots + "busy-" + test::name_of(GetParam()) + ".png");
  EXPECT_TRUE(quillmate.program().running());
}

INSTANTIATE_TEST_SUITE_P(BothTrays, ProgramWithABusyTray,
                         ::testing::Values(test::TrayProgram::Trayer, test::TrayProgram::Tint2),
                         [](const auto& param) { return test::name_of(param.param); });

// Every file under the folder, relative to it, but for fontconfig's cache: for a user who
// cannot write the system's, fontconfig keeps what it read of the program's fonts in
// ~/.cache/fontconfig, as for any program's fonts; that is the desktop's, not the install's.
std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> files;
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator();
       ++entry) {
    const auto relative = fs::relative(entry->path(), folder);
    if (entry->is_directory() && relative == ".cache/fontconfig") {
      entry.disable_recursion_pending();
    } else if (!entry->is_directory()) {
      files.push_back(relative.string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The process running this program file (not a zombie), or -1.
pid_t process_running(const fs::path& program) {
  std::error_code error;
  const fs::path wanted = fs::canonical(program, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "exe", gone) == wanted && !gone) return std::stoi(name);
  }
  return -1;
}

// The install for daily use, into home folders and prefixes whose names a shell or a
// desktop entry would take apart: the desktop entry starts the installed program as the
// desktop reads it, and so does the launcher on PATH; the uninstall then leaves nothing.
// What the scripts keep, replace and remove is tests/install_scripts_test.cpp's table.
TEST_F(Program, InstalledForDailyUseAndUninstalledCleanly) {
  const struct {
    std::string name;
    bool own_prefix;  // --prefix home/<name>/opt instead of the home's ~/.local
    // GLib looks for the Exec program before it undoes "%%", so it refuses an entry
    // whose program holds a '%'; this program's reader still takes it.
    bool gio = true;
  } places[] = {
      {"plain", false},     {"with spaces", false}, {"it's", false},       {"say \"hi\"", true},
      {"$HOME `x`", false}, {"back\\slash", true},  {"it's $x \\n", true}, {"100% %U", false, false},
  };
  Desktop desktop;
  std::size_t toasts = 0;
  test::TempDir top;
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const fs::path h = fs::path(top.path()) / place.name;
    const fs::path prefix = place.own_prefix ? h / "opt" : h / ".local";
    const fs::path folder = prefix / "lib/quillmate";
    const fs::path launcher = prefix / "bin/quillmate";
    const fs::path applications =
        place.own_prefix ? prefix / "share/applications" : h / ".local/share/applications";
    fs::create_directories(h);
    const auto before = files_under(h);
    const std::vector<std::string> env = test::environment_without(
        {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA", "DISPLAY"},
        {"HOME=" + h.string(), "DISPLAY=" + desktop.display(), "APPDATA=" + appdata_.path()});
    std::vector<std::string> install = {QM_SOURCE_DIR "/scripts/install.sh", "--stage",
                                        test::staged_program_folder()};
    std::vector<std::string> uninstall = {QM_SOURCE_DIR "/scripts/uninstall.sh"};
    if (place.own_prefix) {
      for (auto* command : {&install, &uninstall})
        command->insert(command->end(), {"--prefix", prefix.string()});
    }
    const auto installed = test::run_to_end({.argv = install, .env = env, .cwd = {}}, 120000);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    {
      // Started through the desktop entry as the desktop starts it, or else through the
      // launcher from another folder; the launcher then starts a second copy, which ends at once.
      std::optional<test::RunningProgram> launched;
      pid_t started = -1;
      if (place.gio) {
        const auto launch = test::run_to_end(
            {.argv = {"/usr/bin/gio", "launch", (applications / "quillmate.desktop").string()},
             .env = env,
             .cwd = {}},
            60000);
        EXPECT_EQ(launch.exit_code, 0) << launch.out << launch.err;
        eventually([&] { return (started = process_running(folder / "quillmate")) > 0; }, 20s);
        ASSERT_GT(started, 0) << "no program started from " << folder;
      } else {
        launched.emplace(test::ProgramOptions{.argv = {launcher.string(), "--autostart", "--debug"},
                                              .env = env,
                                              .cwd = h.string(),
                                              .terminal_stdin = true});
        ASSERT_TRUE(launched->wait_for_out("Quillmate Activated\n", 60000))
            << launched->out() << launched->err();
      }
      EXPECT_EQ(newest(desktop.wait_for_toasts(++toasts)), "Quillmate: Activated");
      const auto second = test::run_to_end(
          {.argv = {launcher.string(), "--debug"}, .env = env, .cwd = h.string(), .terminal_stdin = true},
          60000);
      EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
      EXPECT_NE(second.err.find("Quillmate already Running."), std::string::npos) << second.out << second.err;
      if (started > 0) {
        ::kill(started, SIGTERM);
        EXPECT_TRUE(eventually([&] { return process_running(folder / "quillmate") < 0; }, 20s));
      }
    }
    const auto removed = test::run_to_end({.argv = uninstall, .env = env, .cwd = h.string()}, 60000);
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(files_under(h), before);
  }
}

constexpr int kSplashWidth = 720, kSplashHeight = 344;

// The splash screen while the program starts, hidden once it is Active.
TEST_F(Program, TheSplashScreenShowsWhileItStarts) {
  Desktop desktop;
  desktop.watch_new_windows();
  QuillmateProcess quillmate(desktop, options());
  ASSERT_TRUE(quillmate.wait_until_active()) << quillmate.program().out();
  const auto made = desktop.new_window_sizes();
  EXPECT_NE(std::find(made.begin(), made.end(), std::pair{kSplashWidth, kSplashHeight}), made.end())
      << "no splash screen was made";
  EXPECT_EQ(desktop.wait_for_toasts(1), std::vector<std::string>{"Quillmate: Activated"});
  EXPECT_TRUE(eventually([&] { return !desktop.window_sized(kSplashWidth, kSplashHeight); }))
      << "the splash screen stays";
  EXPECT_TRUE(desktop.docked_icon());
}

// Close asks first: Cancel keeps it running; of two questions open at once, Yes to
// either ends it with exit code 0.
TEST_F(Program, CloseAsksFirstAndYesEndsIt) {
  Desktop desktop;
  QuillmateProcess quillmate(desktop, options());
  ASSERT_TRUE(quillmate.wait_until_active()) << quillmate.program().out();
  ASSERT_TRUE(desktop.choose_menu_entry(5));
  auto question = desktop.wait_for_window("Close Quillmate");
  ASSERT_TRUE(question) << "no question";
  desktop.screenshot(kShots + "program-close-question.png");
  desktop.click_in(*question, 260, 125);  // Cancel
  EXPECT_TRUE(desktop.wait_until_gone("Close Quillmate"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(quillmate.program().running());

  ASSERT_TRUE(desktop.choose_menu_entry(5));
  ASSERT_TRUE(desktop.wait_for_window("Close Quillmate"));
  ASSERT_TRUE(desktop.choose_menu_entry(5));
  EXPECT_TRUE(eventually([&] { return desktop.count_named("Close Quillmate") == 2; })) << "one question only";
  question = desktop.window_named("Close Quillmate");
  ASSERT_TRUE(question);
  desktop.click_in(*question, 140, 125);  // Yes
  EXPECT_EQ(quillmate.program().wait(20000), 0);
}

// A work folder beside the staged program's pictures and fonts, with a dictionary of its own.
fs::path program_folder_with_maps(const test::TempDir& dir, const std::string& map_bytes) {
  const fs::path folder = dir.path();
  for (const char* name : {"images", "fonts"}) {
    fs::create_directory_symlink(fs::path(test::staged_program_folder()) / name, folder / name);
  }
  fs::create_directories(folder / "map-data");
  std::ofstream(folder / "map-data" / "damaged.map", std::ios::binary) << map_bytes;
  return folder;
}

// The fatal paths: the error dialog, and exit code -1 (255) once it is dismissed.
TEST_F(Program, ADamagedDictionaryShowsTheSplashAndTheErrorDialog) {
  Desktop desktop;
  test::TempDir work;
  auto o = options();
  o.cwd = program_folder_with_maps(work, std::string(300, 'x')).string();
  QuillmateProcess quillmate(desktop, o);
  auto dialog = desktop.wait_for_window("Oops, Error!");
  ASSERT_TRUE(dialog) << quillmate.program().out();
  EXPECT_TRUE(desktop.window_sized(kSplashWidth, kSplashHeight)) << "the splash stays behind the dialog";
  EXPECT_NE(quillmate.program().out().find("Error happened: Error loading data map: "), std::string::npos)
      << quillmate.program().out();
  desktop.screenshot(kShots + "program-fatal-dictionary.png");
  EXPECT_FALSE(desktop.window_named("Quillmate tray icon")) << "the tray comes after the dictionary";
  desktop.click_in(*dialog, 200, 125);  // OK
  EXPECT_EQ(quillmate.program().wait(20000), 255);
}

TEST_F(Program, UnreadableSettingsShowTheErrorDialogWithoutTheSplash) {
  {
    test::RawDatabase raw(database());
    ASSERT_EQ(raw.exec("CREATE TABLE settings (something_else TEXT)"), "");
  }
  Desktop desktop;
  desktop.watch_new_windows();
  QuillmateProcess quillmate(desktop, options());
  auto dialog = desktop.wait_for_window("Oops, Error!");
  ASSERT_TRUE(dialog) << quillmate.program().out();
  EXPECT_NE(quillmate.program().out().find("Error happened: Error at update software settings\n"),
            std::string::npos)
      << quillmate.program().out();
  const auto made = desktop.new_window_sizes();
  EXPECT_EQ(std::find(made.begin(), made.end(), std::pair{kSplashWidth, kSplashHeight}), made.end())
      << "a splash screen was made";
  desktop.screenshot(kShots + "program-fatal-settings.png");
  desktop.click_in(*dialog, 200, 125);  // OK
  EXPECT_EQ(quillmate.program().wait(20000), 255);
}

TEST_F(Program, ASecondCopyEndsAtOnce) {
  Desktop desktop;
  QuillmateProcess first(desktop, options());
  ASSERT_TRUE(first.wait_until_active());
  QuillmateProcess second(desktop, options());
  EXPECT_EQ(second.program().wait(20000), 1);
  EXPECT_NE(second.program().err().find("Quillmate already Running."), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first.program().running());
  EXPECT_EQ(desktop.toast_summaries().size(), 1u) << "the second copy showed nothing";
}

}  // namespace
}  // namespace qm
