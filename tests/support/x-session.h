// Test support: a private X server (Xvfb) and, on request, a window manager and
// other helper programs, started for one test program and stopped with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::test {

// A child process started without a shell; stopped (SIGTERM, then SIGKILL) on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Takes over a process started elsewhere.
  static ChildProcess adopt(pid_t pid);

  pid_t pid() const { return pid_; }
  bool running() const;
  void stop();
  // Waits for the process to end on its own; its exit code, or -1 on a signal or time-out.
  int wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
};

class XSession {
 public:
  struct Options {
    bool window_manager = false;  // for focus and _NET_ACTIVE_WINDOW
    // Which one: "openbox", "xfwm4", "fluxbox" or "i3", each as Debian ships it.
    std::string manager = "openbox";
    int width = 1280, height = 800;
    // Monitors of width x height side by side, as RandR (and Xinerama) report them: for
    // each, in the order they are reported (the first is the main one), its column from
    // the left. The screen spans them all. Empty: the one screen.
    std::vector<int> monitor_columns{};
    // The session's server is Xephyr in a window of an Xvfb of its own, so that its keyboard is an
    // input device other than XTest: what type_on_keyboard types comes from it, as from a physical
    // keyboard. No monitors then.
    bool nested = false;
  };
  XSession();
  explicit XSession(Options options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // ":N" of the private server; DISPLAY is set to it for this process while the session lives.
  const std::string& display() const { return display_; }

  // Ends the window manager (as a user's session may lose it): its windows go back to the root.
  void stop_window_manager();

  // In a nested session: runs xdotool on the outer server with these arguments, its keys reaching
  // the session's server through its own keyboard device; a run that fails fails the test.
  void type_on_keyboard(const std::vector<std::string>& args);

  // Starts a helper program on this display; it is stopped with the session or when dropped.
  ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

 private:
  std::vector<std::string> manager_command(const std::string& manager);

  ChildProcess server_;
  ChildProcess nested_server_;
  std::string outer_display_;
  ChildProcess window_manager_;
  std::string manager_config_;  // a configuration file of the session's own, when the manager needs one
  std::string display_;
  std::string previous_display_;
  bool had_display_ = false;
};

// Runs a program to its end without a shell; returns its exit code (-1 when it could not run).
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs xdotool with these arguments, its commands one right after the other; a run that fails
// fails the test.
void xdotool(const std::vector<std::string>& args);

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  // Inside `base` instead of the system's temporary folder.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qm::test
