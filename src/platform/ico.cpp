// The ICO reader: 32-bit BMP images and PNG images inside an ICO file. The bytes may
// come from anywhere, so every offset and size is checked before it is used.
#include <png.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/tray.h"

namespace qm::platform {

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr int kMaxSide = 1024;

std::uint32_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return read16(b, at) | read16(b, at + 2) << 16;
}

struct Entry {
  int side;  // the directory's width (0 means 256)
  std::size_t size, offset;
};

std::expected<TrayIcon, std::string> decode_png(std::span<const std::uint8_t> data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return std::unexpected(fmt::format("bad PNG image: {}", image.message));
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return std::unexpected(fmt::format("PNG image of unusable size {}x{}", image.width, image.height));
  }
  // BGRA bytes are 0xAARRGGBB words on a little-endian machine.
  image.format = PNG_FORMAT_BGRA;
  TrayIcon icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  icon.pixels.resize(static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height));
  if (!png_image_finish_read(&image, nullptr, icon.pixels.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("bad PNG image: " + message);
  }
  return icon;
}

std::expected<TrayIcon, std::string> decode_bmp(std::span<const std::uint8_t> data) {
  if (data.size() < 40) return std::unexpected(std::string("truncated bitmap header"));
  const std::uint32_t header_size = read32(data, 0);
  const auto width = static_cast<std::int32_t>(read32(data, 4));
  const auto double_height = static_cast<std::int32_t>(read32(data, 8));
  const std::uint32_t bits = read16(data, 14);
  const std::uint32_t compression = read32(data, 16);
  if (header_size < 40 || header_size > data.size()) return std::unexpected(std::string("bad bitmap header"));
  if (bits != 32) return std::unexpected(fmt::format("unsupported {}-bit bitmap (only 32-bit)", bits));
  if (compression != 0 && compression != 3) return std::unexpected(std::string("compressed bitmap"));
  // The height counts the colour rows and the mask rows; a negative one is not used in icons.
  if (width <= 0 || width > kMaxSide || double_height <= 0 || double_height % 2 != 0 ||
      double_height / 2 > kMaxSide) {
    return std::unexpected(fmt::format("bitmap of unusable size {}x{}", width, double_height));
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(double_height / 2);
  const std::size_t colour_bytes = w * h * 4;
  const std::size_t mask_stride = ((w + 31) / 32) * 4;
  const std::size_t pixels_at = header_size + (compression == 3 ? 12 : 0);
  if (pixels_at + colour_bytes > data.size()) return std::unexpected(std::string("truncated bitmap"));
  const bool has_mask = pixels_at + colour_bytes + mask_stride * h <= data.size();

  TrayIcon icon;
  icon.width = width;
  icon.height = static_cast<int>(h);
  icon.pixels.resize(w * h);
  bool any_alpha = false;
  for (std::size_t row = 0; row < h; ++row) {
    const std::size_t source_row = h - 1 - row;  // bottom row first
    for (std::size_t col = 0; col < w; ++col) {
      const std::uint32_t pixel = read32(data, pixels_at + (source_row * w + col) * 4);
      any_alpha = any_alpha || (pixel >> 24) != 0;
      icon.pixels[row * w + col] = pixel;
    }
  }
  if (!any_alpha) {
    // An old-style image without alpha: the AND mask tells what is transparent.
    const std::size_t mask_at = pixels_at + colour_bytes;
    for (std::size_t row = 0; row < h; ++row) {
      for (std::size_t col = 0; col < w; ++col) {
        const bool transparent =
            has_mask && (data[mask_at + (h - 1 - row) * mask_stride + col / 8] & (0x80 >> (col % 8))) != 0;
        std::uint32_t& p = icon.pixels[row * w + col];
        p = transparent ? 0 : (p | 0xFF000000u);
      }
    }
  }
  return icon;
}

}  // namespace

std::expected<TrayIcon, std::string> tray_icon_from_ico(std::span<const std::uint8_t> bytes,
                                                        int preferred_size) {
  if (bytes.size() < kHeaderSize) return std::unexpected(std::string("not an ICO file: too short"));
  if (read16(bytes, 0) != 0 || read16(bytes, 2) != 1) {
    return std::unexpected(std::string("not an ICO file: bad header"));
  }
  const std::size_t count = read16(bytes, 4);
  if (count == 0) return std::unexpected(std::string("ICO file without images"));
  if (kHeaderSize + count * kEntrySize > bytes.size()) {
    return std::unexpected(std::string("ICO directory is truncated"));
  }
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + i * kEntrySize;
    const int side = bytes[at] == 0 ? 256 : bytes[at];
    const std::size_t size = read32(bytes, at + 8), offset = read32(bytes, at + 12);
    if (offset >= bytes.size() || size > bytes.size() - offset || size == 0) continue;
    entries.push_back({side, size, offset});
  }
  if (entries.empty()) return std::unexpected(std::string("ICO images lie outside the file"));

  // The smallest image at least as big as wanted, else the biggest.
  const auto chosen = std::min_element(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const bool a_fits = a.side >= preferred_size, b_fits = b.side >= preferred_size;
    if (a_fits != b_fits) return a_fits;
    return a_fits ? a.side < b.side : a.side > b.side;
  });
  const auto data = bytes.subspan(chosen->offset, chosen->size);
  static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const bool is_png = data.size() >= 8 && std::equal(data.begin(), data.begin() + 8, kPngSignature);
  auto icon = is_png ? decode_png(data) : decode_bmp(data);
  if (icon) icon->ico_bytes.assign(bytes.begin(), bytes.end());
  return icon;
}

}  // namespace qm::platform
