// The body of the start-up thread: brings the running process to an Active expander.
#pragma once

#include "main/args.h"

namespace qm {

void startup_worker(Args args);

}  // namespace qm
