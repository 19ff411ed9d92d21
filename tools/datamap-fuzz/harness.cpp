/*
 * Sends each fuzz input, by the mode its first byte picks, into the datamap reader either through
 * a scratch file on disk or as parsed text. Every document that reads is loaded twice into a
 * reverse tree, then compacted and searched. The scratch path is fixed for the process and reused
 * on every run. Sealing and reading use the same harness key, so sealed inputs reach the parser.
 * seed_inputs builds starting inputs of every mode from a few odd JSON documents.
 */
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/QuillmateEncryptionEngine.h"
#include "lib/ReverseTree.h"
#include "lib/datamap-writer.h"

namespace qm::fuzz {

namespace {

// A throw-away key of the harness, not the installation's.
DatamapAesKey fuzz_key() {
  DatamapAesKey key{};
  key.fill(0x42);
  return key;
}

// Built once, on first use. QM_FUZZ_SCRATCH wins if set; otherwise /dev/shm is used when it
// exists, else /tmp. The process id in the name keeps parallel fuzzer processes off each other's
// file.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = [] {
    const char* dir = std::getenv("QM_FUZZ_SCRATCH");
    std::filesystem::path base = dir ? dir : (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    return base / ("quillmate-fuzz-" + std::to_string(::getpid()) + ".map");
  }();
  return path;
}

void merge_and_search(const simdjson::dom::element& document) {
  ReverseTree tree = reverse_tree_new();
  reverse_tree_load(tree, document);
  reverse_tree_load(tree, document);  // merging again changes nothing, and must not break
  reverse_tree_compact(tree);
  const std::size_t outputs = reverse_tree_output_count(tree);
  // A compacted tree with more outputs than nodes counts as a fault, and the abort makes the
  // fuzzer keep the input.
  if (outputs > tree.node_count()) std::abort();
  for (const char* text : {"x teh ", "abc", "a\tb", "\"", "end.", "hello^", "3. 5"}) {
    std::string searched(text);
    // Keeps only the last longest_input_io characters. For example, "x teh " (6 characters) under
    // a limit of 3 loses its first 3 and becomes "eh ".
    if (searched.size() > tree.longest_input_io) searched.erase(0, searched.size() - tree.longest_input_io);
    static_cast<void>(reverse_tree_search(tree, searched));
  }
}

// A plain write: the harness needs no fsync, and runs many thousand times a second.
bool write_scratch(std::span<const std::uint8_t> bytes) {
  std::FILE* out = std::fopen(scratch_file().c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

void read_from_disk(std::span<const std::uint8_t> file) {
  // A failed write drops the input without reading anything.
  if (!write_scratch(file)) return;
  auto document = read_datamap_file(fuzz_key(), scratch_file());
  if (document) merge_and_search(document->root);
}

}  // namespace

int run_one(std::span<const std::uint8_t> input) {
  if (input.empty() || input.size() > max_input) return 0;
  // Everything after the mode byte is the payload. For example, a first byte of 4 gives mode 1, so
  // the payload is sealed before it is written and read.
  const std::uint8_t mode = input[0] % 3;
  const std::span<const std::uint8_t> rest = input.subspan(1);
  if (mode == 0) {
    read_from_disk(rest);
  } else if (mode == 1) {
    auto sealed = datamap::seal(fuzz_key(), rest);
    if (sealed) read_from_disk(*sealed);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (!datamap::is_utf8(text)) return 0;
    auto document = datamap::parse(datamap::PaddedText::copy_of(text));
    if (document) merge_and_search(document->root);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  const std::vector<std::string> documents = {
      R"({"longest_input_io":5,"root":{" ":{"h":{"e":{"t":{" ":{"o>":" the "}}}}}}})",
      R"({"longest_input_io":3,"root":{"c":{"b":{"a":{"o>":"xyz"}}},"o>":"x","ab":{"o>":5}}})",
      R"({"longest_input_io":1e2,"root":{"a":null,"b":{"c":null,"o>":null}}})",
      R"({"longest_input_io":-4,"root":[1,2,{"a":{}}]})",
      R"({"root":{"\u00e9":{"o>":"\u0000"}},"longest_input_io":3000000000})",
      R"([{"longest_input_io":2}])",
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  // Puts the mode byte in front, so each seed takes its own branch in run_one.
  const auto with_mode = [](std::uint8_t mode, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> seed{mode};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    return seed;
  };
  for (const std::string& document : documents) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(document.data());
    seeds.push_back(with_mode(2, {bytes, document.size()}));
    // Mode 1 gets the gzip form, because run_one seals it itself.
    if (auto compressed = datamap::gzip(document)) seeds.push_back(with_mode(1, *compressed));
  }
  // The deepest document the reader takes, and one level deeper.
  for (const std::size_t length : {datamap::max_shorthand_bytes, datamap::max_shorthand_bytes + 1}) {
    // A single shorthand whose input is length copies of 'a', which makes the tree that many
    // levels deep.
    const std::vector<datamap::Shorthand> deepest = {{std::string(length, 'a'), "x"}};
    const std::string document = datamap::tree_document(deepest);
    seeds.push_back(with_mode(2, {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()}));
  }
  // Only the first document is packed into a whole file for mode 0.
  if (auto file = datamap::pack_document(fuzz_key(), documents[0])) seeds.push_back(with_mode(0, *file));
  return seeds;
}

}  // namespace qm::fuzz
