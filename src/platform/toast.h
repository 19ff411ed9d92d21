// Desktop notifications ("toasts"): a title, a body, an image and the sending
// application's name, shown for a while by the desktop's notification service.
#pragma once

#include <string>

namespace qm::platform {

struct Toast {
  std::string summary;
  std::string body;
  std::string icon_path;  // an image file; empty for none
  std::string app_name;
  int timeout_ms = -1;  // -1: the service's default
};

// Shows the toast and waits for the notification service to take it: a blocking
// D-Bus call, so never on the GUI thread. False when no service took it.
bool toast_show(const Toast& toast);

// Hands the toast to a background thread that shows toasts one after the other, in
// the order they were given, and returns at once. Whether it was shown is not reported.
void toast_post(Toast toast);

}  // namespace qm::platform
