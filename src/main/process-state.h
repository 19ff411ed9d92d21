// The switch between Active (shorthand is expanded in enabled applications) and
// Inactive (the hook reports only its special codes).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace qm {

// The program is Active. False at start.
extern std::atomic<bool> app_active;
// The focused application is in the enabled-application list. False at start.
extern std::atomic<bool> foreground_app_enabled;

// Held for the whole of one switch, so switches never interleave.
std::mutex& state_change_lock();

// Absolute, canonical path of "./images/logo.png", or empty when it cannot be resolved.
const std::string& notification_icon_path();

// Switches to `active`: flags, window sensor, keyboard listeners, typed buffer, the
// tray's check mark, picture and tooltip, and with `notify` a toast.
void set_process_state(bool active, bool notify);

}  // namespace qm
