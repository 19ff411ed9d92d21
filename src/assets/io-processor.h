// The expansion engine: keeps the typed buffer and works out, after every
// typed character, what in the focused application must change.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// What to change in the application: erase clear_amount characters with
// Backspace, then type new_text.
struct ExpansionResult {
  std::string new_text;
  std::uint64_t clear_amount = 0;
  bool operator==(const ExpansionResult&) const = default;
};

// Guards typed_buffer, capitalise_next, capitalise_context and the dictionary
// tree's quote_state. Held for each engine call, each reset and each Backspace
// edit; no other lock of the program is taken while it is held.
std::mutex& engine_lock();

// The engine's state. Each accessor may be used only while engine_lock() is held.
// typed_buffer mirrors the text before the caret (UTF-8; a TAB stands for a
// space typed while "User Inserted Space Auto Rejoin" is off).
std::string& typed_buffer();
// The next typed character starts a sentence and is to be upper-cased.
bool& capitalise_next();
// What set capitalise_next: ' ' (the "context_buffer" setting) or '!', '.', '?'.
char& capitalise_context();

// The Backspace edit of the key handling; the caller holds engine_lock().
// Removes the buffer's last character (all bytes of a multi-byte one, as the
// application's Backspace does, so the buffer stays valid UTF-8 at its end) and
// clears capitalise_next when it removes a TAB, '!', '.' or '?', or when the
// buffer is empty afterwards.
void typed_buffer_backspace();

// Appends typed (one key's text) to the buffer, searches its end and gives the
// change to make, or nothing when nothing changes. Takes engine_lock() itself.
std::optional<ExpansionResult> expand_typed_text(std::string typed);

// Empties the buffer (releasing its storage) and clears capitalise_next, and forgets the
// buffers kept for other windows. Takes engine_lock() itself.
void reset_typed_buffer();

// The buffer belongs to the window its text was typed in (0: not known yet), so that a
// replacement never erases what was typed in another window. Keys going to another window of
// the same process start from that window's own buffer, and coming back takes up the one left
// behind. Windows are numbers of the platform's own; each call takes engine_lock() itself.
std::uint64_t typed_buffer_window();
// From now on the keys go to `window`.
void switch_typed_buffer_window(std::uint64_t window);
// The window the buffer's text went to, when none was known yet.
void adopt_typed_buffer_window(std::uint64_t window);

}  // namespace qm
