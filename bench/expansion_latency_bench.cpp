// Expansion in a real X application: the time from the hook receiving the last key
// of a shorthand to the test editor having applied the whole replacement (median
// and max over 100 expansions, the last key held 6 ms or released at once), and whether a paragraph with
// eleven shorthands, and a text with capitals and quotes, come out exactly when typed at 30 ms, 5 ms
// and no delay per key.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/io-processor.h"
#include "assets/window-sensor.h"
#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/ReverseTree.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "main/hook-controller.h"
#include "main/key-handling.h"
#include "main/process-state.h"
#include "support/app-database.h"
#include "support/x-session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTool = std::string(QM_BINARY_DIR) + "/tools/quillmate-map/quillmate-map";
const std::string kEditor = std::string(QM_BINARY_DIR) + "/tools/qm-test-editor/qm-test-editor";

constexpr const char* kShorthands =
    "teh\tthe\nadn\tand\nbecuase\tbecause\nrecieve\treceive\nwich\twhich\nthier\ttheir\nwierd\tweird\n"
    "occured\toccurred\nuntill\tuntil\nalot\ta lot\n";
constexpr const char* kParagraph =
    "so teh cat adn teh dog did not recieve thier food becuase it was wierd wich is odd and alot of it "
    "occured untill now ";
constexpr const char* kExpanded =
    "so the cat and the dog did not receive their food because it was weird which is odd and a lot of it "
    "occurred until now ";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void wait_for(auto condition) {
  const auto deadline = Clock::now() + 10s;
  while (!condition() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
}

struct Desktop {
  qm::test::XSession session{qm::test::XSession::Options{.window_manager = true}};
  qm::test::TempDir root;
  qm::test::ScopedEnv appdata{"APPDATA", root.path()};
  // The editor's files in memory where there is a memory file system: a write to
  // disk after every change would be counted as the expansion's time.
  qm::test::TempDir files{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : root.path()};
  std::atomic<std::int64_t> space_seen_ns{0};

  Desktop() {
    // QM_BENCH_LAYOUT: the keyboard layout to measure on (setxkbmap's name), US by default.
    if (const char* layout = std::getenv("QM_BENCH_LAYOUT")) qm::test::run_program({"setxkbmap", layout});
    qm::production_mode = true;
    (void)qm::update_software_settings();
    const std::string list = root.path() + "/list.tsv";
    std::ofstream(list) << kShorthands;
    std::filesystem::create_directories(root.path() + "/maps");
    qm::test::run_program(
        {kTool, "pack", "--list", list, "--whole-words", "--out", root.path() + "/maps/b.map"});
    (void)qm::load_datamaps_from(root.path() + "/maps", qm::dictionary_tree());
    (void)qm::update_enabled_apps();
    (void)qm::add_software("qm-test-editor", "Test editor");
    (void)qm::update_enabled_apps();
    qm::register_key_listeners(qm::hook_controller());
    // After the program's own listener: when the hook handed over the last key.
    qm::add_key_press_listener(qm::hook_controller(), [this](std::string, qm::VirtualKey key) {
      if (key == qm::vk::Space) space_seen_ns = Clock::now().time_since_epoch().count();
    });
    qm::hook_start(qm::hook_controller());
    qm::set_process_state(true, false);
  }
  ~Desktop() {
    qm::set_process_state(false, false);
    qm::hook_shutdown(qm::hook_controller());
    std::this_thread::sleep_for(1500ms);
  }

  struct Editor {
    std::string file;
    qm::test::ChildProcess process;
  };
  int count = 0;
  Editor editor() {
    Editor e;
    e.file = files.path() + "/editor" + std::to_string(++count) + ".txt";
    e.process = session.spawn({kEditor, e.file});
    const auto pid = static_cast<std::uint32_t>(e.process.pid());
    wait_for([&] { return std::filesystem::exists(e.file); });
    wait_for([&] { return qm::tracked_process_id() == pid && qm::foreground_app_enabled.load(); });
    return e;
  }
};

Desktop& desktop() {
  static Desktop* d = new Desktop;
  return *d;
}

void BM_LastKeyToFinishedExpansion(benchmark::State& state) {
  auto& d = desktop();
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    auto editor = d.editor();
    const int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, d.files.path().c_str(), IN_MOVED_TO);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
      qm::test::run_program({"xdotool", "key", "t", "e", "h"});
      expected += "teh";
      wait_for([&] { return read_file(editor.file) == expected; });
      d.space_seen_ns = 0;
      // Arg: how long xdotool holds the space down (half its delay), so that the
      // replacement is sent while the key is still down, as a typist's is, or after it is up.
      // xdotool runs beside the watch: waiting for it to end would add its hold, its
      // trailing delay and its exit to every figure.
      auto typist =
          d.session.spawn({"xdotool", "key", "--delay", std::to_string(2 * state.range(0)), "space"});
      expected.resize(expected.size() - 3);
      expected += "the ";
      // Every change of the editor's text is a rename into the folder.
      char events[4096];
      while (read_file(editor.file) != expected) {
        if (::read(watch, events, sizeof events) <= 0) break;
      }
      const auto done = Clock::now().time_since_epoch().count();
      typist.wait(10000);
      if (d.space_seen_ns != 0) latencies_ms.push_back(static_cast<double>(done - d.space_seen_ns) / 1e6);
    }
    ::close(watch);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    state.counters["expansions"] = static_cast<double>(latencies_ms.size());
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["max_ms"] = latencies_ms.back();
  }
}
BENCHMARK(BM_LastKeyToFinishedExpansion)->Arg(6)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

struct FastText {
  const char* typed;
  const char* expected;
};
const FastText kFastTexts[] = {
    {kParagraph, kExpanded},
    // Capitals and quotes: the typist's Shift is down while the program types.
    {"she said \"teh cat\" and \"hi\" twice. Then \"Teh\" it ",
     "she said \"the cat\"  and \"hi\"  twice.  Then \"Teh\"  it "},
};

// Runs that came out exactly, of `runs`: text range(0) typed at range(1) ms per key.
void BM_TypedFast(benchmark::State& state) {
  auto& d = desktop();
  const FastText& text = kFastTexts[state.range(0)];
  const int delay = static_cast<int>(state.range(1));
  constexpr int kRuns = 10;
  int exact = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      auto editor = d.editor();
      qm::test::run_program({"xdotool", "type", "--delay", std::to_string(delay), text.typed});
      wait_for([&] { return read_file(editor.file) == text.expected; });
      std::this_thread::sleep_for(200ms);
      const std::string got = read_file(editor.file);
      if (got == text.expected) {
        ++exact;
      } else {
        std::fprintf(stderr, "got «%s»\n", got.c_str());
      }
    }
  }
  state.counters["runs"] = kRuns;
  state.counters["exact"] = exact;
}
BENCHMARK(BM_TypedFast)
    ->ArgsProduct({{0, 1}, {30, 5, 0}})
    ->ArgNames({"text", "delay_ms"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
