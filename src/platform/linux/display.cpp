#include "platform/display.h"

#include <FL/x.H>

#include "platform/linux/x11-input-shared.h"

namespace qm::platform {

void connect_display() {
  // Before the connection exists: losing it ends the program through its one orderly end.
  x11::install_io_error_handler();
  fl_open_display();
}

}  // namespace qm::platform
