/*
 * Holds the Active and enabled-application flags and performs a switch. Under one lock a switch
 * sets the flags, stops or starts the window sensor and keyboard, then updates the tray's check
 * mark, icon and tooltip, and may post a toast. The notification icon path is resolved once, on
 * first use.
 */
#include "main/process-state.h"

#include <filesystem>

#include "assets/io-processor.h"
#include "assets/tray-bar.h"
#include "assets/window-sensor.h"
#include "lib/process-flags.h"
#include "main/hook-controller.h"
#include "platform/toast.h"

namespace qm {

std::atomic<bool> app_active{false};
std::atomic<bool> foreground_app_enabled{false};

namespace {

std::string init_notification_icon_path() {
  std::error_code error;
  const auto path = std::filesystem::canonical("./images/logo.png", error);
  // The path is resolved against the working directory, so a missing file or another start folder
  // gives an empty string, not an error.
  return error ? std::string() : path.string();
}

}  // namespace

std::mutex& state_change_lock() {
  // Built on the first call; every later call returns the same mutex.
  static const auto flag = new_shared_flag();
  return flag->mutex;
}

const std::string& notification_icon_path() {
  static const std::string path = init_notification_icon_path();
  return path;
}

void set_process_state(bool active, bool notify) {
  debug_print("Process state change request");
  std::lock_guard switching(state_change_lock());
  debug_print("Process state changing");
  app_active.store(active);
  check_foreground_app();  // stores foreground_app_enabled
  if (!active) {
    debug_print("Stopping");
    stop_window_sensor();
    debug_print("Keyboard Pause");
    // When going Inactive the window sensor stops before the keyboard is disabled. When going
    // Active the order is reversed, and the typed buffer is emptied before the keyboard is
    // enabled.
    disable_keyboard(init_hook_controller());
  } else {
    debug_print("Starting");
    start_window_sensor();
    debug_print("Context checking update");
    reset_typed_buffer();
    debug_print("Keyboard Resume");
    enable_keyboard(init_hook_controller());
  }
  debug_print("Process change icon change step");
  // With no tray handle yet, a switch changes only the flags, the sensor and the keyboard.
  if (const TrayHandle handle = tray_handle()) {
    {
      // Each tray call takes the handle's mutex on its own, and the lock is released between the
      // three updates.
      std::lock_guard lock(handle->mutex);
      debug_print("Checkable update");
      tray_set_item_checked(*handle, TrayId::of_text("active_item"), active);
    }
    {
      std::lock_guard lock(handle->mutex);
      debug_print("Icon setting");
      const auto& bytes = active ? active_tray_icon : inactive_tray_icon;
      // If the icon bytes cannot be turned into an icon, the old picture stays, while the check
      // mark and tooltip still change.
      if (const auto icon = platform::tray_icon_from_ico(bytes)) tray_set_icon(*handle, *icon);
    }
    {
      std::lock_guard lock(handle->mutex);
      debug_print("Tooltip changing");
      tray_set_tooltip(*handle, active ? "Quillmate" : "Quillmate (INACTIVE)");
    }
  }
  // With notify false no toast is posted; the tray and the flags still change.
  if (notify) {
    // Shown by the toast thread: the D-Bus call never holds up a switch.
    platform::toast_post({.summary = std::string("Quillmate: ") + (active ? "Activated" : "Inactive"),
                          .body = active ? "Quillmate has started successfully." : "Quillmate Got disabled",
                          .icon_path = notification_icon_path(),
                          .app_name = "Quillmate",
                          .timeout_ms = 6000});
  }
  debug_print("{}", active ? "Quillmate Activated" : "Quillmate Inactive");
}

}  // namespace qm
