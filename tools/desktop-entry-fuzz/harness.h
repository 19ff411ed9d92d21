// The fuzz harness over the desktop launcher reader (".desktop" files a user drops on
// the settings window): every input is read as a whole launcher and, on its own, as an
// Exec value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::fuzz {

inline constexpr std::size_t max_input = 64 * 1024;

// Runs one input; returns 0 (the value LLVMFuzzerTestOneInput gives back). Aborts when
// a result breaks the reader's promises.
int run_one(std::span<const std::uint8_t> input);

// Launchers of the shapes found on desktops, with quoting, escapes, field codes and env.
std::vector<std::vector<std::uint8_t>> seed_inputs();

}  // namespace qm::fuzz
