#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcbext.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

// Xlib names core event types with macros that would clash with the event kinds of this program.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "platform/foreground-app.h"
#include "platform/input-hook.h"
#include "platform/linux/x11-core-keys.h"
#include "platform/linux/x11-input-shared.h"
#include "platform/linux/x11-key-table.h"

namespace qm::platform {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    x11::close_display(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The keyboard as xkbcommon sees it, kept in step with the server: the keymap is fetched anew after
// every keymap change (a layout switch, setxkbmap, a rebound key), the state follows the server's
// own state notifications, so a key's text is what the focused application gets.
class Keyboard {
 public:
  bool open(Display* display) {
    connection_ = XGetXCBConnection(display);
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context_) return false;
    if (!xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                     nullptr, nullptr, nullptr, nullptr)) {
      return false;
    }
    device_ = xkb_x11_get_core_keyboard_device_id(connection_);
    return device_ >= 0 && reload();
  }

  void mark_stale() { stale_ = true; }

  void update_state(const XkbStateNotifyEvent& e) {
    mask_ = {
        static_cast<xkb_mod_mask_t>(e.base_mods),         static_cast<xkb_mod_mask_t>(e.latched_mods),
        static_cast<xkb_mod_mask_t>(e.locked_mods),       static_cast<xkb_layout_index_t>(e.base_group),
        static_cast<xkb_layout_index_t>(e.latched_group), static_cast<xkb_layout_index_t>(e.locked_group)};
    if (stale_) reload();
    apply_mask();
  }

  VirtualKey virtual_key(xkb_keycode_t keycode) {
    if (stale_) reload();
    if (!state_) return x11::vk_from_us_position(keycode);
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state_.get(), keycode);
    for (const xkb_layout_index_t l : {layout, xkb_layout_index_t{0}}) {
      if (l == XKB_LAYOUT_INVALID) continue;
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), keycode, l, 0, &syms);
      if (n > 0) {
        if (const VirtualKey key = x11::vk_from_keysym(syms[0])) return key;
      }
    }
    return x11::vk_from_us_position(keycode);
  }

  // The text of a press under the state before the press itself.
  std::optional<std::string> text(xkb_keycode_t keycode) {
    if (stale_) reload();
    if (!state_) return std::nullopt;
    char buffer[64];
    const int n = xkb_state_key_get_utf8(state_.get(), keycode, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
  }

 private:
  // The modifier and layout state as the event stream has told it so far.
  struct Mask {
    xkb_mod_mask_t base = 0, latched = 0, locked = 0;
    xkb_layout_index_t base_group = 0, latched_group = 0, locked_group = 0;
  };

  void apply_mask() {
    if (!state_) return;
    xkb_state_update_mask(state_.get(), mask_.base, mask_.latched, mask_.locked, mask_.base_group,
                          mask_.latched_group, mask_.locked_group);
  }

  bool reload() {
    stale_ = false;
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(
        xkb_x11_keymap_new_from_device(context_.get(), connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return false;
    if (!state_) {
      // The first time: the server's state now, which the state notifications then follow.
      std::unique_ptr<xkb_state, StateDeleter> state(
          xkb_x11_state_new_from_device(keymap.get(), connection_, device_));
      if (!state) return false;
      auto* s = state.get();
      mask_ = {xkb_state_serialize_mods(s, XKB_STATE_MODS_DEPRESSED),
               xkb_state_serialize_mods(s, XKB_STATE_MODS_LATCHED),
               xkb_state_serialize_mods(s, XKB_STATE_MODS_LOCKED),
               xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_DEPRESSED),
               xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_LATCHED),
               xkb_state_serialize_layout(s, XKB_STATE_LAYOUT_LOCKED)};
      keymap_ = std::move(keymap);
      state_ = std::move(state);
      return true;
    }
    // Later keymaps: the server's state at this moment may be ahead of the event being handled, so
    // the new state takes the one that the event stream has reached.
    std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap.get()));
    if (!state) return false;
    keymap_ = std::move(keymap);
    state_ = std::move(state);
    apply_mask();
    return true;
  }

  xcb_connection_t* connection_ = nullptr;
  std::int32_t device_ = -1;
  std::unique_ptr<xkb_context, ContextDeleter> context_;
  std::unique_ptr<xkb_keymap, KeymapDeleter> keymap_;
  std::unique_ptr<xkb_state, StateDeleter> state_;
  Mask mask_;
  bool stale_ = false;
};

MouseButton button_for(int number) {
  switch (number) {
    case 1: return MouseButton::left();
    case 2: return MouseButton::middle();
    case 3: return MouseButton::right();
    default: break;
  }
  // 8 and 9 are the back and forward buttons; 4 to 7 are the wheel and never get here.
  return MouseButton::other(static_cast<std::uint16_t>(number >= 8 ? number - 7 : number));
}

bool has_position(const XIRawEvent& raw) {
  return raw.valuators.mask_len > 0 &&
         (XIMaskIsSet(raw.valuators.mask, 0) || XIMaskIsSet(raw.valuators.mask, 1));
}

class Capture {
 public:
  std::expected<void, std::string> open() {
    display_.reset(XOpenDisplay(nullptr));
    if (!display_) return std::unexpected(std::string("cannot open the display"));
    Display* d = display_.get();
    x11::watch_errors(d);
    x11::survive_connection_loss(d, &lost_);
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) {
      return std::unexpected(std::string("the display has no XInput extension"));
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success) {
      return std::unexpected(std::string("the display's XInput is older than 2.2"));
    }
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_opcode = 0, xkb_error = 0;
    if (!XkbQueryExtension(d, &xkb_opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor) ||
        !keyboard_.open(d)) {
      return std::unexpected(std::string("the display has no usable XKB extension"));
    }
    constexpr unsigned long kXkbEvents =
        XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask | XkbControlsNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, kXkbEvents, kXkbEvents);
    load_repeat_controls();

    root_ = XDefaultRootWindow(d);
    unsigned char raw_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw_mask, XI_RawKeyPress);
    XISetMask(raw_mask, XI_RawKeyRelease);
    XISetMask(raw_mask, XI_RawButtonPress);
    XISetMask(raw_mask, XI_RawButtonRelease);
    XISetMask(raw_mask, XI_RawMotion);
    unsigned char hierarchy_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy_mask, XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw_mask, raw_mask},
                            {XIAllDevices, sizeof hierarchy_mask, hierarchy_mask}};
    XISelectEvents(d, root_, masks, 2);

    // The marker window: injections of this process send it their start and end marks, which arrive
    // in the same stream as the input events, exactly between the injected events and the others.
    marker_ = XCreateSimpleWindow(d, root_, -10, -10, 1, 1, 0, 0, 0);
    mark_atom_ = XInternAtom(d, x11::kInjectionMarkAtom, False);
    find_xtest_devices();
    XSync(d, False);
    if (x11::error_count(d) != 0) return std::unexpected(std::string("the input events cannot be selected"));
    // A grab of before, on another connection, is not this one's to tell of.
    keyboard_grab_ended();
    watch_focus();
    // Without RECORD the repeats are worked out from the keyboard's repeat timing.
    exact_repeats_ = core_keys_.open();
    return {};
  }

  std::expected<void, std::string> run(const InputCallback& callback, const FocusCallback& on_focus,
                                       std::stop_token stop) {
    on_focus_ = &on_focus;
    FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return std::unexpected(std::string("cannot create the wake-up descriptor"));
    std::stop_callback on_stop(stop, [&] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    });
    auto entry = x11::hook_registry().add(marker_);
    struct Unregister {
      std::shared_ptr<x11::HookEntry> entry;
      ~Unregister() { x11::hook_registry().remove(entry); }
    } unregister{entry};
    entry_ = entry;

    Display* d = display_.get();
    pollfd fds[3] = {{XConnectionNumber(d), POLLIN, 0}, {wake.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    while (!stop.stop_requested()) {
      while (!lost_ && XPending(d) > 0 && !stop.stop_requested()) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event, callback);
      }
      if (lost_) return std::unexpected(std::string("the display connection was lost"));
      if (stop.stop_requested()) break;
      take_pointer_replies(callback);
      // Looking for a reply reads whatever the server has sent, events too, which the wait below
      // would then not see arrive.
      if (!held_.empty() || !late_.empty() || pointer_polled_) {
        pointer_polled_ = false;
        if (XEventsQueued(d, QueuedAfterReading) > 0) continue;
      }
      if (exact_repeats_) {
        if (!core_keys_.read()) exact_repeats_ = false;
        take_core_repeats(callback);
      } else {
        // A steady stream of other events must not hold a due repeat back.
        emit_due_repeats(callback);
      }
      // Blocks until the server sends something, a held key is due to repeat, or the hook is asked
      // to end.
      fds[2].fd = exact_repeats_ ? core_keys_.descriptor() : -1;
      fds[0].revents = fds[1].revents = fds[2].revents = 0;
      const int ready = poll(fds, 3, exact_repeats_ ? -1 : repeat_timeout_ms());
      if (ready == 0 && !exact_repeats_) emit_due_repeats(callback);
      if (ready < 0 && errno != EINTR) return std::unexpected(std::string("waiting for events failed"));
      if (fds[0].revents & (POLLHUP | POLLERR)) return std::unexpected(std::string("the display closed"));
    }
    return {};
  }

 private:
  // The focus as the server moves it, in this stream and so in its order among the keys: focus
  // events of the root and of every window on it (with a window manager, the frames; a move
  // between two top-level windows reaches both, within one window neither), and the window
  // manager's _NET_ACTIVE_WINDOW; and, while the focus is at PointerRoot or on the root (the keys
  // then go to the window under the pointer), the pointer crossing from one top-level window to
  // another. Windows made later are selected as they appear on the root.
  // No round trip from here on: an injection may be holding the server.
  void watch_focus() {
    Display* d = display_.get();
    active_window_atom_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(d, root_, PropertyChangeMask | SubstructureNotifyMask | FocusChangeMask);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root_, &root, &parent, &children, &count)) {
      // One that has gone meanwhile gives an error, counted and otherwise ignored.
      for (unsigned int i = 0; i < count; ++i) XSelectInput(d, children[i], kTopLevelMask);
      if (children) XFree(children);
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    keys_follow_pointer_ = focus == PointerRoot || focus == root_;
  }

  static constexpr long kTopLevelMask = FocusChangeMask | EnterWindowMask | LeaveWindowMask;

  // The root hears of every focus that goes to or comes from PointerRoot, None or the root itself.
  void note_root_focus(const XFocusChangeEvent& focus) {
    // NotifyPointer tells of the pointer's windows while the focus follows it: no change of mode.
    if (focus.window != root_ || focus.mode == NotifyGrab || focus.mode == NotifyUngrab ||
        focus.detail == NotifyPointer)
      return;
    keys_follow_pointer_ =
        focus.type == FocusIn && (focus.detail == NotifyPointerRoot || focus.detail == NotifyInferior);
  }

  // The pointer going into another top-level window while the keys follow it.
  bool pointer_moves_keys(const XEvent& event) const {
    if (event.type != EnterNotify && event.type != LeaveNotify) return false;
    return keys_follow_pointer_ && event.xcrossing.window != root_ &&
           event.xcrossing.detail != NotifyInferior;
  }

  // A focus event or an active-window change that may have moved the keys to another window.
  bool focus_may_move(const XEvent& event) const {
    if (event.type == FocusIn || event.type == FocusOut) {
      const XFocusChangeEvent& focus = event.xfocus;
      // A keyboard grab and its end are no move (note_grab tells of them); NotifyInferior is a
      // move within one window (the window on the other side hears of a move from the root);
      // NotifyPointer follows the pointer while the focus is PointerRoot.
      return focus.mode != NotifyGrab && focus.mode != NotifyUngrab && focus.detail != NotifyInferior &&
             focus.detail != NotifyPointer;
    }
    return event.type == PropertyNotify && event.xproperty.window == root_ &&
           event.xproperty.atom == active_window_atom_;
  }

  // The grab window's top-level hears of the grab as a FocusIn (the window is on the root);
  // the focus window's top-level, as a FocusOut, only that one began.
  void note_grab(const XFocusChangeEvent& focus) {
    if (focus.mode == NotifyUngrab) {
      keyboard_grab_ended();
      return;
    }
    const bool names_it = focus.type == FocusIn && focus.window != root_ && focus.detail != NotifyPointer &&
                          focus.detail != NotifyPointerRoot && focus.detail != NotifyDetailNone;
    keyboard_grab_started(names_it ? static_cast<std::uint32_t>(focus.window) : 0);
  }

  void tell_focus() {
    if (held_.empty()) {
      (*on_focus_)();
    } else {
      Held h{InputEvent{}, 0, false};
      h.focus = true;
      held_.push_back(std::move(h));
    }
  }

  void find_xtest_devices() {
    xtest_devices_.clear();
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_.get(), XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") != nullptr) {
        xtest_devices_.insert(info[i].deviceid);
      }
    }
    if (info) XIFreeDeviceInfo(info);
  }

  void handle(XEvent& event, const InputCallback& callback) {
    if (event.type == FocusIn || event.type == FocusOut) note_root_focus(event.xfocus);
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
      handle_input(event, callback);
    } else if (event.type == CreateNotify || event.type == ReparentNotify) {
      // A new window on the root, or one that comes back to it, from a window manager that ends.
      const Window parent = event.type == CreateNotify ? event.xcreatewindow.parent : event.xreparent.parent;
      const Window window = event.type == CreateNotify ? event.xcreatewindow.window : event.xreparent.window;
      if (parent == root_) XSelectInput(display_.get(), window, kTopLevelMask);
    } else if (event.type == EnterNotify || event.type == LeaveNotify) {
      // A pointer grab between an injection's marks is this process's own (it holds a click until
      // the text is typed): no move.
      const bool own_grab = inside_injection_ && event.xcrossing.mode != NotifyNormal;
      if (pointer_moves_keys(event) && !own_grab) tell_focus();
    } else if ((event.type == FocusIn || event.type == FocusOut) &&
               (event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab)) {
      // A keyboard grab moves no focus, but the keys go to the grabbing client until it ends. One
      // made or ended between an injection's marks is this process's own (the server ran no other
      // client's request meanwhile): it holds the user's keys for the application they were typed in.
      if (!inside_injection_) {
        note_grab(event.xfocus);
        tell_focus();
      }
    } else if (focus_may_move(event)) {
      tell_focus();
    } else if (event.type == xkb_event_) {
      const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(event);
      if (xkb.xkb_type == XkbStateNotify) {
        keyboard_.update_state(reinterpret_cast<const XkbStateNotifyEvent&>(event));
      } else if (xkb.xkb_type == XkbMapNotify) {
        if (!spare_keys_only(reinterpret_cast<const XkbMapNotifyEvent&>(event))) keyboard_.mark_stale();
      } else if (xkb.xkb_type == XkbNewKeyboardNotify) {
        keyboard_.mark_stale();
        load_repeat_controls();
      } else if (xkb.xkb_type == XkbControlsNotify) {
        load_repeat_controls();
      }
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request != MappingKeyboard ||
          !x11::only_spare_key_codes(event.xmapping.first_keycode, event.xmapping.count)) {
        keyboard_.mark_stale();
      }
    } else if (event.type == ClientMessage && event.xclient.window == marker_ &&
               event.xclient.message_type == mark_atom_) {
      release_held(callback);
      inside_injection_ = event.xclient.data.l[0] == 1;
      const auto number = static_cast<std::uint64_t>(event.xclient.data.l[1]);
      if (inside_injection_) {
        x11::hook_registry().acknowledge_start(entry_, number);
      } else {
        x11::hook_registry().acknowledge(entry_, number);
      }
    }
  }

  // A change that simulated input made to its spare key codes, and to nothing else.
  static bool spare_keys_only(const XkbMapNotifyEvent& map) {
    constexpr unsigned kKeyParts = XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask |
                                   XkbVirtualModMapMask | XkbExplicitComponentsMask | XkbModifierMapMask;
    if ((map.changed & ~kKeyParts) != 0) return false;
    const std::pair<unsigned, std::pair<int, int>> parts[] = {
        {XkbKeySymsMask, {map.first_key_sym, map.num_key_syms}},
        {XkbKeyActionsMask, {map.first_key_act, map.num_key_acts}},
        {XkbKeyBehaviorsMask, {map.first_key_behavior, map.num_key_behaviors}},
        {XkbVirtualModMapMask, {map.first_vmodmap_key, map.num_vmodmap_keys}},
        {XkbExplicitComponentsMask, {map.first_key_explicit, map.num_key_explicit}},
        {XkbModifierMapMask, {map.first_modmap_key, map.num_modmap_keys}},
    };
    for (const auto& [part, range] : parts) {
      if ((map.changed & part) != 0 && !x11::only_spare_key_codes(range.first, range.second)) return false;
    }
    return true;
  }

  void handle_input(XEvent& event, const InputCallback& callback) {
    Display* d = display_.get();
    if (!XGetEventData(d, &event.xcookie)) return;
    struct FreeData {
      Display* d;
      XGenericEventCookie* cookie;
      ~FreeData() { XFreeEventData(d, cookie); }
    } free_data{d, &event.xcookie};

    if (event.xcookie.evtype == XI_HierarchyChanged) {
      find_xtest_devices();
      return;
    }
    const auto& raw = *static_cast<const XIRawEvent*>(event.xcookie.data);
    if (const auto foreign = x11::foreign_bindings(); foreign != foreign_seen_) {
      foreign_seen_ = foreign;
      keyboard_.mark_stale();
    }
    InputEvent out;
    // Between the marks of an injection every event from the XTest keyboard is this program's:
    // the server ran no other client's request meanwhile. A physical key typed then still comes
    // from its own device and counts as the user's.
    out.injected = inside_injection_ && xtest_devices_.contains(raw.sourceid);
    switch (raw.evtype) {
      case XI_RawKeyPress: {
        const auto keycode = static_cast<xkb_keycode_t>(raw.detail);
        if (exact_repeats_) {
          take_core_key(true, keycode, raw.time, callback);
        } else {
          catch_up_repeats(raw.time, callback);
        }
        if (keycode < 256) {
          raw_down_[keycode] = true;
          injected_down_[keycode] = out.injected;
        }
        out.text = keyboard_.text(keycode);
        out.kind = KeyPress{keyboard_.virtual_key(keycode)};
        if (!exact_repeats_ && repeats(keycode)) {
          // The server repeats the last key pressed that repeats; the one before stops.
          repeat_ = Repeat{true, keycode, raw.time, std::chrono::steady_clock::now(), 0, out.injected};
        }
        break;
      }
      case XI_RawKeyRelease: {
        const auto keycode = static_cast<xkb_keycode_t>(raw.detail);
        if (exact_repeats_) {
          take_core_key(false, keycode, raw.time, callback);
        } else {
          catch_up_repeats(raw.time, callback);
        }
        if (keycode < 256) raw_down_[keycode] = false;
        if (repeat_.active && repeat_.code == keycode) repeat_.active = false;
        out.kind = KeyRelease{keyboard_.virtual_key(keycode)};
        break;
      }
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        const int button = raw.detail;
        if (button >= 4 && button <= 7) {
          if (raw.evtype == XI_RawButtonRelease) return;
          // One notch per press: 4 up, 5 down, 6 left, 7 right.
          const double v = button == 4 ? 1.0 : button == 5 ? -1.0 : 0.0;
          const double h = button == 6 ? -1.0 : button == 7 ? 1.0 : 0.0;
          out.kind = Wheel{h, v};
        } else if (raw.evtype == XI_RawButtonPress) {
          out.kind = ButtonPress{button_for(button)};
        } else {
          out.kind = ButtonRelease{button_for(button)};
        }
        break;
      }
      case XI_RawMotion: {
        if (!has_position(raw)) return;  // scrolling valuators only
        // Where several moves are queued, only the last one's position is worth asking for.
        if (next_is_raw_motion()) return;
        // Raw events carry no screen position. The hook never waits for the server's answer: an
        // injection may be holding the server while it waits for this thread to catch up. The
        // move is reported when the answer comes (see take_pointer_reply).
        ask_pointer_position();
        return;
      }
      default: return;
    }
    emit(std::move(out), callback);
  }

  // Auto-repeat. The server repeats a held key for the focused application, but raw events carry
  // only the first press, and each repeat is a key press to the engine (the application gets one
  // character per repeat). The server's core key events, recorded, carry every repeat in its
  // place. A raw event and its core event have the same server time stamp: the core events
  // before a raw event's time are behind it (their repeats are reported first, the others had
  // their raw events already), and among those of the same millisecond its own is found in order.
  static constexpr auto kCoreKeyWait = std::chrono::milliseconds(50);

  // a is earlier than b, on the server's clock (which wraps).
  static bool earlier(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

  void emit_core_repeat(std::uint8_t code, const InputCallback& callback) {
    // Only for a key that is down as far as the raw events go (a repeat recorded before the
    // hook began has no press here).
    if (!raw_down_[code]) return;
    InputEvent e;
    // A key this program pressed repeats as its own typing, not the user's.
    e.injected = injected_down_[code];
    e.text = keyboard_.text(code);
    e.kind = KeyPress{keyboard_.virtual_key(code)};
    emit(std::move(e), callback);
  }

  // While no raw event comes: the repeats at the front are reported as they arrive; core events
  // older than the last raw event had theirs; a newer one waits for its raw event.
  void take_core_repeats(const InputCallback& callback) {
    auto& keys = core_keys_.keys();
    while (!keys.empty()) {
      const x11::CoreKey k = keys.front();
      if (!k.repeat && !earlier(k.time, last_raw_time_)) return;
      keys.pop_front();
      if (k.repeat) emit_core_repeat(k.code, callback);
    }
  }

  void take_core_key(bool press, xkb_keycode_t keycode, Time raw_time, const InputCallback& callback) {
    if (keycode >= 256) return;
    const auto time = static_cast<std::uint32_t>(raw_time);
    // A device's own time stamp can be a little older than that of an event the server made
    // just before it; the core event of such a one may already have been passed over.
    const bool in_order = !earlier(time, last_raw_time_);
    if (in_order) last_raw_time_ = time;
    // A key that another keyboard holds already: a press is recorded as one of a held key, a
    // release not at all.
    const bool changes = press != raw_down_[keycode];
    auto& keys = core_keys_.keys();
    const auto deadline = std::chrono::steady_clock::now() + kCoreKeyWait;
    for (;;) {
      if (core_keys_.take_arrival()) core_behind_ = false;
      while (!keys.empty() && earlier(keys.front().time, time)) {
        const x11::CoreKey k = keys.front();
        keys.pop_front();
        if (k.repeat) emit_core_repeat(k.code, callback);
      }
      std::size_t i = 0;
      for (; i < keys.size() && keys[i].time == time; ++i) {
        const x11::CoreKey& k = keys[i];
        if (k.press == press && k.code == keycode && k.repeat == (press && !changes)) {
          for (std::size_t j = 0; j < i; ++j) {
            if (keys[j].repeat) emit_core_repeat(keys[j].code, callback);
          }
          keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return;
        }
      }
      // Something later has arrived, so this event has no core event; or none is recorded.
      if (i < keys.size() || (!press && !changes)) return;
      // Recorded events come on their own connection and may trail the raw ones a little. When
      // they have not come in time, the hook waits no more until they do.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (core_behind_ || !in_order || left.count() <= 0) return;
      if (!core_keys_.wait(left)) {
        if (!core_keys_.read()) {
          exact_repeats_ = false;
        } else if (!core_keys_.take_arrival()) {
          core_behind_ = true;
        }
        return;
      }
    }
  }

  // Without RECORD: the hook reports repeats itself by the keyboard's own delay and interval:
  // live from its clock, a little after each is due, and at the next key event as many as the
  // server's time stamps say there were. The server's own timer drifts with its load, so a long
  // hold can come out one repeat apart from what the application got.
  struct Repeat {
    bool active = false;
    xkb_keycode_t code = 0;
    Time pressed = 0;  // server time
    std::chrono::steady_clock::time_point pressed_here;
    unsigned emitted = 0;
    bool injected = false;  // pressed by this program's injection
  };

  void load_repeat_controls() {
    repeat_enabled_ = false;
    XkbDescPtr desc = XkbAllocKeyboard();
    if (!desc) return;
    if (XkbGetControls(display_.get(), XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask,
                       desc) == Success &&
        desc->ctrls) {
      repeat_enabled_ = (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
      repeat_delay_ms_ = std::max(1u, unsigned{desc->ctrls->repeat_delay});
      repeat_interval_ms_ = std::max(1u, unsigned{desc->ctrls->repeat_interval});
      std::memcpy(per_key_repeat_, desc->ctrls->per_key_repeat, sizeof per_key_repeat_);
    }
    XkbFreeKeyboard(desc, 0, True);
  }

  bool repeats(xkb_keycode_t code) const {
    return repeat_enabled_ && code < 256 && (per_key_repeat_[code / 8] & (1 << (code % 8))) != 0;
  }

  // How many repeats the server has made by server time `now`.
  unsigned repeats_by(Time now) const {
    const Time held = now - repeat_.pressed;
    return held < repeat_delay_ms_
               ? 0
               : 1 + static_cast<unsigned>((held - repeat_delay_ms_) / repeat_interval_ms_);
  }

  static constexpr unsigned kRepeatMarginMs = 20;

  std::chrono::steady_clock::time_point next_repeat_due() const {
    const unsigned n = repeat_.emitted;
    return repeat_.pressed_here +
           std::chrono::milliseconds(repeat_delay_ms_ + n * repeat_interval_ms_ + kRepeatMarginMs);
  }

  int repeat_timeout_ms() const {
    if (!repeat_.active) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_repeat_due() -
                                                                            std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
  }

  void emit_repeat(const InputCallback& callback) {
    InputEvent e;
    e.injected = repeat_.injected;
    e.text = keyboard_.text(repeat_.code);
    e.kind = KeyPress{keyboard_.virtual_key(repeat_.code)};
    ++repeat_.emitted;
    emit(std::move(e), callback);
  }

  void emit_due_repeats(const InputCallback& callback) {
    while (repeat_.active && std::chrono::steady_clock::now() >= next_repeat_due()) emit_repeat(callback);
  }

  void catch_up_repeats(Time now, const InputCallback& callback) {
    if (!repeat_.active) return;
    const unsigned expected = repeats_by(now);
    while (repeat_.emitted < expected) emit_repeat(callback);
  }

  // A move is reported once the server has said where the pointer is; the events after it wait
  // for it, so the listeners get them in their order.
  void ask_pointer_position() {
    xcb_connection_t* c = XGetXCBConnection(display_.get());
    const unsigned request = xcb_query_pointer(c, static_cast<xcb_window_t>(root_)).sequence;
    xcb_flush(c);
    held_.push_back({InputEvent{std::nullopt, MouseMove{}, false}, request, true});
  }

  void emit(InputEvent event, const InputCallback& callback) {
    if (held_.empty()) {
      callback(std::move(event));
    } else {
      held_.push_back({std::move(event), 0, false});
    }
  }

  // Fills in the positions that have come, without waiting, and hands on what no longer waits.
  void take_pointer_replies(const InputCallback& callback) {
    xcb_connection_t* c = XGetXCBConnection(display_.get());
    for (auto& h : held_) {
      if (h.request == 0) continue;
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      pointer_polled_ = true;
      if (!xcb_poll_for_reply(c, h.request, &reply, &error)) break;  // answers come in order
      h.request = 0;
      std::free(error);
      if (reply) {
        const auto* pointer = static_cast<const xcb_query_pointer_reply_t*>(reply);
        h.event.kind = MouseMove{static_cast<double>(pointer->root_x), static_cast<double>(pointer->root_y)};
        std::free(reply);
      } else {
        h.dropped = true;
      }
    }
    hand_on_held(callback);
  }

  void hand_on_held(const InputCallback& callback) {
    while (!held_.empty()) {
      auto& front = held_.front();
      if (front.request != 0) {
        if (front.holds) return;
        // Not waited for any longer: reported when its answer comes, after what came behind it.
        late_.push_back(std::move(front));
        held_.pop_front();
        continue;
      }
      Held h = std::move(front);
      held_.pop_front();
      if (h.focus) {
        (*on_focus_)();
      } else if (!h.dropped) {
        callback(std::move(h.event));
      }
    }
    while (!late_.empty()) {
      auto& front = late_.front();
      if (front.request != 0) {
        xcb_connection_t* c = XGetXCBConnection(display_.get());
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        pointer_polled_ = true;
        if (!xcb_poll_for_reply(c, front.request, &reply, &error)) return;
        front.request = 0;
        std::free(error);
        if (!reply) {
          late_.pop_front();
          continue;
        }
        const auto* pointer = static_cast<const xcb_query_pointer_reply_t*>(reply);
        front.event.kind =
            MouseMove{static_cast<double>(pointer->root_x), static_cast<double>(pointer->root_y)};
        std::free(reply);
      }
      Held h = std::move(front);
      late_.pop_front();
      callback(std::move(h.event));
    }
  }

  // An injection's mark: everything before it must reach the listeners now, and the server may be
  // held, so no answer is waited for.
  void release_held(const InputCallback& callback) {
    for (auto& h : held_) h.holds = false;
    hand_on_held(callback);
  }

  bool next_is_raw_motion() {
    Display* d = display_.get();
    if (XEventsQueued(d, QueuedAlready) == 0) return false;
    XEvent next;
    XPeekEvent(d, &next);
    return next.type == GenericEvent && next.xcookie.extension == xi_opcode_ &&
           next.xcookie.evtype == XI_RawMotion;
  }

  std::atomic<bool> lost_ = false;
  DisplayPtr display_;
  // Events not handed on yet, oldest first: a move waiting for the pointer position (the sequence
  // number of its request) and those behind it.
  struct Held {
    InputEvent event;
    unsigned request = 0;
    bool holds = false;
    bool dropped = false;
    bool focus = false;  // not an event: the focus may have moved here
  };
  std::deque<Held> held_;
  std::deque<Held> late_;
  std::uint64_t foreign_seen_ = 0;
  bool pointer_polled_ = false;
  int xi_opcode_ = 0;
  int xkb_event_ = 0;
  Window root_ = 0;
  Window marker_ = 0;
  Atom mark_atom_ = 0;
  Atom active_window_atom_ = 0;
  bool keys_follow_pointer_ = false;
  const FocusCallback* on_focus_ = nullptr;
  Keyboard keyboard_;
  std::set<int> xtest_devices_;
  bool inside_injection_ = false;
  std::shared_ptr<x11::HookEntry> entry_;
  x11::CoreKeyStream core_keys_;
  bool exact_repeats_ = false;
  std::bitset<256> raw_down_;
  std::bitset<256> injected_down_;  // which of the keys down were pressed by an injection
  std::uint32_t last_raw_time_ = 0;
  bool core_behind_ = false;
  Repeat repeat_;
  bool repeat_enabled_ = false;
  unsigned repeat_delay_ms_ = 660;
  unsigned repeat_interval_ms_ = 40;
  unsigned char per_key_repeat_[32] = {};
};

}  // namespace

std::expected<void, std::string> hook_listen(InputCallback callback, std::stop_token stop,
                                             FocusCallback on_focus) {
  pthread_setname_np(pthread_self(), "input-hook");
  if (!on_focus) on_focus = [] {};
  Capture capture;
  if (auto opened = capture.open(); !opened) return opened;
  return capture.run(callback, on_focus, std::move(stop));
}

KeyboardSnapshot read_keyboard_state() {
  KeyboardSnapshot snapshot;
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return snapshot;
  Display* d = display.get();
  x11::watch_errors(d);
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success)
    snapshot.caps_lock_on = (state.locked_mods & LockMask) != 0;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  const auto down = [&](KeySym sym) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
  };
  snapshot.right_shift_held = down(XK_Shift_R);
  snapshot.shift_held = snapshot.right_shift_held || down(XK_Shift_L);
  snapshot.right_control_held = down(XK_Control_R);
  snapshot.control_held = snapshot.right_control_held || down(XK_Control_L);
  return snapshot;
}

}  // namespace qm::platform
