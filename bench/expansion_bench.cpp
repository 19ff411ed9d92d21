// Speed of the expansion engine per key, of reading and merging a large
// dictionary document, and the tree's size per node.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "assets/io-processor.h"
#include "lib/ReverseTree.h"

namespace {

// Freed memory stays in the heap for the next iteration: on some virtual
// machines the first touch of a fresh page costs tens of microseconds, which
// would swamp what is measured here.
const bool heap_kept = [] {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

struct Synthetic {
  std::vector<std::string> shorthands;
  std::string json;
};

std::string random_word(std::mt19937& random, int min, int max) {
  std::string word(std::uniform_int_distribution<int>(min, max)(random), 'a');
  for (char& c : word) c = static_cast<char>('a' + random() % 26);
  return word;
}

// A datamap document of `count` distinct shorthands (3 to 14 letters, a tenth
// with a leading space), written straight from the sorted reversed shorthands
// so that building it needs no tree of its own.
Synthetic make_document(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::unordered_set<std::string> distinct;
  distinct.reserve(count);
  while (distinct.size() < count) {
    std::string word = random_word(random, 3, 14);
    if (random() % 10 == 0) word.insert(0, " ");
    distinct.emplace(word.rbegin(), word.rend());
  }
  std::vector<std::string> reversed(distinct.begin(), distinct.end());
  distinct.clear();
  std::sort(reversed.begin(), reversed.end());

  Synthetic out;
  std::size_t longest = 0;
  std::string& json = out.json;
  json.reserve(count * 40);
  json += "{\"root\":{";
  std::string open;  // the path of the currently open objects
  std::vector<bool> has_member{false};
  for (const std::string& r : reversed) {
    std::size_t common = 0;
    while (common < open.size() && common < r.size() && open[common] == r[common]) ++common;
    while (open.size() > common) {
      json += '}';
      open.pop_back();
      has_member.pop_back();
    }
    for (std::size_t i = common; i < r.size(); ++i) {
      if (has_member.back()) json += ',';
      has_member.back() = true;
      json += '"';
      json += r[i];
      json += "\":{";
      open += r[i];
      has_member.push_back(false);
    }
    json += "\"o>\":\"";
    json += random_word(random, 3, 24);
    json += '"';
    has_member.back() = true;
    longest = std::max(longest, r.size());
    out.shorthands.emplace_back(r.rbegin(), r.rend());
  }
  json.append(open.size(), '}');
  json += "},\"longest_input_io\":" + std::to_string(longest) + "}";
  return out;
}

void load_into(qm::ReverseTree& tree, const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(simdjson::padded_string(json)).get(document) != simdjson::SUCCESS) std::abort();
  qm::reverse_tree_load(tree, document);
  qm::reverse_tree_compact(tree);
}

// One key at a time into a 400-byte buffer over a 100,000-shorthand dictionary;
// the text typed mixes the dictionary's shorthands with other words.
void BM_ExpandPerKey(benchmark::State& state) {
  static const Synthetic dictionary = make_document(100'000, 7);
  qm::ReverseTree& tree = qm::dictionary_tree();
  if (tree.empty()) load_into(tree, dictionary.json);

  std::mt19937 random(11);
  std::string text;
  while (text.size() < 1'000'000) {
    if (random() % 2 == 0) {
      text += dictionary.shorthands[random() % dictionary.shorthands.size()];
    } else {
      text += random_word(random, 1, 9);
    }
    text += random() % 8 == 0 ? ". " : " ";
  }
  const std::string base = text.substr(0, 400);
  std::size_t at = 400;
  qm::reset_typed_buffer();
  {
    std::lock_guard lock(qm::engine_lock());
    qm::typed_buffer() = base;
  }
  std::size_t changes = 0;
  std::vector<double> key_times;
  key_times.reserve(1 << 22);
  for (auto _ : state) {
    if (at == text.size()) at = 400;
    std::string key(1, text[at++]);
    const auto start = std::chrono::steady_clock::now();
    auto result = qm::expand_typed_text(std::move(key));
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(result);
    changes += result.has_value();
    const double seconds = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(seconds);
    key_times.push_back(seconds * 1e9);
    // Keep the buffer near 400 bytes, outside the measured time.
    std::lock_guard lock(qm::engine_lock());
    if (qm::typed_buffer().size() > 440) qm::typed_buffer().erase(0, qm::typed_buffer().size() - 400);
  }
  // The time of the median key and of the 99th percentile, clock reading included.
  std::sort(key_times.begin(), key_times.end());
  if (!key_times.empty()) {
    state.counters["key_median_ns"] = key_times[key_times.size() / 2];
    state.counters["key_p99_ns"] = key_times[key_times.size() * 99 / 100];
  }
  state.counters["longest_input_io"] = static_cast<double>(tree.longest_input_io);
  state.counters["changes_per_key"] = benchmark::Counter(static_cast<double>(changes) / state.iterations());
}
BENCHMARK(BM_ExpandPerKey)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

const Synthetic& million() {
  static const Synthetic document = make_document(1'000'000, 3);
  return document;
}

// The million-shorthand document, parsed once (the parser's first use also
// allocates its buffers).
struct ParsedMillion {
  simdjson::padded_string json{million().json};
  simdjson::dom::parser parser;
  simdjson::dom::element document;

  ParsedMillion() { parse(); }
  void parse() {
    if (parser.parse(json).get(document) != simdjson::SUCCESS) std::abort();
  }
  std::int64_t bytes(const benchmark::State& state) const {
    return static_cast<std::int64_t>(state.iterations() * json.size());
  }
};

// One untimed merge and compaction, so that the heap already holds the pages a tree needs.
void warm_heap(const ParsedMillion& parsed) {
  qm::ReverseTree warm = qm::reverse_tree_new();
  qm::reverse_tree_load(warm, parsed.document);
  qm::reverse_tree_compact(warm);
}

void BM_ParseMillionShorthandDocument(benchmark::State& state) {
  ParsedMillion parsed;
  for (auto _ : state) {
    parsed.parse();
    benchmark::DoNotOptimize(parsed.document);
  }
  state.SetBytesProcessed(parsed.bytes(state));
  state.counters["document_MB"] = static_cast<double>(parsed.json.size()) / 1e6;
}
BENCHMARK(BM_ParseMillionShorthandDocument)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_MergeMillionShorthandDocument(benchmark::State& state) {
  ParsedMillion parsed;
  warm_heap(parsed);
  std::size_t nodes = 0, bytes = 0, outputs = 0;
  for (auto _ : state) {
    qm::ReverseTree tree = qm::reverse_tree_new();
    qm::reverse_tree_load(tree, parsed.document);
    state.PauseTiming();
    qm::reverse_tree_compact(tree);
    nodes = tree.node_count();
    bytes = tree.memory_bytes();
    outputs = qm::reverse_tree_output_count(tree);
    tree = qm::reverse_tree_new();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(parsed.bytes(state));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["shorthands"] = static_cast<double>(outputs);
  state.counters["bytes_per_node"] = static_cast<double>(bytes) / static_cast<double>(nodes);
}
BENCHMARK(BM_MergeMillionShorthandDocument)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_CompactMillionShorthandTree(benchmark::State& state) {
  ParsedMillion parsed;
  warm_heap(parsed);
  for (auto _ : state) {
    state.PauseTiming();
    qm::ReverseTree tree = qm::reverse_tree_new();
    qm::reverse_tree_load(tree, parsed.document);
    state.ResumeTiming();
    qm::reverse_tree_compact(tree);
    state.PauseTiming();
    tree = qm::reverse_tree_new();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CompactMillionShorthandTree)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ParseAndMergeMillionShorthandDocument(benchmark::State& state) {
  ParsedMillion parsed;
  warm_heap(parsed);
  for (auto _ : state) {
    parsed.parse();
    qm::ReverseTree tree = qm::reverse_tree_new();
    qm::reverse_tree_load(tree, parsed.document);
    qm::reverse_tree_compact(tree);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(parsed.bytes(state));
}
BENCHMARK(BM_ParseAndMergeMillionShorthandDocument)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
