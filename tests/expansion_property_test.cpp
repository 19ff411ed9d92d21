// Random typing against a small random dictionary: every change the engine
// asks for is made in a simulated editor, and the typed buffer must always be
// the end of the editor's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "assets/io-processor.h"
#include "lib/ReverseTree.h"
#include "lib/settings-map.h"
#include "lib/utf8-text.h"
#include "support/engine-fixture.h"

namespace qm {
namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The focused application: Backspace erases one character.
struct Editor {
  std::string text;

  // False when there are fewer characters than asked for.
  bool erase(std::uint64_t characters) {
    for (std::uint64_t i = 0; i < characters; ++i) {
      if (text.empty()) return false;
      while (is_continuation(text.back()) && text.size() > 1) text.pop_back();
      text.pop_back();
    }
    return true;
  }
};

std::string random_text(std::mt19937& random, std::string_view alphabet, int min, int max) {
  std::string out;
  const int length = std::uniform_int_distribution<int>(min, max)(random);
  // A piece may be a multi-byte character: alphabet entries are separated by '|'.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= alphabet.size();) {
    const std::size_t end = std::min(alphabet.find('|', start), alphabet.size());
    pieces.push_back(alphabet.substr(start, end - start));
    start = end + 1;
  }
  for (int i = 0; i < length; ++i) {
    out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
  }
  return out;
}

struct TypingRun {
  unsigned seed;
  bool rejoin_spaces;   // "User Inserted Space Auto Rejoin": a space reaches the engine as itself
  bool context_buffer;  // the first character after a reset is capitalised
  int reset_per_mille;  // how often the buffer is reset (an arrow key, a click)
};

void type_randomly(const TypingRun& run, int keys) {
  std::mt19937 random(run.seed);
  test::Shorthands shorthands;
  std::uint64_t longest = 1;
  const int count = std::uniform_int_distribution<int>(1, 12)(random);
  for (int i = 0; i < count; ++i) {
    std::string shorthand = random_text(random, "a|b|c|.|e", 1, 4);
    if (random() % 3 == 0) shorthand.insert(0, " ");
    const std::string output = random_text(random, "a|b|c|é|X| |.|\"|^|\t|€", 0, 6);
    longest = std::max<std::uint64_t>(longest, shorthand.size());
    shorthands.emplace_back(std::move(shorthand), output);
  }
  test::EngineFixture::use_dictionary(shorthands, longest + random() % 4);
  settings_map()["context_buffer"] = run.context_buffer;

  Editor editor;
  const std::string alphabet = "abce .,!?\"^3()";
  for (int k = 0; k < keys; ++k) {
    const unsigned roll = random() % 1000;
    if (static_cast<int>(roll) < run.reset_per_mille) {
      reset_typed_buffer();
    } else if (roll < 80) {
      editor.erase(1);
      test::EngineFixture::backspace();
    } else {
      const char key = alphabet[random() % alphabet.size()];
      editor.text.push_back(key);
      const std::string typed = key == ' ' && !run.rejoin_spaces ? "\t" : std::string(1, key);
      const auto change = expand_typed_text(typed);
      if (change) {
        ASSERT_TRUE(editor.erase(change->clear_amount)) << "erases more than was typed, key " << k;
        std::string text = change->new_text;
        if (!run.rejoin_spaces) std::replace(text.begin(), text.end(), '\t', ' ');
        editor.text += text;
      }
    }
    // With rejoining off a TAB in the buffer is a space on the screen.
    std::string buffer = test::EngineFixture::buffer();
    if (!run.rejoin_spaces) std::replace(buffer.begin(), buffer.end(), '\t', ' ');
    ASSERT_TRUE(editor.text.ends_with(buffer))
        << "seed " << run.seed << " key " << k << ": buffer " << utf8::debug_quoted(buffer) << " editor "
        << utf8::debug_quoted(
               editor.text.substr(editor.text.size() - std::min<std::size_t>(60, editor.text.size())));
    // Only a trim may leave part of a character at the start; the rest is whole text.
    std::size_t start = 0;
    while (start < buffer.size() && start < 3 && is_continuation(buffer[start])) ++start;
    ASSERT_TRUE(utf8::is_valid(std::string_view(buffer).substr(start))) << utf8::debug_quoted(buffer);
    if (editor.text.size() > 4096) editor.text.erase(0, 2048);
  }
}

using EngineProperty = test::EngineFixture;

TEST_F(EngineProperty, BufferIsAlwaysTheEndOfTheEditorsText) {
  // 48 runs of 2,500 keys: 120,000 keys over as many small dictionaries.
  for (unsigned seed = 1; seed <= 48; ++seed) {
    const TypingRun run{seed, seed % 2 == 0, seed % 3 == 0, seed % 4 == 0 ? 0 : 5};
    type_randomly(run, 2500);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qm
