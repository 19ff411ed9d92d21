// Datamap files: the key builder and the reader, on real sealed files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/QuillmateEncryptionEngine.h"
#include "lib/datamap-writer.h"
#include "support/x-session.h"

namespace {

namespace datamap = qm::datamap;
using Bytes = std::vector<std::uint8_t>;

qm::DatamapAesKey test_key(std::uint8_t seed) {
  qm::DatamapAesKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

const std::string document = R"({"longest_input_io":3,"root":{"c":{"b":{"a":{"o>":"xyz"}}}}})";

Bytes sealed(const qm::DatamapAesKey& key, const Bytes& plaintext) {
  auto file = datamap::seal(key, plaintext);
  EXPECT_TRUE(file.has_value());
  return file.value_or(Bytes{});
}

Bytes gzipped(std::string_view text) {
  auto bytes = datamap::gzip(text);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

class DatamapFile : public ::testing::Test {
 protected:
  qm::test::TempDir dir;
  const qm::DatamapAesKey key = test_key(1);

  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto path = std::filesystem::path(dir.path()) / name;
    EXPECT_TRUE(datamap::write_file(path, bytes).has_value());
    return path;
  }
  std::expected<qm::DatamapDocument, std::string> read(const Bytes& bytes) {
    return qm::read_datamap_file(key, write("x.map", bytes));
  }
};

TEST_F(DatamapFile, ReadsTheDocumentOfAPackedFile) {
  auto file = datamap::pack_document(key, document);
  ASSERT_TRUE(file.has_value());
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
  const auto changed = [&](std::size_t at) {
    Bytes file = good;
    if (at < file.size()) file.at(at) ^= 0x01;
    return file;
  };
  const Bytes gzip_of_doc = gzipped(document);
  Bytes gzip_with_tail = gzip_of_doc;
  gzip_with_tail.push_back(0);
  Bytes cut_gzip(gzip_of_doc.begin(), gzip_of_doc.end() - 5);
  Bytes bad_crc = gzip_of_doc;
  bad_crc[bad_crc.size() - 6] ^= 0xFF;
  const Bytes not_gzip(document.begin(), document.end());

  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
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
  EXPECT_EQ(result.error(), "Datamap file opening error.");
}

TEST_F(DatamapFile, ExactHeaderWithValidTagReadsAnEmptyPlaintext) {
  // 140 bytes: the ciphertext is empty and only the tag decides.
  Bytes file = sealed(key, {});
  ASSERT_EQ(file.size(), datamap::header_size);
  auto plain = datamap::decrypt(key, file);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->empty());
}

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
  for (const std::string& text : std::vector<std::string>{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8!",
                                 "!AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
                                 "AAE CAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
                                 "AAECAwQFBgcI\xC3\xA9oLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "AA=A", "AA=AAA==",
                                 std::string("AAEC\0wQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 44)}) {
    auto built = qm::build_datamap_key_from(text);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), invalid);
  }
}

TEST(DatamapKey, ComesFromTheInstallationSetting) {
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
  EXPECT_TRUE(qm::build_datamap_key().has_value()) << "the build's default key text must be valid";
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 1);
  auto key = qm::build_datamap_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[31], 31);
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAAA", 1);
  EXPECT_EQ(qm::build_datamap_key().error(), "Expected a Vec of length 32 but it was 2");
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
}

TEST(DatamapKey, ProcessKeyIsBuiltOnceAndAFailureLeavesItAbsent) {
  ::setenv("QUILLMATE_DATAMAP_KEY", "not base64!", 1);
  EXPECT_FALSE(qm::datamap_key_init().has_value());
  EXPECT_FALSE(qm::datamap_key().has_value());
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 1);
  ASSERT_TRUE(qm::datamap_key_init().has_value());
  ASSERT_TRUE(qm::datamap_key().has_value());
  // Once built it is kept, whatever the setting says later.
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAAA", 1);
  EXPECT_TRUE(qm::datamap_key_init().has_value());
  EXPECT_EQ((*qm::datamap_key())[5], 5);
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
}

}  // namespace
