/*
 * Starts trayer or tint2 on the test's X session and watches, through an Xlib connection of its
 * own, which window holds the _NET_SYSTEM_TRAY_S0 selection. TrayHost owns that connection, a
 * temporary folder for tint2's configuration, and the tray process. pause and resume send SIGSTOP
 * and SIGCONT, and stop resumes first so that the termination signal is acted on. The free
 * functions find the program's icon window with xdotool and read its state from xwininfo's text
 * output, and wait_until_icon_docked polls that state until it has held steady.
 */
#include "support/tray-hosts.h"

#include <X11/Xlib.h>
#include <signal.h>

#include <fstream>

#include "support/screen-pixels.h"

namespace qm::test {

namespace {

// A panel that is a system tray and nothing else.
constexpr const char* kTint2Config = R"(panel_items = S
panel_position = top left horizontal
panel_size = 100% 32
panel_layer = normal
panel_dock = 0
strut_policy = none
autohide = 0
wm_menu = 0
systray_padding = 2 2 4
systray_icon_size = 24
)";

}  // namespace

std::string name_of(TrayProgram program) {
  return program == TrayProgram::Trayer ? "trayer" : "tint2";
}

// Owns the Xlib connection; the destructor closes it only if opening it succeeded.
struct TrayHost::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
  Atom atom(const char* name) const { return XInternAtom(display, name, False); }
  Window owner() const {
    // Waits until the server has handled every request this connection sent, so the owner reported
    // is current for them.
    XSync(display, False);
    return XGetSelectionOwner(display, atom("_NET_SYSTEM_TRAY_S0"));
  }
};

TrayHost::TrayHost(XSession& session, TrayProgram program, Align align) : x_(std::make_unique<Connection>()) {
  x_->display = XOpenDisplay(session.display().c_str());
  if (program == TrayProgram::Trayer) {
    process_ = session.spawn({"trayer", "--edge", "top", "--align", align == Align::Left ? "left" : "right",
                              "--widthtype", "request", "--height", "32", "--SetDockType", "false",
                              "--transparent", "false", "--tint", "0xffffff"});
  } else {
    const std::string rc = config_dir_.path() + "/tint2rc";
    std::string config = kTint2Config;
    // Replaces the 8 characters of "top left" in the panel_position line, giving "top right".
    if (align == Align::Right) config.replace(config.find("top left"), 8, "top right");
    std::ofstream(rc) << config;
    process_ = session.spawn({"tint2", "-c", rc});
  }
}

TrayHost::~TrayHost() {
  stop();
}

unsigned long TrayHost::wait_until_holding_selection(std::chrono::milliseconds limit) {
  Window owner = 0;
  if (!x_->display) return 0;
  // Polls every 20 ms through eventually; owner keeps the last value read, so after a time-out it
  // is 0 when no tray took the selection.
  eventually([&] { return (owner = x_->owner()) != 0; }, limit);
  return owner;
}

void TrayHost::pause() {
  // paused_ is set only when the signal was delivered, so resume sends SIGCONT only to a process
  // this object stopped.
  if (process_.pid() > 0 && ::kill(process_.pid(), SIGSTOP) == 0) paused_ = true;
}

void TrayHost::resume() {
  if (paused_ && process_.pid() > 0) ::kill(process_.pid(), SIGCONT);
  paused_ = false;
}

// Does nothing when no one holds the selection; otherwise broadcasts to the root window under
// StructureNotifyMask, with data carrying the time, the selection atom and the owner's window, as
// a new tray manager does.
void TrayHost::announce() {
  const Window owner = x_->owner();
  if (!owner) return;
  const Window root = XDefaultRootWindow(x_->display);
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = x_->atom("MANAGER");
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(x_->atom("_NET_SYSTEM_TRAY_S0"));
  manager.xclient.data.l[2] = static_cast<long>(owner);
  XSendEvent(x_->display, root, False, StructureNotifyMask, &manager);
  XSync(x_->display, False);
}

void TrayHost::stop() {
  resume();  // a stopped process would not see the signal to end
  process_.stop();
}

IconState tray_icon_state() {
  IconState state;
  std::string ids, info;
  // Takes the first line, that is the first window whose name matches exactly; no match leaves
  // every field false.
  if (run_program({"xdotool", "search", "--name", "^Quillmate tray icon$"}, &ids) != 0 || ids.empty())
    return state;
  if (run_program({"xwininfo", "-children", "-stats", "-id", ids.substr(0, ids.find('\n'))}, &info) != 0)
    return state;
  const auto line_of = [&](const std::string& key) {
    const auto at = info.find(key);
    return at == std::string::npos ? std::string() : info.substr(at, info.find('\n', at) - at);
  };
  const std::string root = line_of("Root window id: "), parent = line_of("Parent window id: ");
  state.exists = !root.empty() && !parent.empty();
  // Compares the text from the colon on (id and name): with a parent other than the root, the icon
  // has been reparented into a tray.
  state.embedded = state.exists && root.substr(root.find(':')) != parent.substr(parent.find(':'));
  state.viewable = line_of("Map State: ") == "Map State: IsViewable";
  return state;
}

bool wait_until_icon_docked(std::chrono::milliseconds limit) {
  // A tray that takes the icon in and hands it straight back shows it docked for a moment only.
  using Clock = std::chrono::steady_clock;
  // time_point::max marks "not docked"; any poll that sees the icon unembedded or hidden resets
  // it, so the second must be unbroken.
  const auto not_docked = Clock::time_point::max();
  auto docked_since = not_docked;
  return eventually(
      [&] {
        const auto state = tray_icon_state();
        const auto now = Clock::now();
        if (!state.embedded || !state.viewable) {
          docked_since = not_docked;
          return false;
        }
        if (docked_since == not_docked) docked_since = now;
        return now - docked_since >= std::chrono::seconds(1);
      },
      limit);
}

std::string describe(const IconState& state) {
  if (!state.exists) return "no icon window";
  return std::string(state.embedded ? "embedded" : "a child of the root") + ", " +
         (state.viewable ? "viewable" : "not viewable");
}

}  // namespace qm::test
