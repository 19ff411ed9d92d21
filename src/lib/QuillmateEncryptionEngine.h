// Datamap files: one dictionary document, gzip-compressed and sealed with
// AES-256-GCM under the installation's datamap key.
//
// Layout: bytes 4..15 the GCM nonce, 16..31 the tag, the ciphertext from byte
// 140 to the end; bytes 0..3 and 32..139 are not read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace qm {

using DatamapAesKey = std::array<std::uint8_t, 32>;

// The key from the installation setting DatamapAesKey. Never print the text or the key.
std::expected<DatamapAesKey, std::string> build_datamap_key();
// The same from a given key text (the tool and the tests use it).
std::expected<DatamapAesKey, std::string> build_datamap_key_from(std::string_view key_text);

// The process-wide key: built on the first call that finds it absent. A failed
// build leaves it absent and returns the builder's error text.
std::expected<void, std::string> datamap_key_init();
// The key once datamap_key_init has succeeded; nothing before.
std::optional<DatamapAesKey> datamap_key();

// A parsed datamap document. The parser owns the memory `root` points into, so
// the document stays valid as long as this object lives (it may be moved).
struct DatamapDocument {
  std::unique_ptr<simdjson::dom::parser> parser;
  simdjson::dom::element root;
};

// Reads, decrypts, decompresses, checks and parses one datamap file.
std::expected<DatamapDocument, std::string> read_datamap_file(const DatamapAesKey& key,
                                                              std::filesystem::path path);

// The steps of read_datamap_file one by one, for the tool, the fuzz harness
// and the benchmark. read_datamap_file is exactly their sequence.
namespace datamap {

inline constexpr std::size_t header_size = 140;
inline constexpr std::size_t nonce_offset = 4;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_offset = 16;
inline constexpr std::size_t tag_size = 16;
// The longest document text the JSON parser reads; a file cannot usefully
// hold more.
inline constexpr std::size_t max_document_size = simdjson::SIMDJSON_MAXSIZE_BYTES;
// The deepest nesting of JSON objects and arrays the loader reads; a document
// nested as deep or deeper is "Data map parsing error".
inline constexpr std::size_t max_nesting = simdjson::DEFAULT_MAX_DEPTH;
// The longest shorthand, in bytes, that a loadable document can hold: each of
// its bytes is one object nested below the document and its "root". Whatever
// writes datamap files refuses longer ones by this value, so that writer and
// loader cannot disagree.
inline constexpr std::size_t max_shorthand_bytes = max_nesting - 3;
// The largest datamap file: the header and the gzip form of the longest
// document stored without compression (5 bytes a block of 65,535), with room
// for the gzip header's optional fields.
inline constexpr std::size_t max_file_size =
    header_size + max_document_size + (max_document_size / 65535 + 1) * 5 + (std::size_t{1} << 20);

// A byte buffer with simdjson's padding after its end, so the JSON parser
// reads the inflated text where it lies.
class PaddedText {
 public:
  PaddedText() = default;
  // A padded copy of the text (tests, benchmarks, fuzzing).
  static PaddedText copy_of(std::string_view text);
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  // Makes room for at least `extra` more bytes (plus the padding) after the
  // end; false when the memory is not there.
  bool reserve_more(std::size_t extra);
  char* end() { return data_.get() + size_; }
  std::size_t room() const { return capacity_ - size_ - simdjson::SIMDJSON_PADDING; }
  void grow(std::size_t count) { size_ += count; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The whole file; a read error after opening keeps the bytes read so far.
// Only a regular file (after links) is read, never more than max_file_size
// bytes, and opening never waits.
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path);
// Checks the tag and decrypts the ciphertext in place; the plaintext is the
// returned part of `file`.
std::expected<std::span<std::uint8_t>, std::string> decrypt(const DatamapAesKey& key,
                                                            std::span<std::uint8_t> file);
// One whole gzip stream; anything after its end is an error too.
std::expected<PaddedText, std::string> inflate(std::span<const std::uint8_t> gzip);
bool is_utf8(std::string_view text);
// A JSON parser that reads documents as deep as the loader does (max_nesting),
// sized for a text of `size` bytes; nothing when the memory is not there.
std::unique_ptr<simdjson::dom::parser> new_parser(std::size_t size);
std::expected<DatamapDocument, std::string> parse(const PaddedText& text);

}  // namespace datamap

}  // namespace qm
