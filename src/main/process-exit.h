// Ending the process from any thread, with one of the program's exit codes.
#pragma once

namespace qm {

// Gives back what the program changed on the desktop, flushes the standard streams and ends the
// process: no destructors run, so threads still at work (the tray, the hook, a dialog) cannot trip
// over torn-down state. Every way out of the program ends here or in the same place.
[[noreturn]] void process_exit(int code);

}  // namespace qm
