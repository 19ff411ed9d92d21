#include "lib/windowManager-foreground.h"

#include <mutex>

#include "platform/foreground-app.h"

namespace qm {

namespace {

// The last answer: the name is looked up again only when the focused window changed.
std::mutex last_mutex;
platform::ForegroundIdentity last_identity;
ForegroundWindowInfo last_info;
bool last_valid = false;

ForegroundWindowInfo look_up(std::uint32_t process_id) {
  ForegroundWindowInfo info;
  info.process_id = process_id;
  if (info.process_id == 0) return info;
  // The executable's file name; the process table's name when the image cannot be read.
  if (auto name = platform::process_image_name(info.process_id)) {
    info.app_name = std::move(*name);
  } else if (auto fallback = platform::process_snapshot_name(info.process_id)) {
    info.app_name = std::move(*fallback);
  }
  return info;
}

}  // namespace

ForegroundWindowInfo get_foreground_window() {
  const platform::ForegroundIdentity identity = platform::foreground_identity();
  std::lock_guard lock(last_mutex);
  if (!last_valid || identity.generation != last_identity.generation ||
      identity.process_id != last_identity.process_id) {
    last_info = look_up(identity.process_id);
    last_identity = identity;
    // A name that could not be read is asked for again next time.
    last_valid = identity.process_id != 0 && !last_info.app_name.empty();
  }
  last_info.window = identity.window;
  last_info.popup = identity.popup;
  last_info.follows_pointer = identity.follows_pointer;
  last_info.order = identity.order;
  return last_info;
}

void forget_foreground_window() {
  platform::foreground_may_have_moved();
}

}  // namespace qm
