// The input events that the hook layer hands to its listeners and that simulated typing sends.
// Plain types with no platform headers, so the expansion core is tested with synthetic events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qm {

// A Windows virtual-key code; modifiers carry their side-specific codes (left Shift 0xA0 and so on).
using VirtualKey = std::uint32_t;

namespace vk {
inline constexpr VirtualKey Backspace = 0x08;
inline constexpr VirtualKey Tab = 0x09;
inline constexpr VirtualKey Return = 0x0D;
inline constexpr VirtualKey CapsLock = 0x14;
inline constexpr VirtualKey Escape = 0x1B;
inline constexpr VirtualKey Space = 0x20;
inline constexpr VirtualKey PageUp = 0x21;
inline constexpr VirtualKey PageDown = 0x22;
inline constexpr VirtualKey End = 0x23;
inline constexpr VirtualKey Home = 0x24;
inline constexpr VirtualKey Left = 0x25;
inline constexpr VirtualKey Up = 0x26;
inline constexpr VirtualKey Right = 0x27;
inline constexpr VirtualKey Down = 0x28;
inline constexpr VirtualKey Delete = 0x2E;
inline constexpr VirtualKey F3 = 0x72;
inline constexpr VirtualKey LeftShift = 0xA0;
inline constexpr VirtualKey RightShift = 0xA1;
inline constexpr VirtualKey LeftControl = 0xA2;
inline constexpr VirtualKey RightControl = 0xA3;
inline constexpr VirtualKey LeftAlt = 0xA4;
inline constexpr VirtualKey RightAlt = 0xA5;
// The letter keys are their upper-case ASCII codes, the digit keys their digits.
constexpr VirtualKey letter(char upper) {
  return static_cast<VirtualKey>(upper);
}
}  // namespace vk

struct MouseButton {
  enum Kind : std::uint8_t { Left, Right, Middle, Other };
  Kind kind = Left;
  // For Other: the extra button's number (the back and forward buttons are 1 and 2).
  std::uint16_t number = 0;

  static constexpr MouseButton left() { return {Left, 0}; }
  static constexpr MouseButton right() { return {Right, 0}; }
  static constexpr MouseButton middle() { return {Middle, 0}; }
  static constexpr MouseButton other(std::uint16_t n) { return {Other, n}; }
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

// Presses that act in the application at once but reach no key-press listener: Return
// and the Control shortcuts (the listeners hear of them at their release), and the
// mouse buttons (a click is reported at its release). Counted since the hook began,
// so two readings tell whether any came in between.
// The focus moves are counted alike: a key typed before one and a replacement sent after it
// go to different windows.
struct PressCounts {
  std::uint64_t withheld_keys = 0;
  std::uint64_t buttons = 0;
  std::uint64_t focus_moves = 0;
  friend bool operator==(const PressCounts&, const PressCounts&) = default;
};

// The kinds, numbered 0 to 5 in this order (the variant's index).
struct KeyPress {
  VirtualKey key = 0;
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};
struct KeyRelease {
  VirtualKey key = 0;
  friend bool operator==(const KeyRelease&, const KeyRelease&) = default;
};
struct ButtonPress {
  MouseButton button;
  friend bool operator==(const ButtonPress&, const ButtonPress&) = default;
};
struct ButtonRelease {
  MouseButton button;
  friend bool operator==(const ButtonRelease&, const ButtonRelease&) = default;
};
// Screen coordinates of the pointer.
struct MouseMove {
  double x = 0;
  double y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
// Notches: positive vertical is away from the user, positive horizontal to the right.
struct Wheel {
  double horizontal = 0;
  double vertical = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

using InputEventKind = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

struct InputEvent {
  // For a key press: what the key produces under the current layout and keyboard state; absent when
  // it produces nothing, and always absent for every other kind.
  std::optional<std::string> text;
  InputEventKind kind;
  // Sent by this program's own simulated input (the platform knows each of them exactly).
  bool injected = false;
};

enum class SpecialKeyCode : std::uint8_t { CtrlV, CtrlC, CtrlY, CtrlZ, F3, Enter };

}  // namespace qm
