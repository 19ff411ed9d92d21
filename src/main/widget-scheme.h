// The program's look: the toolkit's "gtk+" scheme with flat boxes and frames of our
// own and the program's colours.
#pragma once

#include <cstdint>

namespace qm {

// GUI thread, toolkit locked.
void install_widget_scheme();

// The colours it sets, as red, green and blue.
struct SchemeColour {
  std::uint8_t red, green, blue;
};
inline constexpr SchemeColour kSchemeBackground{217, 228, 241};
inline constexpr SchemeColour kSchemeBackground2{255, 255, 255};
inline constexpr SchemeColour kSchemeForeground{30, 57, 91};
inline constexpr SchemeColour kSchemeInactive{53, 73, 106};    // colour 8
inline constexpr SchemeColour kSchemeSelection{51, 51, 51};    // colour 15
inline constexpr SchemeColour kSchemeColour16{234, 241, 250};  // colour 16

}  // namespace qm
