#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

// Xlib names core event types with macros that would clash with the event kinds of this program.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lib/process-flags.h"
#include "platform/input-simulation.h"
#include "platform/linux/x11-input-shared.h"
#include "platform/linux/x11-key-table.h"
#include "platform/process-exit.h"

namespace qm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A spare key code keeps the character bound to it for the life of the process: an application
// looks a key up in the keymap as it is when it comes to handle the key, which may be well after
// the injection, so a code bound anew or given back in between would turn the key into another
// character or into nothing. Only when every spare code is taken is the least recently used one
// bound to another character, and not before this long after its last stroke.
constexpr auto kSpareKeyHold = std::chrono::milliseconds(1000);
// How long a fresh binding is left to reach the applications before its first key. Some toolkits
// (Tk) translate a key as soon as they read it off the connection, but take in a keymap change only
// when they come to handle it: a MappingNotify read together with the key that needs it comes too
// late. Given this long, an application that waits for input has read and handled the change on
// its own before the key arrives. Paid once per character and process, not per stroke.
constexpr auto kBindingSettle = std::chrono::milliseconds(20);
// How long closing an injection waits for the hooks to see it all.
constexpr auto kHookCatchUp = std::chrono::seconds(1);
// The spare key codes a process has bound are recorded on the root window under this name and its
// process id, so that the next run gives back what a killed one left bound.
constexpr std::string_view kSparePropertyPrefix = "_QUILLMATE_SPARE_KEYS_";
// How long a run may hold the server while its strokes are paced; it lets go between two strokes
// once this has passed, so that no other client waits longer, however long the text.
constexpr auto kRunHold = std::chrono::milliseconds(150);
// The core key event types (Xlib's KeyPress and KeyRelease, whose names are taken here).
constexpr int kCoreKeyPress = 2;
constexpr int kCoreKeyRelease = 3;
constexpr int kCoreButtonPress = 4;

struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

bool process_alive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The X server stamps an event with the milliseconds of its own clock: CLOCK_MONOTONIC, or the coarse
// one where that ticks at least every millisecond. A server on this machine reads the same clock.
clockid_t server_clock() {
  static const clockid_t id = [] {
    timespec res{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 && res.tv_nsec <= 1'000'000) {
      return CLOCK_MONOTONIC_COARSE;
    }
    return CLOCK_MONOTONIC;
  }();
  return id;
}

std::int64_t server_clock_ms() {
  timespec now{};
  clock_gettime(server_clock(), &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// True when the connection is a local socket, so that the server's clock is this machine's.
bool local_connection(Display* display) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

// The keys of the server's keymap as it is now: which key code, with which modifiers, types a
// keysym in the current layout, and which key codes nothing is bound to.
class LayoutKeys {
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
    return device_ >= 0;
  }

  bool load(Display* display) {
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(
        xkb_x11_keymap_new_from_device(context_.get(), connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return false;
    std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap.get()));
    if (!state) return false;
    keymap_ = std::move(keymap);
    state_ = std::move(state);
    index_.clear();
    empty_.clear();
    lock_keys_.fill(false);
    modmap_.fill(0);
    xkb_keymap* km = keymap_.get();
    const xkb_keycode_t low = std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(km));
    const xkb_keycode_t high = std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(km));
    KeyCode shift_right = 0, shift_left = 0;
    level3_ = level5_ = 0;
    for (xkb_keycode_t code = low; code <= high; ++code) {
      bool bound = false;
      const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(km, code);
      for (xkb_layout_index_t l = 0; l < layouts; ++l) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, code, l);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
          const xkb_keysym_t* syms = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(km, code, l, level, &syms);
          for (int i = 0; i < n; ++i) {
            bound = true;
            auto& codes = index_[syms[i]];
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
            if (level != 0) continue;
            const auto c = static_cast<KeyCode>(code);
            switch (syms[i]) {
              case XKB_KEY_Caps_Lock:
              case XKB_KEY_Shift_Lock:
              case XKB_KEY_Num_Lock:
              case XKB_KEY_ISO_Lock: lock_keys_[c] = true; break;
              case XKB_KEY_Shift_R: shift_right = shift_right ? shift_right : c; break;
              case XKB_KEY_Shift_L: shift_left = shift_left ? shift_left : c; break;
              case XKB_KEY_ISO_Level3_Shift: level3_ = level3_ ? level3_ : c; break;
              case XKB_KEY_ISO_Level5_Shift: level5_ = level5_ ? level5_ : c; break;
              default: break;
            }
          }
        }
      }
      if (!bound) empty_.push_back(static_cast<KeyCode>(code));
    }
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
      for (int mod = 0; mod < 8; ++mod) {
        for (int i = 0; i < map->max_keypermod; ++i) {
          const KeyCode c = map->modifiermap[mod * map->max_keypermod + i];
          if (c != 0) modmap_[c] |= static_cast<unsigned char>(1u << mod);
        }
      }
      XFreeModifiermap(map);
    }
    shift_ = shift_right ? shift_right : shift_left;
    adjustable_ = 0;
    for (const KeyCode c : {shift_, level3_, level5_}) {
      if (c != 0 && !lock_keys_[c]) adjustable_ |= modmap_[c];
    }
    return true;
  }

  bool loaded() const { return keymap_ != nullptr; }

  // Key codes that nothing was bound to when the keymap was read, highest first: the high ones are
  // those that no keyboard sends.
  std::vector<KeyCode> empty_codes() const { return {empty_.rbegin(), empty_.rend()}; }

  unsigned modifiers_of(KeyCode code) const { return lock_keys_[code] ? 0 : modmap_[code]; }
  bool is_lock_key(KeyCode code) const { return lock_keys_[code]; }
  // A key that sets the third-level modifier, which reaches the upper half of a four-level key.
  bool has_level3() const { return level3_ != 0 && modifiers_of(level3_) != 0; }
  unsigned adjustable() const { return adjustable_; }
  // The key to hold for modifier bit `bit`; 0 when none sets it.
  KeyCode key_for(unsigned bit) const {
    for (const KeyCode c : {shift_, level3_, level5_}) {
      if (c != 0 && (modifiers_of(c) & bit) != 0) return c;
    }
    return 0;
  }

  struct Stroke {
    KeyCode code = 0;
    unsigned modifiers = 0;  // the adjustable modifiers held down for it
  };

  // The key of the current layout that types `sym` with the fewest modifier changes from `held`
  // (the depressed modifiers), under the locked modifiers and the group given. None when the
  // layout has no key for it.
  template <typename Excluded>
  std::optional<Stroke> find(xkb_keysym_t sym, unsigned held, unsigned locked, unsigned group,
                             Excluded excluded) const {
    if (!state_) return std::nullopt;
    const auto it = index_.find(sym);
    if (it == index_.end()) return std::nullopt;
    const unsigned other = held & ~adjustable_;
    std::optional<Stroke> best;
    int best_cost = 0;
    for (const xkb_keycode_t code : it->second) {
      if (excluded(static_cast<KeyCode>(code))) continue;
      for (unsigned s = adjustable_;; s = (s - 1) & adjustable_) {
        xkb_state_update_mask(state_.get(), other | s, 0, locked, 0, 0, group);
        if (xkb_state_key_get_one_sym(state_.get(), code) == sym) {
          const int cost = 4 * std::popcount(s ^ (held & adjustable_)) + std::popcount(s);
          if (!best || cost < best_cost) {
            best = Stroke{static_cast<KeyCode>(code), s};
            best_cost = cost;
          }
        }
        if (s == 0) break;
      }
    }
    return best;
  }

  // What the keymap binds to a key in its first layout, one keysym per level.
  std::vector<xkb_keysym_t> syms(KeyCode code) const {
    std::vector<xkb_keysym_t> out;
    if (!keymap_ || xkb_keymap_num_layouts_for_key(keymap_.get(), code) == 0) return out;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), code, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* s = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, 0, level, &s);
      out.push_back(n > 0 ? s[0] : XKB_KEY_NoSymbol);
    }
    return out;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  std::int32_t device_ = -1;
  std::unique_ptr<xkb_context, ContextDeleter> context_;
  std::unique_ptr<xkb_keymap, KeymapDeleter> keymap_;
  std::unique_ptr<xkb_state, StateDeleter> state_;
  std::unordered_map<xkb_keysym_t, std::vector<xkb_keycode_t>> index_;
  std::vector<KeyCode> empty_;
  std::array<bool, 256> lock_keys_{};
  std::array<unsigned char, 256> modmap_{};
  KeyCode shift_ = 0, level3_ = 0, level5_ = 0;
  unsigned adjustable_ = 0;
};

// The keysym a spare key code is bound to for a character: its Unicode form (0x1000000 + the code
// point), which Xlib's text lookup (Tk, xterm), GTK and xkbcommon all turn into the character; not
// every one of them knows every legacy keysym (Xlib's has none for «∘» or «≡»). Latin-1 has no
// Unicode form: its keysyms are its code points, which every lookup knows (Tk types nothing at all
// for a key bound to the Unicode form of «ß» or «°»).
KeySym unicode_keysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return 0x1000000 + static_cast<KeySym>(c);
}

// What a spare key code is bound to for a character: its two case forms, lower first, as on a letter
// key, when each is the other's case form (é and É); otherwise the character alone on both levels,
// so that neither Shift nor Caps Lock changes it. ß (whose capital this library gives as no
// keysym), the Kelvin sign (whose small form is k) and the title-case ǅ are of the second kind.
std::vector<KeySym> spare_forms(char32_t c) {
  const auto code_point = [](xkb_keysym_t s) { return xkb_keysym_to_utf32(s); };
  const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
  const char32_t lower = code_point(xkb_keysym_to_lower(sym));
  const char32_t upper = lower ? code_point(xkb_keysym_to_upper(xkb_utf32_to_keysym(lower))) : 0;
  const bool pair = lower != 0 && upper != 0 && lower != upper && (c == lower || c == upper) &&
                    code_point(xkb_keysym_to_lower(xkb_utf32_to_keysym(upper))) == lower;
  if (pair) return {unicode_keysym(lower), unicode_keysym(upper)};
  // A title-case letter (ǅ) is bound with its capital on the second level: on a key with two equal
  // levels GTK takes Caps Lock for unused and makes the capital of it itself.
  const char32_t capital = code_point(xkb_keysym_to_upper(sym));
  if (lower != 0 && lower != c && capital != 0 && capital != c)
    return {unicode_keysym(c), unicode_keysym(capital)};
  return {unicode_keysym(c), unicode_keysym(c)};
}

// The key types a spare code gets, by the number of its levels. Both take up Shift and Caps Lock
// (the second level with either, the first with both), and the four-level one the third-level
// modifier too, so that no application changes the case of what the key gives: the modifiers
// alone choose the level, and they are chosen from the keymap as the server holds it.
constexpr const char* kFourLevelType = "FOUR_LEVEL_ALPHABETIC";

// Binds a key code to `levels` (two or four keysyms) with a type of its own choosing, or, with none,
// gives it its empty mapping back. The type is set explicitly: from the keysyms alone the server
// would choose one on which Caps Lock does nothing for the characters whose case it does not know.
bool set_spare_key(Display* display, KeyCode code, const std::vector<KeySym>& levels) {
  // With the key actions: changing the width of a key that has a group already (two levels and
  // four, or a key left with a group and no keysym) resizes its actions too, which must be there.
  XkbDescPtr xkb =
      XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbExplicitComponentsMask,
                XkbUseCoreKbd);
  if (!xkb) return false;
  int type = XkbAlphabeticIndex;
  if (levels.size() > 2) {
    type = -1;
    const Atom name = XInternAtom(display, kFourLevelType, True);
    const bool named = name != 0 && XkbGetNames(display, XkbKeyTypeNamesMask, xkb) == Success;
    for (int i = 0; named && i < xkb->map->num_types; ++i) {
      if (xkb->map->types[i].name == name && xkb->map->types[i].num_levels >= levels.size()) type = i;
    }
  }
  bool ok = false;
  XkbMapChangesRec changes{};
  int types[XkbNumKbdGroups] = {type, type, type, type};
  if (type >= 0 && xkb->server && xkb->server->c_explicit && xkb->server->key_acts &&
      XkbChangeTypesOfKey(xkb, code, levels.empty() ? 0 : 1, XkbGroup1Mask, types, &changes) == Success) {
    KeySym* syms = XkbKeySymsPtr(xkb, code);
    const int width = levels.empty() ? 0 : XkbKeyGroupsWidth(xkb, code);
    for (int i = 0; i < width; ++i) {
      syms[i] = static_cast<std::size_t>(i) < levels.size() ? levels[static_cast<std::size_t>(i)] : NoSymbol;
    }
    xkb->server->c_explicit[code] = levels.empty() ? 0 : XkbExplicitKeyType1Mask;
    changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
    changes.first_key_sym = code;
    changes.num_key_syms = 1;
    changes.first_key_explicit = code;
    changes.num_key_explicit = 1;
    if (XkbKeyHasActions(xkb, code)) {
      // Resized with the keysyms: the server takes both or neither.
      changes.changed |= XkbKeyActionsMask;
      changes.first_key_act = code;
      changes.num_key_acts = 1;
    }
    ok = XkbChangeMap(display, xkb, &changes) != 0;
  }
  XkbFreeKeyboard(xkb, 0, True);
  return ok;
}

// True when the key code's core mapping holds nothing but keysyms of `syms` (none: nothing).
bool mapped_to(Display* display, KeyCode code, const std::vector<KeySym>& syms) {
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, code, 1, &per_code);
  if (!map) return false;
  bool only = true, any = false;
  for (int i = 0; i < per_code; ++i) {
    if (map[i] == NoSymbol) continue;
    any = true;
    if (std::find(syms.begin(), syms.end(), map[i]) == syms.end()) only = false;
  }
  XFree(map);
  return only && (syms.empty() || any);
}

// Gives back the spare key codes that processes which no longer run (or, with `own`, this one)
// recorded on the root window, where the code still holds what they bound to it.
void reclaim_recorded_spare_keys(Display* display, bool own) {
  const Window root = XDefaultRootWindow(display);
  int count = 0;
  Atom* atoms = XListProperties(display, root, &count);
  if (!atoms) return;
  std::vector<char*> names(static_cast<std::size_t>(count), nullptr);
  if (count > 0 && XGetAtomNames(display, atoms, count, names.data())) {
    for (int i = 0; i < count; ++i) {
      const std::string_view name = names[i] ? names[i] : "";
      if (!name.starts_with(kSparePropertyPrefix)) continue;
      const long pid =
          std::strtol(std::string(name.substr(kSparePropertyPrefix.size())).c_str(), nullptr, 10);
      if (pid == static_cast<long>(::getpid()) ? !own : process_alive(pid)) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, root, atoms[i], 0, 1024, True, XA_INTEGER, &type, &format, &items,
                             &after, &data) == Success &&
          data && format == 32) {
        // Pairs of a key code and one of the keysyms bound to it.
        const auto* values = reinterpret_cast<const long*>(data);
        std::map<KeyCode, std::vector<KeySym>> recorded;
        for (unsigned long k = 0; k + 1 < items; k += 2) {
          const auto code = static_cast<KeyCode>(values[k]);
          const auto sym = static_cast<KeySym>(values[k + 1]);
          if (code >= 8 && sym != NoSymbol) recorded[code].push_back(sym);
        }
        for (const auto& [code, syms] : recorded) {
          // A code bound anew by someone else since then is theirs now.
          if (mapped_to(display, code, syms)) set_spare_key(display, code, {});
        }
      }
      if (data) XFree(data);
    }
  }
  for (char* n : names) {
    if (n) XFree(n);
  }
  XFree(atoms);
  XSync(display, False);
}

void give_back_spare_keys_at_exit();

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
    turn_.wait(lock, [&] { return depth_ == 0 && !ending_; });
    owner_ = me;
    depth_ = 1;
  }

  void leave() {
    std::unique_lock lock(mutex_);
    if (owner_ != std::this_thread::get_id() || depth_ == 0) return;
    if (depth_ > 1) {
      --depth_;
      return;
    }
    // Still inside (depth 1) while the held input is given back, without the lock: it may wait.
    lock.unlock();
    if (!lost_) give_back_held_input();
    lock.lock();
    depth_ = 0;
    captured_.clear();
    pointer_held_ = click_held_ = false;
    upcoming_.clear();
    abandoned_ = false;
    pressed_.clear();
    lifted_.clear();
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
    turn_.notify_all();
    if (had_run) wait_for_hooks(hooks, number);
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
    if (lost_) return false;
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0 || is_bound_spare(code)) return false;
    // Once the focus has moved away, only the modifiers are still put right.
    if (abandoned_ && layout_.modifiers_of(code) == 0) return false;
    if (press && layout_.modifiers_of(code) == 0 && !begin_stroke()) return false;
    return send(code, press);
  }

  // A character as the current layout types it: its key and the modifiers of its level; through a
  // spare key code when the layout has no key for it.
  bool layout_character(char32_t character) {
    if (!start_run() || abandoned_) return false;
    if (const auto stroke = layout_stroke(character)) return type_stroke(*stroke);
    return spare_character(character);
  }

  // Makes ready the spare key codes that the characters (in the order they will be typed) need, so
  // that the applications have had the change before any key that uses one arrives: before the
  // run's first event, or inside a run for characters it comes to know only then (the keys typed
  // again after a replacement). Outside a run it may wait for codes to come free (nothing is held
  // then); inside one it binds only what is free at once, and the typing waits for the rest.
  void prepare(const std::u32string& characters) {
    if (!running_) {
      if (!connect()) return;
      // No round trip unless the keymap changed: the keyboard state comes from the server's
      // notifications, and the run reads it anew once it holds the server.
      refresh();
      if (lost_ || !layout_.loaded()) return;
    }
    upcoming_.clear();
    for (const char32_t c : characters) {
      const KeySym sym = unicode_keysym(c);
      if (const auto bound = binding_with(sym); bound != bindings_.end()) {
        upcoming_.push_back(c);
        // Held from now on, so that binding the others does not take its code.
        bound->last_use = Clock::now();
        bindings_.splice(bindings_.end(), bindings_, bound);
        continue;
      }
      if (std::find(upcoming_.begin(), upcoming_.end(), c) != upcoming_.end() || !layout_stroke(c)) {
        upcoming_.push_back(c);
      }
    }
    if (!upcoming_.empty()) bind_ahead(std::nullopt, !running_);
  }

  // A character through a spare key code bound to it.
  bool character(char32_t c) {
    if (!start_run() || abandoned_) return false;
    return spare_character(c);
  }

  void disconnect() {
    enter();
    {
      std::lock_guard lock(mutex_);
      restore_bindings();
      if (display_) {
        x11::close_display(display_);
        display_ = nullptr;
      }
      spare_.clear();
    }
    leave();
  }

  // The process is ending: nobody injects from now on, and the spare key codes get their empty
  // mapping back once the application has had the time to read the last of them.
  void give_back_at_exit() {
    std::unique_lock lock(mutex_);
    if (!display_ || owner_ == std::this_thread::get_id()) return;
    // A wait for a spare code ends now, and the keys it holds reach the application first.
    exit_requested_ = true;
    wake_.notify_all();
    const bool idle = turn_.wait_for(lock, kHookCatchUp, [&] { return depth_ == 0 && !ending_; });
    ending_ = true;
    if (!idle) {
      // A thread is inside and may stay there: give them back on a connection of our own.
      lock.unlock();
      if (Display* d = XOpenDisplay(nullptr)) {
        x11::watch_errors(d);
        reclaim_recorded_spare_keys(d, true);
        x11::close_display(d);
      }
      return;
    }
    if (!bindings_.empty()) {
      const auto due = std::max_element(bindings_.begin(), bindings_.end(),
                                        [](const auto& a, const auto& b) { return a.last_use < b.last_use; })
                           ->last_use +
                       kSpareKeyHold;
      lock.unlock();
      std::this_thread::sleep_until(std::min(due, Clock::now() + kSpareKeyHold));
      lock.lock();
    }
    restore_bindings();
  }

 private:
  struct Binding {
    KeyCode code;
    std::vector<KeySym> syms;  // one a level
    Clock::time_point last_use;
  };

  bool connect() {
    if (display_ && lost_) {
      // The server went away (or restarted): start again on a new connection.
      x11::close_display(display_);
      display_ = nullptr;
      spare_.clear();
      bindings_.clear();
      layout_ = LayoutKeys();
    }
    if (display_) return true;
    lost_ = false;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    x11::watch_errors(display_);
    x11::survive_connection_loss(display_, &lost_);
    local_ = local_connection(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_opcode = 0, xkb_error = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor) ||
        !XkbQueryExtension(display_, &xkb_opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor) ||
        !layout_.open(display_)) {
      x11::close_display(display_);
      display_ = nullptr;
      return false;
    }
    constexpr unsigned long kXkbEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, kXkbEvents, kXkbEvents);
    // The state between runs follows the server's notifications, so that making ready needs no
    // round trip of its own.
    constexpr unsigned long kStateParts = XkbModifierStateMask | XkbGroupStateMask;
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, kStateParts, kStateParts);
    read_keyboard_state();
    mark_atom_ = XInternAtom(display_, x11::kInjectionMarkAtom, False);
    spare_atom_ = XInternAtom(
        display_, (std::string(kSparePropertyPrefix) + std::to_string(::getpid())).c_str(), False);
    // What a killed earlier run left bound is given back before the keymap is read, so that those
    // key codes count as spare again.
    reclaim_recorded_spare_keys(display_, true);
    if (!exit_work_registered_) {
      exit_work_registered_ = true;
      at_process_end(give_back_spare_keys_at_exit);
    }
    stale_ = true;
    return true;
  }

  // Takes in what the server has said about keymap changes: a change to anything but the spare
  // key codes means reading the keymap anew; one to a spare code only means looking at that code.
  void take_events() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == kCoreKeyPress || event.type == kCoreKeyRelease) {
        // Only while the keyboard is held for a wait: the user's keys, to be typed after the text.
        captured_.emplace_back(static_cast<KeyCode>(event.xkey.keycode), event.type == kCoreKeyPress);
      } else if (event.type == kCoreButtonPress) {
        // Only while the pointer is held: the user's click, which holds the pointer from now on.
        if (!click_held_) click_at_ = captured_.size();
        click_held_ = true;
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingKeyboard) {
          touched(event.xmapping.first_keycode, event.xmapping.count);
        } else {
          stale_ = true;
        }
      } else if (event.type == xkb_event_) {
        const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(event);
        if (xkb.xkb_type == XkbNewKeyboardNotify) {
          stale_ = true;
        } else if (xkb.xkb_type == XkbStateNotify) {
          const auto& state = reinterpret_cast<const XkbStateNotifyEvent&>(event);
          depressed_ = state.base_mods | state.latched_mods;
          locked_ = state.locked_mods;
          group_ = state.group;
          locked_group_ = state.locked_group;
        } else if (xkb.xkb_type == XkbMapNotify) {
          const auto& map = reinterpret_cast<const XkbMapNotifyEvent&>(event);
          constexpr unsigned kKeyParts = XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask |
                                         XkbVirtualModMapMask | XkbExplicitComponentsMask |
                                         XkbModifierMapMask;
          if ((map.changed & ~kKeyParts) != 0) stale_ = true;
          if (map.changed & XkbKeySymsMask) touched(map.first_key_sym, map.num_key_syms);
          if (map.changed & XkbKeyActionsMask) touched(map.first_key_act, map.num_key_acts);
          if (map.changed & XkbModifierMapMask) touched(map.first_modmap_key, map.num_modmap_keys);
        }
      }
    }
  }

  void touched(int first, int count) {
    for (int code = first; code < first + count; ++code) {
      if (std::find(spare_.begin(), spare_.end(), code) != spare_.end()) {
        to_verify_.insert(static_cast<KeyCode>(code));
      } else {
        stale_ = true;
      }
    }
  }

  // Brings the keymap and the spare key codes up to date. Round trips: only outside a run.
  void refresh() {
    take_events();
    if (stale_) {
      stale_ = false;
      to_verify_.clear();
      if (!layout_.load(display_)) return;
      // A spare code of ours still holds what we bound to it; any other one was bound anew (by a
      // layout switch, a user's binding) and is no longer ours to change.
      std::erase_if(bindings_, [&](const Binding& b) {
        const auto syms = layout_.syms(b.code);
        return syms.empty() || std::any_of(syms.begin(), syms.end(), [&](xkb_keysym_t s) {
                 return s != XKB_KEY_NoSymbol && std::find(b.syms.begin(), b.syms.end(), s) == b.syms.end();
               });
      });
      spare_ = layout_.empty_codes();
      for (const auto& b : bindings_) spare_.push_back(b.code);
      x11::set_spare_key_codes(spare_);
      record_bindings();
      return;
    }
    if (to_verify_.empty()) return;
    for (const KeyCode code : to_verify_) {
      const auto binding =
          std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.code == code; });
      if (mapped_to(display_, code, binding == bindings_.end() ? std::vector<KeySym>{} : binding->syms)) {
        continue;
      }
      // Someone else has bound it since: leave it to them.
      if (binding != bindings_.end()) bindings_.erase(binding);
      std::erase(spare_, code);
      x11::note_foreign_binding();
    }
    to_verify_.clear();
    x11::set_spare_key_codes(spare_);
    record_bindings();
  }

  // Opens the run at its first event: the keymap is brought up to date, other clients are held
  // off, and every hook of this process gets the start mark.
  bool start_run() {
    if (running_) return true;
    if (!connect()) return false;
    refresh();
    // A connection found lost only now: this run fails, the next one starts on a new connection.
    if (lost_ || !layout_.loaded()) return false;
    XGrabServer(display_);
    run_start_ = Clock::now();
    sent_since_pace_ = false;
    run_number_ = ++last_number_;
    run_hooks_ = x11::hook_registry().hooks();
    for (const auto& hook : run_hooks_) send_mark(hook->window, 1);
    // Nobody else's input can change them while the server is held. The round trip also
    // takes the start marks to the server, so the hooks get them meanwhile, and brings every
    // state notification of the input before the hold: the modifiers and the group follow from
    // them without a round trip of their own.
    XQueryKeymap(display_, keys_down_);
    take_events();
    running_ = true;
    return true;
  }

  void read_keyboard_state() {
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
      depressed_ = state.base_mods | state.latched_mods;
      locked_ = state.locked_mods;
      group_ = state.group;
      locked_group_ = state.locked_group;
    }
  }

  // The server has sent every client the keymap changes so far; they are given the time to take
  // them in.
  void settle() {
    XSync(display_, False);
    std::this_thread::sleep_for(kBindingSettle);
  }

  void finish_run() {
    for (const auto& hook : run_hooks_) send_mark(hook->window, 0);
    XUngrabServer(display_);
    // Once this returns the server has handled every request of the run, and the hooks' events
    // (the end marks among them) are on their way.
    XSync(display_, False);
    running_ = false;
  }

  void wait_for_hooks(const std::vector<std::shared_ptr<x11::HookEntry>>& hooks, std::uint64_t number) {
    if (!hooks.empty() && !x11::hook_registry().wait_acknowledged(hooks, number, kHookCatchUp)) {
      debug_print("input hook did not catch up with injection {}", number);
    }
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

  // A stroke gets a server time of its own, later than every event sent before it: applications
  // compare the times of key events (LibreOffice's X11 backend takes a release and a press of one
  // key at one time for auto-repeat and drops them), so a run of strokes in one millisecond is not
  // what a typist sends. The server is asked to stamp what came before, and the stroke waits for
  // the server's clock to pass that millisecond: on a local server that is this machine's clock,
  // on another one a millisecond from the answer. Once the run has held the server for kRunHold
  // (and holds no modifier of its own), it lets the server go for a moment between two strokes.
  bool begin_stroke() {
    if (!sent_since_pace_) return !lost_;
    if (!next_server_ms()) return false;
    // As a wait for a spare code does: the keyboard is held meanwhile, so that what the user types
    // comes after the text, and a focus moved meanwhile ends the typing.
    if (Clock::now() - run_start_ >= kRunHold && pressed_.empty()) return pause_run_until(Clock::now());
    return true;
  }

  // Returns once the server's clock has passed the millisecond of every event sent so far.
  bool next_server_ms() {
    sent_since_pace_ = false;
    XSync(display_, False);
    if (lost_) return false;
    if (local_) {
      const std::int64_t stamped = server_clock_ms();
      while (server_clock_ms() <= stamped) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const timespec rest{0, 1'000'000 - now.tv_nsec % 1'000'000};
        nanosleep(&rest, nullptr);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool send(KeyCode code, bool press) {
    sent_since_pace_ = true;
    if (press && is_down(code) && layout_.modifiers_of(code) == 0) {
      // Someone else holds this key down (the user in the middle of a stroke): pressed again it would
      // not go down, and the application would miss the character. Let it up first; the user's own
      // release later finds it up and changes nothing. A millisecond apart, or the application
      // takes the two for auto-repeat.
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
      sent_since_pace_ = true;
      next_server_ms();
    }
    if (layout_.modifiers_of(code) != 0) {
      // A modifier the user holds and the injection lets up: given back to the user for a wait.
      if (!press && is_down(code) && !pressed_.contains(code)) lifted_.insert(code);
      if (press) {
        if (!is_down(code) && !lifted_.contains(code)) pressed_.insert(code);
        lifted_.erase(code);
      } else {
        pressed_.erase(code);
      }
    }
    const auto bit = static_cast<char>(1 << (code % 8));
    keys_down_[code / 8] =
        static_cast<char>(press ? (keys_down_[code / 8] | bit) : (keys_down_[code / 8] & ~bit));
    if (const unsigned mods = layout_.modifiers_of(code)) {
      if (press) {
        depressed_ |= mods;
      } else {
        unsigned still = 0;
        for (unsigned c = 8; c < 256; ++c) {
          if (is_down(static_cast<KeyCode>(c))) still |= layout_.modifiers_of(static_cast<KeyCode>(c));
        }
        depressed_ = (depressed_ & ~mods) | (still & mods);
      }
    }
    return XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime) != 0;
  }

  // Holds the modifiers the stroke's level needs and lets go of those it must not have, strikes the
  // key and puts the modifiers back as they were.
  bool type_stroke(const LayoutKeys::Stroke& stroke) {
    if (!begin_stroke()) return false;
    const unsigned adjustable = layout_.adjustable();
    const unsigned want = stroke.modifiers;
    std::vector<KeyCode> released, pressed;
    if (const unsigned drop = depressed_ & adjustable & ~want) {
      for (unsigned code = 8; code < 256; ++code) {
        const auto c = static_cast<KeyCode>(code);
        if (is_down(c) && (layout_.modifiers_of(c) & drop) != 0) {
          send(c, false);
          released.push_back(c);
        }
      }
    }
    for (unsigned rest = want & ~depressed_; rest != 0; rest &= rest - 1) {
      const KeyCode c = layout_.key_for(rest & -rest);
      if (c == 0 || is_down(c)) continue;
      send(c, true);
      pressed.push_back(c);
    }
    const bool sent = send(stroke.code, true) && send(stroke.code, false);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) send(*it, false);
    for (const KeyCode c : released) send(c, true);
    return sent;
  }

  // The layout's own key for a character, by its legacy keysym or its Unicode form (layouts use
  // both); none when only a spare code can type it.
  std::optional<LayoutKeys::Stroke> layout_stroke(char32_t c) const {
    const auto excluded = [&](KeyCode code) { return is_bound_spare(code); };
    const xkb_keysym_t legacy = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    if (legacy != XKB_KEY_NoSymbol) {
      if (auto stroke = layout_.find(legacy, depressed_, locked_, group_, excluded)) return stroke;
    }
    const auto unicode = static_cast<xkb_keysym_t>(unicode_keysym(c));
    if (unicode == legacy) return std::nullopt;
    return layout_.find(unicode, depressed_, locked_, group_, excluded);
  }

  // The stroke of the spare code bound to `sym`, as the keymap read back from the server types it
  // under the run's keyboard state: the key type and levels the server holds, not a rule of ours,
  // decide the modifiers (Shift or none, with Caps Lock on or off).
  std::optional<LayoutKeys::Stroke> spare_stroke(KeySym sym) {
    const auto binding = binding_with(sym);
    if (binding == bindings_.end()) return std::nullopt;
    binding->last_use = Clock::now();
    bindings_.splice(bindings_.end(), bindings_, binding);
    const KeyCode code = bindings_.back().code;
    return layout_.find(static_cast<xkb_keysym_t>(sym), depressed_, locked_, group_,
                        [&](KeyCode c) { return c != code; });
  }

  bool spare_character(char32_t c) {
    const KeySym sym = unicode_keysym(c);
    if (const auto at = std::find(upcoming_.begin(), upcoming_.end(), c); at != upcoming_.end()) {
      upcoming_.erase(at);
    }
    if (binding_with(sym) == bindings_.end() && !bind_ahead(c, true)) return false;
    if (abandoned_) return false;
    if (const auto stroke = spare_stroke(sym)) return type_stroke(*stroke);
    return false;  // bound, but no level of it types it
  }

  bool is_bound_spare(KeyCode code) const {
    return std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.code == code; });
  }

  // The spare code that types `sym` on the keymap as it is now: one bound to it whose level for it
  // the modifiers of the layout still reach (a level-3 key removed since the binding leaves the
  // upper levels of a shared code out of reach, and their characters are bound anew).
  std::list<Binding>::iterator binding_with(KeySym sym) {
    return std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) {
      return std::find(b.syms.begin(), b.syms.end(), sym) != b.syms.end() &&
             layout_.find(static_cast<xkb_keysym_t>(sym), depressed_, locked_, group_,
                          [&](KeyCode c) { return c != b.code; });
    });
  }

  // How many characters one spare code holds when codes are short: four when the layout has a
  // third-level key to reach the upper two, otherwise two (Shift reaches the second).
  std::size_t shared_levels() const { return layout_.has_level3() ? 4 : 2; }

  // Binds spare key codes to `first` (if given) and to the characters still to come that no code
  // holds, in the order the text needs them, as many as the codes take, and gives the applications
  // the time to take the change in. Each character gets a code of its own with its case forms while
  // codes are plenty; when they are short, several share a code, one a level. A code is bound anew
  // only once its hold has passed (an application reads the keymap as it is when it handles the
  // key), and so that one wait frees all the codes the characters need. With `may_wait` that wait
  // is made here: inside a run with the server let go and the keyboard held (see pause_run_until).
  // False when `first` could not be bound.
  bool bind_ahead(std::optional<char32_t> first, bool may_wait) {
    for (;;) {
      std::vector<char32_t> wanted;
      if (first) wanted.push_back(*first);
      for (const char32_t c : upcoming_) {
        if (binding_with(unicode_keysym(c)) == bindings_.end() &&
            std::find(wanted.begin(), wanted.end(), c) == wanted.end()) {
          wanted.push_back(c);
        }
      }
      if (wanted.empty()) return true;
      const auto plan = plan_bindings(wanted);
      if (plan.codes.empty()) return false;
      if (plan.at > Clock::now()) {
        if (!may_wait) return false;
        if (running_) {
          if (!pause_run_until(plan.at)) return false;
        } else {
          // Nothing is held: what the user types meanwhile is caught up with as any other key.
          std::this_thread::sleep_until(plan.at);
        }
        continue;  // the keymap and the codes may have changed meanwhile
      }
      bool bound = false;
      for (const auto& [code, levels] : plan.codes) {
        const auto old = std::find_if(bindings_.begin(), bindings_.end(),
                                      [&](const Binding& b) { return b.code == code; });
        // On the record before the change and after it, so that a process killed in between
        // leaves nothing bound for good.
        std::vector<KeySym> both = levels;
        if (old != bindings_.end()) {
          both.insert(both.end(), old->syms.begin(), old->syms.end());
          bindings_.erase(old);
        }
        bindings_.push_back({code, both, Clock::now()});
        record_bindings();
        bindings_.pop_back();
        if (set_spare_key(display_, code, levels)) {
          bindings_.push_back({code, levels, Clock::now()});
          bound = true;
        }
        record_bindings();
      }
      if (!bound) return false;
      // The keymap read back, so that the strokes are chosen from what the server made of the codes.
      layout_.load(display_);
      settle();
      if (!first || binding_with(unicode_keysym(*first)) != bindings_.end()) return true;
    }
  }

  struct BindPlan {
    std::vector<std::pair<KeyCode, std::vector<KeySym>>> codes;
    Clock::time_point at;  // when every one of them is free
  };

  // Which codes take which of `wanted` (the first is needed first), and from when.
  BindPlan plan_bindings(const std::vector<char32_t>& wanted) const {
    const auto now = Clock::now();
    struct Candidate {
      KeyCode code;
      Clock::time_point free;
      bool needed;  // holds a character the text still needs
    };
    std::vector<Candidate> candidates;
    for (const KeyCode c : spare_) {
      if (!is_bound_spare(c)) candidates.push_back({c, now, false});
    }
    for (const auto& b : bindings_) {
      const bool needed = std::any_of(upcoming_.begin(), upcoming_.end(), [&](char32_t c) {
        return std::find(b.syms.begin(), b.syms.end(), unicode_keysym(c)) != b.syms.end();
      });
      candidates.push_back({b.code, std::max(now, b.last_use + kSpareKeyHold), needed});
    }
    // Those free now first, then those whose characters are not needed again; the earliest first.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& x, const Candidate& y) {
      return std::tuple(x.free > now, x.needed, x.free) < std::tuple(y.free > now, y.needed, y.free);
    });
    BindPlan plan;
    plan.at = now;
    const auto free_now =
        static_cast<std::size_t>(std::count_if(candidates.begin(), candidates.end(), [&](const Candidate& x) {
          return x.free <= now && !x.needed;
        }));
    if (wanted.size() <= free_now) {
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        plan.codes.emplace_back(candidates[i].code, spare_forms(wanted[i]));
      }
      return plan;
    }
    const std::size_t per = shared_levels();
    const std::size_t count = std::min(candidates.size(), (wanted.size() + per - 1) / per);
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<KeySym> levels;
      for (std::size_t k = i * per; k < std::min((i + 1) * per, wanted.size()); ++k) {
        levels.push_back(unicode_keysym(wanted[k]));
      }
      levels.resize(per, levels.front());
      plan.codes.emplace_back(candidates[i].code, std::move(levels));
      plan.at = std::max(plan.at, candidates[i].free);
    }
    return plan;
  }

  // A wait for spare codes inside a run: the server is let go, so that no other client waits, and
  // the keyboard and the pointer's clicks are held, so that what the user types or clicks meanwhile
  // reaches no application before the rest of the text; it follows once the injection ends
  // (give_back_held_input). The hooks see those keys and clicks as the user's when they are made.
  // The wait goes on until the user has let go of the modifiers they hold and of the keys they
  // pressed meanwhile (see wait_for_user_keys), and the rest of the text is typed with the locks and
  // the group as they were before the first of the held keys. Should the focus move meanwhile (not
  // by a click, which waits), the rest of the text is not typed. False when the run cannot go on.
  bool pause_run_until(Clock::time_point at) {
    const Window root = XDefaultRootWindow(display_);
    const bool held =
        XGrabKeyboard(display_, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (!held) debug_print("the keyboard could not be held for the wait for a spare key code");
    if (held && captured_.empty()) locks_before_capture_ = {locked_, locked_group_};
    if (held && !pointer_held_) {
      // Moves go on as ever; the first button press comes here and holds the pointer, with all
      // that follows it, until the text is typed (see give_back_held_input).
      pointer_held_ = XGrabPointer(display_, root, False, ButtonPressMask, GrabModeSync,
                                   GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
      if (pointer_held_) XAllowEvents(display_, SyncPointer, CurrentTime);
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // The modifiers the user holds are theirs during the wait, so that the keys they type come with
    // them and their release is seen; let up again afterwards if they still hold them.
    const std::set<KeyCode> lifted = lifted_;
    for (const KeyCode c : lifted) send(c, true);
    finish_run();
    wait_for_hooks(run_hooks_, run_number_);
    bool ending = false;
    {
      std::unique_lock lock(mutex_);
      ending = wake_.wait_until(lock, at, [&] { return exit_requested_; });
    }
    bool user_holds_modifier = false;
    if (!ending && held && !lost_) user_holds_modifier = !wait_for_user_keys(lifted, ending);
    const bool started = start_run();
    if (started && ending) {
      debug_print("the program ends during a wait for a spare key code: the rest is not typed");
      abandoned_ = true;
    }
    if (started && user_holds_modifier) {
      // Typed now, the characters would be the application's shortcuts.
      debug_print("a modifier stayed held through a wait for a spare key code: the rest is not typed");
      abandoned_ = true;
    }
    if (started) {
      Window focus_now = 0;
      XGetInputFocus(display_, &focus_now, &revert);
      if (focus_now != focus) {
        debug_print("the focus moved while a spare key code was waited for: the rest is not typed");
        abandoned_ = true;
      }
      for (const KeyCode c : lifted) {
        if (is_down(c)) send(c, false);
      }
      if (!captured_.empty()) restore_locks();
    }
    if (held && !lost_) {
      XUngrabKeyboard(display_, CurrentTime);
      // Every key that the hold took is here once the server has answered.
      XSync(display_, False);
      take_events();
    }
    return started && !abandoned_;
  }

  // How long the end of a wait for a spare code waits for the user to let go of their keys.
  static constexpr auto kLetGoWait = std::chrono::seconds(5);

  // With the keyboard held and the server free: returns once the user holds no modifier (but those
  // in `lifted`, which the injection lets up itself) and none of the keys pressed while the keyboard
  // was held. A modifier held would turn the characters typed next into shortcuts; a key pressed
  // while held and let go only after the hold would be typed again with no release to follow, left
  // down. False when a modifier is still held after kLetGoWait; `ending` is set when the process is
  // to end meanwhile.
  bool wait_for_user_keys(const std::set<KeyCode>& lifted, bool& ending) {
    const auto until = Clock::now() + kLetGoWait;
    for (;;) {
      char down[32] = {};
      XQueryKeymap(display_, down);
      take_events();
      std::set<KeyCode> pressed_in_hold;
      for (const auto& [code, press] : captured_) {
        if (press) {
          pressed_in_hold.insert(code);
        } else {
          pressed_in_hold.erase(code);
        }
      }
      bool modifier = false, key = false;
      for (unsigned c = 8; c < 256; ++c) {
        const auto code = static_cast<KeyCode>(c);
        if ((down[c / 8] & (1 << (c % 8))) == 0 || pressed_.contains(code) || lifted.contains(code)) continue;
        if (layout_.modifiers_of(code) != 0) modifier = true;
        if (pressed_in_hold.contains(code)) key = true;
      }
      if ((!modifier && !key) || lost_) return true;
      if (Clock::now() >= until) return !modifier;
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return exit_requested_; })) {
        ending = true;
        return true;
      }
    }
  }

  // Puts the locked modifiers and the group back as they were before the first key the hold took.
  // Inside a run.
  void restore_locks() {
    const Locks& before = locks_before_capture_;
    if (locked_ == before.modifiers && locked_group_ == before.group) return;
    if (locked_ != before.modifiers) XkbLockModifiers(display_, XkbUseCoreKbd, 0xFF, before.modifiers);
    if (locked_group_ != before.group) XkbLockGroup(display_, XkbUseCoreKbd, before.group);
    read_keyboard_state();
  }

  // How long the keys typed after a click the waits held wait for the click to move the focus.
  static constexpr auto kClickFocusWait = std::chrono::milliseconds(500);

  // What the waits for spare codes held, after the text: the keys typed before a click first, into
  // the window they were typed in; then the click, which the server replays as the user made it;
  // then the keys typed after it, once the click has moved the focus (if it moves it).
  void give_back_held_input() {
    const std::size_t split = click_held_ ? click_at_ : captured_.size();
    if (!captured_.empty() && start_run()) {
      restore_locks();
      type_captured_keys(0, split);
    }
    if (!pointer_held_ || lost_ || !start_run()) return;
    if (!click_held_) {
      XUngrabPointer(display_, CurrentTime);
      return;
    }
    // The keyboard stays held, so that what the user types meanwhile comes after the keys before it.
    const Window root = XDefaultRootWindow(display_);
    const bool held =
        XGrabKeyboard(display_, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    Window focus = 0, focus_now = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    finish_run();
    XAllowEvents(display_, ReplayPointer, CurrentTime);
    XSync(display_, False);
    for (const auto until = Clock::now() + kClickFocusWait; Clock::now() < until && !lost_;) {
      XGetInputFocus(display_, &focus_now, &revert);
      if (focus_now != focus) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool ending = false;
    if (held) wait_for_user_keys({}, ending);
    if (!start_run()) return;
    take_events();
    type_captured_keys(split, captured_.size());
    if (held) {
      XUngrabKeyboard(display_, CurrentTime);
      const std::size_t typed = captured_.size();
      XSync(display_, False);
      take_events();
      type_captured_keys(typed, captured_.size());
    }
  }

  // The keys the user typed while the keyboard was held (those from `begin` to `end`), typed as
  // they came. The modifiers pressed or let go meanwhile are first put as they were, so that each
  // key comes with the state it was typed in; with the locks and the group put back (restore_locks)
  // the keys leave the keyboard where the user put it.
  void type_captured_keys(std::size_t begin, std::size_t end) {
    std::array<int, 256> first{};  // 1: first seen pressed, -1: first seen released
    for (std::size_t i = begin; i < end; ++i) {
      const auto& [code, press] = captured_[i];
      if (first[code] == 0) first[code] = press ? 1 : -1;
    }
    for (unsigned c = 8; c < 256; ++c) {
      const auto code = static_cast<KeyCode>(c);
      if (!layout_.is_lock_key(code) && layout_.modifiers_of(code) != 0) {
        if (first[c] == 1 && is_down(code)) send(code, false);
        if (first[c] == -1 && !is_down(code)) send(code, true);
      }
    }
    for (std::size_t i = begin; i < end; ++i) send(captured_[i].first, captured_[i].second);
  }

  // What this process has bound, on the root window for a later run to find.
  void record_bindings() {
    if (!display_ || lost_) return;
    const Window root = XDefaultRootWindow(display_);
    if (bindings_.empty()) {
      XDeleteProperty(display_, root, spare_atom_);
      return;
    }
    std::vector<long> data;
    for (const auto& b : bindings_) {
      for (const KeySym sym : b.syms) {
        data.push_back(b.code);
        data.push_back(static_cast<long>(sym));
      }
    }
    XChangeProperty(display_, root, spare_atom_, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }

  bool is_down(KeyCode code) const { return (keys_down_[code / 8] & (1 << (code % 8))) != 0; }

  void restore_bindings() {
    if (display_ && !lost_ && !bindings_.empty()) {
      take_events();
      for (const auto& b : bindings_) {
        // Only where it still holds our character: a code someone bound meanwhile is theirs.
        if ((!stale_ && !to_verify_.contains(b.code)) || mapped_to(display_, b.code, b.syms)) {
          set_spare_key(display_, b.code, {});
        }
      }
      bindings_.clear();
      record_bindings();
      XSync(display_, False);
    }
    bindings_.clear();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  // The process is ending: a wait for a spare code is cut short (under mutex_, told by wake_).
  bool exit_requested_ = false;
  std::condition_variable wake_;
  std::thread::id owner_;
  int depth_ = 0;
  bool ending_ = false;
  bool exit_work_registered_ = false;
  // The fields below are used by the thread inside, or at the end while nobody is inside.
  Display* display_ = nullptr;
  std::atomic<bool> lost_ = false;
  Atom mark_atom_ = 0;
  Atom spare_atom_ = 0;
  int xkb_event_ = 0;
  bool running_ = false;
  bool local_ = true;
  // When the run took the server, and whether a key was sent since the last stroke's pace.
  Clock::time_point run_start_;
  bool sent_since_pace_ = false;
  std::uint64_t run_number_ = 0;
  std::uint64_t last_number_ = 0;
  std::vector<std::shared_ptr<x11::HookEntry>> run_hooks_;
  char keys_down_[32] = {};
  // The keyboard state of the run: depressed and locked modifiers, the group.
  unsigned depressed_ = 0, locked_ = 0, group_ = 0;
  // The locked group (group_ is the effective one).
  unsigned locked_group_ = 0;
  LayoutKeys layout_;
  bool stale_ = true;
  std::set<KeyCode> to_verify_;
  std::vector<KeyCode> spare_;
  std::list<Binding> bindings_;
  // The characters of the injection still to be typed through spare codes, in their order.
  std::u32string upcoming_;
  // The user's keys that a wait for a spare code held back, in order (press or release).
  std::vector<std::pair<KeyCode, bool>> captured_;
  // The locked modifiers and group before the first of them: the server takes in what a key does
  // to them when it comes, so they are put back so before the rest of the text and before the keys
  // are typed again, and the keys then leave them where the user put them.
  struct Locks {
    unsigned modifiers = 0, group = 0;
  };
  Locks locks_before_capture_;
  // The pointer is held from the first wait of the injection on; a click made then holds it from
  // there (the keys captured before it: the first click_at_).
  bool pointer_held_ = false, click_held_ = false;
  std::size_t click_at_ = 0;
  // The focus moved during such a wait: the rest of the injection's text is not typed.
  bool abandoned_ = false;
  // Modifier keys the injection has pressed, and those the user holds that it has let up.
  std::set<KeyCode> pressed_, lifted_;
};

Injector& injector() {
  // Never destroyed: it gives the spare key codes back while the process ends.
  static auto* instance = new Injector;
  return *instance;
}

void give_back_spare_keys_at_exit() {
  injector().give_back_at_exit();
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

bool simulate_layout_character(char32_t character) {
  Injection injection;
  return injector().layout_character(character);
}

void prepare_characters(const std::u32string& characters) {
  Injection injection;
  injector().prepare(characters);
}

bool simulate_character(char32_t character) {
  Injection injection;
  return injector().character(character);
}

}  // namespace qm::platform
