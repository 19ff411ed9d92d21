// The process's standard streams seen as its console.
#pragma once

namespace qm::platform {

// True when a standard stream is a terminal: the program was started from a shell
// and shares that terminal with it.
bool started_from_terminal();

// Lets go of the console: standard input, output and error are on /dev/null from now on,
// so later writes are dropped without failing.
void release_console();

// A write to an output whose reader has gone (`quillmate --debug | head -1`) fails
// instead of ending the process.
void survive_closed_outputs();

}  // namespace qm::platform
