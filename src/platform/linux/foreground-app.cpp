// The focused window's process: _NET_ACTIVE_WINDOW on the root, _NET_WM_PID on that
// window, the X-Resource extension when the window does not say, then /proc.
// The query runs several times a second, so it keeps one xcb connection (which, unlike
// Xlib, survives a lost server without ending the program) and makes a new one when
// the display changes or the old one broke.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/foreground-app.h"

namespace qm::platform {

namespace {

struct Connection {
  xcb_connection_t* xcb = nullptr;
  std::string display;
  xcb_window_t root = 0;
  xcb_atom_t active_window = 0, wm_pid = 0, client_machine = 0;

  ~Connection() { close(); }
  void close() {
    if (xcb) xcb_disconnect(xcb);
    xcb = nullptr;
  }

  xcb_atom_t atom(const char* name) {
    const auto cookie = xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(xcb, cookie, nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }

  bool ready() {
    const char* wanted = std::getenv("DISPLAY");
    const std::string name = wanted ? wanted : "";
    if (xcb && !xcb_connection_has_error(xcb) && name == display) return true;
    close();
    if (name.empty()) return false;
    int screen_number = 0;
    xcb = xcb_connect(name.c_str(), &screen_number);
    if (xcb_connection_has_error(xcb)) {
      close();
      return false;
    }
    display = name;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    root = screens.data->root;
    active_window = atom("_NET_ACTIVE_WINDOW");
    wm_pid = atom("_NET_WM_PID");
    client_machine = atom("WM_CLIENT_MACHINE");
    return true;
  }

  // The property's bytes; empty when the window or the property does not exist.
  std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    const auto cookie = xcb_get_property(xcb, 0, window, name, type, 0, 256);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(xcb, cookie, nullptr);
    std::string value;
    if (reply && reply->type != XCB_NONE) {
      const int length = xcb_get_property_value_length(reply);
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(length));
    }
    std::free(reply);
    return value;
  }

  std::uint32_t cardinal(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    const std::string bytes = property(window, name, type);
    if (bytes.size() < 4) return 0;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
  }
};

std::mutex connection_mutex;

// The local process id of the client that made the window, from the X server itself.
std::uint32_t pid_from_server(const std::string& display_name, std::uint32_t window) {
  // A short-lived Xlib connection: this fallback is rare, and a kept Xlib connection
  // would end the program when the server goes away.
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0;
  std::uint32_t pid = 0;
  int event_base = 0, error_base = 0;
  if (XResQueryExtension(display, &event_base, &error_base)) {
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
      for (long i = 0; i < count && pid == 0; ++i) {
        const pid_t found = XResGetClientPid(&values[i]);
        if (found > 0) pid = static_cast<std::uint32_t>(found);
      }
      XResClientIdsDestroy(count, values);
    }
  }
  XCloseDisplay(display);
  return pid;
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

std::uint32_t foreground_process_id() {
  std::lock_guard lock(connection_mutex);
  static Connection connection;
  if (!connection.ready()) return 0;
  const std::uint32_t window =
      connection.cardinal(connection.root, connection.active_window, XCB_ATOM_WINDOW);
  if (window == 0) return 0;
  // A process id means something here only when the client runs on this machine.
  std::string machine = connection.property(window, connection.client_machine, XCB_ATOM_STRING);
  if (const auto nul = machine.find('\0'); nul != std::string::npos) machine.resize(nul);
  static const std::string this_host = host_name();
  if (machine.empty() || machine == this_host) {
    if (const std::uint32_t pid = connection.cardinal(window, connection.wm_pid, XCB_ATOM_CARDINAL))
      return pid;
  }
  return pid_from_server(connection.display, window);
}

std::optional<std::string> process_image_name(std::uint32_t process_id) {
  if (process_id == 0) return std::nullopt;
  char target[4096];
  const std::string link = "/proc/" + std::to_string(process_id) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));
  // An executable replaced on disk while running still names the old file.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

std::optional<std::string> process_snapshot_name(std::uint32_t process_id) {
  if (process_id == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(process_id) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace qm::platform
