// The expansion engine: the typed buffer and the change to make after each key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assets/io-processor.h"
#include "lib/ReverseTree.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/utf8-text.h"
#include "support/engine-fixture.h"

namespace qm {
namespace {

using Engine = test::EngineFixture;
using Change = std::optional<ExpansionResult>;

Change change(std::string new_text, std::uint64_t clear_amount) {
  return ExpansionResult{std::move(new_text), clear_amount};
}

std::string show(const Change& c) {
  return c ? fmt::format("{{new_text: \"{}\", clear_amount: {}}}", c->new_text, c->clear_amount) : "nothing";
}

// One key and what it gives: the change, the buffer after it, and capitalise_next.
struct Step {
  std::string key;  // "\b" is the Backspace edit of the key handling
  Change expected;
  std::string buffer;
  bool capitalising = false;
};

void run(const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    Change got;
    if (step.key == "\b") {
      Engine::backspace();
    } else {
      got = expand_typed_text(step.key);
    }
    const std::string label = fmt::format("step {} (key {})", i, utf8::debug_quoted(step.key));
    EXPECT_EQ(show(got), show(step.expected)) << label;
    EXPECT_EQ(Engine::buffer(), step.buffer) << label;
    EXPECT_EQ(Engine::capitalising(), step.capitalising) << label;
  }
}

TEST_F(Engine, SentenceEndThenCapital) {
  run({
      {"e", std::nullopt, "e"},
      {"n", std::nullopt, "en"},
      {"d", std::nullopt, "end"},
      {".", change(" ", 0), "end. ", true},
      {"n", change("N", 1), "end. N"},
  });
}

TEST_F(Engine, NumberRejoined) {
  run({
      {"3", std::nullopt, "3"},
      {".", change(" ", 0), "3. "},
      {"5", change("5", 2), "3.5"},
  });
}

TEST_F(Engine, CapitalSurvivesQuotesAndBlanks) {
  run({
      {"h", std::nullopt, "h"},
      {"i", std::nullopt, "hi"},
      {".", change(" ", 0), "hi. ", true},
      {"\"", std::nullopt, "hi. \"", true},
      {"a", change("A", 1), "hi. \"A"},
  });
  test::EngineFixture::use_dictionary({});
  run({
      {"h", std::nullopt, "h"},
      {"i", std::nullopt, "hi"},
      {"!", change(" ", 0), "hi! ", true},
      {"\t", std::nullopt, "hi! \t", true},
      {"?", change("? ", 2), "hi! ? ", true},
      // Used up by a character without an upper case, too.
      {"3", std::nullopt, "hi! ? 3"},
      {"x", std::nullopt, "hi! ? 3x"},
  });
}

TEST_F(Engine, SentenceStartRules) {
  const struct {
    const char* before;
    const char* key;
    bool capitalising;
  } cases[] = {
      {"x", ".", false},   {"ab", ".", true}, {"a b", ".", false}, {"e.g", ".", false}, {"ab.", " ", true},
      {"ab.", "\t", true}, {"go", "!", true}, {"x y", "?", true},  {"", "!", false},    {"a", "b", false},
  };
  for (const auto& c : cases) {
    set_buffer(c.before);
    {
      std::lock_guard lock(engine_lock());
      capitalise_next() = false;
    }
    expand_typed_text(c.key);
    EXPECT_EQ(capitalising(), c.capitalising) << c.before << c.key;
  }
}

TEST_F(Engine, FirstCharacterAfterAResetFollowsTheContextSetting) {
  EXPECT_EQ(show(expand_typed_text("a")), "nothing");
  reset_typed_buffer();
  settings_map()["context_buffer"] = true;
  EXPECT_EQ(show(expand_typed_text("a")), show(change("A", 1)));
  EXPECT_EQ(buffer(), "A");
  EXPECT_FALSE(capitalising());
}

TEST_F(Engine, ResetClearsTheCapital) {
  run({{"a", std::nullopt, "a"}, {"b", std::nullopt, "ab"}, {".", change(" ", 0), "ab. ", true}});
  reset_typed_buffer();
  EXPECT_FALSE(capitalising());
  EXPECT_EQ(buffer(), "");
  run({{"n", std::nullopt, "n"}});
}

TEST_F(Engine, EmptyDictionaryReplacesNothing) {
  use_dictionary({}, 0);
  run({
      {"a", std::nullopt, "a"},
      {"b", std::nullopt, "ab"},
      {".", std::nullopt, "ab.", true},
      {" ", std::nullopt, "ab. ", true},
      {"c", std::nullopt, "ab. c"},
      {"^", std::nullopt, "ab. c^"},
  });
}

TEST_F(Engine, ChangesAreTheDifferingTail) {
  use_dictionary({{"teh", "the"}, {"usd", "US$5"}, {"x", "y"}, {"ok", "okay"}});
  run({
      {"x", change("y", 1), "y"},
      {" ", std::nullopt, "y "},
      {"t", std::nullopt, "y t"},
      {"e", std::nullopt, "y te"},
      {"h", change("he", 2), "y the"},
      {" ", std::nullopt, "y the "},
      {"u", std::nullopt, "y the u"},
      {"s", std::nullopt, "y the us"},
      {"d", change("US$5", 3), "y the US$5"},
      {" ", std::nullopt, "y the US$5 "},
      {"o", std::nullopt, "y the US$5 o"},
      {"k", change("ay", 0), "y the US$5 okay"},
  });
}

TEST_F(Engine, CommonPrefixIsMadeOfWholeCharacters) {
  use_dictionary({{"x", "y"}, {"é", "è"}, {"ab", "aé"}, {"aéc", "aèc"}});
  set_buffer("naïve ");
  EXPECT_EQ(show(expand_typed_text("x")), show(change("y", 1)));
  EXPECT_EQ(buffer(), "naïve y");
  // «é» and «è» share their first byte; the whole character is retyped.
  set_buffer("a");
  EXPECT_EQ(show(expand_typed_text("b")), show(change("é", 1)));
  EXPECT_EQ(show(expand_typed_text("c")), std::string("nothing"));
}

TEST_F(Engine, LongBufferIsTrimmedOnlyAfterAReplacement) {
  use_dictionary({{"q", "qq"}});
  for (const auto& [before, after] : {std::pair{497u, 499u}, std::pair{498u, 199u}}) {
    set_buffer(std::string(before, 'a'));
    EXPECT_EQ(show(expand_typed_text("q")), show(change("q", 0)));
    const std::string now = buffer();
    EXPECT_EQ(now.size(), after) << before;
    EXPECT_TRUE(now.ends_with("aqq")) << before;
  }
  // Without a result the buffer grows past the limit.
  set_buffer(std::string(600, 'a'));
  EXPECT_EQ(show(expand_typed_text("b")), "nothing");
  EXPECT_EQ(buffer().size(), 601u);
}

TEST_F(Engine, SearchesOnlyTheTailAndReplacesWithinMaxRange) {
  use_dictionary({{"efg", "X"}}, 4);
  set_buffer("abcdef");
  set_debug_switch(true);
  testing::internal::CaptureStdout();
  const Change got = expand_typed_text("g");
  const std::string printed = testing::internal::GetCapturedStdout();
  set_debug_switch(false);
  EXPECT_EQ(show(got), show(change("X", 3)));
  EXPECT_EQ(buffer(), "abcdX");
  EXPECT_EQ(printed,
            "text: g\n"
            "max_size: 4, crop_index: 3, process_text: defg\n"
            "input_io: defg, searchHits: [ioHolder { input: \"efg\", output: \"X\" }], max_range: 8,"
            "orginal_pairs: [ioHolder { input: \"efg\", output: \"X\" }]\n"
            "new_text: X, clear_amount: 3\n");
}

TEST_F(Engine, DebugLinesOnlyWhileTheSwitchIsOn) {
  testing::internal::CaptureStdout();
  expand_typed_text("a");
  expand_typed_text(".");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  set_debug_switch(true);
  testing::internal::CaptureStdout();
  expand_typed_text("b");
  const std::string printed = testing::internal::GetCapturedStdout();
  set_debug_switch(false);
  EXPECT_EQ(printed,
            "text: b\n"
            "max_size: 10, crop_index: 0, process_text: a. b\n"
            "input_io: a. b, searchHits: [ioHolder { input: \"a. b\", output: \"a.b\" }], max_range: 14,"
            "orginal_pairs: [ioHolder { input: \"a. b\", output: \"a.b\" }]\n"
            "new_text: b, clear_amount: 2\n");
}

TEST_F(Engine, BackspaceEdit) {
  run({
      {"\b", std::nullopt, ""},
      {"a", std::nullopt, "a"},
      {"b", std::nullopt, "ab"},
      {".", change(" ", 0), "ab. ", true},
      {"\b", std::nullopt, "ab.", true},
      // Removing the period clears the capital.
      {"\b", std::nullopt, "ab"},
      {"!", change(" ", 0), "ab! ", true},
      {"\b", std::nullopt, "ab!", true},
      {"\b", std::nullopt, "ab"},
      {"\b", std::nullopt, "a"},
      {"\b", std::nullopt, ""},
  });
  // Running the buffer empty clears the capital.
  set_buffer("!");
  {
    std::lock_guard lock(engine_lock());
    capitalise_next() = true;
    capitalise_context() = '!';
  }
  backspace();
  EXPECT_FALSE(capitalising());
}

// «cafe» → «café», Backspace, «^»: the application holds «caf^».
TEST_F(Engine, BackspaceAfterAnExpansionOutsideAscii) {
  use_dictionary({{"cafe", "café"}});
  run({
      {"c", std::nullopt, "c"},
      {"a", std::nullopt, "ca"},
      {"f", std::nullopt, "caf"},
      {"e", change("é", 1), "café"},
      {"\b", std::nullopt, "caf"},
      {"^", change("Caf ", 4), "Caf "},
  });
}

// A buffer whose end lost part of a character (a single byte removed from «é»)
// is read with U+FFFD in its place; what is removed from the buffer is the bytes
// that the changed text was read from, never more than the buffer holds.
TEST_F(Engine, BrokenCharacterAtTheEndIsNeverErasedPastTheBuffer) {
  use_dictionary({{"cafe", "café"}});
  const struct {
    const char* before;
    Change expected;
    const char* after;
  } cases[] = {
      {"caf\xC3", change("Caf\uFFFD ", 5), "Caf\uFFFD "},
      {"caf\xE2\x82", change("Caf\uFFFD ", 5), "Caf\uFFFD "},
      {"\xC3", change(" ", 1), "\xC3 "},
      {"\xA9", change(" ", 1), "\xA9 "},
  };
  for (const auto& c : cases) {
    set_buffer(c.before);
    EXPECT_EQ(show(expand_typed_text("^")), show(c.expected)) << utf8::debug_quoted(c.before);
    EXPECT_EQ(buffer(), c.after) << utf8::debug_quoted(c.before);
  }
  // Text that is not UTF-8 enters the buffer as U+FFFD.
  reset_typed_buffer();
  expand_typed_text("\xFF");
  EXPECT_EQ(buffer(), "\xEF\xBF\xBD");
  backspace();
  EXPECT_EQ(buffer(), "");
}

// Keys that go to another window of the application start from that window's own buffer, and
// coming back takes up the one left there; a reset forgets them all.
TEST_F(Engine, EachWindowKeepsItsOwnBufferUntilAReset) {
  switch_typed_buffer_window(1);
  set_buffer("a bt");
  switch_typed_buffer_window(2);
  EXPECT_EQ(buffer(), "");
  set_buffer("zz ");
  switch_typed_buffer_window(1);
  EXPECT_EQ(buffer(), "a bt");
  switch_typed_buffer_window(2);
  EXPECT_EQ(buffer(), "zz ");
  EXPECT_EQ(typed_buffer_window(), 2u);
  reset_typed_buffer();
  switch_typed_buffer_window(1);
  EXPECT_EQ(buffer(), "");
  // Of more than eight windows left behind, the one left longest ago is forgotten.
  for (std::uint64_t window = 10; window <= 18; ++window) {
    switch_typed_buffer_window(window);
    set_buffer(std::to_string(window));
  }
  switch_typed_buffer_window(100);
  switch_typed_buffer_window(10);
  EXPECT_EQ(buffer(), "");
  switch_typed_buffer_window(11);
  EXPECT_EQ(buffer(), "11");
  switch_typed_buffer_window(0);
  reset_typed_buffer();
}

}  // namespace
}  // namespace qm
