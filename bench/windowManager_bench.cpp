// What a load of the application list costs (start-up and every change in the
// settings window), and what the window sensor pays for one look at the list.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"

namespace {

// A seeded database in a temporary data root for the whole run.
class SeededRoot {
 public:
  SeededRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmate-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::setenv("APPDATA", path_.c_str(), 1);
    qm::production_mode.store(true);
    if (!qm::load_settings() || !qm::load_softwares_list()) std::abort();
  }
  ~SeededRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

SeededRoot& seeded() {
  static SeededRoot root;
  return root;
}

void BM_LoadSoftwaresList(benchmark::State& state) {
  seeded();
  for (auto _ : state) {
    auto rows = qm::load_softwares_list();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LoadSoftwaresList)->Unit(benchmark::kMicrosecond);

void BM_UpdateEnabledApps(benchmark::State& state) {
  seeded();
  for (auto _ : state) benchmark::DoNotOptimize(qm::update_enabled_apps());
}
BENCHMARK(BM_UpdateEnabledApps)->Unit(benchmark::kMicrosecond);

void BM_SetSoftwareActive(benchmark::State& state) {
  seeded();
  bool on = false;
  for (auto _ : state) benchmark::DoNotOptimize(qm::set_software_active(2, on = !on));
}
BENCHMARK(BM_SetSoftwareActive)->Unit(benchmark::kMicrosecond);

void BM_WorkingWindowListLookup(benchmark::State& state) {
  seeded();
  if (!qm::update_enabled_apps()) std::abort();
  for (auto _ : state) {
    const auto list = qm::working_window_list();
    bool found = false;
    for (const auto& name : *list) found |= name == "ms-teams.exe";
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_WorkingWindowListLookup);

}  // namespace
