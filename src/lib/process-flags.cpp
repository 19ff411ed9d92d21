/*
 * Defines the process-wide flags; set_debug_switch stores one value into both debug flags so they
 * never differ.
 */
#include "lib/process-flags.h"

namespace qm {

std::atomic<bool> debug_log_enabled{false};
std::atomic<bool> debug_mode{false};
std::atomic<bool> production_mode{true};

void set_debug_switch(bool on) {
  debug_log_enabled.store(on);
  debug_mode.store(on);
}

}  // namespace qm
