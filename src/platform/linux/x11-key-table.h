// Windows virtual-key codes for X keysyms and back.
#pragma once

#include <cstdint>

#include "lib/input-event.h"

namespace qm::platform::x11 {

// The virtual key of a key whose first-level keysym is `keysym`; 0 when it has none.
VirtualKey vk_from_keysym(std::uint32_t keysym);

// The virtual key of the key at that X key code on a US keyboard (evdev key codes); 0 when none.
// Used for keys whose keysyms say nothing (letters of non-Latin layouts, national characters).
VirtualKey vk_from_us_position(unsigned keycode);

// The keysym that a virtual key stands for; 0 when none.
std::uint32_t keysym_from_vk(VirtualKey key);

}  // namespace qm::platform::x11
