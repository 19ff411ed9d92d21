// The dictionary search: the walk of the tree from the end of the text, then
// the typing rules, in a fixed order; the hit added last wins.
#include <cstdint>
#include <string_view>

#include "lib/ReverseTree.h"
#include "lib/utf8-text.h"

namespace qm {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c + 32) : c;
}

// The byte the walk compares: ASCII capitals as small letters, TAB as a space.
std::uint8_t normalised(char c) {
  if (c == '\t') return ' ';
  return static_cast<std::uint8_t>(ascii_lower(c));
}

bool contains(std::string_view text, char c) {
  return text.find(c) != std::string_view::npos;
}

// The whole text is made of a-z, A-Z, 'ñ' and the apostrophe, at least one character.
bool is_plain_word(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_lower(c) || is_ascii_upper(c) || c == '\'') continue;
    if (text.substr(i, 2) == "\xC3\xB1") {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

// Shorthands after «.» and «,»: rejoined numbers and abbreviations, and the
// missing space after a sentence end.
void period_and_comma(std::string_view text, std::uint64_t longest, std::vector<ioHolder>& hits) {
  const auto len = static_cast<std::int64_t>(text.size());
  for (const char mark : {'.', ','}) {
    const std::size_t found = text.rfind(mark);
    if (found == std::string_view::npos) continue;
    const auto e = static_cast<std::int64_t>(found);
    // Wider than 32 bits so that no length can overflow the bound.
    if (!(0 < e && e < len - 1 && e >= len - 2 * static_cast<std::int64_t>(longest))) continue;
    const std::size_t space = text.rfind(' ', found - 1);
    const std::size_t b = space == std::string_view::npos ? 0 : space;
    const std::string_view word = utf8::trim(text.substr(b, found - b));
    const std::string_view rest = utf8::trim(text.substr(found + 1));
    if (rest.empty()) continue;
    const std::string_view mark_text(&mark, 1);
    if (is_ascii_digit(rest[0])) {
      if (text[found + 1] != ' ') continue;
      if (!is_plain_word(word)) {
        hits.push_back({concat(word, mark_text, " ", rest), concat(word, mark_text, rest)});
      } else if (mark == '.') {
        hits.push_back({concat(word, ". ", rest), concat(word, " .", rest)});
      }
      return;
    }
    if (mark == ',') continue;
    if (rest.size() == 1) {
      if (text[found + 1] == ' ' && rest != "-" && (word.size() == 1 || contains(word, '.'))) {
        hits.push_back({concat(word, ". ", rest), concat(word, ".", rest)});
        return;
      }
      continue;
    }
    if (hits.empty() && rest[0] != '-' && !contains(rest, ' ')) {
      hits.push_back({concat(".", rest), concat(". ", rest)});
      return;
    }
  }
}

// Opening and closing double quotes, with the space on the outer side.
void quote_pairing(std::string_view text, std::uint16_t& quote_state, std::vector<ioHolder>& hits) {
  const std::size_t len = text.size();
  if (len == 0 || text[len - 1] != '"') return;
  if (len == 1 || !is_blank(text[len - 2])) {
    if (quote_state == 0) {
      hits.push_back({"\"", " \""});
      quote_state = 1;
    } else {
      hits.push_back({"\"", "\" "});
      quote_state = 0;
    }
    return;
  }
  if (quote_state == 1) {
    hits.push_back({" \"", "\" "});
    quote_state = 0;
  } else {
    quote_state = 1;
  }
}

// «^» after a word cycles it: small → Capitalised → CAPITALS → small.
void case_cycle(std::string_view text, std::vector<ioHolder>& hits) {
  const std::size_t len = text.size();
  if (len < 2 || text[len - 1] != '^') return;
  std::size_t s = 0;
  const bool joined = !is_blank(text[len - 2]);
  if (joined) {
    for (std::size_t i = len - 1; i-- > 0;) {
      if (is_blank(text[i])) {
        s = i + 1;
        break;
      }
    }
  } else if (len > 2) {
    auto i = static_cast<std::int64_t>(len) - 2;
    while (i >= 0 && is_blank(text[static_cast<std::size_t>(i)])) --i;
    if (i >= 0) {
      while (i >= 0 && !is_blank(text[static_cast<std::size_t>(i)])) --i;
      s = static_cast<std::size_t>(i + 1);
    }
  }
  const std::string_view input = text.substr(s);
  const std::string_view word = text.substr(s, len - 1 - s);

  // The test is on the first character (for ASCII, its one byte), so that a
  // word starting outside ASCII cycles as well and stays valid text.
  bool valid = false;
  const std::size_t first_length = utf8::unit_length(word, 0, valid);
  const std::string_view first = word.substr(0, first_length);
  const std::string lower_first = utf8::to_lower(first);
  std::string replaced;
  if (first == lower_first) {
    if (contains(word, '.')) {
      replaced = utf8::to_upper(word);
    } else {
      replaced = utf8::to_upper(first);
      replaced.append(word.substr(first_length));
    }
  } else {
    const std::string lower = utf8::to_lower(word);
    const bool single = word.size() == first_length;
    if (single || lower.size() != word.size() ||
        std::string_view(lower).substr(lower_first.size()) != word.substr(first_length)) {
      replaced = lower;
    } else {
      replaced = utf8::to_upper(word);
    }
  }
  if (joined) replaced.push_back(' ');
  hits.push_back({std::string(input), std::move(replaced)});
}

// Capitals typed in the input are carried into the output, from the end, as
// long as the two read alike.
void transfer_case(ioHolder& hit) {
  const std::string& in = hit.input;
  std::string& out = hit.output;
  auto i = static_cast<std::int64_t>(out.size()) - 1;
  auto j = static_cast<std::int64_t>(in.size()) - 1;
  while (true) {
    while (i >= 0 && out[static_cast<std::size_t>(i)] == ' ') --i;
    while (j >= 0 && in[static_cast<std::size_t>(j)] == ' ') --j;
    if (i < 0 || j < 0) return;
    char& o = out[static_cast<std::size_t>(i)];
    const char t = in[static_cast<std::size_t>(j)];
    if (ascii_lower(o) != ascii_lower(t)) return;
    if (is_ascii_lower(o) && is_ascii_upper(t)) o = static_cast<char>(o - 32);
    --i;
    --j;
  }
}

}  // namespace

SearchResult reverse_tree_search(ReverseTree& tree, std::string text) {
  const std::size_t len = text.size();
  const std::string_view view(text);
  std::vector<ioHolder> hits;

  // 1. The first character after an emptied buffer starts with no open quote.
  if (len < 2) tree.quote_state = 0;

  // 3. The walk, from the last byte towards the first.
  NodeId node = ReverseTree::root;
  auto p = static_cast<std::int64_t>(len) - 1;
  bool consumed = false;
  while (true) {
    if (p < 0) {
      consumed = true;
      break;
    }
    const auto at = static_cast<std::size_t>(p);
    const NodeId child = tree.find_child(node, normalised(text[at]));
    if (child == no_node) break;
    const char c = text[at];
    if (!tree.has_output(child)) {
      if (c == '\t') break;
    } else {
      std::string out(tree.output(child));
      if (c == '\t' && !out.empty() && out[0] == ' ') out[0] = '\t';
      hits.push_back({std::string(view.substr(at)), std::move(out)});
    }
    node = child;
    --p;
  }
  // The typed text the walk went through.
  const std::string_view typed = view.substr(static_cast<std::size_t>(p + 1));

  // 4. Sentence end.
  const char last = len == 0 ? '\0' : text[len - 1];
  if (hits.empty() && len != 0 && (last == '!' || last == '.' || last == '?')) {
    hits.push_back({std::string(1, last), std::string{last, ' '}});
  }

  // 5. Word boundary: a shorthand stored with a leading space also starts the
  // text, and follows an opening bracket or an opening quote.
  if (len != 0) {
    bool boundary = consumed;
    if (!consumed) {
      const std::uint8_t stop = normalised(text[static_cast<std::size_t>(p)]);
      boundary = stop == '(' || stop == '[' || stop == '{' || (stop == '"' && tree.quote_state == 1);
    }
    if (boundary) {
      const NodeId space = tree.find_child(node, ' ');
      if (space != no_node && tree.has_output(space)) {
        std::string_view out = tree.output(space);
        if (!out.empty() && is_blank(out[0])) out.remove_prefix(1);
        hits.push_back({std::string(typed), std::string(out)});
      }
    }
  }

  // 6. Period and comma.
  if (len != 0) period_and_comma(view, tree.longest_input_io, hits);

  // 7. A blank before punctuation moves behind it.
  if (len > 2 && is_blank(text[len - 2]) &&
      std::string_view("!),.:;?]}").find(last) != std::string_view::npos) {
    hits.push_back({std::string(view.substr(len - 2)), std::string{last, ' '}});
  }

  // 8. Quote pairing.
  quote_pairing(view, tree.quote_state, hits);

  // 9. Case cycle.
  if (len != 1) case_cycle(view, hits);

  // 10. Pruning: the hit added last wins.
  SearchResult result;
  result.orginal_pairs = hits;
  if (hits.size() > 1) hits.erase(hits.begin(), hits.end() - 1);

  // 11. Case transfer.
  if (!hits.empty()) transfer_case(hits.front());

  // 12.
  result.searchHits = std::move(hits);
  result.max_range = tree.longest_input_io + len;
  result.input_io = std::move(text);
  return result;
}

std::string debug_text(const ioHolder& hit) {
  return fmt::format("ioHolder {{ input: {}, output: {} }}", utf8::debug_quoted(hit.input),
                     utf8::debug_quoted(hit.output));
}

std::string debug_text(const std::vector<ioHolder>& hits) {
  std::string out = "[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(debug_text(hits[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace qm
