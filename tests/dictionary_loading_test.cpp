// Dictionary loading from ./map-data/: folder cases, load order, failures, debug lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/QuillmateEncryptionEngine.h"
#include "lib/ReverseTree.h"
#include "lib/datamap-writer.h"
#include "lib/process-flags.h"
#include "support/dictionary-document.h"
#include "support/hostile-files.h"
#include "support/x-session.h"

namespace {

namespace fs = std::filesystem;
namespace datamap = qm::datamap;

// The same text goes into QUILLMATE_DATAMAP_KEY in SetUp and into the fixture's key, so files the
// test packs and the key the loader builds from the environment agree;
// KeyBuildFailureIsTheLoadError swaps the variable to show what a bad text gives.
const char* const key_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// Windows file time of a Unix time.
std::uint64_t file_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Adds the offset between the two epochs, scales whole seconds to 100-nanosecond ticks and drops
  // the leftover nanoseconds: file_time(0, 250) is 11644473600 * 10'000'000 + 2, the last 50
  // nanoseconds lost to integer division.
  return static_cast<std::uint64_t>(seconds + 11644473600) * 10'000'000u + nanoseconds / 100u;
}

// A temporary working folder with map-data/ in it; the test runs inside it.
class Loading : public ::testing::Test {
 protected:
  // A fresh folder for each test, so map-data/ is absent until a helper makes it; the first test
  // relies on that.
  qm::test::TempDir dir;
  // Read when the fixture is built, before SetUp moves into dir, so TearDown can go back to it.
  fs::path previous = fs::current_path();
  // value() throws from the fixture's constructor if the text builds no key, failing every test
  // before SetUp runs.
  qm::DatamapAesKey key = qm::build_datamap_key_from(key_text).value();

  void SetUp() override {
    ::setenv("QUILLMATE_DATAMAP_KEY", key_text, 1);
    // Every load below names the relative ./map-data/, so it resolves inside dir.
    fs::current_path(dir.path());
  }
  void TearDown() override {
    fs::current_path(previous);
    ::unsetenv("QUILLMATE_DATAMAP_KEY");
    // The debug switch outlives the test; turning it off keeps
    // DebugLinesNameEveryFileBeforeAnyIsRead from printing into later tests.
    qm::set_debug_switch(false);
  }

  // create_directories does not fail when the folder exists, so each write may call it again.
  void make_folder() { fs::create_directories("map-data"); }
  // A datamap file holding the shorthands, its write time set to `seconds`.
  void map(const std::string& name, const std::vector<datamap::Shorthand>& entries, std::int64_t seconds) {
    // Packs with the fixture's key; value() throws if packing fails.
    write_bytes(name, datamap::pack_document(key, datamap::tree_document(entries)).value(), seconds);
  }
  void write_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes, std::int64_t seconds) {
    make_folder();
    const fs::path path = fs::path("map-data") / name;
    ASSERT_TRUE(datamap::write_file(path, bytes).has_value());
    // The first timespec is the access time, the second the write time; both get `seconds`, and
    // the write time sets the load order.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Only the first hit counts, and no hit gives "", so an expected "" means the shorthand is
  // absent.
  static std::string output_of(qm::ReverseTree& tree, const std::string& typed) {
    qm::SearchResult result = qm::reverse_tree_search(tree, typed);
    return result.searchHits.empty() ? std::string() : result.searchHits.front().output;
  }
};

TEST_F(Loading, FolderAndFileCasesGiveTheirErrors) {
  qm::ReverseTree tree = qm::reverse_tree_new();
  // No map-data/ at all.
  EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(), "Data map directory accessing error!");
  {
    std::FILE* f = std::fopen("map-data", "w");  // a file where the folder should be
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A regular file at the folder's path gets the same error as a missing folder.
    EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(), "Data map directory accessing error!");
    fs::remove("map-data");
  }
  make_folder();
  // An empty folder has its own error, distinct from the missing one.
  EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(), "Datamap files access error!");
  // None of these qualifies: a sub-folder x.map, another case, no extension, another extension, a dangling
  // link.
  fs::create_directory("map-data/x.map");
  // Each of these is skipped, so the folder still counts as holding no datamap.
  map("x.MAP", {{"ab", "x"}}, 1000);
  map(".map", {{"ab", "x"}}, 1000);
  map("x.map.txt", {{"ab", "x"}}, 1000);
  fs::create_symlink("absent.map", "map-data/dangling.map");
  fs::create_directory("elsewhere");
  fs::create_directory_symlink("../elsewhere", "map-data/folder-link.map");
  EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(), "Datamap files access error!");
  // The call without a path reports the same error, reading ./map-data/ from the working folder.
  EXPECT_EQ(qm::load_datamaps().error(), "Datamap files access error!");
  // Failed loads leave the tree untouched.
  EXPECT_TRUE(tree.empty());
}

TEST_F(Loading, FilesMergeOldestFirstSoTheNewestWins) {
  // Named first but written last: by write time the order is b (1,000,000), c.d (1,500,000), a
  // (2,000,000), so a merges last and its "abc" replaces b's.
  map("a.map", {{"abc", "from a"}, {"only", "in a"}}, 2'000'000);  // written later
  map("b.map", {{"abc", "from b"}, {"more", "in b"}}, 1'000'000);
  map("c.d.map", {{"cd", "dotted name"}}, 1'500'000);
  ASSERT_TRUE(qm::load_datamaps().has_value());
  // The found names come back in merge order, not name order.
  EXPECT_EQ(qm::datamap_files(), (std::vector<std::string>{"b.map", "c.d.map", "a.map"}));
  qm::ReverseTree& tree = qm::dictionary_tree();
  EXPECT_EQ(output_of(tree, "abc"), "from a");
  EXPECT_EQ(output_of(tree, "more"), "in b");
  EXPECT_EQ(output_of(tree, "only"), "in a");
  EXPECT_EQ(output_of(tree, "cd"), "dotted name");
  // Five entries but "abc" is shared, leaving four outputs.
  EXPECT_EQ(qm::reverse_tree_output_count(tree), 4u);
  // The longest shorthands, "only" and "more", are four bytes.
  EXPECT_EQ(tree.longest_input_io, 4u);
}

TEST_F(Loading, AFailingFileStopsTheLoadWithItsError) {
  map("first.map", {{"one", "1"}}, 1000);
  std::vector<std::uint8_t> broken =
      datamap::pack_document(key, datamap::tree_document(std::vector<datamap::Shorthand>{{"two", "2"}}))
          .value();
  // Flipping one bit of the authentication tag makes decryption fail.
  broken[datamap::tag_offset] ^= 0x80;
  write_bytes("second.map", broken, 2000);
  // Newest, so it would be read last; the load stops at second.map and never reports this file's
  // error.
  write_bytes("third.map", std::vector<std::uint8_t>(10, 0), 3000);  // would be "too short" if read
  qm::ReverseTree tree = qm::reverse_tree_new();
  auto loaded = qm::load_datamaps_from("./map-data/", tree);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Datamap decryption error (damaged file or another key).");
  // Entries merged before the failure stay in the tree; a failed load is not rolled back.
  EXPECT_EQ(output_of(tree, "one"), "1");
  EXPECT_EQ(output_of(tree, "two"), "");
}

TEST_F(Loading, ReaderErrorsReachTheCaller) {
  const auto sealed_gzip = [&](std::string_view text) {
    return datamap::seal(key, datamap::gzip(text).value()).value();
  };
  const auto raw = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  struct Case {
    std::vector<std::uint8_t> file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(139, 1), "Datamap file too short (not a datamap file)."},
      {datamap::seal(key, raw("plain")).value(), "Datamap data error"},
      {sealed_gzip("\xFF\xFE"), "Data sequnce error"},
      {sealed_gzip("not json"), "Data map parsing error"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so only one datamap is present per load.
    write_bytes("only.map", c.file, 1000);
    qm::ReverseTree tree = qm::reverse_tree_new();
    EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(), c.error);
  }
  // A file that cannot be opened.
  ::chmod("map-data/only.map", 0);
  // root ignores permission bits and could open the file, so the check runs only for other users.
  if (::geteuid() != 0) {
    qm::ReverseTree tree = qm::reverse_tree_new();
    EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(), "Datamap file opening error.");
  }
}

// A shorthand of 1,021 bytes, the longest the writers let through, loads and
// expands; one byte more, or far more, is the parsing error, whatever wrote
// the file.
TEST_F(Loading, TheLongestShorthandLoadsAndALongerOneIsAParsingError) {
  struct Case {
    std::size_t length;
    bool loads;
  };
  // 1,021 is the limit, 1,022 one past it, 100,000 far past it.
  for (const Case& c : std::vector<Case>{{1021, true}, {1022, false}, {100000, false}}) {
    const std::string shorthand(c.length, 'a');
    // The short "ok" entry shows that a rejected long shorthand takes the whole file down with it.
    map("long.map", {{"ok", "fine"}, {shorthand, "x"}}, 1000);
    qm::ReverseTree tree = qm::reverse_tree_new();
    auto loaded = qm::load_datamaps_from("./map-data/", tree);
    if (c.loads) {
      ASSERT_TRUE(loaded.has_value()) << c.length << ": " << loaded.error();
      // longest_input_io is the shorthand's byte length.
      EXPECT_EQ(tree.longest_input_io, c.length);
      EXPECT_EQ(output_of(tree, shorthand), "x");
      EXPECT_EQ(output_of(tree, "ok"), "fine");
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.length;
      EXPECT_EQ(loaded.error(), "Data map parsing error") << c.length;
    }
  }
}

// A .map entry that is not a regular file fails the load with the reader's
// opening error: the start-up ends with its error instead of waiting forever
// on a FIFO or reading a device without end.
TEST_F(Loading, EntriesThatAreNotRegularFilesFailTheLoadWithoutHanging) {
  make_folder();
  // Absolute, since the same paths are handed to without_hanging.
  const fs::path fifo = fs::absolute("map-data/f.map");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { qm::test::make_fifo(fifo); }},
      {"a link to a FIFO",
       [&] {
         qm::test::make_fifo(fs::absolute("fifo"));
         fs::create_symlink(fs::absolute("fifo"), fifo);
       }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", fifo); }},
      {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", fifo); }},
  };
  for (const Case& c : cases) {
    // Clears the last case; remove returns false without throwing when nothing is there.
    fs::remove(fifo);
    fs::remove("fifo");
    c.make();
    qm::ReverseTree tree = qm::reverse_tree_new();
    auto loaded = qm::test::without_hanging([&] { return qm::load_datamaps_from("./map-data/", tree); },
                                            {fifo, fs::absolute("fifo")});
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error(), "Datamap file opening error.") << c.what;
  }
}

// Control characters other than TAB and line feed would be typed as keys
// (a Backspace erasing the user's text): the loader leaves them out of the
// outputs and keeps the rest.
TEST_F(Loading, OutputsKeepNoControlCharacterButTabAndLineFeed) {
  qm::test::DictionaryDocument doc;
  doc.add("bs", "a\bb");
  doc.add("crlf", "line\r\nnext");
  // ESC and DEL are dropped, the printable "[2Jx" kept.
  doc.add("esc", "\x1b[2Jx\x7f");
  doc.add("tab", "a\tb\nc");
  // Every character is a control: the output becomes empty but the entry stays, giving the count
  // of five.
  doc.add("only", "\b\b");
  write_bytes("controls.map", datamap::pack_document(key, doc.json()).value(), 1000);
  qm::ReverseTree tree = qm::reverse_tree_new();
  ASSERT_TRUE(qm::load_datamaps_from("./map-data/", tree).has_value());
  EXPECT_EQ(output_of(tree, "bs"), "ab");
  EXPECT_EQ(output_of(tree, "crlf"), "line\nnext");
  EXPECT_EQ(output_of(tree, "esc"), "[2Jx");
  EXPECT_EQ(output_of(tree, "tab"), "a\tb\nc");
  EXPECT_EQ(qm::reverse_tree_output_count(tree), 5u);  // a shorthand whose output was all controls stays
}

TEST_F(Loading, KeyBuildFailureIsTheLoadError) {
  // The process key is built once; ctest runs every test in a process of its own.
  if (qm::datamap_key()) GTEST_SKIP() << "an earlier test of this process built the key";
  map("a.map", {{"ab", "x"}}, 1000);
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAAA", 1);
  qm::ReverseTree tree = qm::reverse_tree_new();
  EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(), "Expected a Vec of length 32 but it was 2");
  ::setenv("QUILLMATE_DATAMAP_KEY", "AAA*", 1);
  EXPECT_EQ(qm::load_datamaps_from("./map-data/", tree).error(),
            "Key Decode Error:Invalid character in the key text.");
}

TEST_F(Loading, ScanDescribesEachFile) {
  map("later.map", {{"ab", "x"}}, 1'700'000'100);
  map("earlier.map", {{"ab", "x"}}, 1'700'000'000);
  // Overrides map()'s times: access 1,600,000,000 s plus 5 ns, write 1,700,000,000 s plus
  // 123,456,789 ns, still before later.map's 1,700,000,100.
  const timespec times[2] = {{1'600'000'000, 5}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "map-data/earlier.map", times, 0), 0);
  map("other.txt", {{"ab", "x"}}, 1'600'000'000);
  fs::create_symlink("later.map", "map-data/link.map");  // links are followed

  // No extension filter: all four entries, other.txt included.
  auto all = qm::scan_directory("./map-data/", std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
  auto entries = qm::scan_directory("./map-data/", "map");
  ASSERT_TRUE(entries.has_value());
  // earlier.map, later.map and the link; sorted by write time, earlier.map comes first.
  ASSERT_EQ(entries->size(), 3u);
  const qm::directoryInformation& first = entries->front();
  EXPECT_EQ(first.name, "earlier.map");
  EXPECT_EQ(first.path, "./map-data/earlier.map");
  EXPECT_EQ(first.extention, "map");
  // 123,456,789 ns becomes 1,234,567 ticks; the last 89 ns are dropped.
  EXPECT_EQ(first.last_write_time, file_time(1'700'000'000, 123'456'789));
  EXPECT_EQ(first.last_access_time, file_time(1'600'000'000, 5));
  EXPECT_EQ(first.file_size, fs::file_size("map-data/earlier.map"));
  // Links are followed, so the link carries later.map's times and ties with it.
  EXPECT_EQ((*entries)[1].last_write_time, (*entries)[2].last_write_time);  // the link and its target
  EXPECT_EQ(qm::debug_text(first),
            fmt::format("directoryInformation {{ path: \"./map-data/earlier.map\", name: \"earlier.map\", "
                        "extention: \"map\", creation_time: {}, last_access_time: {}, last_write_time: {}, "
                        "file_size: {} }}",
                        first.creation_time, file_time(1'600'000'000, 5),
                        file_time(1'700'000'000, 123'456'789), first.file_size));
  // A missing folder is an error value, not an empty list.
  EXPECT_FALSE(qm::scan_directory("./absent/", "map").has_value());
}

TEST_F(Loading, EqualTimesKeepTheListingOrder) {
  for (const char* name : {"m.map", "b.map", "z.map", "a.map", "q.map"}) map(name, {{"ab", name}}, 5000);
  std::vector<std::string> listed;
  // directory_iterator gives no set order, so the expectation is the listing itself, not a sorted
  // one.
  for (const auto& entry : fs::directory_iterator("./map-data/")) listed.push_back(entry.path().filename());
  auto entries = qm::scan_directory("./map-data/", "map");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> scanned;
  for (const auto& entry : *entries) scanned.push_back(entry.name);
  EXPECT_EQ(scanned, listed);
  // The last in the listing is merged last and wins.
  qm::ReverseTree tree = qm::reverse_tree_new();
  ASSERT_TRUE(qm::load_datamaps_from("./map-data/", tree).has_value());
  // All five share one write time; with the listing order kept, the last listed merges last and
  // wins.
  EXPECT_EQ(output_of(tree, "ab"), listed.back());
}

TEST_F(Loading, NameThatIsNotUtf8StillLoads) {
  map("bad\xFFname.map", {{"ab", "loaded"}}, 1000);
  auto entries = qm::scan_directory("./map-data/", "map");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  // The name is left empty while the path holds a replacement character for the bad byte.
  EXPECT_EQ(entries->front().name, "");
  EXPECT_EQ(entries->front().extention, "map");
  EXPECT_EQ(entries->front().path, "./map-data/bad\xEF\xBF\xBDname.map");
  qm::ReverseTree tree = qm::reverse_tree_new();
  // The file still loads, even though its path string no longer matches the name on disk.
  ASSERT_TRUE(qm::load_datamaps_from("./map-data/", tree).has_value());
  EXPECT_EQ(output_of(tree, "ab"), "loaded");
}

TEST_F(Loading, DebugLinesNameEveryFileBeforeAnyIsRead) {
  std::vector<std::uint8_t> broken(200, 7);
  write_bytes("one.map", broken, 1000);  // fails when read
  map("two.map", {{"ab", "x"}}, 2000);
  auto entries = qm::scan_directory("./map-data/", "map").value();
  qm::set_debug_switch(true);
  ::testing::internal::CaptureStdout();
  qm::ReverseTree tree = qm::reverse_tree_new();
  EXPECT_FALSE(qm::load_datamaps_from("./map-data/", tree).has_value());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Both names and descriptions print although one.map fails: every file is described before the
  // first is read.
  const std::string expected = "Datamap Name: one.map\nAccess Datamap: " + qm::debug_text(entries[0]) +
                               "\nDatamap Name: two.map\nAccess Datamap: " + qm::debug_text(entries[1]) +
                               "\n";
  EXPECT_EQ(printed, expected);

  qm::set_debug_switch(false);
  ::testing::internal::CaptureStdout();
  // With the switch off, collecting names prints nothing.
  EXPECT_EQ(qm::collect_datamap_names(entries), (std::vector<std::string>{"one.map", "two.map"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(Loading, EachLoadReplacesTheFoundNames) {
  map("a.map", {{"ab", "x"}}, 1000);
  qm::ReverseTree tree = qm::reverse_tree_new();
  ASSERT_TRUE(qm::load_datamaps_from("./map-data/", tree).has_value());
  fs::remove("map-data/a.map");
  map("b.map", {{"ab", "y"}}, 1000);
  ASSERT_TRUE(qm::load_datamaps_from("./map-data/", tree).has_value());
  // The second load replaces the found names; a.map is gone, not appended to.
  EXPECT_EQ(qm::datamap_files(), std::vector<std::string>{"b.map"});
}

}  // namespace
