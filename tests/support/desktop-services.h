// Test support for the desktop services the program talks to: a private session bus
// (for the notification daemon), dunst's own control tool, and this process's threads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/screen-pixels.h"
#include "support/x-session.h"

namespace qm::test {

// A session bus of our own, without service files, so nothing starts on demand: a
// notification daemon is there only while a test runs one. Sets DBUS_SESSION_BUS_ADDRESS
// for this process (GLib keeps one session connection per process, so one bus per program).
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::string config = dir_.path() + "/bus.conf";
    const std::string socket = dir_.path() + "/bus";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = ChildProcess({"dbus-daemon", "--config-file=" + config, "--nofork"});
    eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  }

 private:
  TempDir dir_;
  ChildProcess daemon_;
};

// dunstctl with the given arguments; its standard output.
inline std::string dunstctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"dunstctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  run_program(argv, &out);
  return out;
}

// One entry of dunst's history: its fields (summary, body, appname, timeout, …), each
// text or number written as text.
using DunstNotification = std::map<std::string, std::string>;

// dunst's history on the session bus, newest first, asked over D-Bus directly (dunstctl
// reads it through systemd's busctl, which a desktop without systemd lacks). Empty
// when dunst does not answer; the reason goes to standard error.
std::vector<DunstNotification> dunst_history();

// The history as one line per entry, for failure messages.
std::string describe(const std::vector<DunstNotification>& history);

// dunst on the display and the private bus, once it answers.
inline ChildProcess start_dunst(XSession& session) {
  auto dunst = session.spawn({"dunst"});
  eventually([] { return dunstctl({"is-paused"}).find("false") != std::string::npos; },
             std::chrono::seconds(5));
  return dunst;
}

// Threads of this process with the given name.
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

}  // namespace qm::test
