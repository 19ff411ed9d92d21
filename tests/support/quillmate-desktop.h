// Test support for the whole program: a desktop as a user has it (an X server with a
// window manager, a session bus with a notification daemon, a system tray), and the
// real quillmate executable started on it as a process, with a data folder of its own.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop-services.h"
#include "support/program-run.h"
#include "support/tray-hosts.h"
#include "support/x-session.h"

namespace qm::test {

// The staged program folder: the executable beside images/, fonts/ and map-data/.
std::string staged_program_folder();

// A window on the screen: its id, where it is (root coordinates) and whether a tray or
// another window has taken it in (its parent is not the root).
struct ScreenWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool embedded = false;
};

class Desktop {
 public:
  struct Options {
    bool tray_host = true;
    bool window_manager = true;
    std::string manager = "openbox";
    bool nested = false;  // see XSession::Options
  };
  Desktop();
  explicit Desktop(Options options);
  ~Desktop();

  XSession& session() { return session_; }
  const std::string& display() const { return session_.display(); }

  void start_tray_host(TrayProgram program = TrayProgram::Trayer);
  void stop_tray_host();
  // The running tray, if any.
  TrayHost* tray_host() { return tray_.get(); }

  // The first viewable window whose name is exactly `name`, if there is one.
  std::optional<ScreenWindow> window_named(const std::string& name);
  // Waits for it (a loaded machine is given long).
  std::optional<ScreenWindow> wait_for_window(const std::string& name,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_until_gone(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The first viewable window of exactly this size (e.g. an unnamed splash screen).
  std::optional<ScreenWindow> window_sized(int width, int height);
  // From now on, every top-level window made is noted; the sizes of those made so far.
  void watch_new_windows();
  std::vector<std::pair<int, int>> new_window_sizes();
  // Clicks at a point of a window, given relative to its top left corner.
  void click_in(const ScreenWindow& window, int x, int y);

  // The name of the window that has the focus (empty when none).
  std::string active_window_name();
  // How many viewable windows have exactly this name.
  int count_named(const std::string& name);

  // The program's tray icon once the tray has embedded it and its place has settled.
  std::optional<ScreenWindow> docked_icon(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Moves the pointer onto the icon and waits until it is there.
  void pointer_to(const ScreenWindow& window);
  void click_icon(int button, int count = 1);
  // Opens the icon's menu and chooses the entry `downs` key presses down from the top
  // (separators are passed over: 1 Active, 2 Settings, 3 Manage, 4 About, 5 Close).
  bool choose_menu_entry(int downs);

  // The summaries of every toast so far, oldest first (shown ones are closed to read them).
  std::vector<std::string> toast_summaries();
  // Waits until `count` toasts have come; the summaries then.
  std::vector<std::string> wait_for_toasts(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(15));

  // A picture of the whole screen for a person to look at.
  void screenshot(const std::string& png);

 private:
  std::optional<ScreenWindow> describe(std::optional<unsigned long> window);

  XSession session_;
  PrivateSessionBus bus_;
  ChildProcess dunst_;
  std::unique_ptr<TrayHost> tray_;
  struct XConnection;
  std::unique_ptr<XConnection> x_;
};

// The program as a user starts it: from its folder, with APPDATA set to a data root of
// the test's own, --debug on a terminal so that its diagnostic lines can be followed.
class QuillmateProcess {
 public:
  struct Options {
    std::vector<std::string> args = {"--debug"};
    std::string cwd;      // empty: the staged program folder
    std::string appdata;  // the per-user data root
    bool terminal = true;
  };
  QuillmateProcess(Desktop& desktop, Options options);

  RunningProgram& program() { return *program_; }
  // Waits until the program says it is Active (its debug line).
  bool wait_until_active(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until standard output holds `text` `times` times.
  bool wait_for_line(const std::string& text, int times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  int count_of(const std::string& text) const;

 private:
  std::unique_ptr<RunningProgram> program_;
};

}  // namespace qm::test
