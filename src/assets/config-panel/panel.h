// The settings window: built once, raised while it is open, shown again when it was
// hidden; its pages list the settings and the applications, add an application dropped
// on it, remove one after confirmation, and answer common questions.
#pragma once

#include "main/gui-jobs.h"

namespace qm {

// GUI job: builds the window on the first request and answers a channel on which it
// sends Bool true when it is closed or hidden; raises an open window and answers
// nothing; shows a hidden window again with a fresh channel (the earlier requester's
// channel loses its sender).
GuiReply settings_window_job(GuiPayload payload);

// The body of the thread that the tray's Settings entry starts: asks for the window
// and waits until it closes.
void settings_panel_thread();

}  // namespace qm
