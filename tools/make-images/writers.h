// The file formats the pictures are stored in: PNG (Cairo), JPEG (libjpeg), an
// animated GIF (giflib) and an ICO holding PNG images. Each writer reports failure
// with a message; the generator then stops and the build fails.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

namespace make_images {

// A Cairo ARGB32 surface that frees itself.
struct Surface {
  Surface(int width, int height);
  ~Surface();
  Surface(Surface&& other) noexcept : surface(other.surface) { other.surface = nullptr; }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  Surface& operator=(Surface&&) = delete;
  int width() const;
  int height() const;
  cairo_surface_t* surface;
};

void write_png(const Surface& picture, const std::string& path);
void write_jpeg(const Surface& picture, const std::string& path, int quality);
// Frames of equal size, shown `delay_cs` hundredths of a second each, looping for ever.
// Pixels more transparent than half become the transparent colour; the others are
// blended over `matte` first, the colour the animation is shown on.
void write_gif(const std::vector<const Surface*>& frames, const std::string& path, int delay_cs,
               unsigned matte_rgb);
// One PNG image per surface, each square, smallest first.
void write_ico(const std::vector<const Surface*>& images, const std::string& path);

}  // namespace make_images
