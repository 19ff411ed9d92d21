// The process-wide hook state: created on first use, then shared.
#pragma once

#include "lib/MouseKeyboardHook.h"

namespace qm {

// Creates the state on the first call (a thread arriving meanwhile waits for it) and shares it.
SharedHookState init_hook_controller();

// The same state as init_hook_controller gives.
const SharedHookState& hook_controller();

}  // namespace qm
