// Replays key presses through the program's own key handling into a simulated
// text editor: the dictionary tool's try command, and the tests of the key handling.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/keyCodeParser.h"

namespace qm {

// A plain multi-line text field: insert at the caret, Backspace and Delete remove a
// whole character, the arrows move by character and line, Home and End stay on the
// caret's line, Page Up and Page Down go to the start and the end of the text.
class SimulatedEditor {
 public:
  const std::string& text() const { return text_; }
  std::size_t caret() const { return caret_; }

  void insert(std::string_view text);
  void backspace();
  void del();
  void left();
  void right();
  void up();
  void down();
  void home();
  void end();
  void page_up() { caret_ = 0; }
  void page_down() { caret_ = text_.size(); }

 private:
  std::size_t line_start(std::size_t at) const;
  std::size_t line_end(std::size_t at) const;
  std::size_t column(std::size_t at) const;  // in characters
  std::size_t advance(std::size_t from, std::size_t characters, std::size_t limit) const;

  std::string text_;
  std::size_t caret_ = 0;  // a byte offset at a character boundary
};

// Receives simulated key events as an application under a US layout would, and
// applies them to an editor.
class EditorKeySink final : public KeySink {
 public:
  explicit EditorKeySink(SimulatedEditor& editor) : editor_(editor) {}
  void begin() override {}
  void end() override {}
  bool key(VirtualKey key, bool press) override;
  bool character(char32_t c) override;
  void wait(std::chrono::milliseconds) override {}
  void yield() override {}

 private:
  SimulatedEditor& editor_;
  bool left_shift_ = false;
  bool right_shift_ = false;
};

// One key of a replay.
struct ReplayKey {
  enum class Kind {
    Character,  // `text` is the one character it types
    Backspace,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Enter,
    Tab,
    Delete,
    Click,
    F3,
  };
  Kind kind = Kind::Character;
  std::string text;
  bool operator==(const ReplayKey&) const = default;
};

// UTF-8 text, one key per character, with the tokens {BS} {LEFT} {RIGHT} {UP} {DOWN}
// {HOME} {END} {PGUP} {PGDN} {ENTER} {TAB} {DEL} {CLICK} {F3} and {LBRACE} (the
// character «{»). A line feed is Enter, a TAB character is Tab, a carriage return is
// passed over. Errors name the byte offset.
std::expected<std::vector<ReplayKey>, std::string> parse_replay_keys(std::string_view input);

// Types the keys, one after the other, into a fresh editor through the key
// handling (Active, in an enabled application), waiting after each key until its
// replacement has been applied, and gives the editor's text. Uses the process-wide
// engine and dictionary as they are; the buffer is emptied first.
std::string replay_keys(std::span<const ReplayKey> keys, bool space_rejoin);

}  // namespace qm
