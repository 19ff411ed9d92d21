// The dictionary tool, run as its users run it: pack then check, bad input, other keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/QuillmateEncryptionEngine.h"
#include "lib/ReverseTree.h"
#include "lib/datamap-writer.h"
#include "lib/installation-settings.h"
#include "support/hostile-files.h"
#include "support/x-session.h"

// Declared here because POSIX requires the program to declare it; run_tool copies the test's own
// environment from it for each tool run.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The tool as the build places it; run_tool starts it by this path with no PATH search.
const std::string tool = QM_BINARY_DIR "/tools/quillmate-map/quillmate-map";
// Two different key texts: a file packed with key_b fails to check with key_a, as
// CheckReportsTheLoadersErrors shows. key_a is the key that run_tool and the tests use unless told
// otherwise.
const std::string key_a = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
const std::string key_b = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A";

// exit_code keeps -1 when the pipe or the spawn fails, or when the tool ends by a signal rather
// than by exiting.
struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs the tool with the datamap key setting given (empty: the build's default),
// its standard input read from the file `input`.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& key_text = key_a,
                 const std::string& input = "/dev/null") {
  // Every inherited QUILLMATE_DATAMAP_KEY is dropped, so the only key the tool sees is key_text;
  // an empty key_text leaves none at all.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("QUILLMATE_DATAMAP_KEY=")) continue;
    env.emplace_back(*e);
  }
  if (!key_text.empty()) env.push_back("QUILLMATE_DATAMAP_KEY=" + key_text);
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants null-ended arrays of char*. These point into the strings of argv and env,
  // which must outlive argp and envp; they do, since all are locals of this call.
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argp = pointers(argv);
  auto envp = pointers(env);
  int fds[2];
  // Both ends are close-on-exec, so the tool keeps only the copies made on its fds 1 and 2. On
  // failure the result is a default ToolRun: exit -1, no output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is opened in the child from `input`. With /dev/null the tool reads an immediate
  // end of file and never waits on a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // stdout and stderr share one pipe, so `output` keeps the order of the tool's writes across both
  // streams.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ToolRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  // No child was made, so there is nothing to wait for and exit_code stays -1.
  if (rc != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Loads the folder with the given key text in this process. The loader's own
// path keeps one process-wide key, which the tool runs above exercise.
qm::ReverseTree load_with(const std::string& key_text, const std::string& folder) {
  // value() throws when the key text is refused. Each test passes a key text that builds.
  const qm::DatamapAesKey key = qm::build_datamap_key_from(key_text).value();
  qm::ReverseTree tree = qm::reverse_tree_new();
  // A folder the scan cannot read records a failure and yields an empty tree.
  const auto entries = qm::scan_directory(folder, "map");
  EXPECT_TRUE(entries.has_value()) << folder;
  if (!entries) return tree;
  for (const auto& entry : *entries) {
    // A file that does not read records a failure, but the other files still load into the tree.
    auto document = qm::read_datamap_file(key, entry.location);
    EXPECT_TRUE(document.has_value()) << entry.path;
    if (document) qm::reverse_tree_load(tree, document->root);
  }
  // Compaction comes once, after every file has been loaded.
  qm::reverse_tree_compact(tree);
  return tree;
}

// Each test gets a fresh temporary folder. file() writes inputs beside "maps", never into it, so
// "maps" holds only what pack writes. The is_empty and entry-count checks rely on that.
class Tool : public ::testing::Test {
 protected:
  qm::test::TempDir dir;
  // This initializer uses dir, so dir must stay declared above folder.
  fs::path folder = fs::path(dir.path()) / "maps";

  void SetUp() override { fs::create_directory(folder); }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = fs::path(dir.path()) / name;
    // Written in binary, so a "\r\n" in the content reaches the tool unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string map_path(const std::string& name) { return (folder / name).string(); }
};

TEST_F(Tool, PackedListChecksAndLoadsWithTheSameKey) {
  // Comment and empty lines are skipped, and the CRLF line's "\r" does not end up in "by the way".
  // That leaves three shorthands, each of 3 bytes.
  const std::string list = file("list.tsv",
                                "# comment lines and empty lines are passed over\n\n"
                                "btw\tby the way\r\n"
                                "e.g\t\xC3\xA9g\xC3\xA9\n"
                                "teh\tthe\n");
  ToolRun pack = run_tool({"pack", "--list", list, "--out", map_path("a.map")});
  ASSERT_EQ(pack.exit_code, 0) << pack.output;
  ToolRun check = run_tool({"check", "--maps", folder.string()});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_EQ(check.output, "1 datamap file, 3 shorthands, longest shorthand 3 bytes\n");

  // Loading in-process with the same key proves the packed file is usable and not merely accepted
  // by check.
  qm::ReverseTree tree = load_with(key_a, folder.string());
  EXPECT_EQ(qm::reverse_tree_search(tree, "btw").searchHits.at(0).output, "by the way");
  EXPECT_EQ(qm::reverse_tree_search(tree, "e.g").searchHits.at(0).output, "\xC3\xA9g\xC3\xA9");
}

TEST_F(Tool, WholeWordsExpandOnlyAfterTheWordIsFinished) {
  const std::string list = file("list.tsv", "btw\tby the way\n");
  ASSERT_EQ(run_tool({"pack", "--whole-words", "--list", list, "--out", map_path("w.map")}).exit_code, 0);
  qm::ReverseTree tree = load_with(key_a, folder.string());
  // 5 is "btw" plus the two spaces that mark a whole word.
  EXPECT_EQ(tree.longest_input_io, 5u);
  struct Case {
    std::string typed, input, output;
  };
  for (const Case& c : std::vector<Case>{{"so btw ", " btw ", " by the way "},
                                         {"btw ", "btw ", "by the way "},
                                         {"(btw ", "btw ", "by the way "}}) {
    // Only the last longest_input_io characters are searched. For "so btw " (7 characters) that is
    // " btw ". The "(btw " case hits as "btw ", without the bracket, and its output has no leading
    // space.
    auto result = qm::reverse_tree_search(tree, c.typed.substr(c.typed.size() > 5 ? c.typed.size() - 5 : 0));
    ASSERT_EQ(result.searchHits.size(), 1u) << c.typed;
    EXPECT_EQ(result.searchHits[0].input, c.input) << c.typed;
    EXPECT_EQ(result.searchHits[0].output, c.output) << c.typed;
  }
  // No hit before the closing space or after a letter, so the word must be finished and stand
  // apart.
  EXPECT_TRUE(qm::reverse_tree_search(tree, " btw").searchHits.empty());
  EXPECT_TRUE(qm::reverse_tree_search(tree, "xbtw ").searchHits.empty());
}

TEST_F(Tool, PackedTreeDocumentReadsBackUnchanged) {
  // The keys run from the last character inward: "b" then "a" holds the replacement of "ab". The
  // root's own "o>" is kept as an ordinary child.
  const std::string document =
      R"({"longest_input_io":2,"root":{"b":{"a":{"o>":"x"}},"o>":"kept as a child"}})";
  const std::string tree_file = file("doc.json", document);
  ASSERT_EQ(run_tool({"pack", "--tree", tree_file, "--out", map_path("t.map")}).exit_code, 0);
  auto read = qm::read_datamap_file(qm::build_datamap_key_from(key_a).value(), map_path("t.map"));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The text must match byte for byte, so pack neither reorders keys nor reformats the document.
  EXPECT_EQ(simdjson::to_string(read->root), document);
}

// A list line holding a shorthand of `length` characters (after a first good line).
std::string long_shorthand_list(std::size_t length, const std::string& separator = "\t") {
  return "ok\tfine\n" + std::string(length, 'a') + separator + "x\n";
}

TEST_F(Tool, BadInputIsRefusedWithItsLineAndNoFile) {
  struct Case {
    std::string content;
    std::string message;
    // Defaults to a plain list; the whole-word and codespell cases replace it.
    std::vector<std::string> as = {"--list"};
  };
  const std::vector<std::string> whole_words = {"--whole-words", "--list"};
  const std::vector<Case> cases = {
      {"ok\tfine\nno tab here\n", "line 2: no TAB between the shorthand and its replacement"},
      {"a\tb\tc\n", "line 1: more than one TAB"},
      {"ok\tfine\n\tempty\n", "line 2: empty shorthand"},
      {"ok\t\n", "line 1: empty replacement"},
      {"ok\tfine\nx\t\xC3\x28\n", "line 2: not valid UTF-8"},
      {"Btw\tby the way\n", "line 1: the shorthand has a capital letter"},
      {"caf\xC3\xA9\tcoffee\n", "line 1: the shorthand has a character outside printable ASCII"},
      {"ok\tfine\nok\tagain\n", "line 2: the shorthand is already on line 1"},
      {"# only a comment\n", "no shorthands in it"},
      // Longer than the loader reads: 1,019 characters and the two spaces of a whole word are its limit.
      {long_shorthand_list(1020),
       "line 2: the shorthand has 1020 characters; the program loads shorthands of "
       "at most 1019 as whole words",
       whole_words},
      {long_shorthand_list(1022),
       "line 2: the shorthand has 1022 characters; the program loads shorthands of "
       "at most 1021\n"},
      {long_shorthand_list(100000), "line 2: the shorthand has 100000 characters", whole_words},
      {long_shorthand_list(1020, "->"), "line 2: the shorthand has 1020 characters", {"--codespell"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), c.as.begin(), c.as.end());
    // bad.tsv is rewritten for each case, and every run aims at the same bad.map.
    args.insert(args.end(), {file("bad.tsv", c.content), "--out", map_path("bad.map")});
    ToolRun pack = run_tool(args);
    EXPECT_EQ(pack.exit_code, 1) << c.message;
    EXPECT_NE(pack.output.find(c.message), std::string::npos) << pack.output;
    // A refused input must leave no output file behind, not even a partial one.
    EXPECT_TRUE(fs::is_empty(folder)) << c.message;
  }
  const std::string not_json = file("doc.json", "{\"root\": ");
  ToolRun pack = run_tool({"pack", "--tree", not_json, "--out", map_path("bad.map")});
  EXPECT_EQ(pack.exit_code, 1);
  EXPECT_NE(pack.output.find("not a JSON document"), std::string::npos) << pack.output;
  // "AAAA" is a key text that is refused; the pack fails with exit 1 and writes nothing.
  EXPECT_EQ(
      run_tool({"pack", "--list", file("x.tsv", "a\tb\n"), "--out", map_path("x.map")}, "AAAA").exit_code, 1);
  EXPECT_TRUE(fs::is_empty(folder));
  // A run with nothing to pack exits 2, which sets it apart from exit 1 for refused input.
  EXPECT_EQ(run_tool({"pack", "--out", map_path("x.map")}).exit_code, 2);  // nothing to pack
}

// The longest shorthands the loader reads pack, check and load.
TEST_F(Tool, ShorthandsAtTheLoadersLimitPackAndLoad) {
  struct Case {
    std::size_t length;
    bool whole_words;
    // With --whole-words the two spaces are stored too: 1019 plus 2 gives 1021, the same stored
    // length as the plain case.
    std::size_t stored;  // the shorthand's bytes in the file
  };
  for (const Case& c : std::vector<Case>{{1019, true, 1021}, {1021, false, 1021}}) {
    // The previous case's file is removed, so check counts one file of two shorthands.
    fs::remove(map_path("long.map"));
    std::vector<std::string> args = {"pack", "--list", file("long.tsv", long_shorthand_list(c.length)),
                                     "--out", map_path("long.map")};
    if (c.whole_words) args.push_back("--whole-words");
    ToolRun pack = run_tool(args);
    ASSERT_EQ(pack.exit_code, 0) << c.length << "\n" << pack.output;
    ToolRun check = run_tool({"check", "--maps", folder.string()});
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_EQ(check.output,
              "1 datamap file, 2 shorthands, longest shorthand " + std::to_string(c.stored) + " bytes\n");
    qm::ReverseTree tree = load_with(key_a, folder.string());
    const std::string typed =
        c.whole_words ? " " + std::string(c.length, 'a') + " " : std::string(c.length, 'a');
    const auto hits = qm::reverse_tree_search(tree, typed).searchHits;
    ASSERT_EQ(hits.size(), 1u) << c.length;
    EXPECT_EQ(hits[0].output, c.whole_words ? " x " : "x");
  }
}

// A tree document with one shorthand of `length` bytes: as many objects nested below "root".
std::string nested_document(std::size_t length) {
  // For length 3: {"a":{"a":{"o>":"x"}}} below "root":{"a":…}, which is three "a" levels, the
  // shorthand "aaa".
  std::string node = R"({"o>":"x"})";
  for (std::size_t i = 1; i < length; ++i) node = R"({"a":)" + node + "}";
  return R"({"longest_input_io":)" + std::to_string(length) + R"(,"root":{"a":)" + node + "}}";
}

// A tree document that the loader would take but that could never work is refused, and no file made.
TEST_F(Tool, PackRefusesTreeDocumentsThatCannotWork) {
  const std::string no_length = "no usable \"longest_input_io\"";
  const std::string control = "has a control character other than TAB and line feed";
  struct Case {
    std::string document;
    std::string message;  // empty: packed
  };
  const std::vector<Case> cases = {
      {R"({"root":{"b":{"a":{"o>":"x"}}}})", no_length},
      {R"({"longest_input_io":0,"root":{"b":{"a":{"o>":"x"}}}})", no_length},
      {R"({"longest_input_io":2.5,"root":{"b":{"a":{"o>":"x"}}}})", no_length},
      {R"({"longest_input_io":"2","root":{"b":{"a":{"o>":"x"}}}})", no_length},
      {R"({"longest_input_io":2,"root":{"b":{"a":{"o>":"x\by"}}}})", control + " (1 of 1"},
      {R"({"longest_input_io":2,"root":{"b":{"o>":"ok","a":{"o>":"\r"}}}})",
       "replacement of \"ab\" " + control},
      {R"({"longest_input_io":2,"root":{"b":{"a":{"o>":"\u001b"}}}})", control},
      {R"({"longest_input_io":2,"root":{"b":{"a":{"o>":"\u007f"}}}})", control},
      {R"({"longest_input_io":2,"root":{"b":{"a":{"o>":"tab\there\nand a line"}}}})", ""},
      {R"({"longest_input_io":2,"root":{"o>":"\b is a child at the root, no output","b":{"o>":"x"}}})", ""},
      // Nested as deep as a shorthand of 1,021 bytes is the loader's limit.
      {nested_document(1021), ""},
      {nested_document(1022), "nested 1024 or more levels deep, which the program does not load"},
  };
  for (const Case& c : cases) {
    // Removed first, so a file left by an earlier packed case cannot pass the exists check of a
    // refused one.
    fs::remove(map_path("t.map"));
    ToolRun pack = run_tool({"pack", "--tree", file("doc.json", c.document), "--out", map_path("t.map")});
    if (c.message.empty()) {
      EXPECT_EQ(pack.exit_code, 0) << c.document << "\n" << pack.output;
      EXPECT_TRUE(fs::exists(map_path("t.map"))) << c.document;
    } else {
      EXPECT_EQ(pack.exit_code, 1) << c.document;
      EXPECT_NE(pack.output.find(c.message), std::string::npos) << c.document << "\n" << pack.output;
      EXPECT_FALSE(fs::exists(map_path("t.map"))) << c.document;
    }
  }
}

// Files made elsewhere still load as the program loads them; check says what will not work.
TEST_F(Tool, CheckWarnsAboutMissingLengthsAndControlCharacters) {
  // These files are written in-process with pack_document and write_file, bypassing pack's
  // refusals, so check meets documents that pack itself would refuse.
  const qm::DatamapAesKey key = qm::build_datamap_key_from(key_a).value();
  const auto put = [&](const std::string& name, const std::string& document, std::int64_t seconds) {
    ASSERT_TRUE(qm::datamap::write_file(map_path(name), qm::datamap::pack_document(key, document).value()));
    // Different modification times make a.map the older of the two files.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, map_path(name).c_str(), times, 0), 0);
  };
  put("a.map", R"({"root":{"b":{"a":{"o>":"x"}}}})", 1000);
  ToolRun alone = run_tool({"check", "--maps", folder.string()});
  // With a.map alone nothing can expand, so check fails.
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_NE(
      alone.output.find("warning: " + map_path("a.map") +
                        ": no usable \"longest_input_io\" (a whole number from 1 to 2147483647), so none "
                        "of its 1 shorthand can expand"),
      std::string::npos)
      << alone.output;
  EXPECT_NE(alone.output.find("no shorthand can ever expand"), std::string::npos) << alone.output;

  put("b.map", R"({"longest_input_io":2,"root":{"d":{"c":{"o>":"gone\b"}},"f":{"e":{"o>":"\u001bx"}}}})",
      2000);
  ToolRun both = run_tool({"check", "--maps", folder.string()});
  // b.map supplies a usable length, so check passes despite the warnings. Its keys "d" then "c"
  // hold the replacement of "cd". The count of 2 shorthands excludes a.map's discarded one.
  EXPECT_EQ(both.exit_code, 0) << both.output;
  EXPECT_NE(both.output.find("warning: " + map_path("a.map") +
                             ": no usable \"longest_input_io\" (a whole number from 1 to 2147483647), so a "
                             "later file's length discards its 1 shorthand"),
            std::string::npos)
      << both.output;
  EXPECT_NE(
      both.output.find("warning: " + map_path("b.map") +
                       ": 2 replacements hold a control character other than TAB and line feed (the first "
                       "is the replacement of \"cd\"); such characters are never typed"),
      std::string::npos)
      << both.output;
  EXPECT_NE(both.output.find("2 datamap files, 2 shorthands, longest shorthand 2 bytes\n"), std::string::npos)
      << both.output;
}

// The tool is safe to point anywhere: a link to a device is the loader's
// error, and pack writes through no link at its temporary name.
TEST_F(Tool, HostileFilesGiveErrorsAndAreNeverWrittenInto) {
  // A link to an endless device is refused as the loader refuses it; the link is then removed so
  // later checks see only real files.
  fs::create_symlink("/dev/zero", folder / "zero.map");
  ToolRun zero = run_tool({"check", "--maps", folder.string()});
  EXPECT_EQ(zero.exit_code, 1);
  EXPECT_EQ(zero.output, "Datamap file opening error.\n");
  fs::remove(folder / "zero.map");

  const std::string victim = file("victim.txt", "keep me");
  // The link sits at the temporary name that pack uses beside --out.
  fs::create_symlink(victim, map_path("a.map.partial"));
  ASSERT_EQ(run_tool({"pack", "--list", file("list.tsv", "ab\tx\n"), "--out", map_path("a.map")}).exit_code,
            0);
  // Both the first seven bytes and the size are checked, so nothing was overwritten or appended.
  std::string kept(7, '\0');
  std::ifstream(victim).read(kept.data(), 7);
  EXPECT_EQ(kept, "keep me");
  EXPECT_EQ(fs::file_size(victim), 7u);
  EXPECT_FALSE(fs::is_symlink(map_path("a.map")));
  // Pack leaves the link itself as it found it; it is removed only so that check counts one file.
  EXPECT_TRUE(fs::is_symlink(map_path("a.map.partial")));
  fs::remove(map_path("a.map.partial"));
  ToolRun check = run_tool({"check", "--maps", folder.string()});
  EXPECT_EQ(check.output, "1 datamap file, 1 shorthand, longest shorthand 2 bytes\n");
}

// --out gives way only to a regular file (or a link, replaced itself): what
// else lies there is left as it was, and a named pipe is never opened, so
// the tool does not wait for a reader.
TEST_F(Tool, PackWritesOnlyARegularFileOrANewOne) {
  const std::string list = file("list.tsv", "ab\tx\n");
  const fs::path fifo = folder / "pipe.map";
  qm::test::make_fifo(fifo);
  const fs::path subfolder = folder / "folder.map";
  fs::create_directory(subfolder);
  std::ofstream(subfolder / "inside") << "keep me";
  struct Case {
    fs::path out;
    std::string what;
    fs::file_type stays;
  };
  std::vector<Case> cases = {
      {fifo, "a named pipe", fs::file_type::fifo},
      {subfolder, "a folder", fs::file_type::directory},
  };
  // A device node needs the right to make one; the null device's numbers, so it is harmless.
  const fs::path device = folder / "device.map";
  // mknod fails without the right to make device nodes, and the device case is then left out.
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    cases.push_back({device, "a device", fs::file_type::character});
  }
  for (const Case& c : cases) {
    const ToolRun pack = qm::test::without_hanging(
        [&] {
          return run_tool({"pack", "--list", list, "--out", c.out.string()});
        },
        {fifo});
    EXPECT_EQ(pack.exit_code, 1) << c.out;
    EXPECT_EQ(pack.output, "quillmate-map pack: cannot write " + c.out.string() + ": it is " + c.what +
                               "; only a regular file or a new one is written\n");
    // symlink_status looks at the entry itself, without following a link, and its type must be
    // unchanged.
    EXPECT_EQ(fs::symlink_status(c.out).type(), c.stays) << c.out;
  }
  // The folder holds exactly the fifo, the subfolder and, if it was made, the device, so no
  // temporary file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(cases.size()))
      << "no temporary file is left";
  std::string kept;
  std::getline(std::ifstream(subfolder / "inside"), kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(Tool, CheckReportsTheLoadersErrors) {
  const std::string list = file("list.tsv", "ab\tx\n");
  // Each error here is the loader's message, passed on word for word.
  EXPECT_EQ(run_tool({"check", "--maps", (folder / "absent").string()}).output,
            "Data map directory accessing error!\n");
  ToolRun empty = run_tool({"check", "--maps", folder.string()});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.output, "Datamap files access error!\n");

  // Packed with key_b, so the key_a check below must fail to decrypt the file.
  ASSERT_EQ(run_tool({"pack", "--list", list, "--out", map_path("a.map")}, key_b).exit_code, 0);
  ToolRun other_key = run_tool({"check", "--maps", folder.string()}, key_a);
  EXPECT_EQ(other_key.exit_code, 1);
  EXPECT_EQ(other_key.output, "Datamap decryption error (damaged file or another key).\n");
  EXPECT_EQ(run_tool({"check", "--maps", folder.string()}, key_b).exit_code, 0);
  EXPECT_EQ(run_tool({"check", "--maps", folder.string()}, "AAAA").output,
            "Expected a Vec of length 32 but it was 2\n");
}

TEST_F(Tool, CheckDefaultsToTheMapDataFolderOfTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // The spawned tool inherits this working directory. file() still writes by absolute path, and
  // "map-data/a.map" resolves against the new directory.
  fs::current_path(dir.path());
  fs::create_directory("map-data");
  const std::string list = file("list.tsv", "ab\tx\n");
  EXPECT_EQ(run_tool({"pack", "--list", list, "--out", "map-data/a.map"}).exit_code, 0);
  ToolRun check = run_tool({"check"});
  // The old directory is restored before the expectations, so later tests run in the usual place
  // even when this one fails.
  fs::current_path(previous);
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_EQ(check.output, "1 datamap file, 1 shorthand, longest shorthand 2 bytes\n");
}

TEST(ShippedDictionary, LoadsWithTheBuildsKey) {
  const std::string maps = QM_BINARY_DIR "/stage/map-data";
  ASSERT_TRUE(fs::exists(maps + "/everyday.map")) << "the build packs the shipped dictionary";
  // An empty key_text passes no key, so the tool uses the build's default.
  ToolRun check = run_tool({"check", "--maps", maps}, "");
  ASSERT_EQ(check.exit_code, 0) << check.output;
  ::unsetenv("QUILLMATE_DATAMAP_KEY");
  qm::ReverseTree tree = load_with(qm::installation_setting(qm::InstallationSetting::DatamapKey), maps);
  // The shipped dictionary must hold more than 30,000 outputs.
  EXPECT_GT(qm::reverse_tree_output_count(tree), 30000u);
  // A codespell correction and an everyday shorthand, as whole words.
  EXPECT_EQ(qm::reverse_tree_search(tree, " teh ").searchHits.at(0).output, " the ");
  EXPECT_EQ(qm::reverse_tree_search(tree, " btw ").searchHits.at(0).output, " by the way ");
}

// The everyday list's header says what typed capitals do; typed through the
// program's key handling, they do just that.
TEST(ShippedDictionary, TypedCapitalsDoWhatTheListSays) {
  qm::test::TempDir dir;
  const std::string keys = dir.path() + "/keys.txt";
  std::ofstream(keys) << "Dont Btw BTW IM DONT ";
  // The typed keys come from the file through stdin. "Dont" gives "don't", "Btw" and "BTW" give
  // "by the way", "IM" gives "I'M" and "DONT" gives "don'T".
  ToolRun tried = run_tool({"try", "--maps", QM_BINARY_DIR "/stage/map-data"}, "", keys);
  EXPECT_EQ(tried.exit_code, 0) << tried.output;
  EXPECT_EQ(tried.output, "don't by the way by the way I'M don'T ");
}

}  // namespace
