/*
 * Makes font files usable under their full names for this process. The full name is read from the
 * file's naming table with FreeType, and the file is added to fontconfig's application fonts. A
 * fontconfig rule then maps that name, asked for as a family, to the face's real family, weight,
 * slant and width. register_window_fonts runs these steps for each entry of kWindowFonts and gives
 * each name to an FLTK font slot. Two function-local sets, each behind its own mutex, remember
 * which names already have a rule and keep the slot names' storage alive.
 */
#include "assets/loadingUI-fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <FL/Fl.H>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "lib/process-flags.h"
#include "lib/utf8-text.h"

namespace qm {

namespace {

// UTF-16 big-endian bytes, as the naming table holds them, to UTF-8.
std::string utf16be_to_utf8(const FT_Byte* bytes, FT_UInt length) {
  // Takes two bytes per code unit; an odd final byte is dropped, since the loop needs i + 1 <
  // length.
  std::string out;
  for (FT_UInt i = 0; i + 1 < length; i += 2) {
    char32_t c = static_cast<char32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < length) {
      const char32_t low = static_cast<char32_t>(bytes[i + 2] << 8 | bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A high surrogate followed by a low one joins into one code point, and the pair's second
        // unit is skipped: D8 3D DE 00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a lone surrogate
    utf8::append(c, out);
  }
  return out;
}

// The names go inside the XML rule's string elements, so &, <, > and " must not appear raw; for
// example A&B becomes A&amp;B.
std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// FLTK 1.3 asks fontconfig for a slot's name as a family. A full name such as
// "Raleway Regular" is nobody's family, so fontconfig would fall back to another font;
// this rule turns the name into the face's own family, weight, slant and width.
std::expected<void, std::string> add_name_rule(const std::string& path, const std::string& full_name) {
  static std::mutex mutex;
  static std::set<std::string> done;
  // The lock covers the check, the query, the load and the insert together, so two threads cannot
  // add the same rule twice.
  std::lock_guard lock(mutex);
  if (done.contains(full_name)) return {};
  int count = 0;
  FcPattern* face = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, &count);
  if (!face) return std::unexpected(std::string("fontconfig cannot read it"));
  FcChar8* family = nullptr;
  // Starting values, kept for a face whose pattern has no such property.
  int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL;
  const bool has_family = FcPatternGetString(face, FC_FAMILY, 0, &family) == FcResultMatch;
  FcPatternGetInteger(face, FC_WEIGHT, 0, &weight);
  FcPatternGetInteger(face, FC_SLANT, 0, &slant);
  FcPatternGetInteger(face, FC_WIDTH, 0, &width);
  // Copied before FcPatternDestroy, because family points into the pattern.
  const std::string family_name = has_family ? reinterpret_cast<const char*>(family) : full_name;
  FcPatternDestroy(face);
  const std::string rule = fmt::format(
      "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
      "<match target=\"pattern\"><test name=\"family\" compare=\"eq\"><string>{}</string></test>"
      "<edit name=\"family\" mode=\"assign\" binding=\"strong\"><string>{}</string></edit>"
      "<edit name=\"weight\" mode=\"assign\" binding=\"strong\"><int>{}</int></edit>"
      "<edit name=\"slant\" mode=\"assign\" binding=\"strong\"><int>{}</int></edit>"
      "<edit name=\"width\" mode=\"assign\" binding=\"strong\"><int>{}</int></edit>"
      "</match></fontconfig>",
      xml_escaped(full_name), xml_escaped(family_name), weight, slant, width);
  if (!FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(rule.c_str()),
                                      FcFalse)) {
    return std::unexpected(std::string("fontconfig refused the name rule"));
  }
  // A name is recorded only after its rule has loaded, so a failed rule is tried again on the next
  // call.
  done.insert(full_name);
  return {};
}

// Fl::set_font keeps the pointer it is given: the names live as long as the process.
const char* lasting(const std::string& name) {
  static std::mutex mutex;
  static std::set<std::string> names;
  std::lock_guard lock(mutex);
  // A std::set node never moves and nothing is ever erased, so the c_str pointer stays valid;
  // inserting a name twice gives back the first copy's pointer.
  return names.insert(name).first->c_str();
}

}  // namespace

std::expected<std::string, std::string> font_full_name(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::unexpected(std::string("no such file"));
  std::ifstream in(path, std::ios::binary);
  // The whole file is held in memory because FT_New_Memory_Face reads from this buffer, which
  // outlives the FT_Done_Face call below.
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reading to the end sets both eofbit and failbit, so only a failure before the end counts as an
  // error.
  if (!in.eof() && in.fail()) return std::unexpected(std::string("cannot read it"));
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library)) return std::unexpected(std::string("FreeType cannot start"));
  FT_Face face = nullptr;
  // The error text narrows as steps succeed: a face that opens replaces it with the missing-name
  // text.
  std::expected<std::string, std::string> result = std::unexpected(std::string("not a TrueType font"));
  if (!FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()),
                          0, &face)) {
    result = std::unexpected(std::string("no Unicode full name in its naming table"));
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
      FT_SfntName name;
      if (FT_Get_Sfnt_Name(face, i, &name) || name.name_id != TT_NAME_ID_FULL_NAME) continue;
      const bool unicode = name.platform_id == TT_PLATFORM_APPLE_UNICODE ||
                           (name.platform_id == TT_PLATFORM_MICROSOFT &&
                            (name.encoding_id == TT_MS_ID_SYMBOL_CS || name.encoding_id == TT_MS_ID_UNICODE_CS));
      if (!unicode) continue;
      std::string text = utf16be_to_utf8(name.string, name.string_len);
      if (text.empty()) {
        result = std::unexpected(std::string("its full name is empty"));
      } else {
        result = std::move(text);
      }
      // Only the first Unicode full-name record is used, even when its text turns out empty.
      break;
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return result;
}

std::expected<std::string, std::string> register_font_file(const std::string& path) {
  auto name = font_full_name(path);
  if (!name) return name;
  if (!FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()))) {
    return std::unexpected(std::string("fontconfig cannot register it"));
  }
  // The rule comes after the file is registered; a rule failure fails the whole call, although the
  // file stays registered.
  if (auto ruled = add_name_rule(path, *name); !ruled) return std::unexpected(ruled.error());
  return name;
}

void register_window_fonts() {
  for (const WindowFont& font : kWindowFonts) {
    auto name = register_font_file(font.path);
    if (!name) {
      debug_print("Font {} not registered: {}", font.path, name.error());
      continue;
    }
    // The slot keeps this pointer, so the name comes from lasting rather than from the temporary
    // string.
    Fl::set_font(static_cast<Fl_Font>(font.slot), lasting(*name));
  }
}

}  // namespace qm
