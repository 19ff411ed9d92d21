// The toolkit's connection to the display.
#pragma once

namespace qm::platform {

// Opens the connection now rather than at the first window; the toolkit ends the
// process with a message when there is no display to connect to.
void connect_display();

}  // namespace qm::platform
