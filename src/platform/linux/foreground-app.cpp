// The focused window's process. Keys go where the X server sends them: to the input focus, so the
// window is found from it: the managed client window (the one with WM_STATE) at or above the
// focus, else the top-level window (the child of the root) holding it, as without a window
// manager. With the focus at PointerRoot or on the root, keys go to the window under the pointer,
// with or without a window manager, which is then looked at the same way. Only while the focus
// sits in the window manager's own window (the one its _NET_SUPPORTING_WM_CHECK names) does its
// _NET_ACTIVE_WINDOW say. While another client holds the keyboard (the input hook tells of the
// grab), keys go to that client's window instead. A top-level window that no manager manages
// (override-redirect: a menu, a popup list, a launcher) takes no text: the answer says so. The
// process comes from _NET_WM_PID on that window, the X-Resource extension when the window does
// not say, then /proc.
// The query runs several times a second, so it keeps one xcb connection (which, unlike
// Xlib, survives a lost server without ending the program) and makes a new one when
// the display changes or the old one broke. It listens for focus changes and for property
// changes on the root, the focus window and the client, and, while the keys follow the pointer,
// for the pointer leaving its top-level window or the root; it answers from what they last said:
// a query while nothing changed reads no more than the connection's pending events, with no
// round trip, unless foreground_may_have_moved asked for a fresh answer (then one round trip).
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/foreground-app.h"

namespace qm::platform {

namespace {

struct Connection {
  xcb_connection_t* xcb = nullptr;
  std::string display;
  xcb_window_t root = 0;
  xcb_atom_t active_window = 0, wm_pid = 0, client_machine = 0, wm_state = 0, wm_check = 0;
  // The answer while no event says otherwise; known = false asks anew.
  bool known = false;
  // The windows whose events are selected besides the root: the focus window (its focus
  // changes), the client found for it (its process properties) and, while the keys follow the
  // pointer, the top-level window under it (the pointer leaving it).
  xcb_window_t watched_focus = 0, watched_client = 0, watched_pointer = 0;
  std::uint32_t answer = 0;
  xcb_window_t answer_window = 0;
  bool answer_popup = false;
  std::uint64_t generation = 0;
  // The keyboard grabs told so far, when the answer was worked out.
  std::uint64_t grabs_seen = 0;
  // The answer was the window under the pointer (the focus at PointerRoot or on the root).
  bool answer_follows_pointer = false;

  ~Connection() { close(); }
  void close() {
    if (xcb) xcb_disconnect(xcb);
    xcb = nullptr;
    known = false;
    watched_focus = watched_client = watched_pointer = 0;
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
    wm_check = atom("_NET_SUPPORTING_WM_CHECK");
    // The root's focus events tell of a focus that goes to or from the root, none or the pointer;
    // its crossing events, of the pointer going between the root and a window on it.
    select(root, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_ENTER_WINDOW |
                     XCB_EVENT_MASK_LEAVE_WINDOW);
    return true;
  }

  void select(xcb_window_t window, std::uint32_t mask) {
    xcb_change_window_attributes(xcb, window, XCB_CW_EVENT_MASK, &mask);
  }

  // Selects the events of the new focus window, client and pointer window, and no longer those
  // of the old ones.
  void watch(xcb_window_t focus, xcb_window_t client, xcb_window_t pointer_top) {
    const auto real = [&](xcb_window_t w) { return w > XCB_INPUT_FOCUS_POINTER_ROOT && w != root; };
    for (const xcb_window_t old : {watched_focus, watched_client, watched_pointer}) {
      if (real(old) && old != focus && old != client && old != pointer_top)
        select(old, XCB_EVENT_MASK_NO_EVENT);
    }
    for (const xcb_window_t w : {focus, client, pointer_top}) {
      if (!real(w)) continue;
      std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
      if (w == focus) mask |= XCB_EVENT_MASK_FOCUS_CHANGE;
      if (w == client) mask |= XCB_EVENT_MASK_PROPERTY_CHANGE;
      if (w == pointer_top) mask |= XCB_EVENT_MASK_LEAVE_WINDOW;
      select(w, mask);
    }
    watched_focus = focus;
    watched_client = client;
    watched_pointer = pointer_top;
  }

  // Drains the pending events; true when one of them may change the answer. A window
  // that went away shows as an error here, which also asks anew.
  bool changed() {
    bool any = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(xcb)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == 0 || type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
        any = true;
      } else if (type == XCB_ENTER_NOTIFY || type == XCB_LEAVE_NOTIFY) {
        // The pointer went into or out of a top-level window: the keys' window, while they follow it.
        if (watched_pointer != 0 || answer_follows_pointer) any = true;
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

  xcb_window_t parent_of(xcb_window_t window) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(xcb, xcb_query_tree(xcb, window), nullptr);
    const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
    std::free(tree);
    return parent;
  }

  // The window the keys go to, for a focus in `focus`: the managed client window at or above it
  // (a toolkit focuses a child window of its own), else the top-level window holding it; 0 when
  // there is none (the window went away). `managed` tells which of the two it is.
  xcb_window_t client_of(xcb_window_t focus, bool& managed) {
    managed = false;
    if (focus <= XCB_INPUT_FOCUS_POINTER_ROOT || focus == root) return 0;
    xcb_window_t window = focus;
    for (int depth = 0; depth < 32; ++depth) {
      if (has_wm_state(window)) {
        managed = true;
        return window;
      }
      const xcb_window_t parent = parent_of(window);
      if (parent == XCB_NONE) return 0;
      if (parent == root) return window;
      window = parent;
    }
    return 0;
  }
  xcb_window_t client_of(xcb_window_t focus) {
    bool managed = false;
    return client_of(focus, managed);
  }

  // The managed client window at or below `window` (a frame holds its client), or `window`
  // itself when there is none.
  xcb_window_t client_in(xcb_window_t window) {
    if (window == 0 || has_wm_state(window)) return window;
    std::vector<xcb_window_t> level{window};
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (const xcb_window_t w : level) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(xcb, xcb_query_tree(xcb, w), nullptr);
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        next.assign(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
        for (const xcb_window_t child : next) {
          if (has_wm_state(child)) return child;
        }
      }
      level = std::move(next);
    }
    return window;
  }

  // The top-level window (the child of the root) under the pointer; 0 when it is on none.
  xcb_window_t top_under_pointer() {
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(xcb, xcb_query_pointer(xcb, root), nullptr);
    const xcb_window_t child = pointer && pointer->same_screen ? pointer->child : XCB_NONE;
    std::free(pointer);
    return child;
  }

  // The deepest window under the pointer, starting from its top-level window `top`; 0 for none.
  xcb_window_t under_pointer(xcb_window_t top) {
    xcb_window_t window = top, found = top;
    for (int depth = 0; window != XCB_NONE && depth < 32; ++depth) {
      xcb_query_pointer_reply_t* pointer =
          xcb_query_pointer_reply(xcb, xcb_query_pointer(xcb, window), nullptr);
      const xcb_window_t child = pointer && pointer->same_screen ? pointer->child : XCB_NONE;
      std::free(pointer);
      if (child == XCB_NONE) break;
      found = window = child;
    }
    return found;
  }

  // A window that no manager manages and that no manager would: a menu, a popup list, a
  // launcher's or a prompt's window.
  bool override_redirect(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(xcb, xcb_get_window_attributes(xcb, window), nullptr);
    const bool redirect = attributes && attributes->override_redirect;
    std::free(attributes);
    return redirect;
  }

  // The window manager's own window, while one runs: the window that the root's
  // _NET_SUPPORTING_WM_CHECK names, if it still exists (a manager that ended leaves the
  // property behind).
  xcb_window_t manager_window() {
    const xcb_window_t check = cardinal(root, wm_check, XCB_ATOM_WINDOW);
    if (check == 0) return 0;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(xcb, xcb_get_window_attributes(xcb, check), nullptr);
    const bool exists = attributes != nullptr;
    std::free(attributes);
    return exists ? check : 0;
  }

  // Where the keys go while the focus is `focus`; `pointer_top` is set to the top-level window
  // under the pointer when that depends on where the pointer is, `popup` when the window takes
  // no text.
  xcb_window_t keys_window(xcb_window_t focus, xcb_window_t& pointer_top, bool& popup) {
    pointer_top = 0;
    popup = false;
    if (focus == XCB_NONE) return 0;
    if (focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root) {
      // The server sends the keys to the window under the pointer, whatever a manager calls
      // active: xfwm4, fluxbox and i3 leave the focus there for as long as no client takes it.
      pointer_top = top_under_pointer();
      if (pointer_top == 0) return 0;
      focus = under_pointer(pointer_top);
    }
    bool managed = false;
    const xcb_window_t window = client_of(focus, managed);
    if (window == 0) return 0;
    if (managed) return window;
    if (override_redirect(window) && client_in(window) == window) {
      popup = true;
      return window;
    }
    if (pointer_top == 0 && window == manager_window()) {
      // The manager holds the focus itself (as with no client focused): what it calls active.
      return cardinal(root, active_window, XCB_ATOM_WINDOW);
    }
    return window;
  }

  // The window that holds the keyboard by a grab, `grab` being its top-level window as the hook
  // saw it; `popup` when it takes no text.
  xcb_window_t grab_window(xcb_window_t grab, bool& popup) {
    popup = false;
    if (grab == 0) return 0;
    bool managed = false;
    const xcb_window_t window = client_of(grab, managed);
    if (window == 0 || managed) return window;
    // A frame holds a managed client (some managers make their frames override-redirect too);
    // a top-level window without one that no manager manages is a menu or a popup.
    const xcb_window_t client = client_in(window);
    if (client == window && override_redirect(window)) popup = true;
    return client;
  }
};

std::mutex connection_mutex;
// Set by foreground_may_have_moved: the next query asks the server instead of its events.
std::atomic<bool> asked_anew{false};

// The keyboard grab as the input hook last told of it; `told` counts its changes.
struct Grab {
  bool active = false;
  std::uint32_t window = 0;
  std::uint64_t told = 0;
};
std::mutex grab_mutex;
Grab grab_state;

Grab current_grab() {
  std::lock_guard lock(grab_mutex);
  return grab_state;
}

// The local process id of the client that made the window, from the X server itself. Asked on the
// sensor's own connection: a connection of Xlib's opened and closed here would take the extension
// bookkeeping Xlib shares between the process's connections down with it, while another thread may
// be setting up its own (libXext frees that record when its last connection closes).
std::uint32_t pid_from_server(xcb_connection_t* xcb, std::uint32_t window) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(xcb, &xcb_res_id);
  // A request of an extension the server lacks would end the connection.
  if (!extension || !extension->present) return 0;
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_generic_error_t* error = nullptr;
  xcb_res_query_client_ids_reply_t* reply =
      xcb_res_query_client_ids_reply(xcb, xcb_res_query_client_ids(xcb, 1, &spec), &error);
  std::free(error);
  std::uint32_t pid = 0;
  if (reply) {
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem > 0 && pid == 0;
         xcb_res_client_id_value_next(&ids)) {
      if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
          xcb_res_client_id_value_value_length(ids.data) < 1)
        continue;
      pid = *xcb_res_client_id_value_value(ids.data);
    }
    std::free(reply);
  }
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
  return pid_from_server(connection.xcb, window);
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
  // Counted under the lock, so the numbers follow the order the display was asked in.
  static std::uint64_t answers = 0;
  if (!connection.ready()) return {0, ++connection.generation, 0, false, false, ++answers};
  if (connection.changed()) connection.known = false;
  const Grab grab = current_grab();
  if (grab.told != connection.grabs_seen) connection.known = false;
  if (asked_anew.exchange(false) && connection.known) {
    // One round trip: its reply comes after every event sent before it, and the answer stands
    // while the focus is still the window it was worked out for.
    const xcb_window_t focus = connection.input_focus();
    if (focus != connection.watched_focus || connection.changed()) connection.known = false;
  }
  if (!connection.known) {
    const xcb_window_t focus = connection.input_focus();
    xcb_window_t pointer_top = 0;
    bool popup = false;
    xcb_window_t window = 0;
    if (grab.active) {
      // Keys go to the client that holds the keyboard, not to the focus.
      window = connection.grab_window(grab.window, popup);
    } else {
      window = connection.keys_window(focus, pointer_top, popup);
    }
    // Selected before the properties are read and the focus (and pointer) looked at once more, so
    // no change between the two is missed; the windows of before say nothing more to us.
    connection.watch(focus, window, pointer_top);
    connection.answer_follows_pointer =
        !grab.active && (focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == connection.root);
    const std::uint32_t answer = window == 0 ? 0 : pid_of(connection, window);
    // A connection that broke meanwhile answers nothing worth keeping, nor does a focus that
    // moved on before its events were selected, nor a pointer that left its window meanwhile.
    connection.known = !xcb_connection_has_error(connection.xcb) && connection.input_focus() == focus &&
                       (!connection.answer_follows_pointer || connection.top_under_pointer() == pointer_top);
    connection.grabs_seen = grab.told;
    // Worked out anew while the answer follows the pointer: the same answer is the same one.
    if (!connection.answer_follows_pointer || answer != connection.answer ||
        window != connection.answer_window || popup != connection.answer_popup)
      ++connection.generation;
    connection.answer = answer;
    connection.answer_window = window;
    connection.answer_popup = popup;
  }
  ForegroundIdentity identity{connection.answer, connection.generation, connection.answer_window,
                              connection.answer_popup, connection.answer_follows_pointer};
  identity.order = ++answers;
  return identity;
}

void foreground_may_have_moved() {
  asked_anew = true;
}

void keyboard_grab_started(std::uint32_t window) {
  std::lock_guard lock(grab_mutex);
  // The focus leaving with a grab says it began; the grab window hearing of it says whose it is.
  if (grab_state.active && window == 0) return;
  grab_state = {true, window, grab_state.told + 1};
}

void keyboard_grab_ended() {
  std::lock_guard lock(grab_mutex);
  if (!grab_state.active) return;
  grab_state = {false, 0, grab_state.told + 1};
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
