#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace qm::platform {

bool started_from_terminal() {
  return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
}

void release_console() {
  std::fflush(stdout);
  std::fflush(stderr);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
  if (null_out >= 0) {
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(null_out, STDERR_FILENO);
  }
  if (null_in > STDERR_FILENO) ::close(null_in);
  if (null_out > STDERR_FILENO) ::close(null_out);
}

void survive_closed_outputs() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qm::platform
