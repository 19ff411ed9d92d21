// Datamap files: the key builder and the reader, on real sealed files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/QuillmateEncryptionEngine.h"
#include "lib/datamap-writer.h"
#include "support/hostile-files.h"
#include "support/x-session.h"

namespace {

namespace datamap = qm::datamap;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Key bytes follow seed + 7·i, wrapped to 8 bits. Seed 1 starts 1, 8, 15, and seed 2 gives a
// wholly different key for the another-key case.
qm::DatamapAesKey test_key(std::uint8_t seed) {
  qm::DatamapAesKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// The tests compare read-back text with this string, so it is written in the compact form, without
// spaces, that simdjson::to_string produces.
const std::string document = R"({"longest_input_io":3,"root":{"c":{"b":{"a":{"o>":"xyz"}}}}})";

// Encrypts the bytes as they are, without packing them as a document, so cases can seal contents
// the reader must reject. On failure the test is marked failed and empty bytes are returned.
Bytes sealed(const qm::DatamapAesKey& key, const Bytes& plaintext) {
  auto file = datamap::seal(key, plaintext);
  EXPECT_TRUE(file.has_value());
  return file.value_or(Bytes{});
}

// Gzips the text, with the same failure handling as sealed.
Bytes gzipped(std::string_view text) {
  auto bytes = datamap::gzip(text);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

class DatamapFile : public ::testing::Test {
 protected:
  qm::test::TempDir dir;
  // Every test in the fixture reads and writes with the seed-1 key in a fresh temporary folder.
  const qm::DatamapAesKey key = test_key(1);

  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto path = std::filesystem::path(dir.path()) / name;
    EXPECT_TRUE(datamap::write_file(path, bytes).has_value());
    return path;
  }
  // Every call writes to the same x.map, replacing the previous case's file.
  std::expected<qm::DatamapDocument, std::string> read(const Bytes& bytes) {
    return qm::read_datamap_file(key, write("x.map", bytes));
  }
};

TEST_F(DatamapFile, ReadsTheDocumentOfAPackedFile) {
  auto file = datamap::pack_document(key, document);
  ASSERT_TRUE(file.has_value());
  // Longer than the header, so the file carries ciphertext after it.
  ASSERT_GT(file->size(), datamap::header_size);
  auto read_back = read(*file);
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(simdjson::to_string(read_back->root), document);
  // The document stays valid when moved away from the call.
  qm::DatamapDocument moved = std::move(*read_back);
  EXPECT_EQ(int64_t(moved.root["longest_input_io"]), 3);
}

TEST_F(DatamapFile, BytesOutsideNonceTagAndCiphertextAreNotRead) {
  Bytes file = datamap::pack_document(key, document).value();
  // Bytes 0–3 and every byte from 32 to the end of the header are overwritten. Since the read
  // still succeeds, the nonce and the tag lie between those two ranges.
  for (std::size_t i = 0; i < 4; ++i) file[i] = 0xEE;
  for (std::size_t i = 32; i < datamap::header_size; ++i) file[i] = static_cast<std::uint8_t>(i);
  auto read_back = read(file);
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(simdjson::to_string(read_back->root), document);
}

TEST_F(DatamapFile, EveryDamageGivesItsErrorText) {
  const std::string decryption = "Datamap decryption error (damaged file or another key).";
  const std::string too_short = "Datamap file too short (not a datamap file).";
  const Bytes good = datamap::pack_document(key, document).value();
  // Flips the lowest bit of one byte; an index past the end leaves the copy unchanged.
  const auto changed = [&](std::size_t at) {
    Bytes file = good;
    if (at < file.size()) file.at(at) ^= 0x01;
    return file;
  };
  const Bytes gzip_of_doc = gzipped(document);
  Bytes gzip_with_tail = gzip_of_doc;
  gzip_with_tail.push_back(0);
  // Drops the last five bytes: the four-byte length and one CRC byte of the gzip trailer.
  Bytes cut_gzip(gzip_of_doc.begin(), gzip_of_doc.end() - 5);
  Bytes bad_crc = gzip_of_doc;
  // In the gzip trailer, the CRC-32 takes the four bytes before the final four-byte length, so
  // size − 6 falls inside the CRC.
  bad_crc[bad_crc.size() - 6] ^= 0xFF;
  const Bytes not_gzip(document.begin(), document.end());

  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  // The expected texts show the order of checks. Length comes first: 139 bytes is too short, while
  // 140 reaches the tag check. Then come authentication, gzip, UTF-8 and JSON, and a file that
  // fails an early check never reaches a later one.
  const std::vector<Case> cases = {
      {"empty file", {}, too_short},
      {"139 bytes", Bytes(139, 0), too_short},
      {"140 bytes, tag of nothing wrong", Bytes(140, 0), decryption},
      {"one ciphertext byte flipped", changed(datamap::header_size + 3), decryption},
      {"last ciphertext byte flipped", changed(good.size() - 1), decryption},
      {"one tag byte flipped", changed(datamap::tag_offset + 15), decryption},
      {"one nonce byte flipped", changed(datamap::nonce_offset), decryption},
      {"last byte cut off", Bytes(good.begin(), good.end() - 1), decryption},
      {"another key", datamap::pack_document(test_key(2), document).value(), decryption},
      {"140 bytes sealing nothing", sealed(key, {}), "Datamap data error"},
      {"plaintext not gzip", sealed(key, not_gzip), "Datamap data error"},
      {"gzip cut short", sealed(key, cut_gzip), "Datamap data error"},
      {"gzip with a bad check value", sealed(key, bad_crc), "Datamap data error"},
      {"bytes after the gzip stream", sealed(key, gzip_with_tail), "Datamap data error"},
      {"not UTF-8", sealed(key, gzipped("{\"root\":\"\xC3\x28\"}")), "Data sequnce error"},
      {"UTF-8 but not JSON", sealed(key, gzipped("{\"root\": {")), "Data map parsing error"},
      {"empty text", sealed(key, gzipped("")), "Data map parsing error"},
  };
  for (const Case& c : cases) {
    auto result = read(c.file);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

TEST_F(DatamapFile, MissingFileIsAnOpeningError) {
  auto result = qm::read_datamap_file(key, std::filesystem::path(dir.path()) / "absent.map");
  ASSERT_FALSE(result.has_value());
  // A missing path fails at opening rather than at any length check.
  EXPECT_EQ(result.error(), "Datamap file opening error.");
}

// Only a regular file, after links, is read: opening never waits on a FIFO, a
// device without end is never read into memory, and no file beyond the
// largest datamap file is taken in.
TEST_F(DatamapFile, WhatIsNotARegularFileIsAnOpeningError) {
  const std::string opening = "Datamap file opening error.";
  const fs::path base = dir.path();
  const fs::path good = write("good.map", datamap::pack_document(key, document).value());
  fs::create_symlink(good, base / "link-to-good.map");
  // A link to /dev/zero must be rejected like the device itself, so the check looks at what the
  // link points to.
  fs::create_symlink("/dev/zero", base / "zero.map");
  qm::test::make_fifo(base / "fifo.map");
  fs::create_symlink(base / "fifo.map", base / "link-to-fifo.map");
  fs::create_directory(base / "folder.map");
  // Two links naming each other never resolve to a file.
  fs::create_symlink(base / "loop-b.map", base / "loop-a.map");
  fs::create_symlink(base / "loop-a.map", base / "loop-b.map");
  fs::create_symlink(base / "absent", base / "dangling.map");
  const fs::path huge = base / "huge.map";  // sparse: no disk used
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate to one byte past max_file_size makes a file that is too long without writing any
    // data. It passes the regular-file check and reaches the size check, which has its own error
    // text.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(datamap::max_file_size + 1)), 0);
    ::close(fd);
  }
  struct Case {
    fs::path path;
    std::string error;  // empty: the document is read
  };
  const std::vector<Case> cases = {
      {base / "link-to-good.map", ""},  {"/dev/zero", opening},
      {base / "zero.map", opening},     {"/dev/null", opening},
      {base / "fifo.map", opening},     {base / "link-to-fifo.map", opening},
      {base / "folder.map", opening},   {base / "loop-a.map", opening},
      {base / "dangling.map", opening}, {huge, "Datamap file too large (not a datamap file)."},
  };
  for (const Case& c : cases) {
    // The document's text, or the error.
    auto result = qm::test::without_hanging(
        [&]() -> std::expected<std::string, std::string> {
          auto read = qm::read_datamap_file(key, c.path);
          if (!read) return std::unexpected(read.error());
          return simdjson::to_string(read->root);
        },
        {base / "fifo.map"});
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error();
      EXPECT_EQ(*result, document);
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), c.error) << c.path;
    }
  }
}

// Reads the whole file into a string of its reported size.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The writer never writes into a file that is there already, whatever its
// name: a link at the old temporary name or at the target is left pointing
// at its untouched file, and the target becomes a file of its own.
TEST_F(DatamapFile, WritingGoesThroughNoLinkAndLeavesNoTemporaryFile) {
  const fs::path base = dir.path();
  const fs::path victim = base / "victim.txt";
  std::ofstream(victim) << "keep me";
  const Bytes bytes = datamap::pack_document(key, document).value();
  const std::string expected(bytes.begin(), bytes.end());
  for (const char* link : {"out.map.partial", "out.map"}) {
    // On the second pass out.map is the regular file left by the first pass, and it must go before
    // the link can be made there.
    fs::remove(base / "out.map");
    fs::create_symlink(victim, base / link);
    ASSERT_TRUE(datamap::write_file(base / "out.map", bytes).has_value()) << link;
    // The link's target still holds its original text, so nothing was written through the link.
    EXPECT_EQ(contents(victim), "keep me") << link;
    EXPECT_FALSE(fs::is_symlink(base / "out.map")) << link;
    EXPECT_EQ(contents(base / "out.map"), expected) << link;
    fs::remove(base / link);
  }
  // A failing rename (a folder at the target) leaves nothing behind either.
  fs::remove(base / "out.map");
  // A folder at the target makes the final rename fail.
  fs::create_directory(base / "out.map");
  EXPECT_FALSE(datamap::write_file(base / "out.map", bytes).has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(base)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // Only the folder and the untouched victim remain: no temporary file survives the failed write.
  EXPECT_EQ(left, (std::vector<std::string>{"out.map", "victim.txt"}));
}

// Two writers to one target each write a file of their own: both succeed and
// the target is one of the two files, whole.
TEST_F(DatamapFile, TwoWritersToOneTargetNeverShareAFile) {
  const fs::path target = fs::path(dir.path()) / "shared.map";
  // Two 1 MiB buffers with different fills, large enough that interleaved writes would show up as
  // a mixed file, tried over 50 rounds.
  const Bytes first(1 << 20, 0x11), second(1 << 20, 0x22);
  for (int round = 0; round < 50; ++round) {
    // The barrier releases both writers together so that their writes overlap.
    std::barrier start(2);
    bool ok[2] = {false, false};
    auto writer = [&](int which) {
      start.arrive_and_wait();
      ok[which] = datamap::write_file(target, which == 0 ? first : second).has_value();
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    ASSERT_TRUE(ok[0] && ok[1]) << "round " << round;
    const std::string now = contents(target);
    ASSERT_TRUE(now == std::string(first.begin(), first.end()) ||
                now == std::string(second.begin(), second.end()))
        << "round " << round << ": a mixed file";
  }
  // One entry is left, the shared target, with no temporary file from either writer.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(DatamapFile, ExactHeaderWithValidTagReadsAnEmptyPlaintext) {
  // 140 bytes: the ciphertext is empty and only the tag decides.
  Bytes file = sealed(key, {});
  ASSERT_EQ(file.size(), datamap::header_size);
  auto plain = datamap::decrypt(key, file);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->empty());
}

// 50000 shorthand entries give a document far larger than the small one; only the length of the
// read-back text is compared.
TEST_F(DatamapFile, LargeDocumentInflatesWhole) {
  std::vector<datamap::Shorthand> entries;
  for (int i = 0; i < 50000; ++i)
    entries.push_back({fmt::format("s{}x", i), fmt::format("output number {}", i)});
  const std::string big = datamap::tree_document(entries);
  auto read_back = read(datamap::pack_document(key, big).value());
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(simdjson::to_string(read_back->root).size(), big.size());
}

// The key text: 44 Base64 characters decoding to 33 bytes, of which the key is the first 32.
TEST(DatamapKey, BuildsFromTextOrSaysWhatIsWrong) {
  const std::string key_33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";  // bytes 0..32
  auto key = qm::build_datamap_key_from(key_33);
  ASSERT_TRUE(key.has_value()) << key.error();
  for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);

  struct Case {
    std::string text;
    std::string error;
  };
  // The reported count is the decoded length minus one. 44 characters with one '=' decode to 32
  // bytes and report 31, 48 characters with '==' decode to 34 and report 33, and an empty text
  // decodes to nothing and reports -1. Only exactly 33 decoded bytes are accepted.
  const std::vector<Case> cases = {
      {"AAECA", "Key Decode Error:Invalid input length 5."},
      {"AAE===", "Key Decode Error:Invalid padding."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "Expected a Vec of length 32 but it was 31"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", "Expected a Vec of length 32 but it was 33"},
      {"", "Expected a Vec of length 32 but it was -1"},
  };
  for (const Case& c : cases) {
    auto built = qm::build_datamap_key_from(c.text);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_EQ(built.error(), c.error) << c.text;
  }
}

// The key text is a secret: an error names no byte of it and no place of one.
TEST(DatamapKey, ABadCharacterIsReportedWithoutAnyPartOfTheKeyText) {
  const std::string invalid = "Key Decode Error:Invalid character in the key text.";
  // A bad character at the end, a bad character at the start, a space, a two-byte UTF-8 character,
  // misplaced padding and an embedded NUL all give the same fixed text. The explicit length of 44
  // keeps the NUL and the characters after it in the last string.
  for (const std::string& text : std::vector<std::string>{
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8!", "!AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
           "AAE CAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
           "AAECAwQFBgcI\xC3\xA9oLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "AA=A",
           "AA=AAA==", std::string("AAEC\0wQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 44)}) {
    auto built = qm::build_datamap_key_from(text);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), invalid);
  }
}

TEST(DatamapKey, ComesFromTheInstallationSetting) {
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
  // With the variable unset, the default key text built into the program is used.
  EXPECT_TRUE(qm::build_datamap_key().has_value()) << "the build's default key text must be valid";
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 1);
  auto key = qm::build_datamap_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[31], 31);
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAAA", 1);
  // "AAAA" decodes to three bytes, reported as 2 by the same minus-one count.
  EXPECT_EQ(qm::build_datamap_key().error(), "Expected a Vec of length 32 but it was 2");
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
}

TEST(DatamapKey, ProcessKeyIsBuiltOnceAndAFailureLeavesItAbsent) {
  ::setenv("QUILLMATE_DATAMAP_KEY", "not base64!", 1);
  // A text that is not Base64 makes init fail, and datamap_key() then has no value.
  EXPECT_FALSE(qm::datamap_key_init().has_value());
  EXPECT_FALSE(qm::datamap_key().has_value());
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 1);
  ASSERT_TRUE(qm::datamap_key_init().has_value());
  ASSERT_TRUE(qm::datamap_key().has_value());
  // Once built it is kept, whatever the setting says later.
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAAA", 1);
  // Init succeeds again and keeps the first key: byte 5 is still 5, taken from the earlier text.
  EXPECT_TRUE(qm::datamap_key_init().has_value());
  EXPECT_EQ((*qm::datamap_key())[5], 5);
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
}

}  // namespace
