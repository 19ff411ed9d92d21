// Merging datamap documents into the reverse tree.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "lib/ReverseTree.h"
#include "support/dictionary-document.h"

namespace qm {
namespace {

void load(ReverseTree& tree, std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  ASSERT_EQ(parser.parse(simdjson::padded_string(json)).get(document), simdjson::SUCCESS) << json;
  reverse_tree_load(tree, document);
}

// The tree as text: each node as key, output in angle brackets, children in braces.
std::string dump(const ReverseTree& tree, NodeId node = ReverseTree::root) {
  std::string out;
  if (tree.has_output(node)) out += "<" + std::string(tree.output(node)) + ">";
  if (tree.children(node).begin() == tree.children(node).end()) return out;
  out += "{";
  for (const NodeId child : tree.children(node)) {
    out.push_back(static_cast<char>(tree.key(child)));
    out += dump(tree, child);
    out += ";";
  }
  out += "}";
  return out;
}

std::size_t reachable(const ReverseTree& tree, NodeId node = ReverseTree::root) {
  std::size_t count = 0;
  for (const NodeId child : tree.children(node)) count += 1 + reachable(tree, child);
  return count;
}

// The output reached from the root by the shorthand read backwards, or "-" when the
// path or the output is missing.
std::string output_of(const ReverseTree& tree, std::string_view shorthand) {
  NodeId node = ReverseTree::root;
  for (auto c = shorthand.rbegin(); c != shorthand.rend(); ++c) {
    node = tree.find_child(node, static_cast<std::uint8_t>(*c));
    if (node == no_node) return "-";
  }
  return tree.has_output(node) ? std::string(tree.output(node)) : "-";
}

TEST(ReverseTreeLoad, LongestInputIsTheLargestOfAllDocuments) {
  for (const auto& order : {std::pair{"12", "8"}, std::pair{"8", "12"}}) {
    ReverseTree tree = reverse_tree_new();
    load(tree, fmt::format(R"({{"longest_input_io":{},"root":{{"a":{{"o>":"x"}}}}}})", order.first));
    load(tree, fmt::format(R"({{"longest_input_io":{},"root":{{"b":{{"o>":"y"}}}}}})", order.second));
    EXPECT_EQ(tree.longest_input_io, 12u);
    EXPECT_EQ(output_of(tree, "a"), "x");
    EXPECT_EQ(output_of(tree, "b"), "y");
  }
}

TEST(ReverseTreeLoad, OnlyWholeSigned32BitIntegersCountAsTheLength) {
  const struct {
    const char* written;
    std::uint64_t expected;
  } cases[] = {
      {"7", 7},  {"3.5", 0},   {"1e2", 0},  {"3000000000", 0}, {"2147483647", 2147483647},
      {"-4", 0}, {"\"7\"", 0}, {"null", 0}, {"[7]", 0},        {"7.0", 0},
  };
  for (const auto& c : cases) {
    ReverseTree tree = reverse_tree_new();
    load(tree, fmt::format(R"({{"longest_input_io":{},"root":{{}}}})", c.written));
    EXPECT_EQ(tree.longest_input_io, c.expected) << c.written;
  }
  ReverseTree tree = reverse_tree_new();
  load(tree, R"({"root":{}})");
  EXPECT_EQ(tree.longest_input_io, 0u);
}

TEST(ReverseTreeLoad, ADocumentAfterOneWithoutLengthDiscardsItsEntries) {
  for (const char* first :
       {R"({"root":{"a":{"o>":"x"}}})", R"({"longest_input_io":0,"root":{"a":{"o>":"x"}}})"}) {
    ReverseTree tree = reverse_tree_new();
    load(tree, first);
    EXPECT_EQ(output_of(tree, "a"), "x") << "the first document's entries are inserted";
    EXPECT_EQ(tree.longest_input_io, 0u);
    load(tree, R"({"longest_input_io":3,"root":{"b":{"o>":"y"}}})");
    EXPECT_EQ(output_of(tree, "a"), "-") << first;
    EXPECT_EQ(output_of(tree, "b"), "y");
    EXPECT_EQ(tree.longest_input_io, 3u);
  }
}

TEST(ReverseTreeLoad, LaterOutputsReplaceEarlierOnesAndMissingOnesKeepThem) {
  ReverseTree tree = reverse_tree_new();
  load(tree, R"({"longest_input_io":3,"root":{"c":{"b":{"a":{"o>":"first"}}}}})");
  load(tree, R"({"longest_input_io":3,"root":{"c":{"b":{"a":{"o>":"second"}}}}})");
  EXPECT_EQ(output_of(tree, "abc"), "second");
  load(tree, R"({"longest_input_io":3,"root":{"c":{"b":{"a":{"x":{"o>":"longer"}}}}}})");
  EXPECT_EQ(output_of(tree, "abc"), "second");
  EXPECT_EQ(output_of(tree, "xabc"), "longer");
  EXPECT_EQ(reverse_tree_output_count(tree), 2u);
}

TEST(ReverseTreeLoad, OddMembersAndValues) {
  const struct {
    const char* root;
    const char* expected;
  } cases[] = {
      // An output that is not a string is its JSON text; null is no output.
      {R"({"a":{"o>":5}})", "{a<5>;}"},
      {R"({"a":{"o>":null}})", "{a;}"},
      {R"({"a":{"o>":{"k":[1,true]}}})", R"({a<{"k":[1,true]}>;})"},
      {R"({"a":{"o>":""}})", "{a<>;}"},
      // A null member inside a node creates nothing; directly in the root, an empty child.
      {R"({"a":{"b":null,"o>":"x"}})", "{a<x>;}"},
      {R"({"a":null})", "{a;}"},
      // Names act as their first byte; empty names are skipped.
      {R"({"ab":{"o>":"x"},"":{"o>":"y"}})", "{a<x>;}"},
      {R"({"a":{"cd":{"o>":"x"},"":{"o>":"y"}}})", "{a{c<x>;};}"},
      // "o>" right under the root is the character «o».
      {R"({"o>":{"o>":"x"}})", "{o<x>;}"},
      // A value that is not an object still makes its child, with nothing in it.
      {R"({"a":{"b":7,"c":"text"},"d":[1]})", "{a{b;c;};d;}"},
      // A second "o>" in one object is an ordinary member, as a lookup finds the first.
      {R"({"a":{"o>":"x","o>":{"o>":"y"}}})", "{a<x>{o<y>;};}"},
      // Children keep their order of insertion; a repeated key merges into the first.
      {R"({"z":{},"a":{"o>":"1"},"z":{"b":{"o>":"2"}}})", "{z{b<2>;};a<1>;}"},
      // A character outside ASCII is keyed by its first byte.
      {R"({"é":{"o>":"x"}})", "{\xC3<x>;}"},
  };
  for (const auto& c : cases) {
    ReverseTree tree = reverse_tree_new();
    load(tree, fmt::format(R"({{"longest_input_io":4,"root":{}}})", c.root));
    EXPECT_EQ(dump(tree), c.expected) << c.root;
    EXPECT_EQ(tree.node_count(), reachable(tree)) << c.root;
    reverse_tree_compact(tree);
    EXPECT_EQ(dump(tree), c.expected) << "after compaction: " << c.root;
    EXPECT_EQ(tree.node_count(), reachable(tree)) << c.root;
  }
}

TEST(ReverseTreeLoad, RootThatIsNotAnObjectAddsNothing) {
  for (const char* json : {R"({"longest_input_io":4})", R"({"longest_input_io":4,"root":[1,2]})",
                           R"({"longest_input_io":4,"root":"abc"})", R"([1,2,3])", R"("text")"}) {
    ReverseTree tree = reverse_tree_new();
    load(tree, json);
    EXPECT_TRUE(tree.empty()) << json;
  }
}

TEST(ReverseTreeLoad, MergingADocumentTwiceEqualsMergingItOnce) {
  test::DictionaryDocument document;
  document.add("abc", "xyz");
  document.add(" abc", " xyz");
  document.add("teh", "the");
  document.add("bc", "bee-see");
  const std::string json = document.json();
  ReverseTree once = reverse_tree_new();
  load(once, json);
  ReverseTree twice = reverse_tree_new();
  load(twice, json);
  load(twice, json);
  EXPECT_EQ(dump(once), dump(twice));
  EXPECT_EQ(output_of(twice, " abc"), " xyz");
  EXPECT_EQ(output_of(twice, "bc"), "bee-see");
  EXPECT_EQ(reverse_tree_output_count(twice), 4u);
}

TEST(ReverseTreeCompact, KeepsEveryPathOutputAndOrder) {
  // Interleaved insertion spreads siblings over the pool; compaction gathers them.
  test::DictionaryDocument first, second;
  for (int i = 0; i < 300; ++i) {
    const std::string shorthand = fmt::format("{}{}", static_cast<char>('a' + i % 26), i);
    (i % 2 ? first : second).add(shorthand, fmt::format("out{}", i));
  }
  ReverseTree tree = reverse_tree_new();
  load(tree, first.json());
  load(tree, second.json());
  // Replaced outputs leave dead text behind until compaction.
  load(tree, first.json());
  const std::string before = dump(tree);
  const std::size_t bytes_before = tree.memory_bytes();
  reverse_tree_compact(tree);
  EXPECT_EQ(dump(tree), before);
  EXPECT_LT(tree.memory_bytes(), bytes_before);
  EXPECT_EQ(tree.node_count(), reachable(tree));
  EXPECT_EQ(reverse_tree_output_count(tree), 300u);
  EXPECT_EQ(output_of(tree, "b27"), "out27");
}

TEST(ReverseTreeReset, EmptiesTheTreeButKeepsTheQuoteState) {
  ReverseTree tree = reverse_tree_new();
  EXPECT_EQ(tree.quote_state, 0);
  EXPECT_TRUE(tree.empty());
  load(tree, R"({"longest_input_io":4,"root":{"a":{"o>":"x"}}})");
  tree.quote_state = 1;
  reverse_tree_reset(tree);
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.node_count(), 0u);
  EXPECT_EQ(tree.longest_input_io, 0u);
  EXPECT_EQ(tree.quote_state, 1);
  EXPECT_FALSE(tree.has_output(ReverseTree::root));
}

TEST(ReverseTreeProcessWide, IsOneTreeCreatedEmpty) {
  ReverseTree& tree = dictionary_tree();
  EXPECT_EQ(&tree, &dictionary_tree());
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.longest_input_io, 0u);
  EXPECT_EQ(tree.quote_state, 0);
}

}  // namespace
}  // namespace qm
