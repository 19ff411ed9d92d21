// Test support: the program's GUI thread (the real toolkit set-up and loop) under a
// private X server with openbox, and the X windows it shows, found by their titles.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "main/gui-jobs.h"
#include "main/gui-loop.h"
#include "support/screen-pixels.h"
#include "support/x-session.h"

namespace qm::test {

class GuiThread {
 public:
  GuiThread() : session_(XSession::Options{.window_manager = true}) {
    std::promise<void> started;
    auto ready = started.get_future();
    loop_ = std::thread([this, &started] {
      init_toolkit();
      mark_gui_loop_ready();
      started.set_value();
      while (!stop_.load()) gui_loop_pass();
      Fl::unlock();
    });
    ready.get();
  }
  ~GuiThread() {
    stop_.store(true);
    Fl::awake();
    loop_.join();
  }
  GuiThread(const GuiThread&) = delete;
  GuiThread& operator=(const GuiThread&) = delete;

  const std::string& display() const { return session_.display(); }

  // Runs `work` on the GUI thread and waits for it.
  void run(std::function<void()> work) {
    {
      std::lock_guard lock(work_mutex_);
      work_ = std::move(work);
    }
    run_on_gui_thread(
        [](GuiPayload) -> GuiReply {
          std::function<void()> w;
          {
            std::lock_guard lock(work_mutex_);
            w = std::move(work_);
          }
          if (w) w();
          return std::nullopt;
        },
        payload::Empty{});
  }

 private:
  XSession session_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  static inline std::mutex work_mutex_;
  static inline std::function<void()> work_;
};

// A window the toolkit shows, as the GUI thread saw it.
struct ShownWindow {
  Fl_Window* window;
  std::string title;
  std::string id;  // the X window id in decimal, for xdotool and xprop
  int x, y, w, h;
};

inline std::vector<ShownWindow> shown_windows(GuiThread& gui) {
  std::vector<ShownWindow> out;
  gui.run([&] {
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
      out.push_back({w, w->label() ? w->label() : "", std::to_string(fl_xid(w)), w->x(), w->y(), w->w(), w->h()});
    }
  });
  return out;
}

// Waits until `count` shown windows of the given size carry the title.
inline std::vector<ShownWindow> wait_for_shown(GuiThread& gui, const std::string& title, int w, int h,
                                               std::size_t count = 1,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<ShownWindow> found;
  eventually(
      [&] {
        found.clear();
        for (const ShownWindow& s : shown_windows(gui)) {
          if (s.title == title && s.w == w && s.h == h) found.push_back(s);
        }
        return found.size() == count;
      },
      limit);
  return found;
}

// Asks the window to close as its title bar's close box does (WM_DELETE_WINDOW).
inline void close_politely(const std::string& display, const std::string& id) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XCloseDisplay(d);
}

// An X program's output, or empty when it failed.
inline std::string output_of(const std::vector<std::string>& argv) {
  std::string out;
  return run_program(argv, &out) == 0 ? out : std::string();
}

// The ids of the shown windows whose title is exactly `title`.
inline std::vector<std::string> windows_titled(const std::string& title) {
  std::vector<std::string> ids;
  std::istringstream lines(output_of({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window's contents are on the screen (without the frame).
inline std::optional<Geometry> geometry_of(const std::string& id) {
  const std::string out = output_of({"xdotool", "getwindowgeometry", "--shell", id});
  Geometry g;
  int found = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value, ++found;
    if (key == "Y") g.y = value, ++found;
    if (key == "WIDTH") g.width = value, ++found;
    if (key == "HEIGHT") g.height = value, ++found;
  }
  if (found != 4) return std::nullopt;
  return g;
}

// The sizes of the icons the window carries (_NET_WM_ICON: width, height, pixels, ...).
inline std::vector<std::pair<long, long>> icon_sizes(const std::string& display, const std::string& id) {
  std::vector<std::pair<long, long>> sizes;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return sizes;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, std::stoul(id), XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 24, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == 0 &&
      data && format == 32) {
    const auto* words = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
    for (unsigned long i = 0; i + 2 <= count;) {
      const long w = words[i], h = words[i + 1];
      if (w <= 0 || h <= 0) break;
      sizes.emplace_back(w, h);
      i += 2 + static_cast<unsigned long>(w * h);
    }
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return sizes;
}

// Waits until exactly `count` windows carry the title; gives their ids.
inline std::vector<std::string> wait_for_windows(const std::string& title, std::size_t count = 1,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<std::string> ids;
  eventually(
      [&] {
        ids = windows_titled(title);
        return ids.size() == count;
      },
      limit);
  return ids;
}

}  // namespace qm::test
