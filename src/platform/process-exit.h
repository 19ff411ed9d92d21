// Ending the process in one orderly place, whichever way it ends: a normal exit, a
// termination signal, or a lost display connection that the program cannot go on without.
#pragma once

namespace qm::platform {

// Work that must be done before the process ends (giving back what it changed on the
// desktop). It runs once: in end_process, or at std::exit / the return from main.
void at_process_end(void (*work)());

// Runs the registered work once, then ends the process with `code` without running
// static destructors, which other threads may still be using. A second caller waits
// for the first one to end the process.
[[noreturn]] void end_process(int code);

// From now on SIGTERM, SIGINT and SIGHUP end the process through end_process, with
// 128 + the signal's number. Call it before any other thread starts: the signals are
// blocked in every thread and taken by a thread of their own.
void end_process_on_signals();

}  // namespace qm::platform
