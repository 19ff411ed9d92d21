// A fixture for tests of the expansion engine: its own dictionary in the
// process-wide tree, an empty buffer and an empty settings map.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets/io-processor.h"
#include "lib/ReverseTree.h"
#include "lib/settings-map.h"
#include "support/dictionary-document.h"

namespace qm::test {

using Shorthands = std::vector<std::pair<std::string, std::string>>;

class EngineFixture : public ::testing::Test {
 public:
  // Every test starts with an empty dictionary whose longest input is 10.
  void SetUp() override { use_dictionary({}, 10); }
  void TearDown() override {
    // The tree, buffer and settings are process-wide, so clearing them keeps one test's state from
    // reaching the next.
    reverse_tree_reset(dictionary_tree());
    reset_typed_buffer();
    settings_map().clear();
  }

  // The longest value is passed explicitly instead of being taken from the shorthands. If parsing
  // fails, ASSERT_EQ returns from this function only, before the tree is reset, and the test still
  // fails.
  static void use_dictionary(const Shorthands& shorthands, std::uint64_t longest = 10) {
    DictionaryDocument document;
    for (const auto& [shorthand, output] : shorthands) document.add(shorthand, output);
    const std::string json = document.json(std::to_string(longest));
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    ASSERT_EQ(parser.parse(simdjson::padded_string(json)).get(element), simdjson::SUCCESS);
    ReverseTree& tree = dictionary_tree();
    reverse_tree_reset(tree);
    reverse_tree_load(tree, element);
    reverse_tree_compact(tree);
    tree.quote_state = 0;
    // The buffer and settings are cleared here too, so switching dictionaries mid-test starts from
    // an empty buffer.
    reset_typed_buffer();
    settings_map().clear();
  }

  // These accessors hold engine_lock() for each read or change of the engine's state.
  static std::string buffer() {
    std::lock_guard lock(engine_lock());
    return typed_buffer();
  }
  static void set_buffer(std::string text) {
    std::lock_guard lock(engine_lock());
    typed_buffer() = std::move(text);
  }
  static bool capitalising() {
    std::lock_guard lock(engine_lock());
    return capitalise_next();
  }
  static void backspace() {
    std::lock_guard lock(engine_lock());
    typed_buffer_backspace();
  }
};

}  // namespace qm::test
