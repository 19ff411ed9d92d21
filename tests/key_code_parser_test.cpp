// The key table and simulated typing against a recording sink.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "lib/MouseKeyboardHook.h"
#include "lib/keyCodeParser.h"

namespace {

using namespace qm;

// Writes what it is asked to send: "+A1" a press, "-A1" a release, "L+E9" a character beyond the key
// table (for the layout to type), "U+E9" one without a key, "wait 3", "yield", "begin"/"end". It fails the
// key events whose number is in `fail_at` (from 1).
class RecordingSink : public KeySink {
 public:
  void begin() override {
    log.push_back("begin");
    if (state) listening_inside = is_listening(state);
  }
  void end() override { log.push_back("end"); }
  bool key(VirtualKey k, bool press) override {
    ++keys;
    if (std::find(fail_at.begin(), fail_at.end(), keys) != fail_at.end()) return false;
    log.push_back(fmt::format("{}{:02X}", press ? '+' : '-', k));
    return true;
  }
  bool character(char32_t c) override {
    log.push_back(fmt::format("U+{:X}", static_cast<unsigned>(c)));
    return true;
  }
  // Characters beyond the key table are offered to the layout first: "L+E9".
  bool layout_character(char32_t c, std::optional<VirtualKey> us_key) override {
    if (us_key) return KeySink::layout_character(c, us_key);
    log.push_back(fmt::format("L+{:X}", static_cast<unsigned>(c)));
    return true;
  }
  void wait(std::chrono::milliseconds d) override { log.push_back(fmt::format("wait {}", d.count())); }
  void yield() override { log.push_back("yield"); }

  // Only the key events and characters.
  std::vector<std::string> keys_only() const {
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l[0] == '+' || l[0] == '-' || l[0] == 'L' || l[0] == 'U') out.push_back(l);
    }
    return out;
  }

  std::vector<std::string> log;
  std::vector<int> fail_at;
  int keys = 0;
  SharedHookState state;
  bool listening_inside = true;
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto end = s.find(' ', start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(KeyTable, GivesTheUsKeyAndShiftOfACharacter) {
  const struct {
    char32_t c;
    std::optional<KeySpec> expected;
  } cases[] = {
      {U' ', KeySpec{0x20, true, false}},
      {U'a', KeySpec{0x41, false, false}},
      {U'z', KeySpec{0x5A, false, false}},
      {U'Q', KeySpec{0x51, false, true}},
      {U'0', KeySpec{0x30, false, false}},
      {U'9', KeySpec{0x39, false, false}},
      {U'\'', KeySpec{0xDE, true, false}},
      {U'"', KeySpec{0xDE, true, true}},
      {U'!', KeySpec{0x31, true, true}},
      {U'@', KeySpec{0x32, true, true}},
      {U'~', KeySpec{0xC0, true, true}},
      {U'`', KeySpec{0xC0, true, false}},
      {U'|', KeySpec{0xDC, true, true}},
      {U'\\', KeySpec{0xDC, true, false}},
      {U'_', KeySpec{0xBD, true, true}},
      {U'\t', KeySpec{0x09, false, false}},
      {U'\r', KeySpec{0x0D, false, false}},
      {U'\n', KeySpec{0x0A, false, false}},
      // Lower-casing to an ASCII letter does not make them that letter: typed through Unicode
      // input, never as a capital K or I.
      {U'\u212A', std::nullopt},  // Kelvin sign
      {U'\u0130', std::nullopt},  // capital I with dot above
      {U'\u00E9', std::nullopt},
      {U'\u20AC', std::nullopt},
      {U'\u00C9', std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_to_key_spec(c.c), c.expected) << "U+" << std::hex << static_cast<unsigned>(c.c);
  }
  // Every punctuation character of the US layout has a key.
  for (const char c : std::string("',-./;=[\\]`!\"#$%&()*+:<>?@^_{|}~")) {
    const auto spec = char_to_key_spec(static_cast<char32_t>(c));
    ASSERT_TRUE(spec) << c;
    EXPECT_TRUE(spec->is_symbol) << c;
  }
}

struct TypingCase {
  const char* what;
  bool caps_lock, shift_left, shift_right;
  std::string text;
  std::string expected;  // the key events and characters, space-separated
};

TEST(TypeText, SendsTheKeysWithShiftAsNeeded) {
  const std::vector<TypingCase> cases = {
      {"Hello, World! with Caps Lock off", false, false, false, "Hello, World!",
       "+A1 +48 -48 -A1 +45 -45 +4C -4C +4C -4C +4F -4F +BC -BC +20 -20 +A1 +57 -57 -A1 +4F -4F +52 -52 +4C "
       "-4C +44 -44 "
       "+A1 +31 -31 -A1"},
      {"Caps Lock does the letters' case", true, false, false, "Ab", "+41 -41 +42 -42"},
      {"Caps Lock: a symbol gets Shift, the letter after it keeps it", true, false, false, "?a",
       "+A1 +BF -BF +41 -41 -A1"},
      {"Caps Lock: a digit after a shifted symbol keeps Shift", true, false, false, "!1",
       "+A1 +31 -31 +31 -31 -A1"},
      {"characters beyond the key table go to the layout, the Kelvin sign and the dotted I too", false, false,
       false, "caf\u00e9 \u20ac\u212a\u0130", "+43 -43 +41 -41 +46 -46 L+E9 +20 -20 L+20AC L+212A L+130"},
      {"with Caps Lock on they reach the layout as they stand, no Shift of ours", true, false, false,
       "A\u00dc\u00fc", "+41 -41 L+DC L+FC"},
      {"tab and line feed are their own virtual keys", false, false, false, "\t\n", "+09 -09 +0A -0A"},
      {"a held right Shift: released first, pressed back last", false, false, true, "aB",
       "-A1 +41 -41 +A1 +42 -42"},
      {"an empty text still puts a held left Shift back", false, true, false, "", "-A0 +A0"},
      {"a malformed byte is skipped", false, false, false, "a\xffz", "+41 -41 +5A -5A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = hook_state_with(c.caps_lock, c.shift_left, c.shift_right, false, false);
    RecordingSink sink;
    type_text(state, c.text, sink);
    EXPECT_EQ(sink.keys_only(), split(c.expected));
  }
}

TEST(TypeText, ReleasesAHeldLeftShiftAfterThreeMillisecondsAndPausesTheHook) {
  auto state = hook_state_with(false, true, false, false, false);
  resume_listening(state);
  RecordingSink sink;
  sink.state = state;
  type_text(state, "A", sink);
  EXPECT_EQ(sink.log, (std::vector<std::string>{"begin", "wait 3", "-A0", "yield", "+A1", "yield", "+41",
                                                "-41", "-A1", "yield", "+A0", "yield", "end"}));
  EXPECT_FALSE(sink.listening_inside);
  EXPECT_TRUE(is_listening(state));
}

TEST(TypeText, LeavesAPausedHookPausedAndIgnoresFailedStrokes) {
  auto state = hook_state_with(false, false, false, false, false);
  pause_listening(state);
  RecordingSink sink;
  sink.fail_at = {1, 3};  // the press of "a", the release of "b"
  type_text(state, "abc", sink);
  EXPECT_EQ(sink.keys_only(), split("+42 +43 -43"));
  EXPECT_FALSE(is_listening(state));
}

TEST(SendInputEvents, StopsAtTheFirstFailure) {
  RecordingSink sink;
  sink.fail_at = {3};
  const std::vector<InputEventKind> events = {KeyPress{0x08}, KeyRelease{0x08}, KeyPress{0x08},
                                              KeyRelease{0x08}, KeyPress{0x41}};
  const auto result = send_input_events(events, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Error at sending event");
  EXPECT_EQ(result.error().size(), 22u);
  EXPECT_EQ(sink.log, (std::vector<std::string>{"begin", "+08", "-08", "end"}));
  EXPECT_EQ(sink.keys, 3);

  RecordingSink ok;
  EXPECT_TRUE(send_input_events(events, ok));
  EXPECT_EQ(ok.keys_only(), split("+08 -08 +08 -08 +41"));
  // Only key events can be sent.
  EXPECT_FALSE(send_input_events({KeyPress{0x41}, MouseMove{1, 2}}, ok));
}

TEST(SendKeyStroke, SendsNoReleaseAfterAFailedPress) {
  RecordingSink sink;
  sink.fail_at = {1};
  EXPECT_EQ(send_key_stroke(0x41, sink).error(), "Error at sending event");
  EXPECT_EQ(sink.keys, 1);
  RecordingSink ok;
  EXPECT_TRUE(send_key_stroke(0x41, ok));
  EXPECT_EQ(ok.log, (std::vector<std::string>{"begin", "+41", "-41", "end"}));
}

TEST(ReplaceText, SendsBackspacesAndTextAsOneInjectionWithTheHookPaused) {
  auto state = hook_state_with(false, false, false, false, false);
  resume_listening(state);
  RecordingSink sink;
  sink.state = state;
  ASSERT_TRUE(replace_text(state, 3, "wxyz", sink));
  EXPECT_EQ(sink.log, split("begin +08 -08 +08 -08 +08 -08 +57 -57 +58 -58 +59 -59 +5A -5A end"));
  EXPECT_FALSE(sink.listening_inside);
  EXPECT_TRUE(is_listening(state));

  // A failed Backspace stops the rest of them; the text is typed all the same.
  RecordingSink failing;
  failing.fail_at = {2};
  EXPECT_FALSE(replace_text(state, 2, "a", failing));
  EXPECT_EQ(failing.keys_only(), split("+08 +41 -41"));

  // Nothing to erase: no Backspace.
  RecordingSink none;
  EXPECT_TRUE(replace_text(state, 0, "a", none));
  EXPECT_EQ(none.keys_only(), split("+41 -41"));
}

}  // namespace
