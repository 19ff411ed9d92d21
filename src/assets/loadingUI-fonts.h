// The window fonts: four Raleway files registered for this process only and put into
// the toolkit's font slots 0 to 3, so that every label drawn in those slots uses them.
#pragma once

#include <expected>
#include <string>

namespace qm {

// The font files and the slot each one fills, in the order they are registered.
struct WindowFont {
  const char* path;
  int slot;
};
inline constexpr WindowFont kWindowFonts[] = {
    {"./fonts/Raleway-SemiBold.ttf", 2},
    {"./fonts/Raleway-Bold.ttf", 1},
    {"./fonts/Raleway-Medium.ttf", 3},
    {"./fonts/Raleway-Regular.ttf", 0},
};

// The font's full name (name ID 4) from its first Unicode-encoded name record
// (platform 0, or platform 3 with encoding 0 or 1), read with FreeType from face 0.
std::expected<std::string, std::string> font_full_name(const std::string& path);

// Registers the font file for this process (fontconfig's application fonts) and makes
// its full name, asked for as a family, find exactly this face; gives the full name.
std::expected<std::string, std::string> register_font_file(const std::string& path);

// Registers the four files and fills the slots with their full names. A file that
// cannot be used leaves its slot with the built-in face; in debug mode one line names
// it. Running it again changes nothing. GUI thread only.
void register_window_fonts();

}  // namespace qm
