#include "platform/linux/x11-key-table.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace qm::platform::x11 {

namespace {

// Keysym to virtual key, for everything that is not a letter, a digit or a function key.
constexpr std::pair<std::uint32_t, VirtualKey> kKeys[] = {
    {XK_BackSpace, 0x08},
    {XK_Tab, 0x09},
    {XK_ISO_Left_Tab, 0x09},
    {XK_Clear, 0x0C},
    {XK_Return, 0x0D},
    {XK_KP_Enter, 0x0D},
    {XK_Pause, 0x13},
    {XK_Caps_Lock, 0x14},
    {XK_Escape, 0x1B},
    {XK_space, 0x20},
    {XK_Prior, 0x21},
    {XK_Next, 0x22},
    {XK_End, 0x23},
    {XK_Home, 0x24},
    {XK_Left, 0x25},
    {XK_Up, 0x26},
    {XK_Right, 0x27},
    {XK_Down, 0x28},
    {XK_Select, 0x29},
    {XK_Print, 0x2C},
    {XK_Insert, 0x2D},
    {XK_Delete, 0x2E},
    {XK_Help, 0x2F},
    {XK_Super_L, 0x5B},
    {XK_Super_R, 0x5C},
    {XK_Menu, 0x5D},
    {XK_KP_0, 0x60},
    {XK_KP_1, 0x61},
    {XK_KP_2, 0x62},
    {XK_KP_3, 0x63},
    {XK_KP_4, 0x64},
    {XK_KP_5, 0x65},
    {XK_KP_6, 0x66},
    {XK_KP_7, 0x67},
    {XK_KP_8, 0x68},
    {XK_KP_9, 0x69},
    {XK_KP_Multiply, 0x6A},
    {XK_KP_Add, 0x6B},
    {XK_KP_Separator, 0x6C},
    {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E},
    {XK_KP_Divide, 0x6F},
    // The keypad without Num Lock: the keys it stands for.
    {XK_KP_Insert, 0x2D},
    {XK_KP_End, 0x23},
    {XK_KP_Down, 0x28},
    {XK_KP_Next, 0x22},
    {XK_KP_Left, 0x25},
    {XK_KP_Begin, 0x0C},
    {XK_KP_Right, 0x27},
    {XK_KP_Home, 0x24},
    {XK_KP_Up, 0x26},
    {XK_KP_Prior, 0x21},
    {XK_KP_Delete, 0x2E},
    {XK_Num_Lock, 0x90},
    {XK_Scroll_Lock, 0x91},
    {XK_Shift_L, 0xA0},
    {XK_Shift_R, 0xA1},
    {XK_Control_L, 0xA2},
    {XK_Control_R, 0xA3},
    {XK_Alt_L, 0xA4},
    {XK_Meta_L, 0xA4},
    {XK_Alt_R, 0xA5},
    {XK_Meta_R, 0xA5},
    {XK_ISO_Level3_Shift, 0xA5},  // AltGr, which Windows reports as the right Alt
    {XK_semicolon, 0xBA},
    {XK_equal, 0xBB},
    {XK_comma, 0xBC},
    {XK_minus, 0xBD},
    {XK_period, 0xBE},
    {XK_slash, 0xBF},
    {XK_grave, 0xC0},
    {XK_bracketleft, 0xDB},
    {XK_backslash, 0xDC},
    {XK_bracketright, 0xDD},
    {XK_apostrophe, 0xDE},
    {XK_less, 0xE2},  // the extra key of ISO keyboards
};

// The keysym that typing a virtual key sends (the first of kKeys for it wins).
constexpr std::pair<VirtualKey, std::uint32_t> kReverse[] = {
    {0x08, XK_BackSpace},   {0x09, XK_Tab},          {0x0D, XK_Return},     {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},      {0x20, XK_space},        {0x21, XK_Prior},      {0x22, XK_Next},
    {0x23, XK_End},         {0x24, XK_Home},         {0x25, XK_Left},       {0x26, XK_Up},
    {0x27, XK_Right},       {0x28, XK_Down},         {0x2D, XK_Insert},     {0x2E, XK_Delete},
    {0x5B, XK_Super_L},     {0x5C, XK_Super_R},      {0x5D, XK_Menu},       {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},     {0xA2, XK_Control_L},    {0xA3, XK_Control_R},  {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R},       {0x10, XK_Shift_L},      {0x11, XK_Control_L},  {0x12, XK_Alt_L},
    {0xBA, XK_semicolon},   {0xBB, XK_equal},        {0xBC, XK_comma},      {0xBD, XK_minus},
    {0xBE, XK_period},      {0xBF, XK_slash},        {0xC0, XK_grave},      {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},   {0xDD, XK_bracketright}, {0xDE, XK_apostrophe}, {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock}, {0x13, XK_Pause},        {0x2C, XK_Print},
};

// X key code (evdev + 8) to the virtual key of that position on a US keyboard.
constexpr std::array<VirtualKey, 256> us_positions() {
  std::array<VirtualKey, 256> t{};
  const char* row1 = "1234567890";
  for (int i = 0; i < 10; ++i) t[10 + i] = static_cast<VirtualKey>(row1[i]);
  t[20] = 0xBD, t[21] = 0xBB;
  const char* row2 = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) t[24 + i] = static_cast<VirtualKey>(row2[i]);
  t[34] = 0xDB, t[35] = 0xDD;
  const char* row3 = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) t[38 + i] = static_cast<VirtualKey>(row3[i]);
  t[47] = 0xBA, t[48] = 0xDE, t[49] = 0xC0, t[51] = 0xDC;
  const char* row4 = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) t[52 + i] = static_cast<VirtualKey>(row4[i]);
  t[59] = 0xBC, t[60] = 0xBE, t[61] = 0xBF, t[94] = 0xE2;
  return t;
}

constexpr auto kUsPositions = us_positions();

}  // namespace

VirtualKey vk_from_keysym(std::uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return 0x41 + (keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return 0x41 + (keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return 0x30 + (keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return 0x70 + (keysym - XK_F1);
  for (const auto& [sym, key] : kKeys) {
    if (sym == keysym) return key;
  }
  return 0;
}

VirtualKey vk_from_us_position(unsigned keycode) {
  return keycode < 256 ? kUsPositions[keycode] : 0;
}

std::uint32_t keysym_from_vk(VirtualKey key) {
  if (key >= 0x41 && key <= 0x5A) return XK_a + (key - 0x41);
  if (key >= 0x30 && key <= 0x39) return XK_0 + (key - 0x30);
  if (key >= 0x70 && key <= 0x87) return XK_F1 + (key - 0x70);
  if (key >= 0x60 && key <= 0x69) return XK_KP_0 + (key - 0x60);
  for (const auto& [k, sym] : kReverse) {
    if (k == key) return sym;
  }
  return 0;
}

}  // namespace qm::platform::x11
