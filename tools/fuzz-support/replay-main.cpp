// <name>-fuzz-replay: runs a fuzz harness without libFuzzer, in every build.
//   <name>-fuzz-replay --write-seeds DIR   writes the seed inputs into DIR
//   <name>-fuzz-replay [--mutations N] FILE|DIR ...
//       runs the seeds with N deterministic mutations of each (bit flips, byte
//       changes, cuts) and every input given once, so a build with sanitizers checks the harness's
//       paths in a short, repeatable run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace {

std::vector<std::uint8_t> load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool save(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

void mutate_and_run(const std::vector<std::uint8_t>& input, unsigned count, std::mt19937& random) {
  for (unsigned i = 0; i < count && !input.empty(); ++i) {
    std::vector<std::uint8_t> changed = input;
    const std::size_t at = 1 + random() % std::max<std::size_t>(1, changed.size() - 1);
    switch (random() % 4) {
      case 0:
        if (at < changed.size()) changed[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:
        if (at < changed.size()) changed[at] = static_cast<std::uint8_t>(random());
        break;
      case 2: changed.resize(std::min(changed.size(), at)); break;
      default:
        changed.insert(changed.begin() + static_cast<long>(std::min(at, changed.size())), changed.begin(),
                       changed.begin() + static_cast<long>(std::min<std::size_t>(changed.size(), 16)));
    }
    qm::fuzz::run_one(changed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--write-seeds") {
    std::filesystem::create_directories(std::string(args[1]));
    unsigned n = 0;
    for (const auto& seed : qm::fuzz::seed_inputs()) {
      const auto path = std::filesystem::path(std::string(args[1])) / fmt::format("seed-{:02}", n++);
      if (!save(path, seed)) return 1;
    }
    fmt::print("{} seeds written\n", n);
    return 0;
  }
  unsigned mutations = 0;
  std::vector<std::filesystem::path> inputs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mutations" && i + 1 < args.size()) {
      mutations = static_cast<unsigned>(std::strtoul(std::string(args[++i]).c_str(), nullptr, 10));
    } else if (std::filesystem::is_directory(std::string(args[i]))) {
      for (const auto& entry : std::filesystem::directory_iterator(std::string(args[i]))) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.emplace_back(std::string(args[i]));
    }
  }
  std::mt19937 random(20261215);
  std::size_t runs = 0;
  // The seeds with their mutations; a corpus (already the fuzzer's own variety) once each.
  for (const auto& seed : qm::fuzz::seed_inputs()) {
    qm::fuzz::run_one(seed);
    mutate_and_run(seed, mutations, random);
    runs += 1 + mutations;
  }
  for (const auto& path : inputs) {
    qm::fuzz::run_one(load(path));
    ++runs;
  }
  fmt::print("{} inputs run\n", runs);
  return 0;
}
