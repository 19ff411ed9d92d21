// What one key press does to the typed buffer, decided from the key alone.
// Pure: no engine, no hook, no platform, so every rule is tested with synthetic keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/io-processor.h"

#include "lib/input-event.h"

namespace qm {

// What one key thread step receives: the key press's text (possibly empty) and
// its virtual-key code, plus whether a Control key was held when it was pressed.
struct KeyMessage {
  std::string text;
  VirtualKey key = 0;
  bool control = false;
  // The hook's counts when the key was pressed.
  PressCounts presses;
};

// A key that only changes modifier state (Shift, Control, Alt, Windows, Caps Lock).
bool is_modifier_key(VirtualKey key);

enum class KeyStep : std::uint8_t {
  Nothing,    // the text before the caret is unchanged
  Backspace,  // the application removed the last character
  Reset,      // the caret moved or the text changed in a way the buffer cannot follow
  Expand,     // append `text` and run the engine on it
  Append,     // append `text` without running the engine (a character of several bytes)
};

struct KeyDecision {
  KeyStep step = KeyStep::Nothing;
  std::string text;
  bool operator==(const KeyDecision&) const = default;
};

// The step for one key press. With space_rejoin off a Space reaches the engine
// as a TAB (turned back into a space when typed).
KeyDecision decide_key(const KeyMessage& message, bool space_rejoin);

// The text the executor types: with space_rejoin off every TAB becomes a space.
std::string text_to_type(std::string new_text, bool space_rejoin);

// What reached the application after the key whose expansion is about to be
// sent, before the replacement: a key press, or another event (a special code or
// a click) that may have changed the text or moved the caret.
struct PendingInput {
  std::optional<KeyMessage> key;
  bool changes_text = false;
};

// What to send for one expansion so that the application ends exactly as the
// buffer says. Keys the user typed after the expanded one are already in the
// application, after the text to replace: they are erased with it and typed
// again after the new text (the engine sees them afterwards, in order, as usual).
// When what came after cannot be followed (a caret move, an edit, a Tab), nothing
// is sent and the buffer must be reset.
struct ReplacementPlan {
  bool send = false;
  std::size_t clear_amount = 0;
  std::string text;
  bool operator==(const ReplacementPlan&) const = default;
};
ReplacementPlan plan_replacement(const ExpansionResult& result, std::span<const PendingInput> pending,
                                 bool space_rejoin);

// Whether a Control key is held, followed from the presses and releases the
// listeners see, in the order the hook reports them. A release that is never
// reported (the keyboard switched off meanwhile) is forgotten by clear().
class ControlTracker {
 public:
  void press(VirtualKey key);
  void release(VirtualKey key);
  void clear();
  bool held() const;

 private:
  std::atomic<bool> left_{false};
  std::atomic<bool> right_{false};
};

}  // namespace qm
