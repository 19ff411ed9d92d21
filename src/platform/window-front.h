// Giving a shown window the foreground.
#pragma once

class Fl_Window;

namespace qm::platform {

// Asks the window manager to activate the window and raises it. A refusal (another
// program keeps the focus) is not reported. The window must be shown.
void bring_window_to_front(const Fl_Window& window);

}  // namespace qm::platform
