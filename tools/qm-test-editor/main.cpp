// qm-test-editor FILE: a one-window X text editor for tests. Keys are read as a
// plain Xlib application reads them (XLookupString, the keymap refreshed on every
// MappingNotify); the caret moves with Left, Right, Home, End; Backspace and Delete
// remove a whole character; Return inserts a line feed. After every batch of queued
// keys the whole text is written to FILE (through a temporary file and a rename, so a reader
// never sees half of it). FILE is written once, empty, when the window has the focus.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <string>

namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void save(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  if (std::FILE* out = std::fopen(partial.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    std::rename(partial.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm-test-editor FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "qm-test-editor: cannot open the display\n");
    return 1;
  }
  const Window window = XCreateSimpleWindow(d, XDefaultRootWindow(d), 100, 100, 500, 300, 0, 0, 0xFFFFFF);
  XStoreName(d, window, "qm-test-editor");
  const long pid = static_cast<long>(getpid());
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(d, window, KeyPressMask | StructureNotifyMask | FocusChangeMask | ButtonPressMask);
  XMapWindow(d, window);

  std::string text;
  std::size_t caret = 0;
  bool announced = false;
  bool changed = false;
  for (;;) {
    // Once per batch of queued events, as an editor redraws: a file written per key
    // would make the editor, not the typing, the slow part of every measurement.
    if (changed && XPending(d) == 0) {
      save(path, text);
      changed = false;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      XSetInputFocus(d, window, RevertToParent, CurrentTime);
      continue;
    }
    if (e.type == FocusIn && !announced) {
      announced = true;
      save(path, text);
      continue;
    }
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
      continue;
    }
    if (e.type != KeyPress) continue;
    char buffer[32];
    KeySym sym = NoSymbol;
    XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
    const bool control = (e.xkey.state & ControlMask) != 0;
    switch (sym) {
      case XK_BackSpace:
        if (caret > 0) {
          std::size_t start = caret - 1;
          while (start > 0 && continuation(text[start])) --start;
          text.erase(start, caret - start);
          caret = start;
        }
        break;
      case XK_Delete: {
        std::size_t end = caret;
        if (end < text.size()) ++end;
        while (end < text.size() && continuation(text[end])) ++end;
        text.erase(caret, end - caret);
        break;
      }
      case XK_Left:
        if (caret > 0) --caret;
        while (caret > 0 && continuation(text[caret])) --caret;
        break;
      case XK_Right:
        if (caret < text.size()) ++caret;
        while (caret < text.size() && continuation(text[caret])) ++caret;
        break;
      case XK_Home: {
        const auto newline = caret == 0 ? std::string::npos : text.rfind('\n', caret - 1);
        caret = newline == std::string::npos ? 0 : newline + 1;
        break;
      }
      case XK_End: {
        const auto newline = text.find('\n', caret);
        caret = newline == std::string::npos ? text.size() : newline;
        break;
      }
      case XK_Return:
      case XK_KP_Enter:
        text.insert(caret, "\n");
        ++caret;
        break;
      case XK_Tab:
        text.insert(caret, "\t");
        ++caret;
        break;
      default: {
        if (control || sym == NoSymbol) continue;
        char utf8[16];
        const int n = xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof utf8);
        if (n <= 1 || static_cast<unsigned char>(utf8[0]) < 0x20 ||
            static_cast<unsigned char>(utf8[0]) == 0x7F)
          continue;
        text.insert(caret, utf8, static_cast<std::size_t>(n - 1));
        caret += static_cast<std::size_t>(n - 1);
        break;
      }
    }
    changed = true;
  }
}
