#include "platform/display.h"

#include <FL/x.H>

namespace qm::platform {

void connect_display() {
  fl_open_display();
}

}  // namespace qm::platform
