// Ending the process from any thread, with one of the program's exit codes.
#pragma once

namespace qm {

// Flushes the standard streams and ends the process at once: no destructors run, so
// threads still at work (the tray, the hook, a dialog) cannot trip over torn-down state.
[[noreturn]] void process_exit(int code);

}  // namespace qm
