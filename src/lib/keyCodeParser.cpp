#include "lib/keyCodeParser.h"

#include <mutex>
#include <thread>

#include "platform/input-simulation.h"

namespace qm {

namespace {

struct Punctuation {
  char c;
  VirtualKey key;
  bool shift;
};

constexpr Punctuation kPunctuation[] = {
    {'\'', 0xDE, false}, {',', 0xBC, false}, {'-', 0xBD, false}, {'.', 0xBE, false},  {'/', 0xBF, false},
    {';', 0xBA, false},  {'=', 0xBB, false}, {'[', 0xDB, false}, {'\\', 0xDC, false}, {']', 0xDD, false},
    {'`', 0xC0, false},  {'!', 0x31, true},  {'"', 0xDE, true},  {'#', 0x33, true},   {'$', 0x34, true},
    {'%', 0x35, true},   {'&', 0x37, true},  {'(', 0x39, true},  {')', 0x30, true},   {'*', 0x38, true},
    {'+', 0xBB, true},   {':', 0xBA, true},  {'<', 0xBC, true},  {'>', 0xBE, true},   {'?', 0xBF, true},
    {'@', 0x32, true},   {'^', 0x36, true},  {'_', 0xBD, true},  {'{', 0xDB, true},   {'|', 0xDC, true},
    {'}', 0xDD, true},   {'~', 0xC0, true},
};

// First byte of the lower-case form of an ASCII character. Of the characters of 0x80 and above only
// two lower-case to something that begins with an ASCII byte: the capital I with dot above (to "i"
// and a combining dot) and the Kelvin sign (to "k"). They have no key of their own: typed as a
// capital I or K they would put a different character in the application than the one the text
// holds, so they go through Unicode input like every other character of 0x80 and above.
std::optional<char> ascii_lower_first_byte(char32_t c) {
  if (c < 0x80) {
    const char b = static_cast<char>(c);
    return (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
  }
  return std::nullopt;
}

// Decodes UTF-8; a malformed byte is skipped.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    int length = 0;
    char32_t c = 0;
    if (b < 0x80) {
      length = 1, c = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, c = b & 0x07;
    } else {
      ++p;
      continue;
    }
    if (end - p < length) break;
    bool ok = true;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      ++p;
      continue;
    }
    out.push_back(c);
    p += length;
  }
  return out;
}

std::expected<void, std::string> stroke(KeySink& sink, VirtualKey key) {
  if (!sink.key(key, true)) return std::unexpected(std::string(kSendEventError));
  if (!sink.key(key, false)) return std::unexpected(std::string(kSendEventError));
  return {};
}

std::expected<void, std::string> send_events(KeySink& sink, const std::vector<InputEventKind>& events) {
  for (const auto& event : events) {
    bool sent = false;
    if (const auto* press = std::get_if<KeyPress>(&event)) {
      sent = sink.key(press->key, true);
    } else if (const auto* release = std::get_if<KeyRelease>(&event)) {
      sent = sink.key(release->key, false);
    }
    if (!sent) return std::unexpected(std::string(kSendEventError));
  }
  return {};
}

struct HeldModifiers {
  bool shift_left = false;
  bool shift_right = false;
  bool caps_lock_on = false;
};

HeldModifiers read_modifiers(const SharedHookState& state) {
  HeldModifiers m;
  {
    std::shared_lock lock(state->hook_state_lock);
    m.shift_left = state->shift_left;
  }
  {
    std::shared_lock lock(state->hook_state_lock);
    m.shift_right = state->shift_right;
  }
  {
    std::shared_lock lock(state->hook_state_lock);
    m.caps_lock_on = state->caps_lock_on;
  }
  return m;
}

// The typing steps between the hook's pause and its resumption; no hook lock is taken here.
void type_characters(KeySink& sink, const HeldModifiers& held, const std::string& text) {
  if (held.shift_left) {
    sink.wait(std::chrono::milliseconds(3));
    sink.key(vk::LeftShift, false);
    sink.yield();
  }
  if (held.shift_right) {
    sink.wait(std::chrono::milliseconds(3));
    sink.key(vk::RightShift, false);
    sink.yield();
  }
  // Shift is always typed with the right Shift key.
  bool holding_shift = false;
  for (const char32_t c : code_points(text)) {
    const auto spec = char_to_key_spec(c);
    if (!spec) {
      // Beyond the US table: the layout in use may still have a key for it (an umlaut, the euro
      // sign); only what it lacks goes through the platform's Unicode input. Either way the
      // application gets the same text that the engine's buffer records.
      (void)sink.layout_character(c, std::nullopt);
      continue;
    }
    // Caps Lock does the case of letters and digits; Shift is managed only for symbols then.
    const bool managed = spec->is_symbol || !held.caps_lock_on;
    if (spec->needs_shift) {
      if (managed && !holding_shift) {
        sink.key(vk::RightShift, true);
        holding_shift = true;
        sink.yield();
      }
    } else if (managed && holding_shift) {
      sink.key(vk::RightShift, false);
      holding_shift = false;
      sink.yield();
    }
    // Printable characters as the layout makes them; Tab, Return and the other control
    // characters as their own keys.
    if (c >= 0x20 && c != 0x7F) {
      (void)sink.layout_character(c, spec->key);
    } else {
      (void)stroke(sink, spec->key);
    }
  }
  if (held.shift_right && !holding_shift) {
    sink.key(vk::RightShift, true);
    sink.yield();
  } else if (!held.shift_right && holding_shift) {
    sink.key(vk::RightShift, false);
    sink.yield();
  }
  if (held.shift_left) {
    sink.key(vk::LeftShift, true);
    sink.yield();
  }
}

class SystemKeySink final : public KeySink {
 public:
  void begin() override { injection_.emplace(); }
  void end() override { injection_.reset(); }
  bool key(VirtualKey key, bool press) override { return platform::simulate_input_event(key, press); }
  bool character(char32_t c) override { return platform::simulate_character(c); }
  bool layout_character(char32_t c, std::optional<VirtualKey>) override {
    return platform::simulate_layout_character(c);
  }
  void wait(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void yield() override { std::this_thread::yield(); }
  void prepare(const std::u32string& characters) override { platform::prepare_characters(characters); }
  bool catch_up() override { return injection_ && injection_->catch_up(); }

 private:
  // One per thread, so injections of different threads take their turns in the platform layer.
  std::optional<platform::Injection> injection_;
};

class Bracket {
 public:
  explicit Bracket(KeySink& sink) : sink_(sink) { sink_.begin(); }
  ~Bracket() { sink_.end(); }
  Bracket(const Bracket&) = delete;
  Bracket& operator=(const Bracket&) = delete;

 private:
  KeySink& sink_;
};

}  // namespace

std::optional<KeySpec> char_to_key_spec(char32_t c) {
  const auto lower = ascii_lower_first_byte(c);
  if (!lower) return std::nullopt;
  const char b = *lower;
  if (b == ' ') return KeySpec{vk::Space, true, false};
  if (b >= 'a' && b <= 'z') {
    return KeySpec{static_cast<VirtualKey>(0x41 + (b - 'a')), false, c != static_cast<char32_t>(b)};
  }
  for (const auto& p : kPunctuation) {
    if (p.c == b) return KeySpec{p.key, true, p.shift};
  }
  // Below 0x80 (any lower-case form of 0x80 and above that is ASCII was a letter).
  return KeySpec{static_cast<VirtualKey>(c), false, false};
}

KeySink& system_key_sink() {
  thread_local SystemKeySink sink;
  return sink;
}

std::expected<void, std::string> send_key_stroke(VirtualKey key, KeySink& sink) {
  Bracket bracket(sink);
  return stroke(sink, key);
}

std::expected<void, std::string> send_input_events(std::vector<InputEventKind> events, KeySink& sink) {
  Bracket bracket(sink);
  return send_events(sink, events);
}

void prepare_typing(const std::string& text, KeySink& sink) {
  std::u32string printable;
  for (const char32_t c : code_points(text)) {
    if (c >= 0x20 && c != 0x7F) printable.push_back(c);
  }
  if (!printable.empty()) sink.prepare(printable);
}

void type_text(const SharedHookState& state, std::string text, KeySink& sink) {
  (void)replace_text(state, 0, std::move(text), sink);
}

std::expected<void, std::string> replace_text(const SharedHookState& state, std::size_t clear_amount,
                                              std::string text, KeySink& sink) {
  const HeldModifiers held = read_modifiers(state);
  const bool was_listening = is_listening(state);
  if (was_listening) pause_listening(state);
  std::expected<void, std::string> result;
  {
    Bracket bracket(sink);
    prepare_typing(text, sink);
    if (clear_amount > 0) {
      std::vector<InputEventKind> backspaces;
      backspaces.reserve(2 * clear_amount);
      for (std::size_t i = 0; i < clear_amount; ++i) {
        backspaces.emplace_back(KeyPress{vk::Backspace});
        backspaces.emplace_back(KeyRelease{vk::Backspace});
      }
      result = send_events(sink, backspaces);
    }
    type_characters(sink, held, text);
  }
  if (was_listening) resume_listening(state);
  return result;
}

}  // namespace qm
