// The program's tray description and what its events do: the listener, the handlers
// of the five menu entries and the exit question.
#pragma once

#include <memory>

#include "assets/tray-bar.h"

namespace qm {

// The one tray description, built on first use and never changed afterwards.
const std::shared_ptr<const TrayConfig>& tray_config();
// Builds it: name, version, company, the menu with its handlers, the active icon. The
// "Active" entry's check mark is app_active at the time.
TrayConfig init_tray_config();

// The tray listener: a double click switches to the opposite state with a toast.
void on_tray_event(TrayId id);

// The menu handlers; they run on the tray's dispatcher thread.
void on_active_item(TrayId id);
void on_settings_item(TrayId id);
void on_manage_item(TrayId id);
void on_about_item(TrayId id);
void on_close_item(TrayId id);

// Body of a close-confirmation thread: asks, and ends the process with 0 on Yes.
void confirm_exit();

}  // namespace qm
