#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

// Xlib names core event types with macros that would clash with the event kinds of this program.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/process-flags.h"
#include "platform/input-simulation.h"
#include "platform/linux/x11-input-shared.h"
#include "platform/linux/x11-key-table.h"

namespace qm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a spare key code keeps the character bound to it after its last stroke. The focused
// application reads the changed keymap only when it handles the key, after the injection, so the
// binding must outlive the injection; afterwards the key code is given back its empty mapping.
constexpr auto kSpareKeyHold = std::chrono::milliseconds(1000);
// How long closing an injection waits for the hooks to see it all.
constexpr auto kHookCatchUp = std::chrono::seconds(1);

// One display connection for all simulated input of the process, used by one injection at a time.
class Injector {
 public:
  void enter() {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (owner_ == me) {
      ++depth_;
      return;
    }
    turn_.wait(lock, [&] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
  }

  void leave() {
    std::unique_lock lock(mutex_);
    if (owner_ != std::this_thread::get_id() || depth_ == 0) return;
    if (--depth_ > 0) return;
    const bool had_run = running_;
    std::vector<std::shared_ptr<x11::HookEntry>> hooks;
    std::uint64_t number = 0;
    if (running_) {
      finish_run();
      hooks = std::move(run_hooks_);
      number = run_number_;
    }
    owner_ = std::thread::id();
    lock.unlock();
    turn_.notify_one();
    if (had_run && !hooks.empty() && !x11::hook_registry().wait_acknowledged(hooks, number, kHookCatchUp)) {
      debug_print("input hook did not catch up with injection {}", number);
    }
    if (had_run) restorer_wake_.notify_one();
  }

  // Called only by the thread inside (enter/leave), so the connection is used by one thread.
  bool catch_up() {
    if (!start_run()) return false;
    // The start marks must reach the hooks now, not with the run's first event.
    XFlush(display_);
    return run_hooks_.empty() || x11::hook_registry().wait_started(run_hooks_, run_number_, kHookCatchUp);
  }

  bool key(VirtualKey key, bool press) {
    if (!start_run()) return false;
    const std::uint32_t sym = x11::keysym_from_vk(key);
    if (sym == 0) return false;
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return false;
    if (press && is_down(code) && !is_modifier(code)) {
      // Someone else holds this key down (the user in the middle of a stroke): pressed again it would
      // not go down, and the application would miss the character. Let it up first; the user's own
      // release later finds it up and changes nothing. (A stand-in key code would keep the user's
      // key down, but there are few spare key codes, and rebinding one that a slow application has
      // not read yet gives it the wrong character.)
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
    }
    const auto bit = static_cast<char>(1 << (code % 8));
    keys_down_[code / 8] =
        static_cast<char>(press ? (keys_down_[code / 8] | bit) : (keys_down_[code / 8] & ~bit));
    return XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime) != 0;
  }

  bool character(char32_t c) {
    if (!start_run()) return false;
    const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    if (sym == XKB_KEY_NoSymbol) return false;
    const KeyCode code = spare_for({sym, sym});
    if (code == 0) return false;
    return XTestFakeKeyEvent(display_, code, True, CurrentTime) != 0 &&
           XTestFakeKeyEvent(display_, code, False, CurrentTime) != 0;
  }

  void disconnect() {
    enter();
    {
      std::lock_guard lock(mutex_);
      restore_bindings();
      if (display_) {
        x11::unwatch_errors(display_);
        XCloseDisplay(display_);
        display_ = nullptr;
      }
      spare_.clear();
    }
    leave();
  }

  void start_restorer() {
    std::thread([this] { restore_loop(); }).detach();
  }

 private:
  struct Binding {
    KeyCode code;
    std::vector<KeySym> syms;
    Clock::time_point last_use;
  };

  bool connect() {
    if (display_ && lost_) {
      // The server went away (or restarted): start again on a new connection.
      x11::unwatch_errors(display_);
      XCloseDisplay(display_);
      display_ = nullptr;
      spare_.clear();
      bindings_.clear();
    }
    if (display_) return true;
    lost_ = false;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    x11::watch_errors(display_);
    x11::survive_connection_loss(display_, &lost_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
      x11::unwatch_errors(display_);
      XCloseDisplay(display_);
      display_ = nullptr;
      return false;
    }
    mark_atom_ = XInternAtom(display_, x11::kInjectionMarkAtom, False);
    find_spare_keycodes();
    return true;
  }

  // Opens the run at its first event: the keymap is brought up to date, other clients are held
  // off, and every hook of this process gets the start mark.
  bool start_run() {
    if (running_) return true;
    if (!connect()) return false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
    XGrabServer(display_);
    run_number_ = ++last_number_;
    run_hooks_ = x11::hook_registry().hooks();
    for (const auto& hook : run_hooks_) send_mark(hook->window, 1);
    // Nobody else's input can change it while the server is held. The round trip also
    // takes the start marks to the server, so the hooks get them meanwhile.
    XQueryKeymap(display_, keys_down_);
    running_ = true;
    return true;
  }

  void finish_run() {
    for (const auto& hook : run_hooks_) send_mark(hook->window, 0);
    XUngrabServer(display_);
    // Once this returns the server has handled every request of the run, and the hooks' events
    // (the end marks among them) are on their way.
    XSync(display_, False);
    running_ = false;
  }

  void send_mark(Window window, long start) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = mark_atom_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = start;
    e.xclient.data.l[1] = static_cast<long>(run_number_);
    XSendEvent(display_, window, False, NoEventMask, &e);
  }

  void find_spare_keycodes() {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    int per_code = 0;
    KeySym* map =
        XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return;
    // From the top down: the high key codes are the ones that no keyboard sends.
    for (int code = max_code; code >= min_code; --code) {
      const KeySym* syms = map + (code - min_code) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
        spare_.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  // A key code that types `sym` now: its current binding, or the least recently used spare one
  // bound to it.
  KeyCode spare_for(const std::vector<KeySym>& syms) {
    const auto now = Clock::now();
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
      if (it->syms == syms) {
        it->last_use = now;
        bindings_.splice(bindings_.end(), bindings_, it);
        return bindings_.back().code;
      }
    }
    KeyCode code = 0;
    if (bindings_.size() < spare_.size()) {
      code = spare_[bindings_.size()];
    } else if (!bindings_.empty()) {
      code = bindings_.front().code;
      bindings_.pop_front();
    } else {
      return 0;
    }
    std::vector<KeySym> map = syms;
    XChangeKeyboardMapping(display_, code, static_cast<int>(map.size()), map.data(), 1);
    bindings_.push_back({code, syms, now});
    return code;
  }

  bool is_down(KeyCode code) const { return (keys_down_[code / 8] & (1 << (code % 8))) != 0; }

  bool is_modifier(KeyCode code) {
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return false;
    bool found = false;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) found = found || map->modifiermap[i] == code;
    XFreeModifiermap(map);
    return found;
  }

  // Gives the spare key codes their empty mapping back once they have not been used for a while.
  // Sleeps on the condition variable while nothing is bound.
  void restore_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (bindings_.empty()) {
        restorer_wake_.wait(lock);
        continue;
      }
      const auto due = bindings_.back().last_use + kSpareKeyHold;
      if (Clock::now() < due || depth_ != 0) {
        restorer_wake_.wait_until(lock, depth_ != 0 ? Clock::now() + kSpareKeyHold : due);
        continue;
      }
      restore_bindings();
    }
  }

  void restore_bindings() {
    if (display_ && !lost_ && !bindings_.empty()) {
      for (const auto& b : bindings_) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display_, b.code, 2, none, 1);
      }
      XSync(display_, False);
    }
    bindings_.clear();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  std::condition_variable restorer_wake_;
  std::thread::id owner_;
  int depth_ = 0;
  // The fields below are used by the thread inside, or by the restorer while nobody is inside.
  Display* display_ = nullptr;
  std::atomic<bool> lost_ = false;
  Atom mark_atom_ = 0;
  bool running_ = false;
  std::uint64_t run_number_ = 0;
  std::uint64_t last_number_ = 0;
  std::vector<std::shared_ptr<x11::HookEntry>> run_hooks_;
  char keys_down_[32] = {};
  std::vector<KeyCode> spare_;
  std::list<Binding> bindings_;
};

Injector& injector() {
  // Never destroyed: its restorer thread lives as long as the process.
  static Injector* instance = [] {
    auto* i = new Injector;
    i->start_restorer();
    return i;
  }();
  return *instance;
}

}  // namespace

Injection::Injection() : open_(true) {
  injector().enter();
}

Injection::~Injection() {
  close();
}

bool Injection::catch_up() {
  return open_ && injector().catch_up();
}

void Injection::close() {
  if (!open_) return;
  open_ = false;
  injector().leave();
}

void end_simulated_input() {
  injector().disconnect();
}

bool simulate_input_event(VirtualKey key, bool press) {
  Injection injection;
  return injector().key(key, press);
}

bool simulate_character(char32_t character) {
  Injection injection;
  return injector().character(character);
}

}  // namespace qm::platform
