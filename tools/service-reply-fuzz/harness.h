// The fuzz harness over a service reply from its received body on: the first byte
// chooses the content type the reply names (none, UTF-8, latin1), the rest is the body.
// A reply that gives a payload is then read as the update check reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::fuzz {

inline constexpr std::size_t max_input = 64 * 1024;

int run_one(std::span<const std::uint8_t> input);
std::vector<std::vector<std::uint8_t>> seed_inputs();

}  // namespace qm::fuzz
