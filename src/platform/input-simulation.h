// Simulated keyboard input into whatever window has the keyboard focus.
#pragma once

#include <string>

#include "lib/input-event.h"

namespace qm::platform {

// One injection: the events sent while it is open reach the focused application as one uninterrupted
// run — other programs' requests (another program's simulated keys among them) wait until it closes,
// but for the waits for spare key codes described below and a moment every 150 ms of a long one
// (the keyboard held then as in such a wait). Each key stroke gets a server time of its own.
// Open it around a whole replacement and keep it short. While it is open the sending thread must not
// wait for anything that another thread may hold while talking to the display. Closing it returns
// once every running hook of this process has received all its events (or after at most a second),
// so listening may resume at once. Injections of different threads take turns.
class Injection {
 public:
  Injection();
  ~Injection();
  Injection(const Injection&) = delete;
  Injection& operator=(const Injection&) = delete;

  // Ends the injection early (the destructor does it otherwise); later sends fail.
  void close();

  // Holds other programs' requests off from now on (as the first event would) and waits until every
  // running hook of this process has handed its listeners every event that came before (at most a
  // second). Afterwards the listeners have seen all the input the focused application has seen.
  // False when that cannot be known (no display, a hook that did not catch up).
  bool catch_up();

 private:
  bool open_ = false;
};

// Sends one press or release of a virtual key under the current keyboard layout; false when the key
// has no key code in that layout or the display cannot be reached. Outside an Injection it is one of
// its own.
bool simulate_input_event(VirtualKey key, bool press);

// Types one character as the current keyboard layout makes it: the key code and the modifiers
// (Shift, AltGr and the like) of its level in the live keymap, in the current group; through a spare
// key code (as simulate_character) when the layout has no key for it. False when it cannot be sent.
bool simulate_layout_character(char32_t character);

// Types one character that no key of the layout produces (a press and a release), through a spare
// key code bound to it; false when it cannot be sent.
bool simulate_character(char32_t character);

// Makes ready the spare key codes that typing these characters (in the order they will be typed)
// will need (those the layout has no key for), so that the applications have taken in the keymap
// change before a key that uses one arrives: before the first event of an injection, or inside one
// for characters known only then (the server stays held, so no other input comes in between).
void prepare_characters(const std::u32string& characters);

// Spare key codes are taken only from those that nothing is bound to, looked at anew whenever the
// keymap changes. A code keeps its characters while the process runs: one character with its case
// forms, or, when codes are short, several, one a level. It is bound to others only when every
// spare code is taken, and then only once the application has had the time to read the keys that
// used it. Such a wait inside an injection lets the server go and holds the keyboard and the pointer's
// clicks: the keys the user types meanwhile are typed after the injection's own, in their order, each
// with the locks and the group it was typed under, which end where the user's keys put them; the rest
// of the text waits until the user has let go of their modifiers and of the keys pressed meanwhile; a
// click made meanwhile comes after the keys typed before it, and those typed after it follow it to the
// window it gives the focus. The modifiers for a character come from the keymap as the server holds
// it (Caps Lock included), so the application gets exactly that character. What is bound is recorded on the root window; the codes get their empty mapping back when the
// process ends (return from main, std::exit or platform::end_process) and, for a run that was killed, when
// the next one connects.
//
// Gives the spare key codes their empty mapping back at once and closes the connection that simulated
// input uses (the next event opens a new one). For a display that is about to end.
void end_simulated_input();

}  // namespace qm::platform
