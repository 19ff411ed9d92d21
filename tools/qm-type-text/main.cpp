// qm-type-text [--stay] TEXT: types TEXT (UTF-8) into the window that has the keyboard
// focus with the program's own simulated typing, writes "typed" on standard output, and
// ends; with --stay it waits until a signal ends it. It ends on SIGTERM, SIGINT and
// SIGHUP the way the program does.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/MouseKeyboardHook.h"
#include "lib/keyCodeParser.h"
#include "platform/process-exit.h"

int main(int argc, char** argv) {
  bool stay = false;
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--stay") {
    stay = true;
    first = 2;
  }
  if (argc != first + 1) {
    std::fprintf(stderr, "usage: qm-type-text [--stay] TEXT\n");
    return 2;
  }
  qm::platform::end_process_on_signals();
  const auto state = qm::hook_state_with(false, false, false, false, false);
  qm::type_text(state, argv[first]);
  std::puts("typed");
  std::fflush(stdout);
  while (stay) ::pause();
  return 0;
}
