/*
 * Replays a scripted sequence of keys through the real key handling against an in-memory editor
 * and returns the text the editor ends with. parse_replay_keys turns a string with {NAME} tokens
 * into ReplayKey steps. replay_keys installs a host whose sink is an EditorKeySink, applies each
 * step to SimulatedEditor as the application would, feeds the same input to the listeners, and
 * waits for the sequencer to go idle. Replacements sent by run_expansion reach EditorKeySink,
 * which turns Backspace, caret keys and key codes back into editor edits through the reverse key
 * table.
 */
#include "main/key-replay.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "assets/io-processor.h"
#include "lib/utf8-text.h"
#include "lib/settings-map.h"
#include "main/key-handling.h"
#include "main/process-state.h"

namespace qm {

namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string utf8_of(char32_t c) {
  std::string out;
  utf8::append(c, out);
  return out;
}

// Which printable ASCII character a key types with or without Shift: the key table
// read backwards, so the editor understands exactly what the typing sends.
struct ReverseKeyTable {
  // Row is the key code; column 0 holds the character typed without Shift and column 1 the one
  // typed with it; zero means that combination types no printable ASCII character.
  std::array<std::array<char, 2>, 256> characters{};
  ReverseKeyTable() {
    for (char32_t c = 0x20; c < 0x7F; ++c) {
      const auto spec = char_to_key_spec(c);
      // Codes above 0xFF have no row in the 256-row table.
      if (!spec || spec->key > 0xFF) continue;
      auto& slot = characters[spec->key][spec->needs_shift ? 1 : 0];
      // The loop runs upward from space, so the lowest character that maps to a slot keeps it and
      // later ones are skipped.
      if (slot == 0) slot = static_cast<char>(c);
    }
  }
};

const ReverseKeyTable& reverse_key_table() {
  static const ReverseKeyTable table;
  return table;
}

}  // namespace

std::size_t SimulatedEditor::line_start(std::size_t at) const {
  // The search starts at at-1, so a newline at `at` still belongs to the line it ends; e.g. in
  // "ab\ncd" with at=4 it finds the newline at 2 and returns 3.
  const auto found = at == 0 ? std::string::npos : text_.rfind('\n', at - 1);
  return found == std::string::npos ? 0 : found + 1;
}

std::size_t SimulatedEditor::line_end(std::size_t at) const {
  const auto found = text_.find('\n', at);
  return found == std::string::npos ? text_.size() : found;
}

// Counts characters, not bytes: only lead bytes between the line start and `at` are counted.
std::size_t SimulatedEditor::column(std::size_t at) const {
  std::size_t count = 0;
  for (std::size_t i = line_start(at); i < at; ++i) {
    if (!continuation(text_[i])) ++count;
  }
  return count;
}

// Moves right by up to `characters` whole characters, never past `limit`; e.g. in "aéb" (é takes
// bytes 1–2), advance(0, 2, 4) steps to 1, then skips é's continuation byte and returns 3.
std::size_t SimulatedEditor::advance(std::size_t from, std::size_t characters, std::size_t limit) const {
  std::size_t at = from;
  while (characters > 0 && at < limit) {
    ++at;
    while (at < limit && continuation(text_[at])) ++at;
    --characters;
  }
  return at;
}

void SimulatedEditor::insert(std::string_view text) {
  text_.insert(caret_, text);
  caret_ += text.size();
}

// Moving left first makes the erase cover the whole character before the caret, however many bytes
// it has.
void SimulatedEditor::backspace() {
  if (caret_ == 0) return;
  const std::size_t end = caret_;
  left();
  text_.erase(caret_, end - caret_);
}

void SimulatedEditor::del() {
  if (caret_ == text_.size()) return;
  const std::size_t end = advance(caret_, 1, text_.size());
  text_.erase(caret_, end - caret_);
}

void SimulatedEditor::left() {
  if (caret_ == 0) return;
  --caret_;
  while (caret_ > 0 && continuation(text_[caret_])) --caret_;
}

void SimulatedEditor::right() {
  caret_ = advance(caret_, 1, text_.size());
}

// On the first line the caret goes to 0. Otherwise it keeps its column; e.g. in "abc\nde" with the
// caret at 6, start is 4, col is 2, previous is 0 and the caret lands on 2.
void SimulatedEditor::up() {
  const std::size_t start = line_start(caret_);
  if (start == 0) {
    caret_ = 0;
    return;
  }
  const std::size_t col = column(caret_);
  const std::size_t previous = line_start(start - 1);
  // The limit start-1 is the newline that ends the previous line, so a shorter previous line puts
  // the caret at its end.
  caret_ = advance(previous, col, start - 1);
}

// On the last line the caret goes to the end of the text; otherwise to the same column of the next
// line, or that line's end if it is shorter.
void SimulatedEditor::down() {
  const std::size_t end = line_end(caret_);
  if (end == text_.size()) {
    caret_ = end;
    return;
  }
  const std::size_t col = column(caret_);
  caret_ = advance(end + 1, col, line_end(end + 1));
}

void SimulatedEditor::home() {
  caret_ = line_start(caret_);
}

void SimulatedEditor::end() {
  caret_ = line_end(caret_);
}

// Shift state is followed on both press and release; any other release changes nothing and is
// still accepted.
bool EditorKeySink::key(VirtualKey key, bool press) {
  if (key == vk::LeftShift) left_shift_ = press;
  if (key == vk::RightShift) right_shift_ = press;
  if (!press) return true;
  switch (key) {
    case vk::Backspace: editor_.backspace(); return true;
    case vk::Tab: editor_.insert("\t"); return true;
    case vk::Return:
    case 0x0A: editor_.insert("\n"); return true;
    case vk::Delete: editor_.del(); return true;
    case vk::Left: editor_.left(); return true;
    case vk::Right: editor_.right(); return true;
    case vk::Up: editor_.up(); return true;
    case vk::Down: editor_.down(); return true;
    case vk::Home: editor_.home(); return true;
    case vk::End: editor_.end(); return true;
    default: break;
  }
  // Codes above 0xFF, and keys with no printable character in the table, are accepted and leave
  // the text unchanged.
  if (key > 0xFF) return true;
  const char c = reverse_key_table().characters[key][(left_shift_ || right_shift_) ? 1 : 0];
  if (c != 0) editor_.insert(std::string_view(&c, 1));
  return true;
}

bool EditorKeySink::character(char32_t c) {
  // The code point is inserted at the caret as its UTF-8 bytes.
  editor_.insert(utf8_of(c));
  return true;
}

// A name in braces must match a token exactly. {LBRACE} stands for a literal "{", and a lone "}"
// is an ordinary character. Errors give the byte offset; e.g. "{BS" yields "unclosed «{» at byte
// 0".
std::expected<std::vector<ReplayKey>, std::string> parse_replay_keys(std::string_view input) {
  using Kind = ReplayKey::Kind;
  static constexpr std::pair<std::string_view, Kind> kTokens[] = {
      {"BS", Kind::Backspace},  {"LEFT", Kind::Left},   {"RIGHT", Kind::Right}, {"UP", Kind::Up},
      {"DOWN", Kind::Down},     {"HOME", Kind::Home},   {"END", Kind::End},     {"PGUP", Kind::PageUp},
      {"PGDN", Kind::PageDown}, {"ENTER", Kind::Enter}, {"TAB", Kind::Tab},     {"DEL", Kind::Delete},
      {"CLICK", Kind::Click},   {"F3", Kind::F3},
  };
  std::vector<ReplayKey> keys;
  std::size_t i = 0;
  while (i < input.size()) {
    const auto lead = static_cast<unsigned char>(input[i]);
    if (lead == '{') {
      const auto close = input.find('}', i);
      if (close == std::string_view::npos) return std::unexpected(fmt::format("unclosed «{{» at byte {}", i));
      const auto name = input.substr(i + 1, close - i - 1);
      std::optional<Kind> kind;
      for (const auto& [token, k] : kTokens) {
        if (token == name) kind = k;
      }
      if (name == "LBRACE") {
        keys.push_back({Kind::Character, "{"});
      } else if (kind) {
        keys.push_back({*kind, {}});
      } else {
        return std::unexpected(fmt::format("unknown key {{{}}} at byte {}", name, i));
      }
      i = close + 1;
      continue;
    }
    // The length comes from the lead byte; a byte that cannot start a character gives 0 and is
    // rejected below. Only the continuation bytes are checked, not overlong forms or the range.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    bool valid = length > 0 && i + length <= input.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = continuation(input[i + k]);
    if (!valid) return std::unexpected(fmt::format("invalid UTF-8 at byte {}", i));
    // A newline becomes Enter and a tab becomes Tab; a carriage return is dropped, so CRLF input
    // gives one Enter.
    if (lead == '\n') {
      keys.push_back({Kind::Enter, {}});
    } else if (lead == '\t') {
      keys.push_back({Kind::Tab, {}});
    } else if (lead != '\r') {
      keys.push_back({Kind::Character, std::string(input.substr(i, length))});
    }
    i += length;
  }
  return keys;
}

std::string replay_keys(std::span<const ReplayKey> keys, bool space_rejoin) {
  using Kind = ReplayKey::Kind;
  SimulatedEditor editor;
  EditorKeySink sink(editor);
  set_key_handling_host({
      .check_foreground = [] { return true; },
      .switch_state =
          [](bool active) {
            // What the Active switch does to the key handling, in an application that
            // stays enabled.
            app_active = active;
            foreground_app_enabled = true;
            if (active) reset_typed_buffer();
          },
      .sink = &sink,
  });
  // Set after the host, so each replay starts Active, enabled and with an empty buffer, whatever
  // an earlier replay left.
  setting_space_rejoin = space_rejoin;
  app_active = true;
  foreground_app_enabled = true;
  last_click_foreground_enabled = false;
  reset_typed_buffer();

  // Each press is followed by its release, so the Control state never carries over to the next
  // step.
  auto press = [&](std::string text, VirtualKey key) {
    on_key_press(std::move(text), key);
    on_key_release({}, key);
  };
  for (const ReplayKey& key : keys) {
    switch (key.kind) {
      case Kind::Character: {
        // The editor gets the character before the listeners do, as the application receives a key
        // before the handling acts on it; a replacement's Backspaces then find the shorthand
        // already there.
        editor.insert(key.text);
        char32_t c = 0;
        // Only single-byte text gets a key code from the key table; a longer character is sent
        // with code 0.
        if (key.text.size() == 1) c = static_cast<unsigned char>(key.text[0]);
        const auto spec = key.text.size() == 1 ? char_to_key_spec(c) : std::nullopt;
        press(key.text, spec ? spec->key : 0);
        break;
      }
      case Kind::Backspace:
        editor.backspace();
        press("\b", vk::Backspace);
        break;
      case Kind::Left: editor.left(), press({}, vk::Left); break;
      case Kind::Right: editor.right(), press({}, vk::Right); break;
      case Kind::Up: editor.up(), press({}, vk::Up); break;
      case Kind::Down: editor.down(), press({}, vk::Down); break;
      case Kind::Home: editor.home(), press({}, vk::Home); break;
      case Kind::End: editor.end(), press({}, vk::End); break;
      case Kind::PageUp: editor.page_up(), press({}, vk::PageUp); break;
      case Kind::PageDown: editor.page_down(), press({}, vk::PageDown); break;
      case Kind::Tab:
        editor.insert("\t");
        press("\t", vk::Tab);
        break;
      case Kind::Delete: editor.del(), press({}, vk::Delete); break;
      case Kind::Enter:
        // Return's press is no key press to the listeners; its release is the special code.
        editor.insert("\n");
        // Enter reaches the handling only as the special code, as with real typing.
        on_special_code(SpecialKeyCode::Enter);
        break;
      case Kind::Click: on_mouse_click(MouseButton::left(), 0, 0); break;
      case Kind::F3: on_special_code(SpecialKeyCode::F3); break;
    }
    // Draining the queue after each step lets any replacement finish typing into the editor before
    // the next step edits it.
    key_sequencer().wait_idle();
  }
  // Restores the default host, so the handling no longer points at the local sink, which ends with
  // this call.
  set_key_handling_host({});
  return editor.text();
}

}  // namespace qm
