/*
 * Brings the process up in a fixed order on the start-up thread. Any failed step goes through
 * fatal, which shows one dialog and exits with -1. Settings come before the auto-start check that
 * reads them. The tray handle is stored before set_process_state, so that switch can update the
 * tray. The splash screen is hidden only after the process is Active.
 */
#include "main/startup-worker.h"

#include <string>

#include "assets/tray-bar.h"
#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "main/hook-controller.h"
#include "main/key-handling.h"
#include "main/process-exit.h"
#include "main/process-state.h"
#include "main/tray-menu.h"
#include "main/window-requests.h"

namespace qm {

// Stays Empty unless the splash job answers with a Window, and only a Window is hidden at the end.
GuiPayload splash_message = payload::Empty{};

namespace {

// The user sees one dialog, never the cause; the cause goes to the debug line.
[[noreturn]] void fatal(const std::string& message) {
  debug_print("Error happened: {}", message);
  show_message_dialog(RespondStatus::Error, "Something is not going correctly; please try again.");
  process_exit(-1);
}

}  // namespace

void startup_worker(Args args) {
  if (!update_software_settings()) fatal("Error at update software settings");

  if (args.autostart && !setting_auto_start_up.load()) {
    debug_print("Autostart disabled");
    // An auto-start launch with auto-start turned off ends with 0, before fonts, the splash screen
    // or the tray.
    process_exit(0);
  }

  run_on_gui_thread(register_fonts_job, payload::Empty{});
  splash_message = run_on_gui_thread(splash_window_job, payload::Empty{});

  if (const auto loaded = load_datamaps(); !loaded) fatal("Error loading data map: " + loaded.error());

  auto tray = start_tray(tray_config());
  if (!tray) fatal("Failed to open tray icon");
  const TrayHandle handle = *tray;
  // Stored before set_process_state below, which reads tray_handle() to set the check mark, icon
  // and tooltip.
  set_tray_handle(handle);

  add_tray_listener(on_tray_event);

  if (!update_enabled_apps()) fatal("Error at update working window list");

  register_key_listeners(init_hook_controller());
  hook_start(init_hook_controller());
  debug_print("Started");

  // The keyboard listeners are registered and the hook is started before this first switch to
  // Active.
  set_process_state(true, true);

  if (const auto* splash = std::get_if<payload::Window>(&splash_message)) {
    // Reached only if every step above succeeded, so the splash screen stays up for the whole
    // start-up.
    run_on_gui_thread(hide_window_job, payload::Window{splash->handle});
  }
}

}  // namespace qm
