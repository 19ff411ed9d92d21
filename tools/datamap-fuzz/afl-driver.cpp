// The AFL++ target: one input a run, from the file named on the command line
// (afl-fuzz ... -- datamap-fuzz @@) or from standard input. The GCC plugin
// (afl-g++-fast) of Debian's afl++ refuses this machine's GCC build, so the
// target is compiled with afl-g++, whose instrumentation brings its own fork
// server; libAFLDriver needs the plugin's runtime and is not used.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "harness.h"

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) return 1;
  std::vector<std::uint8_t> input(qm::fuzz::max_input + 1);
  const std::size_t size = std::fread(input.data(), 1, input.size(), in);
  if (in != stdin) std::fclose(in);
  input.resize(size);
  return qm::fuzz::run_one(input);
}
