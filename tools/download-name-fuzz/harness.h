// The fuzz harness over download_file_name: an input is a URL text. Every name the
// rule lets through must be one plain file name that stays inside the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::fuzz {

inline constexpr std::size_t max_input = 4096;

int run_one(std::span<const std::uint8_t> input);
std::vector<std::vector<std::uint8_t>> seed_inputs();

}  // namespace qm::fuzz
