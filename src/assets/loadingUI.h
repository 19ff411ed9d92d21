// The loading window: a small borderless window with the background blend, the
// spinner and the logo, shown while a service request runs; and the GUI job that
// registers the window fonts at start-up.
#pragma once

#include "main/gui-jobs.h"

namespace qm {

// Registers the window fonts (loadingUI-fonts.h) and answers nothing.
GuiReply register_fonts_job(GuiPayload payload);

// Registers the fonts, builds and shows a new loading window and answers with it at
// once (Window); nothing, and no window, when the spinner or the logo cannot be loaded.
GuiReply loading_window_job(GuiPayload payload);

// Hides the loading window that `payload` holds (a Window) and waits until it is
// hidden; does nothing for Empty. Any thread but the GUI thread.
void close_window(GuiPayload payload);

}  // namespace qm
