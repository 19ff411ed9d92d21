// The focused window's process. Keys go to the X input focus, so the window is found from it:
// the managed client window (the one with WM_STATE) at or above the focus; where there is none
// (no window manager, or the focus on the root or on the manager's own window), the window
// manager's _NET_ACTIVE_WINDOW. Its process comes from _NET_WM_PID on that window, the X-Resource
// extension when the window does not say, then /proc.
// The query runs several times a second, so it keeps one xcb connection (which, unlike
// Xlib, survives a lost server without ending the program) and makes a new one when
// the display changes or the old one broke. It listens for focus changes and for property
// changes on the root, the focus window and the client, and answers from what they last said:
// a query while nothing changed reads no more than the connection's pending events, with no
// round trip, unless foreground_may_have_moved asked for a fresh answer.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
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
  xcb_atom_t active_window = 0, wm_pid = 0, client_machine = 0, wm_state = 0;
  // The answer while no event says otherwise; known = false asks anew.
  bool known = false;
  // The windows whose events are selected besides the root: the focus window (its focus
  // changes) and the client found for it (its process properties).
  xcb_window_t watched_focus = 0, watched_client = 0;
  std::uint32_t answer = 0;
  std::uint64_t generation = 0;

  ~Connection() { close(); }
  void close() {
    if (xcb) xcb_disconnect(xcb);
    xcb = nullptr;
    known = false;
    watched_focus = watched_client = 0;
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
    wm_state = atom("WM_STATE");
    // The root's focus events tell of a focus that goes to or from the root, none or the pointer.
    select(root, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE);
    return true;
  }

  void select(xcb_window_t window, std::uint32_t mask) {
    xcb_change_window_attributes(xcb, window, XCB_CW_EVENT_MASK, &mask);
  }

  // Selects the events of the new focus window and client, and no longer those of the old ones.
  void watch(xcb_window_t focus, xcb_window_t client) {
    const auto real = [&](xcb_window_t w) { return w > XCB_INPUT_FOCUS_POINTER_ROOT && w != root; };
    for (const xcb_window_t old : {watched_focus, watched_client}) {
      if (real(old) && old != focus && old != client) select(old, XCB_EVENT_MASK_NO_EVENT);
    }
    for (const xcb_window_t w : {focus, client}) {
      if (!real(w)) continue;
      std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
      if (w == focus) mask |= XCB_EVENT_MASK_FOCUS_CHANGE;
      if (w == client) mask |= XCB_EVENT_MASK_PROPERTY_CHANGE;
      select(w, mask);
    }
    watched_focus = focus;
    watched_client = client;
  }

  // Drains the pending events; true when one of them may change the answer. A window
  // that went away shows as an error here, which also asks anew.
  bool changed() {
    bool any = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(xcb)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == 0 || type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
        any = true;
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == root ? notify->atom == active_window
                                   : notify->window == watched_client &&
                                         (notify->atom == wm_pid || notify->atom == client_machine)) {
          any = true;
        }
      }
      std::free(event);
    }
    return any;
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

  // The window with the keyboard focus: 0 for none, 1 for the pointer's window.
  xcb_window_t input_focus() {
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr);
    const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
    std::free(reply);
    return focus;
  }

  bool has_wm_state(xcb_window_t window) {
    const auto cookie = xcb_get_property(xcb, 0, window, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(xcb, cookie, nullptr);
    const bool has = reply && reply->type != XCB_NONE;
    std::free(reply);
    return has;
  }

  // The managed client window at or above `focus` (a toolkit focuses a child window of its
  // own); 0 when the focus is in no managed window.
  xcb_window_t client_of(xcb_window_t focus) {
    if (focus <= XCB_INPUT_FOCUS_POINTER_ROOT || focus == root) return 0;
    xcb_window_t window = focus;
    for (int depth = 0; depth < 32; ++depth) {
      if (has_wm_state(window)) return window;
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(xcb, xcb_query_tree(xcb, window), nullptr);
      const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
      std::free(tree);
      if (parent == XCB_NONE || parent == root) return 0;
      window = parent;
    }
    return 0;
  }
};

std::mutex connection_mutex;
// Set by foreground_may_have_moved: the next query asks the server instead of its events.
std::atomic<bool> asked_anew{false};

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

std::uint32_t pid_of(Connection& connection, xcb_window_t window) {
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

}  // namespace

std::uint32_t foreground_process_id() {
  return foreground_identity().process_id;
}

ForegroundIdentity foreground_identity() {
  std::lock_guard lock(connection_mutex);
  // Never destroyed: a sensor thread may still ask while the process exits.
  static Connection* const kept = new Connection;
  Connection& connection = *kept;
  if (!connection.ready()) return {0, ++connection.generation};
  if (connection.changed()) connection.known = false;
  if (asked_anew.exchange(false) && connection.known) {
    // One round trip: its reply comes after every event sent before it, and the answer stands
    // while the focus is still the window it was worked out for.
    const xcb_window_t focus = connection.input_focus();
    if (focus != connection.watched_focus || connection.changed()) connection.known = false;
  }
  if (!connection.known) {
    const xcb_window_t focus = connection.input_focus();
    xcb_window_t window = connection.client_of(focus);
    if (window == 0) window = connection.cardinal(connection.root, connection.active_window, XCB_ATOM_WINDOW);
    // Selected before the properties are read and the focus is looked at once more, so no
    // change between the two is missed; the windows of before say nothing more to us.
    connection.watch(focus, window);
    connection.answer = window == 0 ? 0 : pid_of(connection, window);
    // A connection that broke meanwhile answers nothing worth keeping, nor does a focus that
    // moved on before its events were selected.
    connection.known = !xcb_connection_has_error(connection.xcb) && connection.input_focus() == focus;
    ++connection.generation;
  }
  return {connection.answer, connection.generation};
}

void foreground_may_have_moved() {
  asked_anew = true;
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
