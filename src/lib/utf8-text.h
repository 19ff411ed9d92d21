// Small UTF-8 helpers for the dictionary search and the expansion engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::utf8 {

// Length of the unit starting at text[pos]: a whole valid character, or the
// longest ill-formed prefix (at least 1 byte), which reads as one U+FFFD.
// valid tells which of the two it is.
std::size_t unit_length(std::string_view text, std::size_t pos, bool& valid);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// How many bytes of `bytes` make the first `lossy_length` bytes of lossy(bytes).
// lossy_length must fall on a character boundary of lossy(bytes); a length past its
// end gives bytes.size().
std::size_t raw_length_of_lossy_prefix(std::string_view bytes, std::size_t lossy_length);

bool is_valid(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append(char32_t c, std::string& out);

// Number of characters of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Byte length of the longest common prefix of a and b made of whole characters.
std::size_t common_prefix(std::string_view a, std::string_view b);

// Unicode upper- and lower-casing (simple case mappings); ASCII fast path.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Debug form of a text: in double quotes, with \t \r \n \0 \" \\ and other
// control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace qm::utf8
