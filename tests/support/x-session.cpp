#include "support/x-session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>

extern char** environ;

namespace qm::test {

namespace {

// openbox announces itself before it is done starting, and a window mapped in that gap can
// stay unmanaged for good. Maps probe windows (on a connection of their own), each given half
// a second, until one is put into a frame: from then on new windows are managed.
bool window_manager_manages_new_windows(const std::string& display_name, std::chrono::seconds limit) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  const Window root = XDefaultRootWindow(display);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    const Window probe = XCreateSimpleWindow(display, root, 0, 0, 16, 16, 0, 0, 0);
    XMapWindow(display, probe);
    XSync(display, False);
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!managed && std::chrono::steady_clock::now() < given_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Window root_back = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display, probe, &root_back, &parent, &children, &count)) {
        if (children) XFree(children);
        managed = parent != root;
      }
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return managed;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) {
      const auto eq = x.find('=');
      if (entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// fork + exec rather than posix_spawn: the child asks to be killed when this test
// process dies, so an aborted test never leaves its Xvfb or helpers behind.
pid_t spawn_process(const std::vector<std::string>& argv_in, const std::vector<std::string>& extra_env,
                    int stdout_fd, int fd3 = -1) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = environment_with(extra_env);
  auto argp = pointers(argv);
  auto envp = pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  ::dup2(null_in, 0);
  ::dup2(stdout_fd >= 0 ? stdout_fd : null_out, 1);
  ::dup2(null_out, 2);
  if (fd3 >= 0) ::dup2(fd3, 3);
  ::execvpe(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
    : pid_(spawn_process(argv, extra_env, -1)) {
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv.front());
}

ChildProcess ChildProcess::adopt(pid_t pid) {
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stop();
}

bool ChildProcess::running() const {
  return pid_ > 0 && ::kill(pid_, 0) == 0;
}

int ChildProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (wait(2000) == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

XSession::XSession() : XSession(Options{}) {}

XSession::XSession(Options options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // -displayfd lets Xvfb pick a free display and tell us which once it is ready.
  const int columns = std::max<int>(static_cast<int>(options.monitor_columns.size()), 1);
  const std::string screen =
      std::to_string(options.width * columns) + "x" + std::to_string(options.height) + "x24";
  // -noreset: otherwise the server resets whenever its last client leaves, refusing anyone who
  // connects meanwhile (the next test's first connection).
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3",   "-noreset",   "-screen",         "0",
                                   screen, "-nolisten",  "tcp", "+extension", "XInputExtension", "+extension",
                                   "XTEST"};
  {
    const pid_t pid = spawn_process(argv, {}, -1, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    server_ = ChildProcess::adopt(pid);
  }
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
  if (options.nested) {
    outer_display_ = display_;
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::vector<std::string> nested = {"Xephyr", "-displayfd", "3", "-noreset", "-screen",
                                             std::to_string(options.width) + "x" + std::to_string(options.height),
                                             "-nolisten", "tcp", "+extension", "XInputExtension", "+extension",
                                             "XTEST"};
    const pid_t pid = spawn_process(nested, {"DISPLAY=" + outer_display_}, -1, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start Xephyr");
    }
    nested_server_ = ChildProcess::adopt(pid);
    number.clear();
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xephyr did not report a display");
    display_ = ":" + number;
    // Its window (at the outer server's origin) gets the outer keys where the pointer is.
    if (run_program({"env", "DISPLAY=" + outer_display_, "xdotool", "mousemove", "20", "20"}) != 0)
      throw std::runtime_error("cannot move the outer pointer");
  }

  if (const char* d = std::getenv("DISPLAY")) {
    had_display_ = true;
    previous_display_ = d;
  }
  ::setenv("DISPLAY", display_.c_str(), 1);

  // Monitors are reported in the order they were made. The first takes over the server's
  // one output; the others have none. Sizes in millimetres as for 96 dots per inch.
  const auto mm = [](int pixels) { return std::to_string(pixels * 254 / 960); };
  for (std::size_t i = 0; i < options.monitor_columns.size(); ++i) {
    const std::string geometry = std::to_string(options.width) + "/" + mm(options.width) + "x" +
                                 std::to_string(options.height) + "/" + mm(options.height) + "+" +
                                 std::to_string(options.monitor_columns[i] * options.width) + "+0";
    std::string said;  // xrandr tells what it did
    if (run_program({"xrandr", "-display", display_, "--setmonitor", "monitor-" + std::to_string(i), geometry,
                     i == 0 ? "screen" : "none"},
                    &said) != 0) {
      throw std::runtime_error("cannot set up the monitors");
    }
  }

  if (options.window_manager) {
    window_manager_ = spawn(manager_command(options.manager));
    // A window that comes before the manager manages windows, as a tray host's panel, would stay
    // unframed and, waiting for a configure answer, never lay out the icons it embeds.
    if (!window_manager_manages_new_windows(display_, std::chrono::seconds(30)))
      throw std::runtime_error("the window manager did not start managing windows");
  }
}

std::vector<std::string> XSession::manager_command(const std::string& manager) {
  if (manager == "openbox") return {"openbox", "--sm-disable"};
  // xfwm4 reads its settings from xfconf, which the test's private session bus does not offer:
  // without a bus address it starts one of its own on the display (gone with the display).
  if (manager == "xfwm4")
    return {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "xfwm4", "--compositor=off", "--sm-client-disable"};
  if (manager == "fluxbox") return {"fluxbox"};
  if (manager == "i3") {
    // Without a file of its own, i3 would start its configuration wizard.
    char name[] = "/tmp/qm-i3-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot write the i3 configuration");
    const std::string config = "# i3 config file (v4)\nfont pango:monospace 8\nfocus_follows_mouse no\n";
    const bool written = ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
    ::close(fd);
    manager_config_ = name;
    if (!written) throw std::runtime_error("cannot write the i3 configuration");
    return {"i3", "-c", manager_config_};
  }
  throw std::runtime_error("unknown window manager " + manager);
}

void XSession::stop_window_manager() {
  window_manager_.stop();
}

XSession::~XSession() {
  window_manager_.stop();
  if (!manager_config_.empty()) ::unlink(manager_config_.c_str());
  nested_server_.stop();
  server_.stop();
  if (had_display_) {
    ::setenv("DISPLAY", previous_display_.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

void XSession::type_on_keyboard(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "DISPLAY=" + outer_display_, "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!outer_display_.empty() && run_program(argv) == 0) return;
  std::string command = "xdotool (outer)";
  for (const auto& arg : args) command += " " + arg;
  ADD_FAILURE() << command << " failed";
}

ChildProcess XSession::spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = extra_env;
  env.push_back("DISPLAY=" + display_);
  return ChildProcess(argv, env);
}

int run_program(const std::vector<std::string>& argv, std::string* output) {
  int fds[2] = {-1, -1};
  if (output && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn_process(argv, {}, output ? fds[1] : -1);
  if (output) ::close(fds[1]);
  if (pid < 0) {
    if (output) ::close(fds[0]);
    return -1;
  }
  if (output) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_program(argv) == 0) return;
  std::string command = "xdotool";
  for (const auto& arg : args) command += " " + arg;
  ADD_FAILURE() << command << " failed";
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  std::string pattern = (std::filesystem::path(base) / "quillmate-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qm::test

// LeakSanitizer: fontconfig keeps what FLTK's font cache matched (through Xft) for the
// life of the process; those are not our leaks. Nor is the state libXtst keeps for a
// recording whose server went away before the recording ended (it frees it only when
// the server ends the recording). Every test that draws text uses an XSession, so this
// object is linked into each of them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:XRecordEnableContextAsync\n";
}
