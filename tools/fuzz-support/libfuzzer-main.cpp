// The libFuzzer entry of a harness: one input a call, in the fuzzer's own process.
#include <cstddef>
#include <cstdint>
#include <span>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::fuzz::run_one(std::span<const std::uint8_t>(data, size));
}
