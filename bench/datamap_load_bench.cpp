// Load time of datamap files, step by step: read, decrypt, inflate, UTF-8
// check, parse, merge into the tree, compact; and the whole load. Rates are
// MB/s of decompressed JSON. Two loads: the shipped dictionary (the stage
// folder's map-data/, packed by the build) and a synthetic file of
// 1,000,000 shorthands made here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/QuillmateEncryptionEngine.h"
#include "lib/ReverseTree.h"
#include "lib/datamap-writer.h"
#include "lib/installation-settings.h"

namespace {

namespace fs = std::filesystem;
namespace datamap = qm::datamap;

struct Fixture {
  qm::DatamapAesKey key{};
  std::vector<fs::path> files;
  std::vector<std::vector<std::uint8_t>> bytes;  // each file as read
  std::vector<std::vector<std::uint8_t>> gzip;   // each plaintext
  std::vector<datamap::PaddedText> json;         // each decompressed text
  std::vector<qm::DatamapDocument> documents;    // each parsed document
  std::size_t json_bytes = 0;
  bool ready = false;
};

// Runs the stages in the loader's order on each file and keeps every intermediate result, so that
// each benchmark can time one stage on the cached output of the stage before it. Every step's
// `.value()` is taken, so no failing step is silently skipped. `json_bytes` adds up the
// decompressed sizes and is the base of every rate.
void prepare(Fixture& f) {
  for (const auto& path : f.files) {
    f.bytes.push_back(datamap::read_file(path).value());
    // `decrypt` gets a copy, so that `f.bytes` keeps the file exactly as read for the decrypt and
    // whole-load benchmarks.
    std::vector<std::uint8_t> copy = f.bytes.back();
    auto plain = datamap::decrypt(f.key, copy).value();
    f.gzip.emplace_back(plain.begin(), plain.end());
    f.json.push_back(datamap::inflate(f.gzip.back()).value());
    f.json_bytes += f.json.back().size();
    f.documents.push_back(datamap::parse(f.json.back()).value());
  }
  f.ready = true;
}

// The fixture is built once, on first use, and shared by every benchmark that picks it. If the
// scan fails or finds no file, `prepare` is never called and `ready` stays false.
Fixture& shipped() {
  static Fixture f = [] {
    Fixture out;
    out.key =
        qm::build_datamap_key_from(qm::installation_setting(qm::InstallationSetting::DatamapKey)).value();
    // A failed scan leaves `entries` empty-handed and `files` empty, which the `ready` flag later
    // turns into a skipped benchmark.
    auto entries = qm::scan_directory(QM_BINARY_DIR "/stage/map-data/", "map");
    if (entries) {
      for (const auto& entry : *entries) out.files.push_back(entry.location);
    }
    if (!out.files.empty()) prepare(out);
    return out;
  }();
  return f;
}

// 1,000,000 distinct whole-word shorthands of 3 to 10 small letters with
// outputs of 8 to 40 characters, as one file.
Fixture& synthetic() {
  // The fixture is built once, on first use. The file is packed and unpacked here with the same
  // fixed key.
  static Fixture f = [] {
    Fixture out;
    out.key.fill(0x5A);
    // A fixed seed, so that every run builds the same document.
    std::mt19937_64 random(7);
    std::vector<datamap::Shorthand> entries;
    entries.reserve(1'000'000);
    std::string input;
    // `i` counts attempts, so it also grows past inputs that are dropped for being too short.
    for (std::size_t i = 0; entries.size() < 1'000'000; ++i) {
      input.clear();
      // A unique stem from the counter, then random letters.
      for (std::size_t n = i; n > 0 || input.empty(); n /= 26)
        input.push_back(static_cast<char>('a' + n % 26));
      // Adds 0 to 5 random letters after the stem. The stem is `i`'s base-26 digits, lowest first:
      // `i` = 27 gives 27 % 26 = 1, then 1, so "bb".
      const std::size_t extra = random() % 6;
      for (std::size_t k = 0; k < extra; ++k) input.push_back(static_cast<char>('a' + random() % 26));
      // Inputs shorter than three letters are dropped; for example `i` = 1 with no extra letters
      // gives "b".
      if (input.size() < 3) continue;
      std::string output;
      // Gives 8 to 40 characters. The loop then makes every sixth one a space, at positions 5, 11,
      // 17 and so on.
      const std::size_t length = 8 + random() % 33;
      for (std::size_t k = 0; k < length; ++k) {
        output.push_back(k % 6 == 5 ? ' ' : static_cast<char>('a' + random() % 26));
      }
      entries.push_back({" " + input + " ", " " + output + " "});
    }
    const std::string document = datamap::tree_document(entries);
    const fs::path dir = fs::temp_directory_path() / fmt::format("quillmate-bench-{}", ::getpid());
    fs::create_directories(dir);
    out.files.push_back(dir / "synthetic.map");
    auto file = datamap::pack_document(out.key, document, 6);
    // There is no skip path for the synthetic file: a failure to pack or write it ends the
    // process.
    if (!file || !datamap::write_file(out.files.back(), *file)) std::abort();
    prepare(out);
    fs::remove_all(dir);
    out.files.clear();  // the stages below work on the bytes; the whole load reads them from memory too
    return out;
  }();
  return f;
}

// `range(0)` 0 selects the shipped dictionary; any other value selects the synthetic file.
Fixture& pick(const benchmark::State& state) {
  return state.range(0) == 0 ? shipped() : synthetic();
}

// Only the shipped fixture can be unready, because the synthetic one aborts instead.
bool usable(benchmark::State& state, Fixture& f) {
  if (!f.ready) {
    state.SkipWithError("no shipped dictionary in the stage folder (build the project first)");
    return false;
  }
  state.SetLabel(state.range(0) == 0 ? "shipped" : "synthetic 1M");
  return true;
}

void finish(benchmark::State& state, const Fixture& f) {
  // For example, 3 iterations over 20 MB of JSON report 60 MB. The same base holds for stages
  // whose input is the encrypted or compressed bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.json_bytes));
  state.counters["json_MB"] = static_cast<double>(f.json_bytes) / 1e6;
}

void BM_Read(benchmark::State& state) {
  Fixture& f = shipped();
  if (!usable(state, f)) return;
  for (auto _ : state) {
    // Used only with the shipped fixture, since the synthetic fixture clears its `files`.
    for (const auto& path : f.files) benchmark::DoNotOptimize(datamap::read_file(path));
  }
  finish(state, f);
}

void BM_Decrypt(benchmark::State& state) {
  Fixture& f = pick(state);
  if (!usable(state, f)) return;
  // The copies are refreshed outside the timing before each pass, so that each timed decrypt
  // starts from the bytes as read.
  std::vector<std::vector<std::uint8_t>> copies = f.bytes;
  for (auto _ : state) {
    state.PauseTiming();
    copies = f.bytes;
    state.ResumeTiming();
    for (auto& bytes : copies) benchmark::DoNotOptimize(datamap::decrypt(f.key, bytes));
  }
  finish(state, f);
}

void BM_Inflate(benchmark::State& state) {
  Fixture& f = pick(state);
  if (!usable(state, f)) return;
  for (auto _ : state) {
    for (const auto& gzip : f.gzip) benchmark::DoNotOptimize(datamap::inflate(gzip));
  }
  finish(state, f);
}

void BM_Utf8Check(benchmark::State& state) {
  Fixture& f = pick(state);
  if (!usable(state, f)) return;
  for (auto _ : state) {
    for (const auto& text : f.json) benchmark::DoNotOptimize(datamap::is_utf8(text.view()));
  }
  finish(state, f);
}

void BM_Parse(benchmark::State& state) {
  Fixture& f = pick(state);
  if (!usable(state, f)) return;
  for (auto _ : state) {
    for (const auto& text : f.json) benchmark::DoNotOptimize(datamap::parse(text));
  }
  finish(state, f);
}

void BM_Merge(benchmark::State& state) {
  Fixture& f = pick(state);
  if (!usable(state, f)) return;
  for (auto _ : state) {
    // Creating the tree is timed. Replacing it while paused keeps the release of the filled tree
    // out of the measurement.
    qm::ReverseTree tree = qm::reverse_tree_new();
    for (const auto& document : f.documents) qm::reverse_tree_load(tree, document.root);
    state.PauseTiming();
    tree = qm::reverse_tree_new();
    state.ResumeTiming();
  }
  finish(state, f);
}

void BM_Compact(benchmark::State& state) {
  Fixture& f = pick(state);
  if (!usable(state, f)) return;
  for (auto _ : state) {
    state.PauseTiming();
    // The tree is filled while paused, so that only compaction is timed.
    qm::ReverseTree tree = qm::reverse_tree_new();
    for (const auto& document : f.documents) qm::reverse_tree_load(tree, document.root);
    state.ResumeTiming();
    qm::reverse_tree_compact(tree);
    // Using the node count keeps the compacted tree from being discarded.
    benchmark::DoNotOptimize(tree.node_count());
    state.PauseTiming();
    tree = qm::reverse_tree_new();
    state.ResumeTiming();
  }
  finish(state, f);
}

// Everything the loader does after the file is in memory: decrypt, inflate,
// check, parse, merge, compact.
void BM_WholeLoad(benchmark::State& state) {
  Fixture& f = pick(state);
  if (!usable(state, f)) return;
  std::vector<std::vector<std::uint8_t>> copies;
  std::size_t shorthands = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh copies are made outside the timing, since the decrypt below is given these very bytes.
    copies = f.bytes;
    state.ResumeTiming();
    qm::ReverseTree tree = qm::reverse_tree_new();
    for (auto& bytes : copies) {
      auto plain = datamap::decrypt(f.key, bytes).value();
      auto text = datamap::inflate(plain).value();
      // A failed check aborts, so that a broken file cannot pass for a fast load.
      if (!datamap::is_utf8(text.view())) std::abort();
      auto document = datamap::parse(text).value();
      qm::reverse_tree_load(tree, document.root);
    }
    qm::reverse_tree_compact(tree);
    // Only the last iteration's count is kept and reported. It is the same on every pass.
    shorthands = qm::reverse_tree_output_count(tree);
    state.PauseTiming();
    tree = qm::reverse_tree_new();
    state.ResumeTiming();
  }
  state.counters["shorthands"] = static_cast<double>(shorthands);
  finish(state, f);
}

// The program's own entry: load_datamaps over the stage folder, files read from disk.
void BM_LoadDatamapsShipped(benchmark::State& state) {
  Fixture& f = shipped();
  if (!usable(state, f)) return;
  for (auto _ : state) {
    qm::ReverseTree tree = qm::reverse_tree_new();
    // Unlike `BM_WholeLoad`, this includes finding and reading the files on disk. Any failure
    // aborts.
    if (!qm::load_datamaps_from(QM_BINARY_DIR "/stage/map-data/", tree)) std::abort();
    state.PauseTiming();
    tree = qm::reverse_tree_new();
    state.ResumeTiming();
  }
  finish(state, f);
}

}  // namespace

// `BM_Read` and `BM_LoadDatamapsShipped` run only on the shipped dictionary, because the synthetic
// file's folder is removed once it is prepared.
BENCHMARK(BM_Read)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Check)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDatamapsShipped)->Arg(0)->Unit(benchmark::kMillisecond);
