/*
 * Scales pictures, reads ICO files into RGBA images, and decodes and plays animated GIFs on top of
 * FLTK's image classes. scale_image and rgb_copy both go through with_pixels, which gets an RGB
 * view of any image kind and hands it to resample. Fl_ICO_Image builds its pixels in a lambda and
 * passes them to a private constructor, so the Fl_RGB_Image base is constructed with them.
 * Fl_Anim_GIF_Image decodes every frame up front with decode_gif; a timeout (tick) then moves
 * current_ on and redraws the canvas, and draw and copy use the frame at current_.
 */
#include "assets/app-gui-images.h"

#include <gif_lib.h>

#include <FL/Fl.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/tray.h"

namespace qm {

std::pair<int, int> scaled_size(int data_w, int data_h, int width, int height, bool proportional, bool can_expand) {
  // Any size of 0 or below returns the picture's own size unchanged.
  if (data_w <= 0 || data_h <= 0 || width <= 0 || height <= 0) return {data_w, data_h};
  if (!proportional) {
    if ((width <= data_w && height <= data_h) || can_expand) return {width, height};
    return {data_w, data_h};
  }
  // The factor is how many source pixels fall on one target pixel along the tighter side. Example:
  // 200x100 into 50x50 gives max(4, 2) = 4 and a result of 50x25. Into 400x400 the factor is 0.5,
  // which is raised to 1 (200x100) without can_expand and gives 400x200 with it.
  double factor = std::max(static_cast<double>(data_w) / width, static_cast<double>(data_h) / height);
  if (!can_expand && factor < 1.0) factor = 1.0;
  // The floor of 1 keeps a thin picture visible: 1000x1 into 10x10 has a factor of 100, and the
  // rounded height 0 becomes 1.
  return {std::max(1, static_cast<int>(std::lround(data_w / factor))),
          std::max(1, static_cast<int>(std::lround(data_h / factor)))};
}

namespace {

// Copies `source` to the given size with bilinear resampling (the toolkit's setting is
// process-wide, so it is put back afterwards).
std::unique_ptr<Fl_RGB_Image> resample(const Fl_RGB_Image& source, int width, int height) {
  const Fl_RGB_Scaling before = Fl_RGB_Image::RGB_scaling();
  Fl_RGB_Image::RGB_scaling(FL_RGB_SCALING_BILINEAR);
  // The const_cast is needed because copy is not a const member in this FLTK interface; the
  // source's pixels are only read.
  Fl_Image* copy = const_cast<Fl_RGB_Image&>(source).copy(width, height);
  Fl_RGB_Image::RGB_scaling(before);
  // The static_cast relies on an Fl_RGB_Image's copy being an Fl_RGB_Image itself.
  return std::unique_ptr<Fl_RGB_Image>(static_cast<Fl_RGB_Image*>(copy));
}

// Runs `use` with an RGB view of the image's pixels (no copy where it can be helped).
template <typename Use>
std::unique_ptr<Fl_RGB_Image> with_pixels(Fl_Image& image, Use use) {
  // An animation yields the frame it currently shows; with no frames there is nothing to scale.
  if (auto* animation = dynamic_cast<Fl_Anim_GIF_Image*>(&image)) {
    if (animation->frames() == 0) return nullptr;
    return use(animation->frame_image(animation->frame()));
  }
  if (auto* pixmap = dynamic_cast<Fl_Pixmap*>(&image)) {
    // The pixmap is converted into an RGBA picture that lives only for the call to `use`.
    const Fl_RGB_Image rgb(pixmap);
    return use(rgb);
  }
  // Any other image needs exactly one data buffer with 1 to 4 bytes per pixel, or the result is
  // null.
  if (image.fail() || image.count() != 1 || image.d() < 1 || image.d() > 4 || !image.data() || !image.data()[0]) {
    return nullptr;
  }
  // The view wraps the image's own buffer and row stride (ld) without copying it; resample's copy
  // gets pixels of its own.
  const Fl_RGB_Image view(reinterpret_cast<const uchar*>(image.data()[0]), image.w(), image.h(), image.d(),
                          image.ld());
  return use(view);
}

}  // namespace

std::unique_ptr<Fl_RGB_Image> scale_image(Fl_Image& image, int width, int height, bool proportional,
                                          bool can_expand) {
  // with_pixels returns null before the lambda runs when there are no pixels.
  return with_pixels(image, [&](const Fl_RGB_Image& rgb) {
    const auto [w, h] = scaled_size(rgb.w(), rgb.h(), width, height, proportional, can_expand);
    return resample(rgb, w, h);
  });
}

std::unique_ptr<Fl_RGB_Image> rgb_copy(Fl_Image& image) {
  return with_pixels(image, [](const Fl_RGB_Image& rgb) { return resample(rgb, rgb.w(), rgb.h()); });
}

// ---- ICO ----

Fl_ICO_Image::Fl_ICO_Image(const char* filename, int size) : Fl_ICO_Image([&] {
  Pixels out{nullptr, 0, 0, 0};
  // A null filename opens an empty path, which fails and reports ERR_FILE_ACCESS.
  std::ifstream in(filename ? filename : "", std::ios::binary);
  if (!in) {
    out.error = ERR_FILE_ACCESS;
    return out;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A size of 0 or below asks for 1 << 20, a size no icon image reaches, so the class's rule picks
  // the biggest image.
  auto icon = platform::tray_icon_from_ico(bytes, size > 0 ? size : 1 << 20);
  if (!icon || icon->width <= 0 || icon->height <= 0) {
    out.error = ERR_FORMAT;
    return out;
  }
  out.width = icon->width;
  out.height = icon->height;
  // Four bytes per pixel, in R, G, B, A order.
  out.bits = new uchar[static_cast<std::size_t>(out.width) * out.height * 4];
  for (std::size_t i = 0; i < icon->pixels.size(); ++i) {  // 0xAARRGGBB to R, G, B, A
    const std::uint32_t argb = icon->pixels[i];
    out.bits[i * 4] = static_cast<uchar>(argb >> 16);
    out.bits[i * 4 + 1] = static_cast<uchar>(argb >> 8);
    out.bits[i * 4 + 2] = static_cast<uchar>(argb);
    out.bits[i * 4 + 3] = static_cast<uchar>(argb >> 24);
  }
  return out;
}()) {}

Fl_ICO_Image::Fl_ICO_Image(Pixels pixels) : Fl_RGB_Image(pixels.bits, pixels.width, pixels.height, 4) {
  if (pixels.bits) {
    // With alloc_array set, the base image releases the new[] buffer when it is destroyed.
    alloc_array = 1;
  } else {
    // With no pixels, ld() carries the error code, and fail() reports it.
    ld(pixels.error);
  }
}

// ---- animated GIF ----

namespace {

// Every frame is a full canvas of width x height x 4 bytes, not just the rectangle the GIF frame
// covers.
struct DecodedGif {
  int width = 0, height = 0;
  std::vector<std::pair<std::vector<uchar>, double>> frames;  // RGBA, delay in seconds
};

// This caps a frame's memory: 4096 x 4096 x 4 bytes is 64 MiB.
constexpr int kMaxGifSide = 4096;

std::optional<DecodedGif> decode_gif(const char* filename, int* error_code) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(filename, &error);
  if (!gif) {
    *error_code = error == D_GIF_ERR_OPEN_FAILED ? Fl_Image::ERR_FILE_ACCESS : Fl_Image::ERR_FORMAT;
    return std::nullopt;
  }
  *error_code = Fl_Image::ERR_FORMAT;
  std::optional<DecodedGif> result;
  // DGifSlurp reads every frame into memory. An empty or oversized screen, or no images, leaves
  // the result empty.
  if (DGifSlurp(gif) == GIF_OK && gif->SWidth > 0 && gif->SHeight > 0 && gif->SWidth <= kMaxGifSide &&
      gif->SHeight <= kMaxGifSide && gif->ImageCount > 0) {
    DecodedGif out;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    const auto W = static_cast<std::size_t>(out.width), H = static_cast<std::size_t>(out.height);
    // The canvas carries the composited picture from frame to frame and starts fully transparent.
    std::vector<uchar> canvas(W * H * 4, 0), previous;
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& image = gif->SavedImages[i];
      GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
      DGifSavedExtensionToGCB(gif, i, &control);  // leaves the defaults when there is none
      const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
      const GifImageDesc& d = image.ImageDesc;
      // The snapshot is taken before drawing, so DISPOSE_PREVIOUS can restore it once this frame
      // is recorded.
      if (control.DisposalMode == DISPOSE_PREVIOUS) previous = canvas;
      // A frame without a colour map or pixels is still recorded, as the unchanged canvas.
      if (map && image.RasterBits && d.Width > 0 && d.Height > 0) {
        for (int y = 0; y < d.Height; ++y) {
          // Frame offsets may put pixels off the screen; those are skipped. Top plus y is computed
          // in long.
          const long cy = static_cast<long>(d.Top) + y;
          if (cy < 0 || cy >= out.height) continue;
          for (int x = 0; x < d.Width; ++x) {
            const long cx = static_cast<long>(d.Left) + x;
            if (cx < 0 || cx >= out.width) continue;
            const int index = image.RasterBits[static_cast<std::size_t>(y) * d.Width + x];
            // Transparent or out-of-range colour indices leave the canvas pixel as it was, so
            // earlier frames show through.
            if (index == control.TransparentColor || index >= map->ColorCount) continue;
            uchar* p = &canvas[(static_cast<std::size_t>(cy) * W + static_cast<std::size_t>(cx)) * 4];
            p[0] = map->Colors[index].Red, p[1] = map->Colors[index].Green, p[2] = map->Colors[index].Blue;
            p[3] = 255;
          }
        }
      }
      // Browsers show delays of 0 or 1 hundredths as 1/10 s; so does this.
      const int centiseconds = control.DelayTime <= 1 ? 10 : control.DelayTime;
      // The canvas is copied as it stands. A DelayTime of 5 gives 0.05 s, and a DelayTime of 0
      // gives 10, that is 0.1 s.
      out.frames.emplace_back(canvas, centiseconds / 100.0);
      // Disposal runs after the frame is recorded, so it only shapes what the next frame draws on.
      // Background clears the frame's rectangle, clipped to the screen, to transparent.
      if (control.DisposalMode == DISPOSE_BACKGROUND) {
        for (int y = std::max(0, d.Top); y < std::min(out.height, d.Top + d.Height); ++y) {
          for (int x = std::max(0, d.Left); x < std::min(out.width, d.Left + d.Width); ++x) {
            std::fill_n(&canvas[(static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)) * 4], 4, uchar{0});
          }
        }
      } else if (control.DisposalMode == DISPOSE_PREVIOUS && !previous.empty()) {
        canvas = previous;
      }
    }
    result = std::move(out);
  }
  // The file is closed on both success and failure once it has been opened.
  DGifCloseFile(gif, &error);
  return result;
}

}  // namespace

Fl_Anim_GIF_Image::Fl_Anim_GIF_Image(const char* filename, Fl_Widget* canvas, unsigned short flags)
    : Fl_Image(0, 0, 4) {
  // This starts as file access, so a null filename reports ERR_FILE_ACCESS.
  int error = ERR_FILE_ACCESS;
  std::optional<DecodedGif> decoded = filename ? decode_gif(filename, &error) : std::nullopt;
  if (!decoded) {
    // On failure, w and h stay 0 and ld() holds the error.
    ld(error);
    return;
  }
  w(decoded->width);
  h(decoded->height);
  for (auto& [pixels, delay] : decoded->frames) {
    // Each frame gets its own new[] buffer, released by its Fl_RGB_Image through alloc_array.
    auto* bits = new uchar[pixels.size()];
    std::copy(pixels.begin(), pixels.end(), bits);
    auto image = std::make_unique<Fl_RGB_Image>(bits, decoded->width, decoded->height, 4);
    image->alloc_array = 1;
    frames_.push_back({std::move(image), delay});
  }
  if (canvas) this->canvas(canvas, flags);
}

// Removing the timeout keeps tick from running on a destroyed image.
Fl_Anim_GIF_Image::~Fl_Anim_GIF_Image() { Fl::remove_timeout(tick, this); }

void Fl_Anim_GIF_Image::canvas(Fl_Widget* widget, unsigned short flags) {
  // canvas_ is kept even when there are no frames, but then nothing else is done. Example: flags 3
  // (DONT_START | DONT_RESIZE_CANVAS) only sets the image.
  canvas_ = widget;
  if (!widget || frames_.empty()) return;
  if (!(flags & DONT_SET_AS_IMAGE)) widget->image(this);
  if (!(flags & DONT_RESIZE_CANVAS)) widget->size(w(), h());
  if (!(flags & DONT_START)) start();
}

double Fl_Anim_GIF_Image::delay(int frame) const {
  // A frame out of range has a delay of 0.
  if (frame < 0 || frame >= frames()) return 0.0;
  return frames_[static_cast<std::size_t>(frame)].delay;
}

const Fl_RGB_Image& Fl_Anim_GIF_Image::frame_image(int frame) const {
  // at() throws for a frame index out of range.
  return *frames_.at(static_cast<std::size_t>(frame)).image;
}

bool Fl_Anim_GIF_Image::start() {
  // Removing first keeps repeated calls from stacking a second timer.
  Fl::remove_timeout(tick, this);
  if (frames_.empty()) return false;
  playing_ = true;
  // The next frame shows at once: from frame 0 it goes to frame 1, and frame 1's delay is then
  // scheduled.
  next();
  schedule();
  return true;
}

void Fl_Anim_GIF_Image::stop() {
  Fl::remove_timeout(tick, this);
  playing_ = false;
}

void Fl_Anim_GIF_Image::next() {
  if (!frames_.empty()) show_frame((current_ + 1) % frames());
}

void Fl_Anim_GIF_Image::schedule() {
  // A single frame needs no timer. The delay is that of the frame just shown.
  if (frames() > 1) Fl::add_timeout(delay(current_), tick, this);
}

void Fl_Anim_GIF_Image::tick(void* self) {
  auto* animation = static_cast<Fl_Anim_GIF_Image*>(self);
  // A canvas that is not shown pauses the animation: a hidden window costs nothing.
  if (!animation->canvas_ || !animation->canvas_->visible_r()) {
    // Returning without repeat_timeout ends the timer chain; start() begins a new one.
    animation->playing_ = false;
    return;
  }
  animation->show_frame((animation->current_ + 1) % animation->frames());
  // repeat_timeout counts from when this timeout was due, which keeps the pace even when a tick
  // runs late.
  Fl::repeat_timeout(animation->delay(animation->current_), tick, self);
}

void Fl_Anim_GIF_Image::show_frame(int index) {
  current_ = index;
  if (!canvas_) return;
  // A canvas without a box of its own shows what lies behind it: redraw that too.
  Fl_Window* window = canvas_->window();
  // When the canvas is the window itself, redrawing it already covers everything.
  if (canvas_->box() == FL_NO_BOX && window && canvas_ != window) {
    window->damage(FL_DAMAGE_ALL, canvas_->x(), canvas_->y(), canvas_->w(), canvas_->h());
  } else {
    canvas_->redraw();
  }
}

Fl_Image* Fl_Anim_GIF_Image::copy(int W, int H) {
  // With no frames, an empty image is returned; the caller owns whatever is returned.
  if (frames_.empty()) return new Fl_RGB_Image(nullptr, 0, 0, 4);
  return frames_[static_cast<std::size_t>(current_)].image->copy(W, H);
}

void Fl_Anim_GIF_Image::draw(int X, int Y, int W, int H, int cx, int cy) {
  if (frames_.empty()) return;
  frames_[static_cast<std::size_t>(current_)].image->draw(X, Y, W, H, cx, cy);
}

void Fl_Anim_GIF_Image::color_average(Fl_Color c, float i) {
  // Every frame is changed, so the effect holds across the whole animation.
  for (Frame& f : frames_) f.image->color_average(c, i);
}

void Fl_Anim_GIF_Image::desaturate() {
  for (Frame& f : frames_) f.image->desaturate();
}

void Fl_Anim_GIF_Image::uncache() {
  for (Frame& f : frames_) f.image->uncache();
}

}  // namespace qm
