// The ICO reader and the program's two tray icons.
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "assets/tray-bar.h"
#include "platform/tray.h"
#include "support/x-session.h"

namespace {

using qm::platform::tray_icon_from_ico;

// Reads four bytes as a little-endian number; the top byte is widened to 32 bits before its shift
// of 24, so a byte of 0x80 or more cannot land in the sign bit of an int. For example, bytes A8 10
// 00 00 give 4264.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
// Reads two bytes as a little-endian number, so bytes 01 00 give 1.
std::uint32_t le16(const std::uint8_t* p) {
  return p[0] | p[1] << 8;
}

// Appends the low byte first, matching what le16 reads back.
void put16(std::vector<std::uint8_t>& v, unsigned x) {
  v.push_back(x & 0xFF);
  v.push_back((x >> 8) & 0xFF);
}
// Writes the low half before the high half, so the bytes match what le32 reads back.
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// An ICO file holding the given images (each already encoded), with their directory sides.
std::vector<std::uint8_t> ico_of(const std::vector<std::pair<int, std::vector<std::uint8_t>>>& images) {
  std::vector<std::uint8_t> out;
  // The ICO header: a reserved 0, type 1 (an icon) and the image count.
  put16(out, 0), put16(out, 1), put16(out, static_cast<unsigned>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte directory entry per image, so with
  // three images the first image begins at byte 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [side, data] : images) {
    // The width and height bytes hold a side of 256 or more as 0, which the "256 written as 0"
    // case depends on; then a colour count and a reserved byte, both 0.
    out.push_back(side >= 256 ? 0 : side), out.push_back(side >= 256 ? 0 : side), out.push_back(0),
        out.push_back(0);
    // Planes 1, 32 bits, the data size and the offset; the offset grows by each size, so data is
    // laid out in directory order, as the loop at 46 writes it.
    put16(out, 1), put16(out, 32), put32(out, static_cast<std::uint32_t>(data.size())), put32(out, offset);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& [side, data] : images) out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A 32-bit BMP image of one colour (BGRA bytes), bottom row first, with an all-zero mask.
std::vector<std::uint8_t> bmp_of(int side, std::uint32_t argb, int bits = 32) {
  std::vector<std::uint8_t> out;
  // The 40-byte info header; its height is twice the side because an icon bitmap stacks the colour
  // rows and the mask rows. bits changes only this field, so a "24-bit" image still carries 4
  // bytes per pixel.
  put32(out, 40), put32(out, side), put32(out, side * 2), put16(out, 1), put16(out, bits);
  put32(out, 0), put32(out, side * side * 4), put32(out, 0), put32(out, 0), put32(out, 0), put32(out, 0);
  // put32 writes 0xAARRGGBB as the bytes B, G, R, A.
  for (int i = 0; i < side * side; ++i) put32(out, argb);
  // One mask bit per pixel, with each row padded to 32 bits: 4 bytes per row for any side up to
  // 32, which gives 64 bytes for side 16.
  out.insert(out.end(), static_cast<std::size_t>((side + 31) / 32 * 4 * side), 0);
  return out;
}

std::vector<std::uint8_t> png_of(int side, std::uint32_t argb) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(side * side), argb);
  png_image image;
  // The libpng simplified API needs the struct zeroed, with only the version and format fields
  // set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  // A null buffer makes the first call report the size it needs; the second call writes, and size
  // then holds the length actually used.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(TrayIcons, HaveTheLayoutOfAOneImage32BitIcon) {
  for (const auto* icon : {&qm::active_tray_icon, &qm::inactive_tray_icon}) {
    const std::uint8_t* b = icon->data();
    // 4286 = 6 header + 16 directory + 40 info header + 4096 pixel bytes (32·32·4) + 128 mask
    // bytes (32 rows of 4); the data size of 4264 is everything after byte 22.
    EXPECT_EQ(icon->size(), 4286u);
    EXPECT_EQ(le16(b + 0), 0u);
    EXPECT_EQ(le16(b + 2), 1u);
    EXPECT_EQ(le16(b + 4), 1u);
    EXPECT_EQ(b[6], 32);
    EXPECT_EQ(b[7], 32);
    EXPECT_EQ(b[8], 0);
    EXPECT_EQ(b[9], 0);
    EXPECT_EQ(le16(b + 10), 1u);
    EXPECT_EQ(le16(b + 12), 32u);
    EXPECT_EQ(le32(b + 14), 4264u);
    EXPECT_EQ(le32(b + 18), 22u);
    EXPECT_EQ(le32(b + 22), 40u);
    EXPECT_EQ(le32(b + 26), 32u);
    EXPECT_EQ(le32(b + 30), 64u);
    EXPECT_EQ(le16(b + 34), 1u);
    EXPECT_EQ(le16(b + 36), 32u);
    EXPECT_EQ(le32(b + 38), 0u);
    EXPECT_EQ(le32(b + 42), 4096u);
    EXPECT_EQ(le32(b + 46), 11339u);
    EXPECT_EQ(le32(b + 50), 11339u);
    EXPECT_EQ(le32(b + 54), 0u);
    EXPECT_EQ(le32(b + 58), 0u);
    // The mask starts at 22 + 40 + 4096 = 4158, and because it is all zero, only the per-pixel
    // alpha decides transparency.
    for (std::size_t i = 4158; i < 4286; ++i) ASSERT_EQ(b[i], 0) << "AND mask byte " << i;
  }
}

// Counts pixels of a decoded icon by what they show.
struct Census {
  int clear = 0, soft = 0, fill = 0, white = 0;
};
// Sorts pixels by their top (alpha) byte; an opaque pixel that is neither the fill colour nor
// white is counted nowhere.
Census census(const qm::platform::TrayIcon& icon, std::uint32_t fill_rgb) {
  Census c;
  for (std::uint32_t p : icon.pixels) {
    const std::uint32_t a = p >> 24, rgb = p & 0xFFFFFF;
    if (a == 0)
      ++c.clear;
    else if (a < 255)
      ++c.soft;
    else if (rgb == fill_rgb)
      ++c.fill;
    else if (rgb == 0xFFFFFF)
      ++c.white;
  }
  return c;
}

TEST(TrayIcons, AreARoundedSquareOfTheirColourWithAWhiteMark) {
  const struct {
    const std::array<std::uint8_t, 4286>* bytes;
    std::uint32_t rgb;
  } cases[] = {{&qm::active_tray_icon, 0x1A86FE}, {&qm::inactive_tray_icon, 0x737979}};
  for (const auto& c : cases) {
    auto icon = tray_icon_from_ico(*c.bytes);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 32);
    EXPECT_EQ(icon->height, 32);
    const Census n = census(*icon, c.rgb);
    EXPECT_GT(n.fill, 400) << "mostly the state's colour";
    EXPECT_GT(n.white, 60) << "a white mark";
    EXPECT_GT(n.soft, 8) << "soft corners";
    EXPECT_EQ(icon->pixels[0] >> 24, 0u) << "the corner itself is clear";
    // Index 16·32+1 is row 16, column 1.
    EXPECT_EQ(icon->pixels[16 * 32 + 1] >> 24, 255u) << "the middle of the left edge is solid";
  }
}

TEST(TrayIcons, TheTrackedSourceIsWhatTheGeneratorWrites) {
  qm::test::TempDir dir;
  const std::string out = dir.path() + "/icons.cpp";
  // Runs the generator into a temporary directory, so that the tracked source file is compared
  // byte for byte with fresh output.
  ASSERT_EQ(qm::test::run_program({QM_BINARY_DIR "/tools/tray-icons/make-tray-icons", out}), 0);
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(read(out), read(QM_SOURCE_DIR "/src/assets/tray-icons.cpp"));
}

// For "smallest at least as big", preferred 24 against sides 16, 48 and 32 picks 32, whatever the
// directory order; for "else the biggest", no side reaches 32, so 20 wins.
TEST(IcoReader, ReadsBmpAndPngImagesAndPicksTheSizeThatSuits) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> ico;
    int preferred;
    int side;
    std::uint32_t pixel;
  } cases[] = {
      {"one 32-bit BMP", ico_of({{16, bmp_of(16, 0x80112233)}}), 32, 16, 0x80112233},
      {"one PNG", ico_of({{48, png_of(48, 0xFF00FF00)}}), 32, 48, 0xFF00FF00},
      {"smallest at least as big",
       ico_of({{16, bmp_of(16, 1)}, {48, png_of(48, 0xFF0000FF)}, {32, bmp_of(32, 0xFFABCDEF)}}), 24, 32,
       0xFFABCDEF},
      {"else the biggest", ico_of({{16, bmp_of(16, 0xFF000001)}, {20, bmp_of(20, 0xFF000002)}}), 32, 20,
       0xFF000002},
      {"256 written as 0", ico_of({{16, bmp_of(16, 1)}, {256, png_of(256, 0xFF777777)}}), 64, 256,
       0xFF777777},
  };
  for (const auto& c : cases) {
    auto icon = tray_icon_from_ico(c.ico, c.preferred);
    ASSERT_TRUE(icon) << c.what << ": " << icon.error();
    EXPECT_EQ(icon->width, c.side) << c.what;
    EXPECT_EQ(icon->height, c.side) << c.what;
    // Each image is one colour, so any pixel index would do; the reader must also keep the input
    // bytes unchanged in ico_bytes.
    EXPECT_EQ(icon->pixels.at(5), c.pixel) << c.what;
    EXPECT_EQ(icon->ico_bytes, c.ico) << c.what;
  }
}

TEST(IcoReader, ABmpWithoutAlphaTakesItsTransparencyFromTheMask) {
  auto bmp = bmp_of(8, 0x00FF0000);  // no alpha anywhere
  // Mask rows are bottom first, 4 bytes each: make the top row's first pixel transparent.
  const std::size_t mask_at = 40 + 8 * 8 * 4;
  // The mask begins after 40 + 256 bytes; the top row is stored last, at 7·4 bytes in, and 0x80 is
  // its leftmost pixel's bit.
  bmp.at(mask_at + 7 * 4) = 0x80;
  auto icon = tray_icon_from_ico(ico_of({{8, bmp}}));
  ASSERT_TRUE(icon) << icon.error();
  // With no alpha in any pixel, a set mask bit makes the pixel fully clear, and the others become
  // opaque (0xFF alpha).
  EXPECT_EQ(icon->pixels[0], 0u);
  EXPECT_EQ(icon->pixels[1], 0xFFFF0000u);
}

TEST(IcoReader, RejectsWhatIsNoUsableIcon) {
  auto good = ico_of({{16, bmp_of(16, 0xFF000000)}});
  auto truncated = good;
  // The good file is 6+16+40+1024+64 = 1150 bytes, so cutting 600 ends it inside the pixel data.
  truncated.resize(truncated.size() - 600);
  auto beyond = good;
  // Byte 18 is the low byte of the offset field, which turns 22 into 240, and 240 + 1128 runs past
  // 1150.
  beyond.at(18) = 0xF0;  // the image offset points past the end
  auto cursor = good;
  cursor.at(2) = 2;  // type 2 is a cursor file
  auto broken_png = ico_of({{16, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3}}});
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", {0, 0, 1}},
      {"cursor, not icon", cursor},
      {"no images", {0, 0, 1, 0, 0, 0}},
      {"directory cut off", {0, 0, 1, 0, 2, 0, 16, 16, 0, 0}},
      {"image outside the file", beyond},
      {"pixels cut off", truncated},
      {"24-bit bitmap", ico_of({{16, bmp_of(16, 0, 24)}})},
      {"damaged PNG", broken_png},
      {"bitmap of zero size", ico_of({{16, std::vector<std::uint8_t>(40, 0)}})},
  };
  for (const auto& c : cases) {
    auto icon = tray_icon_from_ico(c.bytes);
    EXPECT_FALSE(icon.has_value()) << c.what;
    if (!icon) {
      EXPECT_FALSE(icon.error().empty()) << c.what;
    }
  }
}

// Each case counts UTF-16 units: 126 + 2 for the emoji is 128, so the emoji goes; 125 + 2 is 127,
// so only "x" goes; "é" is one unit, so 126 + 1 fits.
TEST(TooltipText, IsCutAfter127Utf16UnitsWithoutSplittingACharacter) {
  using qm::platform::cut_utf16_units;
  const std::string a127(127, 'a');
  const std::string smile = "\xF0\x9F\x99\x82";  // outside the BMP: two units
  const struct {
    std::string in, out;
  } cases[] = {
      {"Quillmate", "Quillmate"},
      {a127, a127},
      {a127 + "b", a127},
      {std::string(126, 'a') + smile, std::string(126, 'a')},
      {std::string(125, 'a') + smile + "x", std::string(125, 'a') + smile},
      {std::string(126, 'a') + "\xC3\xA9" + "x", std::string(126, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf16_units(c.in, 127), c.out);
}

}  // namespace
