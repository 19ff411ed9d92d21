#include "main/hook-controller.h"

namespace qm {

const SharedHookState& hook_controller() {
  // A function-local static: built once, thread-safe, on first use.
  static const SharedHookState controller = hook_state_new();
  return controller;
}

SharedHookState init_hook_controller() {
  return hook_controller();
}

}  // namespace qm
