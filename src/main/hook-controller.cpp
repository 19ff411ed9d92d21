#include "main/hook-controller.h"

namespace qm {

const SharedHookState& hook_controller() {
  // Built once on first use and never destroyed: the hook's and the key handling's threads may
  // still use it while the process ends.
  static const auto* const controller = new SharedHookState(hook_state_new());
  return *controller;
}

SharedHookState init_hook_controller() {
  return hook_controller();
}

}  // namespace qm
