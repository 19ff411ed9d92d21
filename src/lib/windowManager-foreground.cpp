#include "lib/windowManager-foreground.h"

#include "platform/foreground-app.h"

namespace qm {

ForegroundWindowInfo get_foreground_window() {
  ForegroundWindowInfo info;
  info.process_id = platform::foreground_process_id();
  if (info.process_id == 0) return info;
  // The executable's file name; the process table's name when the image cannot be read.
  if (auto name = platform::process_image_name(info.process_id)) {
    info.app_name = std::move(*name);
  } else if (auto fallback = platform::process_snapshot_name(info.process_id)) {
    info.app_name = std::move(*fallback);
  }
  return info;
}

}  // namespace qm
