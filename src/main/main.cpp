// Quillmate's entry point: command line, console, data folder, the one-copy lock, the
// toolkit, the start-up thread, then the GUI loop for the rest of the process.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lib/process-flags.h"
#include "lib/windowManager.h"
#include "main/args.h"
#include "main/gui-jobs.h"
#include "main/gui-loop.h"
#include "main/startup-worker.h"
#include "platform/console.h"
#include "platform/instance-lock.h"
#include "platform/process-exit.h"

namespace {

// Why main gives up before the GUI loop; printed as "Error: " and this record's debug text.
struct StartupError {
  const char* kind;
  std::string message;
};

int fail(const StartupError& error) {
  fmt::print(stderr, "Error: StartupError {{ kind: {}, message: {:?} }}\n", error.kind, error.message);
  std::fflush(stderr);
  return 1;
}

// Open and locked until the process ends; the system releases it however the process ends.
qm::platform::InstanceLock instance_lock_file;

}  // namespace

int main(int argc, char** argv) {
  const qm::Args args = qm::parse_args(argc, argv);
  qm::set_debug_switch(args.debug);

  // The console stays only with --debug from a terminal shared with the shell that
  // started the program; otherwise the standard streams go to /dev/null.
  if (!(args.debug && qm::platform::started_from_terminal())) qm::platform::release_console();
  qm::platform::survive_closed_outputs();

  qm::debug_print("args: {}", qm::args_debug_format(args));
  qm::production_mode.store(!args.dev);

  std::filesystem::path lock_path = "quillmate.lock";
  if (!args.dev) {
    auto folder = qm::app_data_dir();
    if (!folder) return fail({"AddrNotAvailable", folder.error()});
    lock_path = *folder / "quillmate.lock";
  }

  auto lock = qm::platform::lock_instance_file(lock_path.string());
  if (!lock) {
    if (lock.error() == qm::platform::InstanceLockError::open_failed) {
      return fail({"ConnectionAborted", "Quillmate locking failed."});
    }
    return fail({"AddrInUse", "Quillmate already Running."});
  }
  instance_lock_file = std::move(*lock);
  // Before any other thread: a termination signal ends the process in the same orderly
  // place as a lost display, giving back what it changed on the desktop.
  qm::platform::end_process_on_signals();

  qm::init_toolkit();
  qm::mark_gui_loop_ready();

  try {
    std::thread startup_thread(qm::startup_worker, args);
    startup_thread.detach();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Fatal: cannot start the start-up thread: %s\n", error.what());
    return -1;
  }

  qm::gui_loop();
}
