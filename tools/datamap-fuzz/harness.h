// The fuzz harness over the datamap reader and the tree merge. The first byte
// of an input chooses what the rest is:
//   0  a whole datamap file, read from disk by read_datamap_file;
//   1  a gzip stream, sealed under the harness's own key, written to disk
//      and read by read_datamap_file (so the fuzzer gets past the tag);
//   2  the decompressed text, checked and parsed as the reader does.
// Every document that reads is merged into a tree, compacted and searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qm::fuzz {

inline constexpr std::size_t max_input = 64 * 1024;

// Runs one input; returns 0 (the value LLVMFuzzerTestOneInput gives back).
int run_one(std::span<const std::uint8_t> input);

// Small inputs of every mode that reach deep into the reader and the tree.
std::vector<std::vector<std::uint8_t>> seed_inputs();

}  // namespace qm::fuzz
