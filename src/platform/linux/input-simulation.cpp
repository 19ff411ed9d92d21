#include "platform/input-simulation.h"

namespace qm::platform {

Injection::Injection() : open_(true) {}
Injection::~Injection() {
  close();
}
void Injection::close() {
  open_ = false;
}
bool simulate_input_event(VirtualKey, bool) {
  return false;
}
bool simulate_character(char32_t) {
  return false;
}

}  // namespace qm::platform
