// The dictionary search: the walk of the tree and the typing rules.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/ReverseTree.h"
#include "support/dictionary-document.h"

namespace qm {
namespace {

using Shorthands = std::vector<std::pair<std::string, std::string>>;

ReverseTree make_tree(const Shorthands& shorthands, std::uint64_t longest = 10) {
  test::DictionaryDocument document;
  for (const auto& [shorthand, output] : shorthands) document.add(shorthand, output);
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  const std::string json = document.json(std::to_string(longest));
  EXPECT_EQ(parser.parse(simdjson::padded_string(json)).get(element), simdjson::SUCCESS);
  ReverseTree tree = reverse_tree_new();
  reverse_tree_load(tree, element);
  reverse_tree_compact(tree);
  return tree;
}

struct Case {
  std::string text;
  std::optional<ioHolder> hit;
  Shorthands shorthands = {};
  std::uint16_t quote_before = 0;
  std::uint16_t quote_after = 0;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ReverseTree tree = make_tree(c.shorthands);
    tree.quote_state = c.quote_before;
    const SearchResult result = reverse_tree_search(tree, c.text);
    const std::string label = "text " + debug_text(ioHolder{c.text, ""});
    if (c.hit) {
      ASSERT_EQ(result.searchHits.size(), 1u) << label;
      EXPECT_EQ(debug_text(result.searchHits[0]), debug_text(*c.hit)) << label;
    } else {
      EXPECT_EQ(debug_text(result.searchHits), "[]") << label;
    }
    EXPECT_EQ(tree.quote_state, c.quote_after) << label;
    EXPECT_EQ(result.input_io, c.text) << label;
    EXPECT_EQ(result.max_range, 10 + c.text.size()) << label;
  }
}

const Shorthands word_start = {{" abc", " xyz"}};

TEST(DictionarySearch, WalkAndWordBoundary) {
  check({
      {"abc", ioHolder{"abc", "xyz"}, word_start},
      {"(abc", ioHolder{"abc", "xyz"}, word_start},
      {"[abc", ioHolder{"abc", "xyz"}, word_start},
      {"{abc", ioHolder{"abc", "xyz"}, word_start},
      {"x abc", ioHolder{" abc", " xyz"}, word_start},
      {"xabc", std::nullopt, word_start},
      // A space typed with rejoining off arrives as TAB and stays one in the output.
      {"x\tabc", ioHolder{"\tabc", "\txyz"}, word_start},
      // After an opening quote, the word boundary holds as well; not after a closing one.
      {"\"abc", ioHolder{"abc", "xyz"}, word_start, 1, 1},
      {"\"abc", std::nullopt, word_start, 0, 0},
      // The case is carried over only where output and input read alike.
      {"ABC", ioHolder{"ABC", "xyz"}, word_start},
      // Without a node to continue, a TAB ends the walk.
      {"x bc", ioHolder{"x bc", "joined"}, {{"x bc", "joined"}}},
      {"x\tbc", std::nullopt, {{"x bc", "joined"}}},
      // Among the walk's hits the longest shorthand wins.
      {"abc", ioHolder{"abc", "long"}, {{"bc", "short"}, {"abc", "long"}}},
      {"xbc", ioHolder{"bc", "short"}, {{"bc", "short"}, {"abc", "long"}}},
      // The walk compares bytes, so a shorthand with a character outside ASCII never matches.
      {"café", std::nullopt, {{"café", "coffee"}}},
      {"éa", std::nullopt, {{"éa", "x"}}},
      // An empty output stays empty where the walk or the boundary would change its first character.
      {"x\tq", ioHolder{"\tq", ""}, {{" q", ""}}},
      {"q", ioHolder{"q", ""}, {{" q", ""}}},
  });
}

TEST(DictionarySearch, CaseTransfer) {
  const Shorthands teh = {{"teh", "the"}, {"usa", "u s a"}, {"ok", "OK"}, {"ab", "xab"}, {"dont", "don't"}};
  check({
      {"teh", ioHolder{"teh", "the"}, teh},
      {"Ab", ioHolder{"Ab", "xAb"}, teh},
      // From the end until the first pair that differs, odd as it looks.
      {"DONT", ioHolder{"DONT", "don'T"}, teh},
      // The last characters already differ, so nothing is carried over.
      {"TEH", ioHolder{"TEH", "the"}, teh},
      {"Teh", ioHolder{"Teh", "the"}, teh},
      // Spaces are skipped on each side.
      {"USA", ioHolder{"USA", "U S A"}, teh},
      // A capital in the output is never made small.
      {"ok", ioHolder{"ok", "OK"}, teh},
  });
}

TEST(DictionarySearch, SentenceEndAndPunctuation) {
  check({
      {"end.", ioHolder{".", ". "}},
      {"wow!", ioHolder{"!", "! "}},
      {"why?", ioHolder{"?", "? "}},
      {".", ioHolder{".", ". "}},
      // A walk hit takes the place of the sentence end.
      {"e.", ioHolder{"e.", "E."}, {{"e.", "E."}}},
      {"x ,", ioHolder{" ,", ", "}},
      {"x\t)", ioHolder{"\t)", ") "}},
      {"x :", ioHolder{" :", ": "}},
      {" ,", std::nullopt},
      // The later stage wins; both hits stay in the original list.
      {"x .", ioHolder{" .", ". "}},
  });
}

TEST(DictionarySearch, PeriodAndComma) {
  check({
      {"3. 5", ioHolder{"3. 5", "3.5"}},
      {"1, 000", ioHolder{"1, 000", "1,000"}},
      {"x 1, 000", ioHolder{"1, 000", "1,000"}},
      {"page. 5", ioHolder{"page. 5", "page .5"}},
      {"año. 5", ioHolder{"año. 5", "año .5"}},
      {"ok, 5", std::nullopt},
      {"3.5", std::nullopt},
      {"U. S", ioHolder{"U. S", "U.S"}},
      {"U.S. A", ioHolder{"U.S. A", "U.S.A"}},
      {"end. N", std::nullopt},
      {"U. -", std::nullopt},
      {"end.Next", ioHolder{".Next", ". Next"}},
      {"end.-x", std::nullopt},
      {"a.b c", std::nullopt},
      {".abc", std::nullopt},
      // The input need not end the text; the engine then changes nothing.
      {"3.  5", ioHolder{"3. 5", "3.5"}},
  });
}

TEST(DictionarySearch, QuotePairing) {
  check({
      {"say\"", ioHolder{"\"", " \""}, {}, 0, 1},
      {"say \"hi\"", ioHolder{"\"", "\" "}, {}, 1, 0},
      {"x \"", std::nullopt, {}, 0, 1},
      {"x \"", ioHolder{" \"", "\" "}, {}, 1, 0},
      {"x\t\"", ioHolder{" \"", "\" "}, {}, 1, 0},
      // A text of one byte starts with the state reset.
      {"\"", ioHolder{"\"", " \""}, {}, 1, 1},
      {"a", std::nullopt, {}, 1, 0},
      {"", std::nullopt, {}, 1, 0},
      // Other texts leave the state alone.
      {"ab", std::nullopt, {}, 1, 1},
  });
}

TEST(DictionarySearch, CaseCycle) {
  check({
      {"hello^", ioHolder{"hello^", "Hello "}},
      {"Hello^", ioHolder{"Hello^", "HELLO "}},
      {"HELLO^", ioHolder{"HELLO^", "hello "}},
      {"H^", ioHolder{"H^", "h "}},
      {"hELLO^", ioHolder{"hELLO^", "HELLO "}},
      {"say Hi^", ioHolder{"Hi^", "HI "}},
      {"say\tHi^", ioHolder{"Hi^", "HI "}},
      {"hello ^", ioHolder{"hello ^", "Hello "}},
      {"say hello  ^", ioHolder{"hello  ^", "Hello  "}},
      {"   ^", ioHolder{"   ^", "   "}},
      {" ^", ioHolder{" ^", " "}},
      {"e.g.^", ioHolder{"e.g.^", "E.G. "}},
      {"^", std::nullopt},
      // Words beginning outside ASCII cycle too.
      {"élan^", ioHolder{"élan^", "Élan "}},
      {"Élan^", ioHolder{"Élan^", "ÉLAN "}},
      {"ÉLAN^", ioHolder{"ÉLAN^", "élan "}},
  });
}

TEST(DictionarySearch, OriginalPairsListEveryHitInOrder) {
  ReverseTree tree = make_tree({});
  const SearchResult result = reverse_tree_search(tree, "x .");
  EXPECT_EQ(debug_text(result.orginal_pairs),
            R"([ioHolder { input: ".", output: ". " }, ioHolder { input: " .", output: ". " }])");
  EXPECT_EQ(debug_text(result.searchHits), R"([ioHolder { input: " .", output: ". " }])");
}

TEST(DictionarySearch, MaxRangeAndEmptyText) {
  ReverseTree tree = make_tree({});
  tree.quote_state = 1;
  SearchResult result = reverse_tree_search(tree, "");
  EXPECT_EQ(result.max_range, 10u);
  EXPECT_TRUE(result.searchHits.empty());
  EXPECT_TRUE(result.orginal_pairs.empty());
  EXPECT_EQ(tree.quote_state, 0);
  EXPECT_EQ(reverse_tree_search(tree, "abcdefg").max_range, 17u);
}

TEST(DictionarySearch, DebugTextEscapesLikeARecord) {
  EXPECT_EQ(debug_text(ioHolder{"a\t\"b\\", "line\nnext\x01é"}),
            R"(ioHolder { input: "a\t\"b\\", output: "line\nnext\u{1}é" })");
  EXPECT_EQ(fmt::format("{}", ioHolder{"x", "y"}), R"(ioHolder { input: "x", output: "y" })");
  EXPECT_EQ(debug_text(std::vector<ioHolder>{}), "[]");
}

}  // namespace
}  // namespace qm
