// What the tray thread, the window sensor and the input hook cost while the user does
// nothing: CPU time and wake-ups of each thread over 30 s, on a private X server with a
// tray host.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "assets/tray-bar.h"
#include "assets/window-sensor.h"
#include "lib/MouseKeyboardHook.h"
#include "lib/windowManager-foreground.h"
#include "support/screen-pixels.h"
#include "support/x-session.h"

namespace {

struct ThreadUse {
  double cpu_ms = 0;
  long wakeups = 0;  // voluntary context switches: each is one sleep that ended
};

// The thread of this process with the given name, by its /proc task entry.
std::optional<std::filesystem::path> task_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return task.path();
  }
  return std::nullopt;
}

ThreadUse use_of(const std::filesystem::path& task) {
  ThreadUse use;
  std::ifstream stat(task / "stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  use.cpu_ms = 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) use.wakeups = std::stol(line.substr(24));
  }
  return use;
}

void BM_IdleTrayAndSensor(benchmark::State& state) {
  qm::test::XSession session({.window_manager = true});
  auto host = session.spawn({"trayer", "--edge", "top", "--widthtype", "request", "--height", "32"});
  auto config = std::make_shared<qm::TrayConfig>();
  config->name = "Quillmate";
  config->icon.assign(qm::active_tray_icon.begin(), qm::active_tray_icon.end());
  auto handle = qm::start_tray(config);
  if (!handle) {
    state.SkipWithError(handle.error().c_str());
    return;
  }
  qm::test::eventually([&] {
    std::lock_guard lock((*handle)->mutex);
    return (*handle)->icon->docked_geometry().has_value();
  });
  qm::start_window_sensor();
  const auto hook = qm::hook_state_new();
  qm::hook_start(hook);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // docking and first draws are over
  const auto tray_task = task_named("tray"), sensor_task = task_named("window-sensor"),
             hook_task = task_named("input-hook");
  if (!tray_task || !sensor_task || !hook_task) {
    state.SkipWithError("threads not found");
    return;
  }
  const double seconds = 30;
  for (auto _ : state) {
    const ThreadUse tray0 = use_of(*tray_task), sensor0 = use_of(*sensor_task), hook0 = use_of(*hook_task);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ThreadUse tray1 = use_of(*tray_task), sensor1 = use_of(*sensor_task), hook1 = use_of(*hook_task);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["tray_cpu_ms"] = tray1.cpu_ms - tray0.cpu_ms;
    state.counters["tray_wakeups"] = static_cast<double>(tray1.wakeups - tray0.wakeups);
    state.counters["sensor_cpu_ms"] = sensor1.cpu_ms - sensor0.cpu_ms;
    state.counters["sensor_wakeups"] = static_cast<double>(sensor1.wakeups - sensor0.wakeups);
    state.counters["hook_cpu_ms"] = hook1.cpu_ms - hook0.cpu_ms;
    state.counters["hook_wakeups"] = static_cast<double>(hook1.wakeups - hook0.wakeups);
  }
  qm::hook_shutdown(hook);
  qm::stop_window_sensor();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  handle->reset();
}
BENCHMARK(BM_IdleTrayAndSensor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// One check of the foreground application, as the window sensor makes every 200 ms,
// while the focus stays on an xterm.
void BM_ForegroundCheck(benchmark::State& state) {
  qm::test::XSession session({.window_manager = true});
  auto xterm = session.spawn({"xterm"});
  const auto pid = static_cast<std::uint32_t>(xterm.pid());
  if (!qm::test::eventually([&] { return qm::get_foreground_window().process_id == pid; })) {
    state.SkipWithError("xterm never had the focus");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qm::check_foreground_app());
}
BENCHMARK(BM_ForegroundCheck)->Unit(benchmark::kMicrosecond);
