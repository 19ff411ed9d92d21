// The body of the start-up thread: brings the running process to an Active expander.
#pragma once

#include "main/args.h"
#include "main/gui-jobs.h"

namespace qm {

// Settings, the auto-start rule, fonts and splash screen, dictionary, tray icon and its
// listener, the enabled applications, the hook, Active with a toast, splash hidden. Any
// failure shows the error dialog and ends the process with -1.
void startup_worker(Args args);

// The splash screen's answer: its Window, or Empty when it was not shown. Written and
// read by the start-up worker only.
extern GuiPayload splash_message;

}  // namespace qm
