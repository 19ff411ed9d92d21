#include "main/key-decisions.h"

namespace qm {

namespace {

bool is_control_byte(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Whole, well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

bool is_modifier_key(VirtualKey key) {
  switch (key) {
    case 0x10:  // Shift, Control, Alt without a side
    case 0x11:
    case 0x12:
    case vk::CapsLock:
    case 0x5B:  // the Windows keys
    case 0x5C:
    case vk::LeftShift:
    case vk::RightShift:
    case vk::LeftControl:
    case vk::RightControl:
    case vk::LeftAlt:
    case vk::RightAlt: return true;
    default: return false;
  }
}

KeyDecision decide_key(const KeyMessage& message, bool space_rejoin) {
  const auto key = message.key;
  if (is_modifier_key(key)) return {};
  // Control shortcuts select, cut, delete words or move the caret: the buffer can
  // no longer tell what precedes the caret. (Ctrl+V/C/Y/Z come as special codes.)
  if (message.control) return {KeyStep::Reset, {}};
  switch (key) {
    case vk::Backspace: return {KeyStep::Backspace, {}};
    case vk::Left:
    case vk::Up:
    case vk::Right:
    case vk::Down:
    case vk::Home:
    case vk::End:
    case vk::PageUp:
    case vk::PageDown: return {KeyStep::Reset, {}};
    // Delete changes only what follows the caret.
    case vk::Delete: return {};
    case vk::Space:
      if (!space_rejoin) return {KeyStep::Expand, "\t"};
      [[fallthrough]];
    case vk::Tab:
      if (message.text.empty()) return {};
      break;
    default: break;
  }
  const std::string_view text = message.text;
  if (text.empty()) return {};
  for (const char c : text) {
    // A control character (Escape, or a shortcut whose Control went unseen) is
    // never part of the text before the caret.
    if (is_control_byte(static_cast<unsigned char>(c))) return {KeyStep::Reset, {}};
  }
  if (!valid_utf8(text)) return {KeyStep::Reset, {}};
  if (text.size() == 1) return {KeyStep::Expand, std::string(text)};
  return {KeyStep::Append, std::string(text)};
}

std::string text_to_type(std::string new_text, bool space_rejoin) {
  if (!space_rejoin) {
    for (char& c : new_text) {
      if (c == '\t') c = ' ';
    }
  }
  return new_text;
}

namespace {

std::size_t utf8_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

void pop_utf8_character(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

}  // namespace

ReplacementPlan plan_replacement(const ExpansionResult& result, std::span<const PendingInput> pending,
                                 bool space_rejoin) {
  std::string typed_after;  // what the application received after the expanded key
  for (const auto& input : pending) {
    if (!input.key) {
      if (input.changes_text) return {};
      continue;
    }
    const KeyMessage& key = *input.key;
    if (key.key == vk::Tab) return {};  // may have moved the focus instead of inserting
    switch (decide_key(key, space_rejoin).step) {
      case KeyStep::Nothing: break;
      case KeyStep::Expand:
      case KeyStep::Append: typed_after += key.text; break;
      case KeyStep::Backspace:
        if (typed_after.empty()) return {};
        pop_utf8_character(typed_after);
        break;
      case KeyStep::Reset: return {};
    }
  }
  ReplacementPlan plan;
  plan.send = true;
  plan.clear_amount = static_cast<std::size_t>(result.clear_amount) + utf8_characters(typed_after);
  plan.text = text_to_type(result.new_text, space_rejoin) + typed_after;
  return plan;
}

void ControlTracker::press(VirtualKey key) {
  if (key == vk::LeftControl) left_ = true;
  if (key == vk::RightControl) right_ = true;
}

void ControlTracker::release(VirtualKey key) {
  if (key == vk::LeftControl) left_ = false;
  if (key == vk::RightControl) right_ = false;
}

void ControlTracker::clear() {
  left_ = false;
  right_ = false;
}

bool ControlTracker::held() const {
  return left_ || right_;
}

}  // namespace qm
