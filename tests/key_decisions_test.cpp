// The per-key rules and the replacement plan, with synthetic keys.
#include "main/key-decisions.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

struct KeyCase {
  const char* name;
  KeyMessage message;
  bool space_rejoin;
  KeyDecision expected;
};

TEST(DecideKey, EachKindOfKey) {
  const std::vector<KeyCase> cases = {
      {"letter", {"a", 'A', false, {}}, true, {KeyStep::Expand, "a"}},
      {"digit", {"5", '5', false, {}}, false, {KeyStep::Expand, "5"}},
      {"punctuation", {".", 0xBE, false, {}}, true, {KeyStep::Expand, "."}},
      {"space, rejoin off: a TAB", {" ", vk::Space, false, {}}, false, {KeyStep::Expand, "\t"}},
      {"space, rejoin on: itself", {" ", vk::Space, false, {}}, true, {KeyStep::Expand, " "}},
      {"space without text, rejoin on", {"", vk::Space, false, {}}, true, {}},
      {"space without text, rejoin off", {"", vk::Space, false, {}}, false, {KeyStep::Expand, "\t"}},
      {"tab", {"\t", vk::Tab, false, {}}, true, {KeyStep::Expand, "\t"}},
      {"tab without text", {"", vk::Tab, false, {}}, false, {}},
      {"backspace", {"\b", vk::Backspace, false, {}}, true, {KeyStep::Backspace, {}}},
      {"ctrl+backspace deletes a word", {"\b", vk::Backspace, true, {}}, true, {KeyStep::Reset, {}}},
      {"left", {"", vk::Left, false, {}}, true, {KeyStep::Reset, {}}},
      {"up", {"", vk::Up, false, {}}, true, {KeyStep::Reset, {}}},
      {"right", {"", vk::Right, false, {}}, true, {KeyStep::Reset, {}}},
      {"down", {"", vk::Down, false, {}}, true, {KeyStep::Reset, {}}},
      {"home", {"", vk::Home, false, {}}, true, {KeyStep::Reset, {}}},
      {"end", {"", vk::End, false, {}}, true, {KeyStep::Reset, {}}},
      {"page up", {"", vk::PageUp, false, {}}, true, {KeyStep::Reset, {}}},
      {"page down", {"", vk::PageDown, false, {}}, true, {KeyStep::Reset, {}}},
      {"ctrl+a (its control byte)", {"\x01", 'A', true, {}}, true, {KeyStep::Reset, {}}},
      {"ctrl+x", {"\x18", 'X', true, {}}, true, {KeyStep::Reset, {}}},
      {"ctrl+1 (plain text)", {"1", '1', true, {}}, true, {KeyStep::Reset, {}}},
      {"ctrl+space", {std::string(1, '\0'), vk::Space, true, {}}, false, {KeyStep::Reset, {}}},
      {"control byte, Control unseen", {"\x01", 'A', false, {}}, true, {KeyStep::Reset, {}}},
      {"escape", {"\x1b", vk::Escape, false, {}}, true, {KeyStep::Reset, {}}},
      {"delete (text after the caret)", {"\x7f", vk::Delete, false, {}}, true, {}},
      {"delete without text", {"", vk::Delete, false, {}}, true, {}},
      {"function key", {"", 0x70, false, {}}, true, {}},
      {"left shift", {"", vk::LeftShift, false, {}}, true, {}},
      {"control itself", {"", vk::LeftControl, true, {}}, true, {}},
      {"caps lock", {"", vk::CapsLock, false, {}}, true, {}},
      {"e acute: two bytes", {"\xc3\xa9", 0, false, {}}, true, {KeyStep::Append, "\xc3\xa9"}},
      {"euro: three bytes", {"\xe2\x82\xac", 0, false, {}}, true, {KeyStep::Append, "\xe2\x82\xac"}},
      {"emoji: four bytes", {"\xf0\x9f\x98\x80", 0, false, {}}, true, {KeyStep::Append, "\xf0\x9f\x98\x80"}},
      {"two characters (dead key)",
       {"\xc2\xb4"
        "e",
        0,
        false,
        {}},
       true,
       {KeyStep::Append,
        "\xc2\xb4"
        "e"}},
      {"invalid UTF-8", {"\xc3", 0, false, {}}, true, {KeyStep::Reset, {}}},
      {"invalid UTF-8, two bytes", {"\xff\xfe", 0, false, {}}, true, {KeyStep::Reset, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_key(c.message, c.space_rejoin), c.expected) << c.name;
  }
}

TEST(TextToType, TabsBecomeSpacesOnlyWithRejoinOff) {
  EXPECT_EQ(text_to_type("a\tb\t", false), "a b ");
  EXPECT_EQ(text_to_type("a\tb\t", true), "a\tb\t");
  EXPECT_EQ(text_to_type("", false), "");
}

TEST(ControlTracker, FollowsBothKeysAndForgets) {
  ControlTracker tracker;
  EXPECT_FALSE(tracker.held());
  tracker.press(vk::LeftControl);
  tracker.press(vk::RightControl);
  tracker.release(vk::LeftControl);
  EXPECT_TRUE(tracker.held());
  tracker.release(vk::RightControl);
  EXPECT_FALSE(tracker.held());
  tracker.press('A');
  EXPECT_FALSE(tracker.held());
  tracker.press(vk::RightControl);
  tracker.clear();
  EXPECT_FALSE(tracker.held());
}

PendingInput key(std::string text, VirtualKey code, bool control = false) {
  return {KeyMessage{std::move(text), code, control, {}}, false};
}

struct PlanCase {
  const char* name;
  std::vector<PendingInput> pending;
  bool space_rejoin;
  ReplacementPlan expected;
};

TEST(PlanReplacement, KeysTypedMeanwhileAreErasedAndTypedAgain) {
  // «teh␣» → «the␣»: erase 4, type «the␣» (a TAB from the engine with rejoin off).
  const ExpansionResult result{"the\t", 4};
  const PendingInput click{std::nullopt, true};
  const PendingInput f3{std::nullopt, false};
  const std::vector<PlanCase> cases = {
      {"nothing meanwhile", {}, false, {true, 4, "the "}},
      {"nothing meanwhile, rejoin on", {}, true, {true, 4, "the\t"}},
      {"one letter", {key("c", 'C')}, false, {true, 5, "the c"}},
      {"letters and a space",
       {key("c", 'C'), key(" ", vk::Space), key("a", 'A')},
       false,
       {true, 7, "the c a"}},
      {"a space, rejoin on", {key(" ", vk::Space)}, true, {true, 5, "the\t "}},
      {"two-byte character counts once", {key("\xc3\xa9", 0)}, false, {true, 5, "the \xc3\xa9"}},
      {"typed then erased", {key("c", 'C'), key("\b", vk::Backspace)}, false, {true, 4, "the "}},
      {"erased a multi-byte character",
       {key("x", 'X'), key("\xc3\xa9", 0), key("\b", vk::Backspace)},
       false,
       {true, 5, "the x"}},
      {"modifiers only", {key("", vk::LeftShift), key("C", 'C')}, false, {true, 5, "the C"}},
      {"F3 changes no text", {f3, key("c", 'C')}, false, {true, 5, "the c"}},
      {"backspace into the replaced text", {key("\b", vk::Backspace)}, false, {}},
      {"arrow", {key("c", 'C'), key("", vk::Left)}, false, {}},
      {"control shortcut", {key("\x01", 'A', true)}, false, {}},
      {"tab may move the focus", {key("\t", vk::Tab)}, true, {}},
      {"click or Return", {key("c", 'C'), click}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_replacement(result, c.pending, c.space_rejoin), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qm
