/*
 * Feeds each fuzz input to download_file_name as a URL. It aborts when an error carries an
 * unexpected message, or when a returned name could leave the downloads folder. seed_inputs gives
 * URLs with escapes, dot segments, credentials, ports and backslashes.
 */
#include "harness.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/download-sys.h"

namespace qm::fuzz {

int run_one(std::span<const std::uint8_t> input) {
  if (input.size() > max_input) return 0;
  const std::string_view url(reinterpret_cast<const char*>(input.data()), input.size());
  const auto name = download_file_name(url);
  if (!name) {
    // Only these two error messages are accepted; any other text counts as a fault.
    if (name.error() != "File name error" && !name.error().starts_with("Url Parsing Error: ")) std::abort();
    return 0;
  }
  if (name->empty() || *name == "." || *name == "..") std::abort();
  // The three-byte view keeps the null in the set; a plain literal would end before it.
  if (name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) std::abort();
  const std::filesystem::path folder = "/home/user/.cache/Quillmate/downloads";
  // lexically_normal resolves dot segments, so a name that does not stay a single last component
  // under the folder changes either the parent or the file name.
  const std::filesystem::path stored = (folder / *name).lexically_normal();
  if (stored.parent_path() != folder || stored.filename() != *name) std::abort();
  return 0;
}

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const std::string_view url :
       {"https://download.example/files/Quillmate-Setup-2.4.0.run", "https://h.example/a%20b.bin?x=1#f",
        "https://h.example/dir/", "https://h.example/dir/..", "https://user:pw@h.example:9111/%2e%2e/x",
        "https://[::1]/a\\b", "https://h.example/./../a/b/c/../../d.tar.gz?q=/e/f"}) {
    seeds.emplace_back(url.begin(), url.end());
  }
  return seeds;
}

}  // namespace qm::fuzz
