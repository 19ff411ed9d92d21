// The key handling end to end in one process: keys go through the listeners, the
// ordered key thread, the engine and the executor into a simulated editor.
#include "main/key-handling.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "assets/io-processor.h"
#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/QuillmateEncryptionEngine.h"
#include "lib/ReverseTree.h"
#include "lib/datamap-writer.h"
#include "lib/settings-map.h"
#include "main/hook-controller.h"
#include "main/key-replay.h"
#include "main/process-state.h"
#include "support/x-session.h"

namespace qm {
namespace {

class KeyHandling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A real datamap file, loaded by the program's loader.
    static test::TempDir folder;
    ASSERT_TRUE(datamap_key_init());
    const std::vector<datamap::Shorthand> shorthands = {
        {" teh ", " the "}, {" brb ", " be right back "}, {" cafe ", " café "}, {"qm", "Quillmate"},
        {"tabx", "a\tb"},   {"longshorthand", "L"},
    };
    const auto file = datamap::pack_document(*datamap_key(), datamap::tree_document(shorthands));
    ASSERT_TRUE(file);
    ASSERT_TRUE(datamap::write_file(folder.path() + "/test.map", *file));
    ASSERT_TRUE(load_datamaps_from(folder.path(), dictionary_tree()));
  }

  static std::string type(std::string_view keys, bool space_rejoin = true) {
    const auto parsed = parse_replay_keys(keys);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? replay_keys(*parsed, space_rejoin) : std::string();
  }

  static std::string buffer() {
    std::lock_guard lock(engine_lock());
    return typed_buffer();
  }
};

struct TypingCase {
  const char* name;
  const char* keys;
  bool space_rejoin;
  const char* expected;
};

TEST_F(KeyHandling, TypingIntoAnEditor) {
  const std::vector<TypingCase> cases = {
      {"shorthand", "teh cat ", true, "the cat "},
      // With the setting off a typed space reaches the search as a TAB, and the walk
      // stops at a TAB on a node without output: a shorthand ending in a space waits
      // for the space the program types itself.
      {"shorthand ending in a space, rejoin off", "teh cat ", false, "teh cat "},
      {"sentence start, rejoin off", "end.teh ", false, "end. Teh "},
      {"several words", "brb teh end", true, "be right back the end"},
      // The case of a typed capital carries over only where the last letters agree.
      {"capital not carried over", "Teh ", true, "the "},
      {"capital not carried over either", "QM", true, "Quillmate"},
      {"direct shorthand", "qm", true, "Quillmate"},
      {"sentence start", "end.next", true, "end. Next"},
      {"number rejoined", "3.5", true, "3.5"},
      {"quotes paired", "say\"hi\"", true, "say \"hi\" "},
      {"case cycle", "hello^", true, "Hello "},
      {"case cycle twice", "hello^^", true, "HELLO "},
      {"output with a TAB, rejoin on", "tabx", true, "a\tb"},
      {"output with a TAB, rejoin off: typed as a space", "tabx", false, "a b"},
      {"expansion to a character of two bytes", "cafe x", true, "café x"},
      // Backspace removes the whole «é», so the buffer keeps matching the editor.
      {"backspace over a two-byte character", "cafe {BS}{BS}e ", true, "café "},
      {"backspace before the space", "teh{BS}h ", true, "the "},
      // A character of several bytes stays in the buffer.
      {"two-byte key text",
       "3.\xc3\xa9"
       "5",
       true,
       "3. \xc3\xa9"
       "5"},
      {"two-byte key text uses up the sentence start",
       "end.\xc3\xa9"
       "a",
       true,
       "end. \xc3\xa9"
       "a"},
      // The retyped word holds the dotted capital I and the Kelvin sign as themselves,
      // never as a plain I or K, so the editor keeps matching the buffer.
      {"case cycle retypes a dotted I", "a\xc4\xb0" "b^", true, "A\xc4\xb0" "b "},
      {"case cycle retypes a Kelvin sign", "a\xe2\x84\xaa" "b^", true, "A\xe2\x84\xaa" "b "},
      {"backspace keeps the sentence start", "end.{BS}x", true, "end.X"},
      {"backspace over the period clears it", "end.{BS}{BS}x", true, "endx"},
      {"arrows reset", "teh{LEFT}{RIGHT} ", true, "teh "},
      {"home resets", "x teh{HOME}{END} ", true, "x teh "},
      {"page keys reset", "teh{PGUP}{PGDN} ", true, "teh "},
      {"up and down reset", "teh{UP}{DOWN} ", true, "teh "},
      {"typing at the start after home", "teh{HOME}x ", true, "x teh"},
      {"enter resets", "te{ENTER}h ", true, "te\nh "},
      {"after enter", "x{ENTER}teh ", true, "x\nthe "},
      {"click resets", "te{CLICK}h ", true, "teh "},
      {"delete changes nothing before the caret", "teh{LEFT}{DEL}{RIGHT}", true, "te"},
      {"F3 off and on", "{F3}teh {F3}teh ", true, "teh the "},
      {"after an opening brace", "{LBRACE}teh ", true, "{the "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type(c.keys, c.space_rejoin), c.expected) << c.name;
  }
}

// What the executor sends for one replacement.
class RecordingSink final : public KeySink {
 public:
  std::vector<std::pair<VirtualKey, bool>> keys;
  int runs = 0;
  void begin() override { ++runs; }
  void end() override {}
  bool key(VirtualKey key, bool press) override {
    keys.emplace_back(key, press);
    return true;
  }
  bool character(char32_t) override { return true; }
  void wait(std::chrono::milliseconds) override {}
  void yield() override {}
  // Runs when the replacement has opened its injection, before it looks at what came meanwhile.
  std::function<void()> on_catch_up;
  bool catch_up() override {
    if (on_catch_up) on_catch_up();
    return true;
  }
};

// Active in an enabled application, replacements going to `sink`, a fresh buffer.
void expand_into(KeySink& sink) {
  set_key_handling_host({[] { return true; }, [](bool) {}, &sink});
  setting_space_rejoin = true;
  app_active = true;
  foreground_app_enabled = true;
  reset_typed_buffer();
}

TEST_F(KeyHandling, ReplacementIsBackspacesThenTextInOneRun) {
  RecordingSink sink;
  expand_into(sink);
  on_key_press("q", 'Q');
  on_key_press("m", 'M');
  key_sequencer().wait_idle();
  set_key_handling_host({});
  using P = std::pair<VirtualKey, bool>;
  const std::vector<P> expected = {
      {vk::Backspace, true},
      {vk::Backspace, false},
      {vk::Backspace, true},
      {vk::Backspace, false},
      {vk::RightShift, true},
      {'Q', true},
      {'Q', false},
      {vk::RightShift, false},
      {'U', true},
      {'U', false},
      {'I', true},
      {'I', false},
      {'L', true},
      {'L', false},
      {'L', true},
      {'L', false},
      {'M', true},
      {'M', false},
      {'A', true},
      {'A', false},
      {'T', true},
      {'T', false},
      {'E', true},
      {'E', false},
  };
  EXPECT_EQ(sink.keys, expected);
  EXPECT_EQ(sink.runs, 1);
  EXPECT_EQ(buffer(), "Quillmate");
}

TEST_F(KeyHandling, ControlShortcutsResetAndAppendNoControlByte) {
  RecordingSink sink;
  expand_into(sink);
  for (const char* c : {"x", " ", "t", "e", "h"}) on_key_press(c, 'X');
  on_key_press("", vk::LeftControl);
  on_key_press("\x01", 'A');  // Ctrl+A selects everything
  on_key_release("", 'A');
  on_key_release("", vk::LeftControl);
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "");
  on_key_press("\x1b", vk::Escape);
  on_key_press("a", 'A');
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "a");
  // Ctrl+V and friends come as special codes.
  on_special_code(SpecialKeyCode::CtrlV);
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "");
  EXPECT_TRUE(sink.keys.empty());
  set_key_handling_host({});
}

// Return, the Control shortcuts and the mouse buttons act in the application at
// their press, while the listeners hear of them only at their release.
// The program's listeners on the program's hook state, which the test feeds as its hook would.
void listen_on_hook() {
  static const bool registered = [] {
    register_key_listeners(hook_controller());
    enable_keyboard(hook_controller());
    resume_listening(hook_controller());
    return true;
  }();
  (void)registered;
}

void user(std::optional<std::string> text, InputEventKind kind) {
  dispatch_input_event(hook_controller(), {std::move(text), kind, false});
}

// Presses and releases of letters and spaces, as the user types them.
void user_types(std::string_view text) {
  for (const char c : text) {
    const VirtualKey key = c == ' ' ? vk::Space : vk::letter(static_cast<char>(c - 'a' + 'A'));
    user(std::string(1, c), KeyPress{key});
    user(std::nullopt, KeyRelease{key});
  }
}

TEST_F(KeyHandling, APressActingBeforeItsReleaseIsNeverTypedOver) {
  listen_on_hook();
  const auto type_teh = [] { user_types("teh"); };
  RecordingSink sink;
  expand_into(sink);

  // A fast typist's Return still down when the space goes down: the line feed is
  // already in the application, so the space starts afresh instead of expanding.
  reset_typed_buffer();
  type_teh();
  user(std::nullopt, KeyPress{vk::Return});
  user(std::string(" "), KeyPress{vk::Space});
  user(std::nullopt, KeyRelease{vk::Return});
  user(std::nullopt, KeyRelease{vk::Space});
  key_sequencer().wait_idle();
  EXPECT_TRUE(sink.keys.empty());
  EXPECT_EQ(buffer(), "");

  // The same with Ctrl+V pressed before the space (the paste is in already).
  reset_typed_buffer();
  type_teh();
  user(std::nullopt, KeyPress{vk::LeftControl});
  user(std::nullopt, KeyPress{vk::letter('V')});
  user(std::nullopt, KeyRelease{vk::LeftControl});
  user(std::string(" "), KeyPress{vk::Space});
  key_sequencer().wait_idle();
  EXPECT_TRUE(sink.keys.empty());
  EXPECT_EQ(buffer(), " ");
  user(std::nullopt, KeyRelease{vk::letter('V')});
  key_sequencer().wait_idle();

  // A Return or a mouse button going down while the replacement is about to start.
  for (const InputEventKind& press : {InputEventKind{KeyPress{vk::Return}}, InputEventKind{ButtonPress{}}}) {
    reset_typed_buffer();
    type_teh();
    sink.on_catch_up = [&] { user(std::nullopt, press); };
    user(std::string(" "), KeyPress{vk::Space});
    key_sequencer().wait_idle();
    sink.on_catch_up = nullptr;
    EXPECT_TRUE(sink.keys.empty());
    EXPECT_EQ(buffer(), "");
  }

  // Without any of them the same keys expand.
  reset_typed_buffer();
  type_teh();
  user(std::string(" "), KeyPress{vk::Space});
  key_sequencer().wait_idle();
  EXPECT_FALSE(sink.keys.empty());
  EXPECT_EQ(buffer(), "the ");
  set_key_handling_host({});
}

TEST_F(KeyHandling, NothingReachesTheBufferWhenInactiveOrNotEnabled) {
  set_key_handling_host({[] { return false; }, [](bool active) { app_active = active; }, nullptr});
  app_active = true;
  foreground_app_enabled = false;
  reset_typed_buffer();
  on_key_press("a", 'A');
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "");
  app_active = false;
  foreground_app_enabled = true;
  on_key_press("a", 'A');
  on_special_code(SpecialKeyCode::Enter);
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "");
  // F3 works while Inactive.
  on_special_code(SpecialKeyCode::F3);
  key_sequencer().wait_idle();
  EXPECT_TRUE(app_active.load());
  on_special_code(SpecialKeyCode::F3);
  key_sequencer().wait_idle();
  EXPECT_FALSE(app_active.load());
  set_key_handling_host({});
}

TEST_F(KeyHandling, ClickOutOfAnEnabledApplicationClearsOnceMoreAndLeavesBothFlagsFalse) {
  bool enabled_now = true;
  set_key_handling_host({[&] { return enabled_now; }, [](bool) {}, nullptr});
  app_active = true;
  foreground_app_enabled = true;
  last_click_foreground_enabled = false;
  reset_typed_buffer();
  on_key_press("a", 'A');
  on_mouse_click(MouseButton::left(), 1, 1);  // in the enabled application
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "");
  EXPECT_TRUE(last_click_foreground_enabled.load());
  on_key_press("b", 'B');
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "b");
  enabled_now = false;
  foreground_app_enabled = false;  // the sensor saw the move first
  {
    std::lock_guard lock(engine_lock());
    typed_buffer() = "b";
  }
  on_mouse_click(MouseButton::left(), 2, 2);  // into an application that is not enabled
  key_sequencer().wait_idle();
  EXPECT_EQ(buffer(), "");
  EXPECT_FALSE(foreground_app_enabled.load());
  EXPECT_FALSE(last_click_foreground_enabled.load());
  set_key_handling_host({});
}

// The focus moved without a click (the hook tells of it among the keys): the keys after the move
// count for the window they go to, whatever the flag said when they were pressed.
TEST_F(KeyHandling, KeysAfterAFocusMoveCountForTheWindowTheyGoTo) {
  listen_on_hook();
  RecordingSink sink;
  expand_into(sink);
  bool enabled_now = true;
  set_key_handling_host({[&] { return enabled_now; }, [](bool) {}, &sink});
  user_types(" br");
  // To an application that is not enabled, and back: its keys are not in the buffer.
  enabled_now = false;
  dispatch_focus_move(hook_controller());
  user_types("b x ");
  key_sequencer().wait_idle();
  EXPECT_TRUE(sink.keys.empty()) << "keys sent into the application that is not enabled";
  EXPECT_FALSE(foreground_app_enabled.load());
  EXPECT_EQ(buffer(), " br");
  enabled_now = true;
  dispatch_focus_move(hook_controller());
  user_types("b ");
  key_sequencer().wait_idle();
  ASSERT_FALSE(sink.keys.empty());
  EXPECT_EQ(sink.keys.front(), std::make_pair(vk::Backspace, true));
  EXPECT_EQ(buffer(), " be right back ");

  // A move after the expanded key, before its replacement starts: nothing is sent.
  sink.keys.clear();
  user_types(" brb");
  sink.on_catch_up = [] { dispatch_focus_move(hook_controller()); };
  user_types(" ");
  key_sequencer().wait_idle();
  sink.on_catch_up = nullptr;
  EXPECT_TRUE(sink.keys.empty());
  EXPECT_EQ(buffer(), "");

  // A move that no event told of: the replacement asks for the window right before it starts.
  user_types(" brb");
  key_sequencer().wait_idle();
  enabled_now = false;
  user_types(" ");
  key_sequencer().wait_idle();
  EXPECT_TRUE(sink.keys.empty());
  EXPECT_EQ(buffer(), "");
  EXPECT_FALSE(foreground_app_enabled.load());
  set_key_handling_host({});
}

TEST(ReplayKeys, ParsesTokensAndRejectsBadInput) {
  using K = ReplayKey::Kind;
  const auto keys = parse_replay_keys("a\xc3\xa9{BS}{LBRACE}\n\t\r{F3}");
  ASSERT_TRUE(keys);
  const std::vector<ReplayKey> expected = {{K::Character, "a"}, {K::Character, "\xc3\xa9"},
                                           {K::Backspace, {}},  {K::Character, "{"},
                                           {K::Enter, {}},      {K::Tab, {}},
                                           {K::F3, {}}};
  EXPECT_EQ(*keys, expected);
  EXPECT_EQ(parse_replay_keys("ab{NOPE}").error(), "unknown key {NOPE} at byte 2");
  EXPECT_EQ(parse_replay_keys("ab{BS").error(), "unclosed «{» at byte 2");
  EXPECT_EQ(parse_replay_keys("a\xc3").error(), "invalid UTF-8 at byte 1");
}

TEST(SimulatedEditor, MovesAndEditsByCharacterAndLine) {
  SimulatedEditor editor;
  editor.insert("ab\xc3\xa9\ncd");
  editor.up();  // column 2 of the first line: after «b»
  editor.insert("X");
  EXPECT_EQ(editor.text(), "abX\xc3\xa9\ncd");
  editor.end();
  editor.backspace();
  EXPECT_EQ(editor.text(), "abX\ncd");
  editor.home();
  editor.del();
  EXPECT_EQ(editor.text(), "bX\ncd");
  editor.down();
  editor.insert("Y");
  EXPECT_EQ(editor.text(), "bX\nYcd");
  editor.page_up();
  editor.left();
  editor.backspace();
  EXPECT_EQ(editor.caret(), 0u);
  editor.page_down();
  editor.right();
  EXPECT_EQ(editor.caret(), editor.text().size());
}

}  // namespace
}  // namespace qm
