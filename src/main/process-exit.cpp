#include "main/process-exit.h"

#include <unistd.h>

#include <cstdio>

namespace qm {

void process_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace qm
