// The key table (which US-layout key types a character, with or without Shift) and simulated typing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/MouseKeyboardHook.h"
#include "lib/input-event.h"

namespace qm {

struct KeySpec {
  VirtualKey key = 0;
  bool is_symbol = false;  // the space or a punctuation character
  bool needs_shift = false;
  friend bool operator==(const KeySpec&, const KeySpec&) = default;
};

// None: no key of the US layout types the character.
std::optional<KeySpec> char_to_key_spec(char32_t c);

// Where simulated key events go. The system's sink sends them to the focused application; tests
// give a recording one.
class KeySink {
 public:
  virtual ~KeySink() = default;
  // Opens / closes one uninterrupted run of events (see platform::Injection). Between the two no
  // hook lock is taken.
  virtual void begin() = 0;
  virtual void end() = 0;
  virtual bool key(VirtualKey key, bool press) = 0;
  // A character that no key types.
  virtual bool character(char32_t c) = 0;
  // A printable character, with the key the key table gives for it (none: the table has no key).
  // The system's sink types it as the keyboard layout in use makes it, whether or not the table
  // knows it, so that the application gets exactly `c`. By default the table's key is pressed and
  // released as it stands, and a character without one goes to `character`.
  virtual bool layout_character(char32_t c, std::optional<VirtualKey> us_key) {
    if (!us_key) return character(c);
    return key(*us_key, true) && key(*us_key, false);
  }
  // Inside begin/end, before the first event: the printable characters about to be typed, in their
  // order, so that the system's sink can make ready beforehand what the layout lacks. Nothing by
  // default.
  virtual void prepare(const std::u32string& characters) { (void)characters; }
  virtual void wait(std::chrono::milliseconds duration) = 0;
  virtual void yield() = 0;
  // Inside begin/end: see platform::Injection::catch_up. A sink with no hooks behind it has nothing
  // to wait for.
  virtual bool catch_up() { return true; }
};

KeySink& system_key_sink();

inline constexpr const char* kSendEventError = "Error at sending event";

// Press, then release when the press went out.
std::expected<void, std::string> send_key_stroke(VirtualKey key, KeySink& sink = system_key_sink());

// Key presses and releases in list order, no delay, stopping at the first failure (any other kind
// of event counts as a failure).
std::expected<void, std::string> send_input_events(std::vector<InputEventKind> events,
                                                   KeySink& sink = system_key_sink());

// Hands the sink the printable characters of the text (UTF-8), in order, to make ready, as typing
// it does before its first event. Inside begin/end, before anything that holds other input off.
void prepare_typing(const std::string& text, KeySink& sink);

// Types the text (UTF-8) with the hook paused, releasing the Shift keys the user holds first and
// pressing them back afterwards.
void type_text(const SharedHookState& state, std::string text, KeySink& sink = system_key_sink());

// The hook's pause is one switch: threads that type at the same time must hold one lock around
// their typing (as the replacement executor does), or keep the hook paused around all of it.
//
// One whole replacement as a single uninterrupted injection: `clear_amount` Backspace strokes, then
// `text` typed as type_text types it, with the hook paused throughout. A key that the user types
// meanwhile lands before or after it, never inside, and still reaches the listeners. The returned
// error is the Backspaces' (the text is typed either way).
std::expected<void, std::string> replace_text(const SharedHookState& state, std::size_t clear_amount,
                                              std::string text, KeySink& sink = system_key_sink());

}  // namespace qm
