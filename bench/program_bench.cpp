// The real quillmate executable on a desktop (Xvfb, openbox, trayer, dunst), with its
// shipped dictionary and the test editor enabled:
//   BM_StartupToActive   exec to the "Activated" toast shown, and the resident memory then
//   BM_IdleWhileActive   CPU time and wake-ups of every thread over QM_IDLE_SECONDS (60) idle
//   BM_KeyToExpansion    a space sent to the server to the editor holding the replacement, the
//                        space released at once or held 6 ms, and to the program's first key
//                        (first_key_*: its first Backspace as the server records it); the
//                        expansion the layout one below (chars:0) or plain text of 10 or 200
//                        characters;
//                        QM_BENCH_LAYOUT: the keyboard
//                        layout (setxkbmap's name, US by default), the expansion full of what the
//                        US keys do not type
//   BM_TypedFast         runs of a paragraph typed by xdotool that come out exact
// Measurements, not tests: bench/program_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/settings-map.h"
#include "lib/windowManager.h"
#include "platform/linux/x11-core-keys.h"
#include "support/app-database.h"
#include "support/quillmate-desktop.h"
#include "support/screen-pixels.h"

// Last: Xlib's macros (None, Bool) would clash with the test support's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kEditor = std::string(QM_BINARY_DIR) + "/tools/qm-test-editor/qm-test-editor";
const std::string kTool = std::string(QM_BINARY_DIR) + "/tools/quillmate-map/quillmate-map";
// Umlauts, «ß», accents, the euro sign: layout keys on one layout, AltGr or dead keys or none on another.
constexpr const char* kShorthand = "adr";
constexpr const char* kExpansion =
    "M\u00fcllerstra\u00dfe 5; \u00e9t\u00e9 \u00e0 No\u00ebl \u2014 12 \u20ac";
// Plain expansions of 10 and 200 characters, for what the pace of a long one costs.
constexpr const char* kShorthand10 = "qten";
const std::string kExpansion10 = "ten chars.";
constexpr const char* kShorthand200 = "qlong";
const std::string kExpansion200 = [] {
  std::string text;
  while (text.size() < 200) text += "the quick brown fox jumps over the lazy dog, ";
  text.resize(199);
  return text + ".";
}();
constexpr const char* kParagraph = "so teh cat adn teh dog did not recieve thier food becuase it was wierd ";
constexpr const char* kExpanded = "so the cat and the dog did not receive their food because it was weird ";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A data root with the test editor enabled.
std::string prepared_data_root(qm::test::TempDir& dir) {
  qm::test::ScopedEnv appdata("APPDATA", dir.path());
  qm::production_mode = true;
  (void)qm::update_enabled_apps();
  (void)qm::add_software("qm-test-editor", "Test editor");
  return dir.path();
}

qm::test::QuillmateProcess::Options quiet(const std::string& appdata) {
  return {.args = {}, .cwd = {}, .appdata = appdata, .terminal = false};
}

struct ThreadUse {
  std::string name;
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;  // voluntary and involuntary: each is one wake-up or preemption
};

std::map<int, ThreadUse> thread_use(pid_t pid) {
  std::map<int, ThreadUse> use;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    ThreadUse u;
    std::ifstream(task.path() / "comm") >> u.name;
    std::ifstream(task.path() / "schedstat") >> u.cpu_ns;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        u.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    use[std::stoi(task.path().filename().string())] = u;
  }
  return use;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_StartupToActive(benchmark::State& state) {
  qm::test::Desktop desktop;
  std::vector<double> ms;
  long rss = 0;
  for (auto _ : state) {
    qm::test::TempDir data;
    const std::string root = prepared_data_root(data);
    qm::test::dunstctl({"close-all"});
    const auto before = desktop.toast_summaries().size();
    const auto start = Clock::now();
    qm::test::QuillmateProcess quillmate(desktop, quiet(root));
    // The toast on the screen: dunst counts it as displayed.
    while (Clock::now() - start < 60s) {
      if (std::stoi("0" + qm::test::dunstctl({"count", "displayed"})) > 0) break;
      std::this_thread::sleep_for(2ms);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(1s);
    rss = resident_kib(quillmate.program().pid());
    state.SetIterationTime(ms.back() / 1000);
    (void)before;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024;
}
BENCHMARK(BM_StartupToActive)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleWhileActive(benchmark::State& state) {
  const char* env = std::getenv("QM_IDLE_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  qm::test::Desktop desktop;
  qm::test::TempDir data;
  qm::test::QuillmateProcess quillmate(desktop, quiet(prepared_data_root(data)));
  desktop.wait_for_toasts(1, 60s);
  std::this_thread::sleep_for(8s);  // the toast has gone and start-up's threads have ended
  for (auto _ : state) {
    const auto before = thread_use(quillmate.program().pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = thread_use(quillmate.program().pid());
    std::uint64_t cpu = 0, switches = 0;
    std::fprintf(stderr, "%-18s %12s %10s\n", "thread", "cpu_us", "wake-ups");
    for (const auto& [tid, use] : after) {
      const auto was = before.find(tid);
      const std::uint64_t c = use.cpu_ns - (was == before.end() ? 0 : was->second.cpu_ns);
      const std::uint64_t s = use.switches - (was == before.end() ? 0 : was->second.switches);
      std::fprintf(stderr, "%-18s %12.1f %10llu\n", use.name.c_str(), static_cast<double>(c) / 1000,
                   static_cast<unsigned long long>(s));
      cpu += c;
      switches += s;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_ms"] = static_cast<double>(cpu) / 1e6;
    state.counters["core_percent"] = static_cast<double>(cpu) / 1e9 / seconds * 100;
    state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
    state.counters["threads"] = static_cast<double>(after.size());
  }
}
BENCHMARK(BM_IdleWhileActive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One desktop with the program running and an editor per round.
struct TypingDesktop {
  qm::test::Desktop desktop;
  qm::test::TempDir data;
  qm::test::TempDir files{fs::is_directory("/dev/shm") ? "/dev/shm" : data.path()};
  qm::test::TempDir work;
  const std::string layout = [] {
    const char* l = std::getenv("QM_BENCH_LAYOUT");
    return std::string(l ? l : "us");
  }();
  bool layout_set = qm::test::run_program({"setxkbmap", layout}) == 0;
  qm::test::QuillmateProcess quillmate{desktop, quiet_in(work_folder(), prepared_data_root(data))};
  int count = 0;

  TypingDesktop() {
    if (!layout_set) std::fprintf(stderr, "setxkbmap %s failed\n", layout.c_str());
    desktop.wait_for_toasts(1, 60s);
  }

  static qm::test::QuillmateProcess::Options quiet_in(const std::string& cwd, const std::string& appdata) {
    auto o = quiet(appdata);
    o.cwd = cwd;
    return o;
  }

  // The stage folder's dictionary and one of the layout shorthand.
  std::string work_folder() {
    const fs::path folder = work.path();
    const fs::path stage = qm::test::staged_program_folder();
    for (const char* name : {"images", "fonts"}) fs::create_directory_symlink(stage / name, folder / name);
    fs::create_directories(folder / "map-data");
    for (const auto& map : fs::directory_iterator(stage / "map-data")) {
      fs::copy_file(map.path(), folder / "map-data" / map.path().filename());
    }
    std::ofstream(folder / "layout.tsv", std::ios::binary)
        << kShorthand << '\t' << kExpansion << '\n'
        << kShorthand10 << '\t' << kExpansion10 << '\n'
        << kShorthand200 << '\t' << kExpansion200 << '\n';
    qm::test::run_program({kTool, "pack", "--list", (folder / "layout.tsv").string(), "--whole-words",
                           "--out", (folder / "map-data" / "zz-layout.map").string()});
    return folder.string();
  }

  struct Editor {
    std::string file;
    qm::test::ChildProcess process;
  };
  Editor editor() {
    Editor e;
    e.file = files.path() + "/editor" + std::to_string(++count) + ".txt";
    e.process = desktop.session().spawn({kEditor, e.file});
    qm::test::eventually([&] { return fs::exists(e.file); }, 20s);
    std::this_thread::sleep_for(600ms);  // three polls of the program's window sensor
    return e;
  }
};

TypingDesktop& typing() {
  static TypingDesktop* d = new TypingDesktop;
  return *d;
}

void BM_KeyToExpansion(benchmark::State& state) {
  auto& d = typing();
  Display* display = XOpenDisplay(d.desktop.display().c_str());
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  const auto hold = std::chrono::milliseconds(state.range(0));
  const auto chars = state.range(1);
  const std::string shorthand = chars == 0 ? kShorthand : chars == 10 ? kShorthand10 : kShorthand200;
  const std::string expansion = chars == 0 ? kExpansion : chars == 10 ? kExpansion10 : kExpansion200;
  std::vector<double> ms, first_ms;
  int inexact = 0;
  // Every key the server handles, as it handles it: the first one after the space is the program's.
  qm::platform::x11::CoreKeyStream recorded;
  if (!recorded.open()) std::fprintf(stderr, "no RECORD extension: no first_key_* figures\n");
  for (auto _ : state) {
    auto editor = d.editor();
    const int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, d.files.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    // A whole word: after a space, and the space that ends it stays.
    qm::test::run_program({"xdotool", "key", "space"});
    std::string expected = " ";
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> keys = {"xdotool", "key"};
      for (const char c : shorthand) keys.emplace_back(1, c);
      qm::test::run_program(keys);
      expected += shorthand;
      qm::test::eventually([&] { return read_file(editor.file) == expected; }, 10s);
      expected.resize(expected.size() - shorthand.size());
      expected += expansion + " ";
      if (recorded.is_open()) {
        recorded.read();
        recorded.keys().clear();
      }
      const auto start = Clock::now();
      const auto deadline = start + 10s;
      XTestFakeKeyEvent(display, space, True, 0);
      XFlush(display);
      // Until the program's first key: watched alone, so that its time is when it arrives. The
      // space goes up after its hold meanwhile.
      bool released = false;
      const auto release = [&] {
        XTestFakeKeyEvent(display, space, False, 0);
        XFlush(display);
        released = true;
      };
      bool first_seen = !recorded.is_open();
      while (!first_seen && Clock::now() < deadline) {
        if (!released && Clock::now() >= start + hold) release();
        const auto wait =
            released ? 10ms : std::chrono::ceil<std::chrono::milliseconds>(start + hold - Clock::now());
        if (!recorded.wait(std::max(wait, 1ms))) continue;
        for (const auto& key : recorded.keys()) {
          if (key.press && key.code != space) {
            first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            first_seen = true;
            break;
          }
        }
        recorded.keys().clear();
      }
      if (!released) {
        std::this_thread::sleep_until(start + hold);
        release();
      }
      char events[4096];
      std::string text;
      while ((text = read_file(editor.file)) != expected && Clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0 && ::read(watch, events, sizeof events) <= 0) break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (text != expected) {
        // Counted, and the next round starts from what the editor holds.
        ++inexact;
        std::fprintf(stderr, "expected «%s»\ngot      «%s»\n", expected.c_str(), text.c_str());
        expected = text;
      }
    }
    ::close(watch);
  }
  XCloseDisplay(display);
  std::sort(ms.begin(), ms.end());
  state.counters["expansions"] = static_cast<double>(ms.size());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
  state.counters["inexact"] = inexact;
  if (!first_ms.empty()) {
    std::sort(first_ms.begin(), first_ms.end());
    state.counters["first_key_median_ms"] = first_ms[first_ms.size() / 2];
    state.counters["first_key_p90_ms"] = first_ms[first_ms.size() * 9 / 10];
  }
  state.SetLabel(d.layout);
}
BENCHMARK(BM_KeyToExpansion)
    ->Args({0, 0})
    ->Args({6, 0})
    ->Args({0, 10})
    ->Args({0, 200})
    ->ArgNames({"held_ms", "chars"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_TypedFast(benchmark::State& state) {
  auto& d = typing();
  constexpr int kRuns = 10;
  int exact = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      auto editor = d.editor();
      qm::test::run_program({"xdotool", "type", "--delay", std::to_string(state.range(0)), kParagraph});
      qm::test::eventually([&] { return read_file(editor.file) == kExpanded; }, 10s);
      std::this_thread::sleep_for(200ms);
      const std::string got = read_file(editor.file);
      if (got == kExpanded) {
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
    ->Arg(30)
    ->Arg(5)
    ->Arg(0)
    ->ArgNames({"delay_ms"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
