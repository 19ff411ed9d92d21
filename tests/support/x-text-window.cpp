/*
 * A bare X window that records the text typed into it. The constructor maps the window, waits for
 * MapNotify, takes the focus or grabs the keyboard, then starts a thread that reads key events and
 * appends each press's text to a string under a mutex. Readers take the same mutex and wait on a
 * condition variable that the thread signals after every key event. An eventfd wakes the thread
 * out of poll, so the destructor can join it before closing the display. The free functions each
 * open a connection of their own to DISPLAY to read or fake keyboard state, and return empty or
 * false when it cannot be opened.
 */
#include "support/x-text-window.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <thread>

namespace qm::test {

// Once the thread runs, only it uses display until the destructor has joined it; wake is the
// eventfd that ends the thread.
struct XTextWindow::X {
  Display* display = nullptr;
  Window window = 0;
  int wake = -1;
};

XTextWindow::XTextWindow() : XTextWindow(Options{}) {}

XTextWindow::XTextWindow(Options options) : x_(std::make_unique<X>()) {
  x_->display = XOpenDisplay(nullptr);
  if (!x_->display) throw std::runtime_error("cannot open the display");
  Display* d = x_->display;
  // 400 by 200, white; with override_redirect set, a window manager does not frame or move it.
  x_->window = XCreateSimpleWindow(d, XDefaultRootWindow(d), options.x, options.y, 400, 200, 0, 0, 0xFFFFFF);
  if (options.override_redirect) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(d, x_->window, CWOverrideRedirect, &attributes);
  }
  XSelectInput(d, x_->window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(d, x_->window);
  // Blocks until the window is mapped, because focusing or grabbing a window that is not viewable
  // fails.
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  if (options.grab_keyboard) {
    if (XGrabKeyboard(d, x_->window, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
      // Closed here because the destructor does not run when the constructor throws.
      XCloseDisplay(d);
      throw std::runtime_error("cannot grab the keyboard");
    }
  } else {
    XSetInputFocus(d, x_->window, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  x_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  last_event_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

// Writing the eventfd makes poll report it readable, which ends run; only after the join is the
// display used from this thread again.
XTextWindow::~XTextWindow() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(x_->wake, &one, sizeof one);
  thread_.join();
  ::close(x_->wake);
  XDestroyWindow(x_->display, x_->window);
  XCloseDisplay(x_->display);
}

void XTextWindow::run() {
  Display* d = x_->display;
  pollfd fds[2] = {{XConnectionNumber(d), POLLIN, 0}, {x_->wake, POLLIN, 0}};
  for (;;) {
    // Drains Xlib's queue before polling, since events already read into it would not make the
    // socket readable again.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        continue;
      }
      // Releases still count as key events and move last_event_, though they add no text.
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      std::string piece;
      bool erase = false;
      if (e.type == KeyPress) {
        char buffer[32];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
        if (sym == XK_BackSpace) {
          erase = true;
        } else if (sym == XK_Return) {
          piece = "\n";
        } else if (sym == XK_Tab) {
          piece = "\t";
        } else if (sym != NoSymbol) {
          char utf8[16];
          // The count includes the terminating NUL, so n > 1 means a character was written; a
          // first byte below 0x20 is a control character and is dropped. Example: XK_a gives
          // "a\0", n = 2, piece "a".
          const int n = xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof utf8);
          if (n > 1 && static_cast<unsigned char>(utf8[0]) >= 0x20)
            piece.assign(utf8, static_cast<std::size_t>(n - 1));
        }
      }
      {
        std::lock_guard lock(mutex_);
        ++key_events_;
        last_event_ = std::chrono::steady_clock::now();
        if (erase) {
          // Erase one UTF-8 character.
          while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xC0) == 0x80)
            text_.pop_back();
          if (!text_.empty()) text_.pop_back();
        }
        text_ += piece;
      }
      changed_.notify_all();
    }
    fds[0].revents = fds[1].revents = 0;
    // Waits with no time-out until the X socket or the eventfd is readable; revents are cleared
    // first so a stale wake flag cannot end the loop.
    poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) return;
  }
}

std::string XTextWindow::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void XTextWindow::clear() {
  std::lock_guard lock(mutex_);
  text_.clear();
}

// length counts UTF-8 bytes, not characters; on time-out the text is returned as it stands, so the
// caller compares it.
std::string XTextWindow::wait_for_length(std::size_t length, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return text_.size() >= length; });
  return text_;
}

std::string XTextWindow::wait_until_quiet(std::chrono::milliseconds quiet,
                                          std::chrono::milliseconds timeout) const {
  // Each wake measures again from last_event_, which every key event moves forward; the
  // constructor sets it too, so a window that gets no keys is quiet after quiet. The deadline ends
  // the wait either way.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto since = std::chrono::steady_clock::now() - last_event_;
    if (since >= quiet) break;
    changed_.wait_for(lock, quiet - since);
  }
  return text_;
}

std::size_t XTextWindow::key_events() const {
  std::lock_guard lock(mutex_);
  return key_events_;
}

// Key code c is bit c % 8 of byte c / 8 of the keymap; a Shift keysym with no key code (0) counts
// as not held. A display that cannot be opened gives false.
bool no_shift_held() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  bool held = false;
  for (const KeySym sym : {XK_Shift_L, XK_Shift_R}) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) held = true;
  }
  XCloseDisplay(d);
  return !held;
}

std::vector<int> keys_down() {
  std::vector<int> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  // Key codes below 8 are not used by X.
  for (int code = 8; code < 256; ++code) {
    if ((keys[code / 8] & (1 << (code % 8))) != 0) out.push_back(code);
  }
  XCloseDisplay(d);
  return out;
}

bool strike_keys(const std::vector<unsigned long>& keysyms, std::chrono::milliseconds delay) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  std::vector<KeyCode> codes;
  for (const unsigned long sym : keysyms) codes.push_back(XKeysymToKeycode(d, sym));
  // When any keysym has no key code nothing is struck and the result is false; otherwise each
  // press and release pair is synced, with delay between pairs.
  const bool all = std::find(codes.begin(), codes.end(), 0) == codes.end();
  for (std::size_t i = 0; all && i < codes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(delay);
    XTestFakeKeyEvent(d, codes[i], True, CurrentTime);
    XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return all;
}

// Reads the key state of the first input device whose name matches exactly, as opposed to the core
// keyboard state that keys_down reads.
std::vector<int> device_keys_down(const std::string& name) {
  std::vector<int> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  for (int i = 0; devices && i < count; ++i) {
    if (name != devices[i].name) continue;
    XDevice* device = XOpenDevice(d, devices[i].id);
    if (!device) break;
    if (XDeviceState* state = XQueryDeviceState(d, device)) {
      auto* part = state->data;
      for (int k = 0; k < state->num_classes; ++k) {
        if (part->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<const XKeyState*>(part);
          for (int code = 8; code < keys->num_keys && code < 256; ++code) {
            if ((keys->keys[code / 8] & (1 << (code % 8))) != 0) out.push_back(code);
          }
        }
        // The classes are packed one after another, each giving its own length in bytes, so the
        // walk advances by that length.
        part = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(part) + part->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(d, device);
    break;
  }
  if (devices) XFreeDeviceList(devices);
  XCloseDisplay(d);
  return out;
}

LockState lock_state() {
  LockState out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
    out.group = state.locked_group;
    out.modifiers = state.locked_mods;
  }
  XCloseDisplay(d);
  return out;
}

std::vector<std::vector<unsigned long>> key_mapping() {
  // 256 entries indexed by key code; codes outside the server's range stay empty, and trailing
  // NoSymbol entries are trimmed, so an empty entry is an unbound code.
  std::vector<std::vector<unsigned long>> out(256);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  if (map) {
    for (int code = low; code <= high; ++code) {
      auto& syms = out[static_cast<std::size_t>(code)];
      for (int i = 0; i < per; ++i) syms.push_back(map[(code - low) * per + i]);
      while (!syms.empty() && syms.back() == NoSymbol) syms.pop_back();
    }
    XFree(map);
  }
  XCloseDisplay(d);
  return out;
}

std::size_t spare_key_codes() {
  // Stays 8 when the display cannot be opened.
  int low = 8;
  if (Display* d = XOpenDisplay(nullptr)) {
    int high = 0;
    XDisplayKeycodes(d, &low, &high);
    XCloseDisplay(d);
  }
  const auto map = key_mapping();
  std::size_t n = 0;
  for (std::size_t code = static_cast<std::size_t>(low); code < map.size(); ++code) n += map[code].empty();
  return n;
}

namespace {

// Decodes by the lead byte's high bits without validating; a sequence cut short at the end uses
// only the bytes present. Example: E2 82 AC gives ((2 << 6 | 0x02) << 6) | 0x2C = 0x20AC.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace

// Returns each key code bound to at least one of the text's characters, in legacy or Unicode
// keysym form, whose other keysyms are all NoSymbol or case forms of the text's characters: a code
// bound to a and A qualifies for "a", one bound to a and 1 does not.
std::vector<unsigned> codes_bound_to(const std::string& text) {
  std::set<unsigned long> syms, forms;
  // A character's keysym in its legacy form or its Unicode one (0x1000000 + the code point).
  const auto both = [](char32_t c) {
    return std::array<unsigned long, 2>{xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)),
                                        0x1000000ul + static_cast<unsigned long>(c)};
  };
  for (const char32_t c : code_points(text)) {
    const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    // Both case forms come from the character's keysym; a form with no Unicode value converts to 0
    // and is skipped.
    const std::array<char32_t, 3> case_forms = {c, xkb_keysym_to_utf32(xkb_keysym_to_upper(sym)),
                                                xkb_keysym_to_utf32(xkb_keysym_to_lower(sym))};
    for (const char32_t form : case_forms) {
      if (form == 0) continue;
      for (const unsigned long s : both(form)) forms.insert(s);
    }
    for (const unsigned long s : both(c)) syms.insert(s);
  }
  std::vector<unsigned> out;
  const auto map = key_mapping();
  for (unsigned code = 0; code < map.size(); ++code) {
    const auto& m = map[code];
    if (std::any_of(m.begin(), m.end(), [&](unsigned long s) { return syms.contains(s); }) &&
        std::all_of(m.begin(), m.end(), [&](unsigned long s) { return s == NoSymbol || forms.contains(s); }))
      out.push_back(code);
  }
  return out;
}

std::vector<std::string> root_properties(const std::string& prefix) {
  std::vector<std::string> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  int count = 0;
  Atom* atoms = XListProperties(d, XDefaultRootWindow(d), &count);
  for (int i = 0; i < count; ++i) {
    char* name = XGetAtomName(d, atoms[i]);
    // rfind at position 0 tests whether the name starts with prefix.
    if (name && std::string(name).rfind(prefix, 0) == 0) out.emplace_back(name);
    if (name) XFree(name);
  }
  if (atoms) XFree(atoms);
  XCloseDisplay(d);
  return out;
}

// Counts distinct code points, not bytes: "aäa" gives 2.
std::size_t distinct_characters(const std::string& text) {
  const auto points = code_points(text);
  return std::set<char32_t>(points.begin(), points.end()).size();
}

}  // namespace qm::test
