#include "platform/input-hook.h"

namespace qm::platform {

std::expected<void, std::string> hook_listen(InputCallback, std::stop_token) {
  return std::unexpected(std::string("input hook not available yet"));
}

KeyboardSnapshot read_keyboard_state() {
  return {};
}

}  // namespace qm::platform
