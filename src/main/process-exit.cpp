/*
 * Passes the exit code on to the platform layer's end_process.
 */
#include "main/process-exit.h"

#include "platform/process-exit.h"

namespace qm {

void process_exit(int code) {
  platform::end_process(code);
}

}  // namespace qm
