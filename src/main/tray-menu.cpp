/*
 * Builds the tray's one description and provides the handlers the tray calls. The double-click and
 * the Active entry both go through set_process_state, which also updates the tray. Settings and
 * Close each run on a new detached named thread, so the handler returns at once. About is handed
 * to the GUI thread, and Manage does nothing.
 */
#include "main/tray-menu.h"

#include <pthread.h>

#include <thread>
#include <utility>

#include "lib/process-flags.h"
#include "main/gui-jobs.h"
#include "main/process-exit.h"
#include "main/process-state.h"
#include "main/window-requests.h"

namespace qm {

namespace {

TrayMenuItem entry(std::string name, TrayMenuKind kind, MenuItemId id, void (*handler)(TrayId)) {
  TrayMenuItem item;
  item.name = std::move(name);
  item.kind = kind;
  item.id = std::move(id);
  // A null handler leaves item.handler empty.
  if (handler) item.handler = std::make_shared<TrayCallback>(handler);
  return item;
}

TrayMenuItem separator() {
  TrayMenuItem item;
  item.kind = TrayMenuKind::Separator;
  return item;
}

// A detached thread with a name of its own (seen in the process's thread list).
template <typename Body>
void start_named_thread(const char* name, Body body) {
  std::thread([name, body = std::move(body)]() mutable {
    // Linux limits thread names to 16 bytes including the terminator, and both names used here fit
    // ("settings-panel" is 14 characters, "close-confirm" is 13). The result of the call is
    // ignored.
    pthread_setname_np(pthread_self(), name);
    body();
  }).detach();
}

}  // namespace

TrayConfig init_tray_config() {
  TrayConfig config;
  config.name = "Quillmate";
  config.version = "V2.3.5.0";
  config.company = "Quillmate Inc.";
  TrayMenuItem active =
      entry("Active", TrayMenuKind::Checkable, MenuItemId::of_text("active_item"), on_active_item);
  // Only the state at build time; set_process_state moves the mark on later switches.
  active.checked = app_active.load();
  config.menu.push_back(std::move(active));
  config.menu.push_back(separator());
  config.menu.push_back(entry("Settings", TrayMenuKind::Item, MenuItemId::automatic(), on_settings_item));
  config.menu.push_back(entry("Manage", TrayMenuKind::Item, MenuItemId::automatic(), on_manage_item));
  config.menu.push_back(entry("About", TrayMenuKind::Item, MenuItemId::automatic(), on_about_item));
  config.menu.push_back(separator());
  config.menu.push_back(entry("Close", TrayMenuKind::Item, MenuItemId::automatic(), on_close_item));
  // The description always carries the active icon; set_process_state replaces it on each switch.
  config.icon.assign(active_tray_icon.begin(), active_tray_icon.end());
  return config;
}

const std::shared_ptr<const TrayConfig>& tray_config() {
  static const std::shared_ptr<const TrayConfig> config = std::make_shared<const TrayConfig>(init_tray_config());
  return config;
}

void on_tray_event(TrayId id) {
  // Every kind other than a double click is ignored.
  if (id.kind != TrayId::Kind::DoubleClick) return;
  const bool now_active = !app_active.load();
  app_active.store(now_active);
  // Example: while Active, now_active is false, so the program goes Inactive and shows the
  // "Inactive" toast.
  set_process_state(now_active, true);
}

void on_active_item(TrayId id) {
  if (const TrayHandle handle = tray_handle()) {
    bool checked = false;
    {
      std::lock_guard lock(handle->mutex);
      // The state is decided by the tray's check mark, not by app_active. A mark that cannot be
      // read counts as unchecked, so the program switches to Active.
      checked = tray_get_item_checked(*handle, id).value_or(false);
    }
    // Without a tray handle nothing is switched; only the debug line is printed.
    set_process_state(!checked, true);
  }
  debug_print("Active Item Clicked");
}

void on_settings_item(TrayId /*id*/) {
  debug_print("Settings Panel");
  start_named_thread("settings-panel", [] { settings_panel_thread(); });
}

// Manage has no action.
void on_manage_item(TrayId /*id*/) {}

void on_about_item(TrayId /*id*/) {
  debug_print("about view");
  run_on_gui_thread(about_window_job, payload::Empty{});
}

void on_close_item(TrayId /*id*/) {
  debug_print("Close Item Clicked");
  start_named_thread("close-confirm", [] { confirm_exit(); });
}

void confirm_exit() {
  const auto answer = confirm_dialog("Close Quillmate", "Are you sure you want to close Quillmate?");
  // An empty answer or No keeps the program running; only Yes ends it, with 0.
  if (answer && *answer) process_exit(0);
}

}  // namespace qm
