#include "assets/io-processor.h"

#include <string_view>
#include <vector>

#include "lib/ReverseTree.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/utf8-text.h"

namespace qm {
namespace {

// The buffer of a window the keys left for another window of the same process.
struct KeptBuffer {
  std::uint64_t window = 0;
  std::string text;
  bool capitalise_next = false;
  char capitalise_context = ' ';
};

struct EngineState {
  std::string typed_buffer;
  bool capitalise_next = false;
  char capitalise_context = ' ';
  std::uint64_t window = 0;
  std::vector<KeptBuffer> kept;  // oldest first
};

// Windows left with something in their buffer, kept for the user's way back.
constexpr std::size_t kept_windows = 8;

EngineState& state() {
  static EngineState engine;
  return engine;
}

// A buffer that a result leaves longer than this loses its first trim_amount bytes.
constexpr std::size_t buffer_limit = 499;
constexpr std::size_t trim_amount = 301;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Does the next typed character start a sentence? Looks back from the buffer's end.
bool starts_sentence(std::string_view buffer, char& context) {
  const std::size_t len = buffer.size();
  if (len == 0) return false;
  if (len == 1) {
    if (!settings_lookup("context_buffer")) return false;
    context = ' ';
    return true;
  }
  for (std::size_t y = len - 1;; --y) {
    const char c = buffer[y];
    if (is_blank(c)) {
      if (y < 2) return false;
      continue;
    }
    if (c == '!' || c == '?') {
      context = c;
      return true;
    }
    if (c != '.') return false;
    // A single letter before the period is an initial.
    if (y < 2 || buffer[y - 2] == ' ') return false;
    const std::size_t space = buffer.rfind(' ', y - 1);
    const std::size_t e = space == std::string_view::npos ? 0 : space;
    // A period earlier in the word makes it an abbreviation such as «e.g.».
    if (buffer.substr(e, y - e).find('.') != std::string_view::npos) return false;
    context = '.';
    return true;
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::mutex& engine_lock() {
  static std::mutex lock;
  return lock;
}

std::string& typed_buffer() {
  return state().typed_buffer;
}
bool& capitalise_next() {
  return state().capitalise_next;
}
char& capitalise_context() {
  return state().capitalise_context;
}

void typed_buffer_backspace() {
  EngineState& engine = state();
  std::string& buffer = engine.typed_buffer;
  if (!buffer.empty()) {
    const char last = buffer.back();
    if (last == '\t' || last == '!' || last == '.' || last == '?') engine.capitalise_next = false;
    // The application's Backspace erases a whole character; so does the buffer,
    // or it would end inside a character (a lone byte of «é» read as U+FFFD).
    std::size_t start = buffer.size() - 1;
    while (start > 0 && buffer.size() - start < 4 && is_continuation(buffer[start])) --start;
    bool valid = false;
    if (utf8::unit_length(buffer, start, valid) == buffer.size() - start && valid) {
      buffer.resize(start);
    } else {
      buffer.pop_back();
    }
  }
  if (buffer.empty()) engine.capitalise_next = false;
}

void reset_typed_buffer() {
  std::lock_guard lock(engine_lock());
  EngineState& engine = state();
  engine.typed_buffer.clear();
  engine.typed_buffer.shrink_to_fit();
  engine.capitalise_next = false;
  engine.kept.clear();
  engine.kept.shrink_to_fit();
}

std::uint64_t typed_buffer_window() {
  std::lock_guard lock(engine_lock());
  return state().window;
}

void switch_typed_buffer_window(std::uint64_t window) {
  std::lock_guard lock(engine_lock());
  EngineState& engine = state();
  if (window == engine.window) return;
  if (engine.window != 0 && !engine.typed_buffer.empty()) {
    if (engine.kept.size() == kept_windows) engine.kept.erase(engine.kept.begin());
    engine.kept.push_back(
        {engine.window, std::move(engine.typed_buffer), engine.capitalise_next, engine.capitalise_context});
  }
  engine.typed_buffer.clear();
  engine.capitalise_next = false;
  for (auto it = engine.kept.begin(); it != engine.kept.end(); ++it) {
    if (it->window != window) continue;
    engine.typed_buffer = std::move(it->text);
    engine.capitalise_next = it->capitalise_next;
    engine.capitalise_context = it->capitalise_context;
    engine.kept.erase(it);
    break;
  }
  engine.window = window;
}

void adopt_typed_buffer_window(std::uint64_t window) {
  std::lock_guard lock(engine_lock());
  if (state().window == 0) state().window = window;
}

std::optional<ExpansionResult> expand_typed_text(std::string typed) {
  std::lock_guard lock(engine_lock());
  EngineState& engine = state();
  std::string& buffer = engine.typed_buffer;

  debug_print("text: {}", typed);
  // Only text enters the buffer, so that its end is always whole characters.
  if (utf8::is_valid(typed)) {
    buffer.append(typed);
  } else {
    buffer.append(utf8::lossy(typed));
  }

  ReverseTree& tree = dictionary_tree();
  const std::uint64_t max_size = tree.longest_input_io;
  const std::size_t crop_index = buffer.size() > max_size ? buffer.size() - max_size : 0;
  std::string process_text = utf8::lossy(std::string_view(buffer).substr(crop_index));
  debug_print("max_size: {}, crop_index: {}, process_text: {}", max_size, crop_index, process_text);

  SearchResult result = reverse_tree_search(tree, std::move(process_text));
  if (debug_on()) {
    debug_print("input_io: {}, searchHits: {}, max_range: {},orginal_pairs: {}", result.input_io,
                debug_text(result.searchHits), result.max_range, debug_text(result.orginal_pairs));
  }

  // Sentence start: the flag survives blanks, quotes and further sentence marks
  // and is used up by the next other character.
  std::vector<ioHolder>& hits = result.searchHits;
  if (!engine.capitalise_next) engine.capitalise_next = starts_sentence(buffer, engine.capitalise_context);
  if (engine.capitalise_next &&
      (buffer.empty() || std::string_view(" !\".?\t").find(buffer.back()) == std::string_view::npos)) {
    if (engine.capitalise_context == ' ') {
      std::string whole = utf8::lossy(buffer);
      std::string upper = utf8::to_upper(whole);
      hits.push_back({std::move(whole), std::move(upper)});
    } else if (!buffer.empty()) {
      std::string last = utf8::lossy(std::string_view(buffer).substr(buffer.size() - 1));
      std::string upper = utf8::to_upper(last);
      hits.push_back({std::move(last), std::move(upper)});
    }
    engine.capitalise_next = false;
  }
  if (hits.empty()) return std::nullopt;

  // Apply the hits to the buffer's tail.
  const std::size_t start = buffer.size() >= result.max_range ? buffer.size() - result.max_range : 0;
  const std::string_view tail = std::string_view(buffer).substr(start);
  const std::string old_text = utf8::lossy(tail);
  std::string new_text = old_text;
  for (const ioHolder& hit : hits) {
    if (ends_with(new_text, hit.input)) {
      new_text.replace(new_text.size() - hit.input.size(), hit.input.size(), hit.output);
    }
  }
  if (new_text == old_text) return std::nullopt;

  const std::size_t prefix = utf8::common_prefix(old_text, new_text);
  ExpansionResult change;
  change.new_text = new_text.substr(prefix);
  change.clear_amount = utf8::char_count(std::string_view(old_text).substr(prefix));
  debug_print("new_text: {}, clear_amount: {}", change.new_text, change.clear_amount);

  // The buffer as if the change were made. The bytes removed are those the
  // changed part of the text was read from, so removal never goes past the
  // buffer, however its tail was read.
  buffer.resize(start + utf8::raw_length_of_lossy_prefix(tail, prefix));
  buffer.append(change.new_text);
  if (buffer.size() > buffer_limit) buffer.erase(0, trim_amount);
  return change;
}

}  // namespace qm
