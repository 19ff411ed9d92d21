/*
 * Runs registered end-of-process work once, whether the process ends through exit or through
 * end_process. at_process_end appends a function and registers run_end_work with atexit on its
 * first call only. end_process runs the work, flushes stdio and leaves with _Exit, which skips
 * atexit handlers. end_process_on_signals turns SIGTERM, SIGINT and SIGHUP into end_process(128 +
 * signal) on a dedicated thread.
 */
#include "platform/process-exit.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::platform {

namespace {

struct EndWork {
  std::mutex mutex;
  std::vector<void (*)()> work;
  std::once_flag ran;
  bool exit_hook = false;
};

EndWork& end_work() {
  // Never destroyed: it is used while the process ends.
  static auto* w = new EndWork;
  return *w;
}

void run_end_work() {
  auto& w = end_work();
  // call_once keeps a second caller from running the work again; the list is copied under the lock
  // so a work function that calls at_process_end does not deadlock.
  std::call_once(w.ran, [&] {
    std::vector<void (*)()> work;
    {
      std::lock_guard lock(w.mutex);
      work = w.work;
    }
    // Runs in reverse order of registration, like atexit.
    for (auto it = work.rbegin(); it != work.rend(); ++it) (*it)();
  });
}

}  // namespace

void at_process_end(void (*work)()) {
  auto& w = end_work();
  std::lock_guard lock(w.mutex);
  w.work.push_back(work);
  if (!w.exit_hook) {
    w.exit_hook = true;
    std::atexit(run_end_work);
  }
}

void end_process(int code) {
  run_end_work();
  std::fflush(nullptr);
  std::_Exit(code);
}

void end_process_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocks the signals in the calling thread; threads created after this inherit the mask, so
  // sigwait on the helper thread is the one that receives them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    pthread_setname_np(pthread_self(), "end-on-signal");
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    // Example: SIGTERM (15) ends the process with code 143.
    end_process(128 + signal);
  }).detach();
}

}  // namespace qm::platform
