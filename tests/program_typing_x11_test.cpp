// The real quillmate executable expanding shorthand from its shipped dictionary in real
// applications (the test editor and xterm) enabled in its database: at an ordinary
// pace and as fast as xdotool types, F3, and a second copy that must not disturb it.
// Then expansions full of characters beyond the US keys on the US, German and French layouts,
// in four toolkits (the test editor, xterm, Tk and GTK 3), also with Caps Lock on, and with
// spare key codes short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program-desktop.h"
#include "support/quillmate-desktop.h"
#include "support/round-trip-probe.h"
#include "support/screen-pixels.h"
#include "support/text-widget.h"
#include "support/x-text-window.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::xdotool;

// Shorthands of the shipped dictionary in one paragraph.
constexpr const char* kParagraph = "so teh cat adn teh dog did not recieve thier food becuase it was wierd ";
constexpr const char* kExpanded = "so the cat and the dog did not receive their food because it was weird ";

using test::ProgramDesktop;
using test::Shorthand;

class ProgramTyping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new ProgramDesktop("us"); }
  static void TearDownTestSuite() { delete desktop_; }

  void SetUp() override { ASSERT_TRUE(quillmate().program().running()) << quillmate().program().out(); }

  static test::QuillmateProcess& quillmate() { return desktop_->quillmate(); }

  // A fresh test editor with the focus, once the program's window sensor has seen it.
  struct Editor {
    std::string file;
    test::ChildProcess process;
  };
  static Editor start_editor() {
    Editor editor;
    editor.file = desktop_->file();
    editor.process = desktop_->start("editor", editor.file);
    return editor;
  }

  // Each character as one quick stroke, one every delay_ms.
  static void type(const std::string& text, int delay_ms = 12) {
    std::vector<std::string> args = {"key", "--delay", std::to_string(delay_ms)};
    for (const char c : text) {
      if (c == ' ') {
        args.emplace_back("space");
      } else {
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << "no key name for " << c;
        args.emplace_back(1, c);
      }
    }
    xdotool(args);
  }

  static std::string tried(const std::string& keys) { return desktop_->tried(keys); }

  static ProgramDesktop* desktop_;
};

ProgramDesktop* ProgramTyping::desktop_ = nullptr;

TEST_F(ProgramTyping, ShorthandsExpandInTheEditorAndInXterm) {
  ASSERT_EQ(tried(kParagraph), kExpanded);
  {
    Editor editor = start_editor();
    type(kParagraph, 30);
    EXPECT_EQ(test::settled_text(editor.file, kExpanded), kExpanded);
  }
  const std::string file = desktop_->file();
  auto xterm = desktop_->start("xterm", file);
  type("teh cat adn teh dog ");
  EXPECT_EQ(test::settled_text(file, "the cat and the dog "), "the cat and the dog ");
}

// F3 switches without a toast; the tray's icon follows.
TEST_F(ProgramTyping, F3SwitchesExpansionOffAndOn) {
  // The start-up toast comes from its own thread and may not have reached the daemon yet.
  ASSERT_TRUE(eventually([&] { return !desktop_->desktop().toast_summaries().empty(); }, 20s))
      << "no start-up toast";
  const std::size_t toasts = desktop_->desktop().toast_summaries().size();
  Editor editor = start_editor();
  type("teh ");
  const int inactive = quillmate().count_of("Quillmate Inactive\n");
  const int active = quillmate().count_of("Quillmate Activated\n");
  xdotool({"key", "F3"});
  ASSERT_TRUE(quillmate().wait_for_line("Quillmate Inactive\n", inactive + 1));
  type("teh ");
  xdotool({"key", "F3"});
  ASSERT_TRUE(quillmate().wait_for_line("Quillmate Activated\n", active + 1));
  type("teh ");
  EXPECT_EQ(test::settled_text(editor.file, "the teh the "), "the teh the ");
  EXPECT_EQ(desktop_->desktop().toast_summaries().size(), toasts);
}

// As fast as xdotool types, 5 ms per key and with no delay: every run exact.
TEST_F(ProgramTyping, FastTypingComesOutExactlyEveryTime) {
  for (const char* delay : {"5", "0"}) {
    for (int run = 0; run < 3; ++run) {
      Editor editor = start_editor();
      xdotool({"type", "--delay", delay, kParagraph});
      EXPECT_EQ(test::settled_text(editor.file, kExpanded), kExpanded)
          << "delay " << delay << " ms, run " << run;
    }
  }
}

TEST_F(ProgramTyping, ASecondCopyEndsAndTheFirstKeepsExpanding) {
  test::QuillmateProcess second(desktop_->desktop(), desktop_->options());
  EXPECT_EQ(second.program().wait(20000), 1);
  EXPECT_NE(second.program().err().find("Quillmate already Running."), std::string::npos);
  Editor editor = start_editor();
  type("teh cat ");
  EXPECT_EQ(test::settled_text(editor.file, "the cat "), "the cat ");
}

// Shorthands whose expansions are full of what the US keys do not type: umlauts, accents, the
// euro sign, what needs AltGr on one layout and is on no key of another, what only a dead key
// makes on French.
constexpr Shorthand kShorthands[] = {
    {"adr", "M\u00fcllerstra\u00dfe 5; 80331 M\u00fcnchen"},
    {"tel", "Tel: +49 (89) 123/456-0 @b\u00fcro [Zentrale]"},
    {"eur", "12,50 \u20ac {netto} ~ca"},
    {"gd", "\"gut\" & 'dank' = 100% #1 <ok> |x| \\y\\ `z` ^2 \u03a9\u2014\u00e9"},
    {"mfg", "Mit freundlichen Gr\u00fc\u00dfen"},
    {"ete", "\u00e9t\u00e9 \u00e0 No\u00ebl o\u00f9 \u00e7a r\u00eave"},
    {"rue", "12 rue de l'\u00c9glise"},
    {"prix", "prix : 12,50 \u20ac ~ {net} [ht] @ #3 | \\x\\ ^2"},
    {"oeu", "\u00ab\u0153uvre\u00bb \u00c6r\u00f8 \u00ef \u00eb \u2014 \u00ff"},
    // Case pairs the server does not know (œ, ə, ŵ) and characters whose case forms do not lead
    // back to them (ß, the Kelvin sign).
    {"cap",
     "Ma\u00dfe: Stra\u00dfe, \u0153uvre, \u0259, \u0175, \u212a \u00e9, \u0436, \u20ac plain Words here"},
    // Five characters that the US keys do not type.
    {"five", "\u03a9\u2014\u00e9\u0153\u00e0"},
};

// The shorthands typed after a space and each followed by one, and what that must become.
std::pair<std::string, std::string> paragraph_of(std::initializer_list<const char*> keys) {
  std::string typed = " ", expanded = " ";
  for (const char* k : keys) {
    for (const auto& s : kShorthands) {
      if (std::string_view(s.keys) != k) continue;
      typed += std::string(k) + " ";
      expanded += std::string(s.expansion) + " ";
    }
  }
  return {typed, expanded};
}

struct LayoutCase {
  const char* layout;
  const char* toolkit;
  bool caps_lock = false;
};

void PrintTo(const LayoutCase& c, std::ostream* out) {
  *out << c.layout << " " << c.toolkit << (c.caps_lock ? " Caps Lock" : "");
}

class LayoutTyping : public ::testing::TestWithParam<LayoutCase> {};

// Every shorthand in one paragraph, at an ordinary pace and fast, three runs each: all exact. With
// Caps Lock on the application gets the text as the program's buffer records it, too.
TEST_P(LayoutTyping, EveryCharacterOfEveryExpansionArrives) {
  const auto [layout, toolkit, caps_lock] = GetParam();
  ProgramDesktop desktop(layout, kShorthands);
  ASSERT_TRUE(desktop.quillmate().program().running()) << desktop.quillmate().program().out();
  auto [typed, expanded] =
      paragraph_of({"adr", "tel", "eur", "gd", "mfg", "ete", "rue", "prix", "oeu", "cap"});
  if (caps_lock) {
    xdotool({"key", "Caps_Lock"});
    // xdotool types capitals as Shift and the letter key, which Caps Lock makes small: the
    // application, and the program, get the same shorthands as without it.
    for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The Caps Lock rows add what only Caps Lock changes: once at each pace is enough for them.
  const int runs = caps_lock ? 1 : 3;
  for (const char* delay : {"40", "5"}) {
    for (int run = 0; run < runs; ++run) {
      const std::string file = desktop.file();
      auto app = desktop.start(toolkit, file);
      xdotool({"type", "--delay", delay, typed});
      EXPECT_EQ(test::settled_text(file, expanded), expanded) << delay << " ms per key, run " << run;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LayoutTyping,
    ::testing::Values(LayoutCase{"us", "editor"}, LayoutCase{"us", "xterm"}, LayoutCase{"us", "tk"},
                      LayoutCase{"us", "gtk"}, LayoutCase{"de", "editor"}, LayoutCase{"de", "xterm"},
                      LayoutCase{"de", "tk"}, LayoutCase{"de", "gtk"}, LayoutCase{"fr", "editor"},
                      LayoutCase{"fr", "xterm"}, LayoutCase{"fr", "tk"}, LayoutCase{"fr", "gtk"},
                      LayoutCase{"us", "tk", true}, LayoutCase{"us", "gtk", true},
                      LayoutCase{"de", "tk", true}, LayoutCase{"de", "gtk", true}),
    [](const ::testing::TestParamInfo<LayoutCase>& c) {
      return std::string(c.param.layout) + "_" + c.param.toolkit + (c.param.caps_lock ? "_caps_lock" : "");
    });

// «ü» and «ß» are on the German keys: typing them changes no key's mapping.
TEST(LayoutKeys, UmlautsOnGermanUseTheLayoutsOwnKeys) {
  ProgramDesktop desktop("de", kShorthands);
  const auto before = test::key_mapping();
  const auto [typed, expanded] = paragraph_of({"adr", "mfg"});
  const std::string file = desktop.file();
  auto app = desktop.start("editor", file);
  xdotool({"type", "--delay", "20", typed});
  EXPECT_EQ(test::settled_text(file, expanded), expanded);
  EXPECT_EQ(test::key_mapping(), before);
  EXPECT_EQ(test::root_properties("_QUILLMATE_SPARE_KEYS_"), std::vector<std::string>{});
}

// Another program binds every key code that nothing is bound to but the first `free` ones.
void hold_empty_codes_but(int free) {
  const auto map = test::key_mapping();
  std::vector<std::string> xmodmap = {"xmodmap"};
  for (std::size_t code = 8; code < map.size(); ++code) {
    if (!map[code].empty()) continue;
    if (free > 0) {
      --free;
    } else {
      xmodmap.insert(xmodmap.end(), {"-e", "keycode " + std::to_string(code) + " = F20"});
    }
  }
  ASSERT_EQ(free, 0);
  ASSERT_EQ(test::run_program(xmodmap), 0);
}

// Another program has bound every empty key code but two, and the expansion needs five spare
// codes: the keys that the user goes on typing right after the shorthand still come after it.
TEST(LayoutKeys, WithTwoSpareKeyCodesTheUsersKeysComeAfterTheExpansion) {
  for (const char* toolkit : {"editor", "tk"}) {
    SCOPED_TRACE(toolkit);
    ProgramDesktop desktop("us", kShorthands);
    ASSERT_NO_FATAL_FAILURE(hold_empty_codes_but(2));
    const auto [shorthand, expansion] = paragraph_of({"five"});
    const std::string file = desktop.file();
    auto app = desktop.start(toolkit, file);
    xdotool({"type", "--delay", "120", shorthand + "abcdefghijkl "});
    const std::string expected = expansion + "abcdefghijkl ";
    EXPECT_EQ(test::settled_text(file, expected), expected);
  }
}

// Expansions that go through spare key codes only, each with more different characters than some
// desktops leave empty codes.
constexpr Shorthand kSpareShorthands[] = {
    // 30 different CJK characters.
    {"cjk",
     "\u7684\u4e00\u662f\u4e0d\u4e86\u4eba\u6211\u5728\u6709\u4ed6\u8fd9\u4e2d\u5927\u6765\u4e0a\u56fd"
     "\u4e2a\u5230\u8bf4\u4eec\u4e3a\u5b50\u548c\u4f60\u5730\u51fa\u9053\u4e5f\u65f6\u5e74"},
    // 15 small Greek letters.
    {"grk", "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc\u03bd\u03be\u03bf"},
    // 30 different Greek letters, capitals and small ones.
    {"mix",
     "\u0391\u03b2\u0393\u03b4\u0395\u03b6\u0397\u03b8\u0399\u03ba\u039b\u03bc\u039d\u03be\u039f\u03c0"
     "\u03a1\u03c3\u03a4\u03c5\u03a6\u03c7\u03a8\u03c9\u03b1\u0392\u03b3\u0394\u03b5\u0396"},
    // 30 mathematical symbols; Xlib's text lookup knows the legacy keysyms of ∘ and ≡ not.
    {"math",
     "\u2200\u2202\u2203\u2205\u2207\u2208\u2209\u220b\u220f\u2211\u2212\u2213\u2217\u2218\u221a\u221d"
     "\u221e\u2220\u2227\u2228\u2229\u222a\u222b\u2234\u223c\u2245\u2248\u2260\u2261\u2264"},
    // 30 other symbols.
    {"sym",
     "\u2020\u2021\u2022\u2026\u2030\u2122\u2190\u2192\u2191\u2193\u2194\u21d2\u21d4\u2660\u2663\u2665"
     "\u2666\u2713\u2717\u2605\u2606\u00b0\u00b1\u00d7\u00f7\u00b6\u00a7\u00a9\u00ae\u00ac"},
    // Characters whose case forms do not lead back to them (ß, the Kelvin sign, ǅ) and case pairs.
    {"lig", "\u00df\u0153\u0152\u212a\u00e9\u00c9\u01c5\u01c6\u0133\u0132"},
    // A plain one, for the user to type while another expansion waits for a code.
    {"btw", "by the way"},
};

// The longest that another client may wait for an answer from the server while expansions are
// typed. The typing holds the server only while it sends keys and binds codes, a few tens of
// milliseconds; the aim is well under 250 ms, and a loaded two-core machine is given twice that.
// A wait for a spare code (a second after its last key) with the server held comes out above it.
constexpr auto kLongestHold = 500ms;

// The layout's third-level key (AltGr) taken away: no key reaches a third level.
void remove_third_level_key() {
  constexpr unsigned long kIsoLevel3Shift = 0xFE03;
  const auto map = test::key_mapping();
  std::vector<std::string> xmodmap = {"xmodmap"};
  for (std::size_t code = 8; code < map.size(); ++code) {
    if (std::find(map[code].begin(), map[code].end(), kIsoLevel3Shift) != map[code].end()) {
      xmodmap.insert(xmodmap.end(), {"-e", "keycode " + std::to_string(code) + " = NoSymbol"});
    }
  }
  ASSERT_GT(xmodmap.size(), 1u) << "the layout has no third-level key";
  xmodmap.insert(xmodmap.end(), {"-e", "clear mod5"});
  ASSERT_EQ(test::run_program(xmodmap), 0);
}

// Waits until the file holds exactly `expected`, however long the typing waits for spare codes
// (at most a minute).
std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool arrives(const std::string& file, const std::string& expected) {
  return eventually([&] { return read_file(file) == expected; }, 60s);
}

struct SpareCase {
  const char* name;
  const char* toolkit;
  int free_codes;  // the empty key codes that another program leaves free; -1: all of them
  bool third_level;
  bool caps_lock;
  // Shorthands typed in one go; the next group once the text of the one before has arrived, and
  // 1.5 s later (the spare codes' hold has passed by then).
  std::vector<std::vector<const char*>> groups;
  // What the user types right after the last shorthand, while its expansion is being typed.
  const char* typed_after = "";
  // The third-level key taken away while the program runs, after the first group.
  bool third_level_goes = false;
};

void PrintTo(const SpareCase& c, std::ostream* out) {
  *out << c.name;
}

class SpareCodes : public ::testing::TestWithParam<SpareCase> {};

// Every character arrives, in its place, and the program runs on: with codes plenty and short, with
// and without a third-level key, with Caps Lock on and off, when a code goes from four levels to two
// and back. No other client waits long for the server meanwhile.
TEST_P(SpareCodes, EveryCharacterArrivesAndNoOtherClientWaits) {
  const SpareCase& c = GetParam();
  ProgramDesktop desktop("us", kSpareShorthands);
  if (!c.third_level) {
    ASSERT_NO_FATAL_FAILURE(remove_third_level_key());
  }
  if (c.free_codes >= 0) {
    ASSERT_NO_FATAL_FAILURE(hold_empty_codes_but(c.free_codes));
  }
  const std::string file = desktop.file();
  auto app = desktop.start(c.toolkit, file);
  if (c.caps_lock) xdotool({"key", "Caps_Lock"});
  test::RoundTripProbe probe;
  std::string expected = " ";
  for (std::size_t g = 0; g < c.groups.size(); ++g) {
    std::string keys = g == 0 ? " " : "";
    for (const char* shorthand : c.groups[g]) {
      for (const auto& s : kSpareShorthands) {
        if (std::string_view(s.keys) != shorthand) continue;
        keys += std::string(shorthand) + " ";
        expected += std::string(s.expansion) + " ";
      }
    }
    const bool last = g + 1 == c.groups.size();
    if (last) {
      keys += c.typed_after;
      expected += c.typed_after;
    }
    // xdotool types capitals with Shift, which Caps Lock makes small: the same shorthands.
    if (c.caps_lock) {
      for (char& k : keys) k = static_cast<char>(std::toupper(static_cast<unsigned char>(k)));
    }
    const auto start = std::chrono::steady_clock::now();
    xdotool({"type", "--delay", "40", keys});
    const bool arrived = arrives(file, expected);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s, group %zu: %s in %.2f s\n", c.name, g + 1, arrived ? "exact" : "not exact", took);
    if (!arrived) break;
    if (!last) std::this_thread::sleep_for(1500ms);
    if (c.third_level_goes && g == 0) {
      ASSERT_NO_FATAL_FAILURE(remove_third_level_key());
    }
  }
  EXPECT_EQ(test::settled_text(file, expected), expected) << desktop.quillmate().program().out();
  EXPECT_TRUE(desktop.quillmate().program().running()) << desktop.quillmate().program().out();
  const auto longest = probe.longest();
  std::printf("%s: another client waited at most %lld ms (%ld round trips)\n", c.name,
              static_cast<long long>(longest.count()), probe.count());
  EXPECT_LT(longest, kLongestHold);
  if (c.caps_lock) xdotool({"key", "Caps_Lock"});
}

INSTANTIATE_TEST_SUITE_P(
    , SpareCodes,
    ::testing::Values(
        // A code holding four CJK characters bound anew to a Greek letter pair, and back.
        SpareCase{"cjk_then_greek", "tk", -1, true, false, {{"cjk"}, {"grk"}}},
        SpareCase{"greek_then_cjk", "gtk", -1, true, false, {{"grk"}, {"cjk"}}},
        SpareCase{"cjk_then_math_without_third_level", "tk", -1, false, false, {{"cjk"}, {"math"}}},
        SpareCase{"two_codes", "tk", 2, true, false, {{"mix"}}, "abc "},
        SpareCase{"one_code", "gtk", 1, true, false, {{"mix"}}, "aBc "},
        SpareCase{"one_code_without_third_level", "tk", 1, false, false, {{"lig"}}, "abc "},
        SpareCase{"one_code_without_third_level_caps_lock", "gtk", 1, false, true, {{"lig"}}, "abc "},
        SpareCase{"two_codes_caps_lock", "tk", 2, true, true, {{"mix"}}},
        SpareCase{"symbols_tk", "tk", -1, true, false, {{"math", "sym"}}},
        SpareCase{"symbols_xterm", "xterm", -1, true, false, {{"math", "sym"}}},
        SpareCase{"symbols_caps_lock", "gtk", -1, true, true, {{"lig", "math"}}},
        // Codes that hold four characters each, and then no key reaches their upper two.
        SpareCase{"third_level_removed_while_running", "tk", -1, true, false, {{"cjk", "math"}, {"cjk"}}, "", true}),
    [](const ::testing::TestParamInfo<SpareCase>& c) { return std::string(c.param.name); });

// The focus moves to another window while the typing waits for a spare code: the rest of the
// expansion goes nowhere, neither into the window it was meant for after the move nor into the
// other one.
// With one spare code free, « mix » typed into FILE in a Tk editor: returns once the first letters
// of its expansion have arrived and the typing waits for the code (four letters a code: the first
// ones arrive at once, the rest a second apart).
void start_waiting_for_a_code(ProgramDesktop& desktop, const std::string& file, test::ChildProcess& app) {
  ASSERT_NO_FATAL_FAILURE(hold_empty_codes_but(1));
  app = desktop.start("tk", file);
  xdotool({"type", "--delay", "40", " mix "});
  ASSERT_TRUE(eventually([&] { return read_file(file).size() > 4; }, 20s));
}

TEST(LayoutKeys, AFocusMoveWhileACodeIsWaitedForEndsTheExpansionThere) {
  ProgramDesktop desktop("us", kSpareShorthands);
  const std::string first = desktop.file();
  test::ChildProcess tk;
  ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_code(desktop, first, tk));
  const std::string second = desktop.file();
  auto editor = desktop.start("editor", second);
  const std::string expansion = kSpareShorthands[2].expansion;
  const std::string got = test::settled_text(first, " " + expansion + " ");
  EXPECT_EQ(got.rfind(" ", 0), 0u) << got;
  EXPECT_LT(got.size(), expansion.size() + 2) << "the whole expansion arrived: " << got;
  EXPECT_EQ(expansion.rfind(got.substr(1), 0), 0u) << got;
  EXPECT_EQ(test::settled_text(second, ""), "");
  EXPECT_TRUE(desktop.quillmate().program().running()) << desktop.quillmate().program().out();
}

// The program is told to end while it waits for a spare code: the keys the user typed meanwhile,
// which the wait held, reach the application before it goes, and no key stays down.
TEST(LayoutKeys, EndingDuringAWaitForACodeLetsTheHeldKeysThrough) {
  ProgramDesktop desktop("us", kSpareShorthands);
  const std::string file = desktop.file();
  test::ChildProcess app;
  ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_code(desktop, file, app));
  const std::string before = read_file(file);
  xdotool({"type", "--delay", "40", "abc"});
  desktop.quillmate().program().kill(SIGTERM);
  EXPECT_NE(desktop.quillmate().program().wait(10000), -1) << desktop.quillmate().program().out();
  const std::string expansion = kSpareShorthands[2].expansion;
  const std::string got = test::settled_text(file, " " + expansion + " abc");
  ASSERT_GE(got.size(), 4u) << got;
  EXPECT_EQ(got.substr(got.size() - 3), "abc") << got;
  EXPECT_EQ(expansion.rfind(got.substr(1, got.size() - 4), 0), 0u) << "not the start of the expansion: " << got;
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

// What the user types while the typing waits for a spare code reaches the application after the
// expansion, each key as it was typed, and leaves the keyboard where the user put it.
std::string mix_then(const std::string& typed) {
  return " " + std::string(kSpareShorthands[2].expansion) + " " + typed;
}

// A modifier held across the end of a wait turns no character of the rest into a shortcut: the rest
// comes once the user lets go, whole.
TEST(LayoutKeys, AModifierHeldAcrossTheEndOfAWaitChangesNoCharacterOfTheExpansion) {
  for (const char* modifier : {"Control_L", "Alt_L"}) {
    SCOPED_TRACE(modifier);
    ProgramDesktop desktop("us", kSpareShorthands);
    const std::string file = desktop.file();
    test::ChildProcess app;
    ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_code(desktop, file, app));
    xdotool({"keydown", modifier});
    // Longer than a wait for a code lasts.
    std::this_thread::sleep_for(1500ms);
    xdotool({"keyup", modifier});
    const std::string expected = mix_then("");
    EXPECT_TRUE(arrives(file, expected)) << read_file(file);
    EXPECT_EQ(test::settled_text(file, expected), expected);
    EXPECT_EQ(test::keys_down(), std::vector<int>{});
  }
}

// With two layouts and Caps Lock switching between them: «a», the switch, the same key and a space
// typed during a wait give «a», «ф» and the space after the expansion, and the keyboard stays in the
// second layout, where the user put it.
TEST(LayoutKeys, AGroupSwitchTypedDuringAWaitComesAfterTheExpansionAsTyped) {
  constexpr unsigned long kA = 0x61, kSpace = 0x20, kNextGroup = 0xFE08;
  ProgramDesktop desktop("us", kSpareShorthands);
  ASSERT_EQ(test::run_program({"setxkbmap", "-layout", "us,ru", "-option", "grp:caps_toggle"}), 0);
  const std::string file = desktop.file();
  test::ChildProcess app;
  ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_code(desktop, file, app));
  ASSERT_TRUE(test::strike_keys({kA, kNextGroup, kA, kSpace}, 40ms));
  const std::string expected = mix_then("a\u0444 ");
  EXPECT_TRUE(arrives(file, expected)) << read_file(file);
  EXPECT_EQ(test::settled_text(file, expected), expected);
  EXPECT_EQ(test::lock_state().group, 1u);
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

// A shorthand typed during a wait expands like any other once its keys have reached the
// application.
TEST(LayoutKeys, AShorthandTypedDuringAWaitExpandsAfterTheExpansion) {
  ProgramDesktop desktop("us", kSpareShorthands);
  const std::string file = desktop.file();
  test::ChildProcess app;
  ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_code(desktop, file, app));
  xdotool({"type", "--delay", "40", "btw "});
  const std::string expected = mix_then("by the way ");
  EXPECT_TRUE(arrives(file, expected)) << read_file(file) << desktop.quillmate().program().out();
  EXPECT_EQ(test::settled_text(file, expected), expected);
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

// A click into another window during a wait: the rest of the expansion still comes, whole, where it
// was meant to, with the keys typed there before the click; those typed after it go to the window
// clicked.
TEST(LayoutKeys, AClickDuringAWaitTakesOnlyTheKeysAfterItToTheWindowClicked) {
  ProgramDesktop desktop("us", kSpareShorthands);
  const std::string other_file = desktop.file();
  auto other = desktop.start("editor", other_file);
  std::string windows;
  ASSERT_EQ(test::run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(other.pid())}, &windows), 0);
  const std::string other_window = windows.substr(0, windows.find('\n'));
  // Out of the way of the window the shorthand is typed in.
  xdotool({"windowmove", "--sync", other_window, "900", "500"});
  const std::string file = desktop.file();
  test::ChildProcess app;
  ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_code(desktop, file, app));
  xdotool({"type", "--delay", "40", "ab"});
  xdotool({"mousemove", "--window", other_window, "20", "20", "click", "1"});
  xdotool({"type", "--delay", "40", "cd"});
  const std::string expected = mix_then("ab");
  EXPECT_TRUE(arrives(file, expected)) << read_file(file);
  EXPECT_EQ(test::settled_text(file, expected), expected);
  EXPECT_EQ(test::settled_text(other_file, "cd"), "cd");
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

// The user types on a keyboard of their own (an input device other than XTest) while the typing
// waits for a code: a key held across the end of the last wait, past the end of the expansion,
// reaches the application after it, and once the user has let go no keyboard holds a key down.
TEST(LayoutKeys, APhysicalKeyHeldAcrossAWaitComesAfterTheExpansionAndStaysDownNowhere) {
  ProgramDesktop desktop("us", kSpareShorthands, {}, {.nested = true});
  auto& session = desktop.desktop().session();
  // A held key types one character, on either server.
  ASSERT_EQ(test::run_program({"xset", "-r"}), 0);
  session.type_on_keyboard({"exec", "--sync", "xset", "-r"});
  const std::string file = desktop.file();
  test::ChildProcess app;
  ASSERT_NO_FATAL_FAILURE(start_waiting_for_a_code(desktop, file, app));
  // The last wait: 28 of the 30 letters (two bytes each) are there.
  ASSERT_TRUE(eventually([&] { return read_file(file).size() >= 1 + 2 * 28; }, 30s)) << read_file(file);
  session.type_on_keyboard({"keydown", "a"});
  // Longer than a wait for a code lasts.
  std::this_thread::sleep_for(1500ms);
  session.type_on_keyboard({"keyup", "a"});
  const std::string expected = mix_then("a");
  EXPECT_TRUE(arrives(file, expected)) << read_file(file);
  EXPECT_EQ(test::settled_text(file, expected), expected);
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
  EXPECT_EQ(test::device_keys_down("Virtual core XTEST keyboard"), std::vector<int>{});
}

// The tray menu's Close gives back the spare key codes and their record on the root window.
TEST(LayoutKeys, CloseLeavesNoSpareBindingBehind) {
  ProgramDesktop desktop("us", kShorthands);
  const auto before = test::key_mapping();
  const auto [typed, expanded] = paragraph_of({"gd", "oeu"});
  const std::string file = desktop.file();
  {
    auto app = desktop.start("tk", file);
    xdotool({"type", "--delay", "20", typed});
    ASSERT_EQ(test::settled_text(file, expanded), expanded);
  }
  ASSERT_NE(test::key_mapping(), before) << "no spare key code was bound";
  ASSERT_EQ(test::root_properties("_QUILLMATE_SPARE_KEYS_").size(), 1u);
  ASSERT_TRUE(desktop.desktop().choose_menu_entry(5));
  const auto question = desktop.desktop().wait_for_window("Close Quillmate");
  ASSERT_TRUE(question) << "no question";
  desktop.desktop().click_in(*question, 140, 125);  // Yes
  EXPECT_EQ(desktop.quillmate().program().wait(20000), 0);
  EXPECT_EQ(test::key_mapping(), before);
  EXPECT_EQ(test::root_properties("_QUILLMATE_SPARE_KEYS_"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm
