// The GUI thread: the toolkit set up for threads and the loop that runs GUI jobs.
#pragma once

namespace qm {

// Sets the toolkit up on this thread, which becomes the GUI thread: threads through the
// toolkit's global lock (held by this thread from now on, given up only while it waits),
// the optional box types and image formats, scheme "base" and then our widget scheme,
// and the connection to the display. Ends the process when the toolkit has no thread
// support or there is no display.
void init_toolkit();

// One pass of the loop: waits, without a time-out, until toolkit events or a posted job
// wake it, handles the events, runs every queued job, then sleeps 5 ms.
void gui_loop_pass();

// The GUI thread's work for the rest of the process.
[[noreturn]] void gui_loop();

}  // namespace qm
