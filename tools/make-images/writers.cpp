/*
 * Wraps a Cairo ARGB32 image surface and encodes surfaces as PNG, JPEG, looping GIF and ICO files.
 * PNG and ICO go through Cairo's own PNG encoder. JPEG and GIF read pixels one at a time through
 * pixel_at, which undoes Cairo's premultiplied alpha. Every writer reports failure by throwing
 * std::runtime_error naming the path.
 */
#include "writers.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace make_images {

Surface::Surface(int width, int height) : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {
  // Throwing here means a constructed Surface always holds an image surface in a success state.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot make a surface");
}
Surface::~Surface() {
  if (surface) cairo_surface_destroy(surface);
}
int Surface::width() const { return cairo_image_surface_get_width(surface); }
int Surface::height() const { return cairo_image_surface_get_height(surface); }

namespace {

// Cairo keeps premultiplied native-endian 0xAARRGGBB words.
struct Pixel {
  std::uint8_t r, g, b, a;
};

Pixel pixel_at(const Surface& s, int x, int y) {
  // Flushing makes Cairo's pending drawing reach the pixel data before it is read. It runs on
  // every pixel read.
  cairo_surface_flush(s.surface);
  const unsigned char* data = cairo_image_surface_get_data(s.surface);
  const int stride = cairo_image_surface_get_stride(s.surface);
  std::uint32_t word;
  std::memcpy(&word, data + y * stride + x * 4, 4);
  const auto a = static_cast<std::uint8_t>(word >> 24);
  // Undoes premultiplication as c * 255 / a, capped at 255, with a fully transparent pixel giving
  // 0. For example a = 128 and a stored 64 give 64 * 255 / 128 = 127.5, which rounds to 128.
  auto un = [a](std::uint32_t c) {
    return static_cast<std::uint8_t>(a == 0 ? 0 : std::lround(std::min(255.0, c * 255.0 / a)));
  };
  return {un((word >> 16) & 0xFF), un((word >> 8) & 0xFF), un(word & 0xFF), a};
}

}  // namespace

void write_png(const Surface& picture, const std::string& path) {
  if (cairo_surface_write_to_png(picture.surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot write " + path);
  }
}

void write_jpeg(const Surface& picture, const std::string& path, int quality) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + path);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(picture.width());
  info.image_height = static_cast<JDIMENSION>(picture.height());
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  info.comp_info[0].h_samp_factor = 1;  // no chroma subsampling: the text stays crisp
  info.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  // Only RGB is written and alpha is dropped, so fully transparent pixels come out black.
  std::vector<unsigned char> row(static_cast<std::size_t>(picture.width()) * 3);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const Pixel p = pixel_at(picture, x, y);
      row[x * 3] = p.r, row[x * 3 + 1] = p.g, row[x * 3 + 2] = p.b;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
}

void write_gif(const std::vector<const Surface*>& frames, const std::string& path, int delay_cs,
               unsigned matte_rgb) {
  if (frames.empty()) throw std::runtime_error("no frames for " + path);
  const int w = frames[0]->width(), h = frames[0]->height();
  const std::size_t per_frame = static_cast<std::size_t>(w) * h;
  // One palette for every frame: quantise them stacked into one tall picture.
  std::vector<GifByteType> red(per_frame * frames.size()), green(red.size()), blue(red.size());
  std::vector<bool> clear(red.size());
  // Each pixel is blended over the matte by its alpha. For example alpha 64 (0.251), red 255 and
  // matte red 0xF4 (244) give 255 * 0.251 + 244 * 0.749 ≈ 246.8, which rounds to 247.
  const double mr = (matte_rgb >> 16) & 0xFF, mg = (matte_rgb >> 8) & 0xFF, mb = matte_rgb & 0xFF;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Pixel p = pixel_at(*frames[f], x, y);
        const std::size_t i = f * per_frame + static_cast<std::size_t>(y) * w + x;
        const double a = p.a / 255.0;
        // A GIF pixel is either transparent or not, so the cut is at half alpha. The blended
        // colour still counts toward the palette.
        clear[i] = p.a < 128;
        red[i] = static_cast<GifByteType>(std::lround(p.r * a + mr * (1 - a)));
        green[i] = static_cast<GifByteType>(std::lround(p.g * a + mg * (1 - a)));
        blue[i] = static_cast<GifByteType>(std::lround(p.b * a + mb * (1 - a)));
      }
    }
  }
  int colours = 255;  // the 256th is the transparent one
  std::vector<GifByteType> indices(red.size());
  GifColorType palette[256] = {};
  // The height is h times the frame count because the frames sit one under another. Thirty
  // 150-pixel frames make one 150 x 4500 picture, giving one palette shared by all frames.
  // `colours` goes in as the largest palette size allowed.
  if (GifQuantizeBuffer(static_cast<unsigned>(w), static_cast<unsigned>(h * frames.size()), &colours, red.data(),
                        green.data(), blue.data(), indices.data(), palette) == GIF_ERROR) {
    throw std::runtime_error("cannot quantise the frames of " + path);
  }
  // Clear pixels are overwritten with index 255 after quantising, so the transparent slot stays
  // outside the quantised colours.
  const int transparent = 255;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (clear[i]) indices[i] = transparent;
  }
  // Created as the other pictures are (0666 less the umask): giflib's own EGifOpenFileName
  // makes the file 0600, readable by nobody else. Made anew, so an older copy's mode goes too.
  std::remove(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  int error = 0;
  GifFileType* gif = EGifOpenFileHandle(fd, &error);
  if (!gif) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path + ": " + GifErrorString(error));
  }
  ColorMapObject* map = GifMakeMapObject(256, palette);
  EGifSetGifVersion(gif, true);
  // The background index is the transparent one, so DISPOSE_BACKGROUND clears each frame's area to
  // transparency before the next frame is drawn. The 8 is the colour resolution in bits.
  bool ok = EGifPutScreenDesc(gif, w, h, 8, transparent, map) != GIF_ERROR;
  // Loop for ever (the NETSCAPE2.0 application extension).
  const GifByteType loop_name[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  // Sub-block id 1 followed by a little-endian 16-bit repeat count. A count of 0 means the
  // animation repeats without end.
  const GifByteType loop_count[] = {1, 0, 0};
  ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
       EGifPutExtensionBlock(gif, sizeof loop_name, loop_name) != GIF_ERROR &&
       EGifPutExtensionBlock(gif, sizeof loop_count, loop_count) != GIF_ERROR &&
       EGifPutExtensionTrailer(gif) != GIF_ERROR;
  // After the first failed call `ok` stops all further writing, but the file is still closed
  // below.
  for (std::size_t f = 0; ok && f < frames.size(); ++f) {
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_BACKGROUND;  // each frame replaces the last one
    // The delay is in hundredths of a second.
    control.DelayTime = delay_cs;
    control.TransparentColor = transparent;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) != GIF_ERROR &&
         EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) != GIF_ERROR;
    for (int y = 0; ok && y < h; ++y) {
      // Row y of frame f is read from the stacked index buffer at f * w * h + y * w.
      ok = EGifPutLine(gif, indices.data() + f * per_frame + static_cast<std::size_t>(y) * w, w) != GIF_ERROR;
    }
  }
  GifFreeMapObject(map);
  // The file is closed before `ok` is checked, so the handle is released even after a failed
  // write.
  if (EGifCloseFile(gif, &error) == GIF_ERROR || !ok) throw std::runtime_error("cannot write " + path);
}

void write_ico(const std::vector<const Surface*>& images, const std::string& path) {
  std::vector<std::vector<unsigned char>> pngs;
  for (const Surface* image : images) {
    std::vector<unsigned char> bytes;
    auto append = [](void* closure, const unsigned char* data, unsigned int length) {
      auto* out = static_cast<std::vector<unsigned char>*>(closure);
      out->insert(out->end(), data, data + length);
      return CAIRO_STATUS_SUCCESS;
    };
    if (cairo_surface_write_to_png_stream(image->surface, append, &bytes) != CAIRO_STATUS_SUCCESS) {
      throw std::runtime_error("cannot encode an image of " + path);
    }
    pngs.push_back(std::move(bytes));
  }
  std::vector<unsigned char> ico;
  auto put16 = [&](unsigned v) {
    ico.push_back(static_cast<unsigned char>(v & 0xFF));
    ico.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // The header holds reserved 0, type 1 (icon) and the image count, each as a little-endian 16-bit
  // value.
  put16(0), put16(1), put16(static_cast<unsigned>(images.size()));
  // The image data starts after the 6-byte header and one 16-byte entry per image. With 4 images
  // it starts at 6 + 64 = 70, and each entry's offset then moves past the previous PNG.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The width is used for both sides, so the images are taken as square.
    const int side = images[i]->width();
    ico.push_back(static_cast<unsigned char>(side >= 256 ? 0 : side));  // 0 means 256
    ico.push_back(static_cast<unsigned char>(side >= 256 ? 0 : side));
    // Palette size 0 (no palette) and a reserved byte.
    ico.push_back(0), ico.push_back(0);
    // One colour plane and 32 bits per pixel.
    put16(1), put16(32);
    put32(static_cast<std::uint32_t>(pngs[i].size())), put32(offset);
    offset += static_cast<std::uint32_t>(pngs[i].size());
  }
  for (const auto& png : pngs) ico.insert(ico.end(), png.begin(), png.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  // The stream state catches both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace make_images
