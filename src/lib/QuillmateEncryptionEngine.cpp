#include "lib/QuillmateEncryptionEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "lib/installation-settings.h"
#include "lib/openssl-handles.h"

namespace qm {

namespace {

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// EVP's decoder says only that it failed; say why, in the manner of a
// decoder's own description. The key text is a secret: no byte of it and no
// place of one is ever named, only lengths.
std::optional<std::string> base64_fault(std::string_view text) {
  std::size_t padding_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (padding_at == text.size()) padding_at = i;
      continue;
    }
    if (base64_alphabet.find(static_cast<char>(c)) == std::string_view::npos || padding_at != text.size()) {
      return std::string("Invalid character in the key text.");
    }
  }
  const std::size_t symbols = padding_at;
  const std::size_t padding = text.size() - padding_at;
  if (symbols % 4 == 1) return fmt::format("Invalid input length {}.", text.size());
  if (padding > 0 && (padding > 2 || text.size() % 4 != 0 || (symbols % 4) + padding != 4)) {
    return std::string("Invalid padding.");
  }
  return std::nullopt;
}

std::mutex key_mutex;
std::optional<DatamapAesKey> process_key;

const std::string file_opening_error = "Datamap file opening error.";
const std::string file_too_short_error = "Datamap file too short (not a datamap file).";
const std::string file_too_large_error = "Datamap file too large (not a datamap file).";
const std::string decryption_error = "Datamap decryption error (damaged file or another key).";
const std::string data_error = "Datamap data error";
const std::string sequence_error = "Data sequnce error";
const std::string parsing_error = "Data map parsing error";

}  // namespace

std::expected<DatamapAesKey, std::string> build_datamap_key_from(std::string_view key_text) {
  if (auto fault = base64_fault(key_text)) return std::unexpected("Key Decode Error:" + *fault);
  // EVP decodes whole groups of four; complete an unpadded tail.
  std::string text(key_text);
  while (text.size() % 4 != 0) text.push_back('=');
  std::vector<unsigned char> decoded(text.size() + 4);
  const openssl::EncodeContext decoder = openssl::new_encode_context();
  if (decoder.get() == nullptr) return std::unexpected(std::string("Key Decode Error:out of memory."));
  EVP_DecodeInit(decoder.get());
  int produced = 0;
  int finished = 0;
  const bool ok = EVP_DecodeUpdate(decoder.get(), decoded.data(), &produced,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size())) >= 0 &&
                  EVP_DecodeFinal(decoder.get(), decoded.data() + produced, &finished) == 1;
  const std::size_t length = ok ? static_cast<std::size_t>(produced + finished) : 0;
  std::expected<DatamapAesKey, std::string> result;
  if (!ok) {
    result = std::unexpected(std::string("Key Decode Error:Invalid Base64 text."));
  } else if (length != 33) {
    // The text carries one byte more than the key; the count reported is the decoded length less one.
    result = std::unexpected(
        fmt::format("Expected a Vec of length 32 but it was {}", static_cast<long long>(length) - 1));
  } else {
    DatamapAesKey key{};
    std::copy_n(decoded.begin(), key.size(), key.begin());
    result = key;
  }
  OPENSSL_cleanse(decoded.data(), decoded.size());
  OPENSSL_cleanse(text.data(), text.size());
  return result;
}

std::expected<DatamapAesKey, std::string> build_datamap_key() {
  std::string text = installation_setting(InstallationSetting::DatamapKey);
  auto key = build_datamap_key_from(text);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

std::expected<void, std::string> datamap_key_init() {
  std::lock_guard lock(key_mutex);
  if (process_key) return {};
  auto key = build_datamap_key();
  if (!key) return std::unexpected(key.error());
  process_key = *key;
  return {};
}

std::optional<DatamapAesKey> datamap_key() {
  std::lock_guard lock(key_mutex);
  return process_key;
}

namespace datamap {

void PaddedText::Free::operator()(char* p) const {
  std::free(p);
}

bool PaddedText::reserve_more(std::size_t extra) {
  const std::size_t needed = size_ + extra + simdjson::SIMDJSON_PADDING;
  if (needed <= capacity_) return true;
  const std::size_t wanted = std::max(needed, capacity_ + capacity_ / 2);
  // realloc moves large blocks by remapping pages, not by copying them.
  char* grown = static_cast<char*>(std::realloc(data_.get(), wanted));
  if (grown == nullptr) return false;
  static_cast<void>(data_.release());
  data_.reset(grown);
  capacity_ = wanted;
  return true;
}

PaddedText PaddedText::copy_of(std::string_view text) {
  PaddedText out;
  if (!out.reserve_more(text.size())) return out;
  std::copy(text.begin(), text.end(), out.end());
  out.grow(text.size());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO never waits for a writer; links are
  // followed, and whatever they lead to must be a regular file (a device or a
  // FIFO has no end, or no end soon).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_opening_error);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(file_opening_error);
  }
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_file_size) {
    ::close(fd);
    return std::unexpected(file_too_large_error);
  }
  // Sized from the file's length, one byte over so the end is seen in the
  // same read; a file that grows meanwhile is read on in larger steps, up to
  // the largest file the format can hold.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > max_file_size) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 65536, max_file_size + 1));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or a read error: keep what was read
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (filled > max_file_size) return std::unexpected(file_too_large_error);
  bytes.resize(filled);
  return bytes;
}

std::expected<std::span<std::uint8_t>, std::string> decrypt(const DatamapAesKey& key,
                                                            std::span<std::uint8_t> file) {
  if (file.size() < header_size) return std::unexpected(file_too_short_error);
  std::array<unsigned char, tag_size> tag{};
  std::copy_n(file.begin() + tag_offset, tag_size, tag.begin());
  const std::span<std::uint8_t> text = file.subspan(header_size);

  const openssl::CipherContext cipher = openssl::new_cipher_context();
  if (cipher.get() == nullptr) return std::unexpected(decryption_error);
  if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), file.data() + nonce_offset) != 1) {
    return std::unexpected(decryption_error);
  }
  // EVP counts in int: feed large files in pieces. Decrypting in place is allowed.
  constexpr std::size_t piece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const int length = static_cast<int>(std::min(piece, text.size() - at));
    int written = 0;
    if (EVP_DecryptUpdate(cipher.get(), text.data() + at, &written, text.data() + at, length) != 1 ||
        written != length) {
      return std::unexpected(decryption_error);
    }
  }
  if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1) {
    return std::unexpected(decryption_error);
  }
  unsigned char tail[16];
  int tail_length = 0;
  // Final is where the tag is checked: 0 means it does not verify.
  if (EVP_DecryptFinal_ex(cipher.get(), tail, &tail_length) <= 0) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(decryption_error);
  }
  return text;
}

std::expected<PaddedText, std::string> inflate(std::span<const std::uint8_t> gzip) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::unexpected(data_error);
  PaddedText out;
  // The gzip trailer holds the text's length modulo 4 GiB: a good size,
  // trusted only within deflate's largest ratio, and only once the text has
  // outgrown a small first buffer (a damaged stream fails before that).
  std::size_t hinted = 0;
  if (gzip.size() >= 18) {
    const std::uint8_t* t = gzip.data() + gzip.size() - 4;
    hinted = std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
    if (hinted > gzip.size() * 1032 + 4096) hinted = 0;
  }
  const std::size_t first = std::min(gzip.size() * 4 + 4096, max_document_size);
  if (!out.reserve_more(hinted != 0 && hinted < first ? hinted + 1 : first)) {
    inflateEnd(&stream);
    return std::unexpected(data_error);
  }

  std::size_t offered = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0 && offered < gzip.size()) {
      const std::size_t count = std::min<std::size_t>(gzip.size() - offered, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(gzip.data() + offered);
      stream.avail_in = static_cast<uInt>(count);
      offered += count;
    }
    if (out.room() == 0) {
      // No text beyond what the JSON parser takes: a longer one could never be read.
      if (out.size() >= max_document_size) break;
      const std::size_t more = hinted > out.size() ? hinted + 1 - out.size() : out.size() / 2 + 4096;
      if (!out.reserve_more(std::min(more, max_document_size - out.size()))) break;
    }
    const std::size_t room = std::min<std::size_t>(out.room(), UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out.end());
    stream.avail_out = static_cast<uInt>(room);
    status = ::inflate(&stream, Z_NO_FLUSH);
    out.grow(room - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_out == 0) status = Z_OK;  // only the output was full
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0 && offered == gzip.size();
  inflateEnd(&stream);
  if (!whole) return std::unexpected(data_error);
  return out;
}

bool is_utf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

std::unique_ptr<simdjson::dom::parser> new_parser(std::size_t size) {
  auto parser = std::make_unique<simdjson::dom::parser>();
  if (parser->allocate(size, max_nesting) != simdjson::SUCCESS) return nullptr;
  return parser;
}

std::expected<DatamapDocument, std::string> parse(const PaddedText& text) {
  DatamapDocument document{new_parser(text.size()), {}};
  if (!document.parser) return std::unexpected(parsing_error);
  // The buffer has the padding the parser needs, so it parses in place.
  auto parsed = document.parser->parse(text.view().data(), text.size(), false);
  if (parsed.error() != simdjson::SUCCESS) return std::unexpected(parsing_error);
  document.root = parsed.value_unsafe();
  return document;
}

}  // namespace datamap

std::expected<DatamapDocument, std::string> read_datamap_file(const DatamapAesKey& key,
                                                              std::filesystem::path path) {
  auto file = datamap::read_file(path);
  if (!file) return std::unexpected(file.error());
  auto plain = datamap::decrypt(key, *file);
  if (!plain) return std::unexpected(plain.error());
  auto text = datamap::inflate(*plain);
  if (!text) return std::unexpected(text.error());
  if (!datamap::is_utf8(text->view())) return std::unexpected(sequence_error);
  return datamap::parse(*text);
}

}  // namespace qm
