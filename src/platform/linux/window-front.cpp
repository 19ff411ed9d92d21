#include "platform/window-front.h"

#include <FL/Fl_Window.H>
#include <FL/x.H>

namespace qm::platform {

void bring_window_to_front(const Fl_Window& window) {
  const Window xid = fl_xid(&window);
  if (xid == 0 || fl_display == nullptr) return;
  // The EWMH request: source 1 (an application) with the time of the last user event,
  // so that the window manager's focus rules decide, as they would for any program.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = fl_display;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(fl_display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;
  event.xclient.data.l[1] = static_cast<long>(fl_event_time);
  event.xclient.data.l[2] = 0;
  const Window root = RootWindow(fl_display, fl_screen);
  XSendEvent(fl_display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XRaiseWindow(fl_display, xid);
  XFlush(fl_display);
}

}  // namespace qm::platform
