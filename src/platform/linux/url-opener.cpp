// xdg-open started with posix_spawnp, its output on /dev/null. A thread of its own waits
// for it, so no finished opener is left behind as a zombie and nobody else waits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/url-opener.h"

extern char** environ;

namespace qm::platform {

namespace {

void wait_in_background(pid_t pid) {
  std::thread([pid] {
    prctl(PR_SET_NAME, "url-opener");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::expected<void, std::string> open_with_system(std::string_view address) {
  std::string program = "xdg-open";
  std::string argument(address);
  if (argument.find('\0') != std::string::npos) return std::unexpected("the address holds a NUL byte");
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("cannot start xdg-open: ") + std::strerror(rc));
  wait_in_background(pid);
  return {};
}

}  // namespace qm::platform
