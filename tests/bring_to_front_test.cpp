// Bringing a shown window to the front under a real window manager (openbox).
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "assets/app-gui.h"
#include "support/x-session.h"

namespace qm {
namespace {

void pump(double seconds) {
  const double step = 0.02;
  for (double t = 0; t < seconds; t += step) Fl::wait(step);
}

unsigned long active_window() {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(fl_display, "_NET_ACTIVE_WINDOW", False);
  unsigned long result = 0;
  if (XGetWindowProperty(fl_display, RootWindow(fl_display, fl_screen), property, 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1) result = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return result;
}

// The window manager may still be settling in when the first window appears: allow it time.
bool becomes_active(const Fl_Window& window) {
  for (int i = 0; i < 500; ++i) {
    pump(0.02);
    if (active_window() == fl_xid(&window)) return true;
  }
  return false;
}

TEST(BringToFront, TheWindowManagerActivatesTheWindow) {
  test::XSession session({.window_manager = true});
  Fl_Window first(100, 100, 200, 120, "first");
  first.end();
  Fl_Window second(150, 150, 200, 120, "second");
  second.end();
  first.show();
  ASSERT_TRUE(becomes_active(first));
  second.show();
  ASSERT_TRUE(becomes_active(second));

  bring_to_front(&first);
  EXPECT_TRUE(becomes_active(first));
  bring_to_front(&second);
  EXPECT_TRUE(becomes_active(second));

  // Not shown: nothing to bring forward, and nothing breaks.
  Fl_Window hidden(50, 50, "hidden");
  hidden.end();
  bring_to_front(&hidden);
  bring_to_front(nullptr);
  pump(0.1);
  EXPECT_EQ(active_window(), fl_xid(&second));
  first.hide();
  second.hide();
  pump(0.1);
}

}  // namespace
}  // namespace qm
