// Making datamap files: for the dictionary tool, the build's shipped
// dictionary, the tests' fixtures and the benchmarks. The program itself only
// reads them (lib/QuillmateEncryptionEngine.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/QuillmateEncryptionEngine.h"

namespace qm::datamap {

struct Shorthand {
  std::string input;   // what the user types
  std::string output;  // its replacement
};

// gzip (RFC 1952) of the bytes; zlib's level, best compression unless told.
std::expected<std::vector<std::uint8_t>, std::string> gzip(std::string_view bytes, int level = 9);

// A whole datamap file: the plaintext sealed under the key with a fresh random nonce.
std::expected<std::vector<std::uint8_t>, std::string> seal(const DatamapAesKey& key,
                                                           std::span<const std::uint8_t> plaintext);

// seal(gzip(document)).
std::expected<std::vector<std::uint8_t>, std::string> pack_document(const DatamapAesKey& key,
                                                                    std::string_view document, int level = 9);

// Writes a new file of a unique name beside the target (created exclusively,
// never through a link) and renames it over the target, so a reader never
// sees half a file, a failure leaves no file behind, and no file that already
// exists is written into. The target must be absent, a regular file or a link
// (which is replaced, not followed); a folder, a named pipe, a device or a
// socket there is refused, and nothing is opened at its name.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes);

// The reversed tree document of the shorthands, with "longest_input_io" the
// longest input in bytes. Inputs must be distinct and not empty; the loader
// reads the document only if none is longer than max_shorthand_bytes, which
// parse_list and parse_codespell see to.
std::string tree_document(std::span<const Shorthand> shorthands);

// A list of "shorthand<TAB>replacement" lines (UTF-8). Empty lines and lines
// starting with '#' are passed over; a CR before the line end is dropped.
// With `whole_words` each input and output is put between spaces, so the
// shorthand expands once the word after a space is finished by a space.
// A shorthand longer than the loader reads (max_shorthand_bytes, the spaces
// included) is refused. Errors name the line: "line 3: ...".
std::expected<std::vector<Shorthand>, std::string> parse_list(std::string_view text, bool whole_words);

// codespell's "misspelling->correction" lines, as whole words: entries with
// more than one correction (or a reason) and misspellings that typed text can
// never match are passed over; the misspelling is lower-cased, and of
// misspellings that are then equal the first stays. A misspelling longer than
// the loader reads is refused, naming its line.
std::expected<std::vector<Shorthand>, std::string> parse_codespell(std::string_view text);

}  // namespace qm::datamap
