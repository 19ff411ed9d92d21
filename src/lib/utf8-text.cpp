/*
 * Decodes, validates and transforms UTF-8 byte strings. unit_length is the one validator: it
 * classifies a lead byte, checks the continuation bytes against narrowed ranges that exclude
 * overlong forms, surrogates and values past U+10FFFF, and reports either a whole character or an
 * ill-formed prefix that stands for one U+FFFD. lossy, raw_length_of_lossy_prefix, is_valid, trim
 * and map_case all walk text unit by unit through it. decode and append convert between bytes and
 * code points, and map_case adds per-character case mapping through a locale created once.
 */
#include "lib/utf8-text.h"

#include <clocale>
#include <cwctype>

#include <fmt/format.h>

namespace qm::utf8 {
namespace {

// Three bytes long; raw_length_of_lossy_prefix counts this size for each invalid unit.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Both bounds are inclusive.
bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Decodes the valid character of `length` bytes at text[pos].
char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
  // The caller must already have validated the unit with unit_length, because nothing is
  // bounds-checked here. Example: C3 A9 with length 2 gives (0x03 << 6) | 0x29 = 0xE9.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}


// The C.UTF-8 locale carries Unicode's simple case mappings; the process locale
// stays untouched.
locale_t unicode_ctype() {
  // newlocale returns null when C.UTF-8 is unavailable, and map_case then leaves non-ASCII
  // characters unmapped; the locale is created once and kept for the run.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// ASCII bytes go through the plain ascii function without the locale. Every other unit is
// validated, decoded, mapped and re-encoded, and each invalid unit becomes one replacement, so the
// output's byte length can differ from the input's.
template <typename Map>
std::string map_case(std::string_view text, char (*ascii)(char), Map map) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = unicode_ctype();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(ascii(static_cast<char>(c)));
      ++pos;
      continue;
    }
    bool valid = false;
    const std::size_t length = unit_length(text, pos, valid);
    if (!valid) {
      out.append(replacement);
    } else {
      char32_t code = decode(text, pos, length);
      if (locale != locale_t{}) {
        const auto mapped = static_cast<char32_t>(map(static_cast<wint_t>(code), locale));
        // A mapping into the surrogates or out of range would not be text.
        if (mapped <= 0x10FFFF && !(mapped >= 0xD800 && mapped <= 0xDFFF)) code = mapped;
      }
      append(code, out);
    }
    // Advancing by length also skips a whole invalid prefix in one step.
    pos += length;
  }
  return out;
}

char ascii_upper(char c) {
  // Subtracting 32 moves 'a'..'z' to 'A'..'Z'; every other byte passes through unchanged.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool is_white_space(char32_t c) {
  // Matches the Unicode White_Space set: the C0 controls TAB through CR, space, NEL, NBSP, the
  // Ogham space mark, the U+2000..U+200A spaces, the line and paragraph separators, and the
  // narrow, medium-mathematical and ideographic spaces.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

void append(char32_t c, std::string& out) {
  // The code point's range chooses the byte count. Example: 0xE9 is below 0x800, so it becomes
  // 0xC0|0x03 = C3, then 0x80|0x29 = A9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t unit_length(std::string_view text, std::size_t pos, bool& valid) {
  // Returns -1 past the end, which no range accepts, so a truncated sequence ends as invalid
  // without reading beyond the text.
  const auto at = [&](std::size_t i) -> int {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : -1;
  };
  // pos must be less than text.size().
  const auto c0 = static_cast<unsigned char>(text[pos]);
  valid = true;
  if (c0 < 0x80) return 1;
  // The second byte's range is narrowed per lead byte: E0 needs A0 or above (no overlong
  // three-byte forms), ED stops at 9F (no surrogates), F0 needs 90 or above (no overlong four-byte
  // forms), and F4 stops at 8F (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t length = 0;
  if (in(c0, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(c0, 0xE0, 0xEF)) {
    length = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (in(c0, 0xF0, 0xF4)) {
    length = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes each count as one invalid byte.
    valid = false;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const int c = at(i);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      valid = false;
      // Returns how many bytes fitted. Example: E2 82 followed by 'A' gives 2, so those two bytes
      // become one U+FFFD and 'A' is read next.
      return i;
    }
  }
  return length;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      out.push_back(bytes[pos++]);
      continue;
    }
    bool valid = false;
    const std::size_t length = unit_length(bytes, pos, valid);
    if (valid) {
      // Valid units are copied byte for byte, so lossy of valid text equals the text.
      out.append(bytes.substr(pos, length));
    } else {
      out.append(replacement);
    }
    pos += length;
  }
  return out;
}

std::size_t raw_length_of_lossy_prefix(std::string_view bytes, std::size_t lossy_length) {
  std::size_t pos = 0, produced = 0;
  // Counts the lossy output each unit yields: a valid unit yields its own length, an invalid one
  // yields 3. Example: "a\xFFb" with lossy_length 4 gives 'a' (1 produced, pos 1) and then FF (4
  // produced, pos 2), so the result is 2.
  while (pos < bytes.size() && produced < lossy_length) {
    bool valid = false;
    const std::size_t length = unit_length(bytes, pos, valid);
    produced += valid ? length : replacement.size();
    pos += length;
  }
  return pos;
}

bool is_valid(std::string_view bytes) {
  // Empty text is valid.
  for (std::size_t pos = 0; pos < bytes.size();) {
    bool valid = false;
    pos += unit_length(bytes, pos, valid);
    if (!valid) return false;
  }
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx); the count is exact only for
  // valid text.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (n < limit && a[n] == b[n]) ++n;
  // Back up to the start of the character the first difference lies in.
  const auto continues = [](std::string_view t, std::size_t at) {
    return at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80;
  };
  while (n > 0 && (continues(a, n) || continues(b, n))) --n;
  // Example: a = C3 A9 and b = C3 A8 match up to n = 1, but b[1] continues a character, so n backs
  // up to 0.
  return n;
}

std::string to_upper(std::string_view text) {
  return map_case(text, ascii_upper, [](wint_t c, locale_t l) { return towupper_l(c, l); });
}

std::string to_lower(std::string_view text) {
  return map_case(text, ascii_lower, [](wint_t c, locale_t l) { return towlower_l(c, l); });
}

std::string_view trim(std::string_view text) {
  // Leading white space.
  std::size_t begin = 0;
  // Stops at an invalid unit as well as at the first character that is not white space.
  while (begin < text.size()) {
    bool valid = false;
    const std::size_t length = unit_length(text, begin, valid);
    if (!valid || !is_white_space(decode(text, begin, length))) break;
    begin += length;
  }
  // Trailing white space: find each character's start from the end.
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to find where the last character starts, never going
    // below begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    bool valid = false;
    const std::size_t length = unit_length(text, start, valid);
    // start + length != end catches continuation bytes that their lead byte does not cover up to
    // end, such as a stray continuation byte; trimming then stops there.
    if (!valid || start + length != end || !is_white_space(decode(text, start, length))) break;
    end = start;
  }
  // All-white-space text gives an empty view; the result points into the caller's text, which must
  // outlive it.
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // {{ and }} are fmt's escapes for literal braces.
          out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qm::utf8
