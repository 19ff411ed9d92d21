// Pictures as the windows use them, standing in for what FLTK 1.3 lacks: scaling a
// picture (FLTK 1.4's Fl_Image::scale), an ICO file as an RGB image for window icons
// (Fl_ICO_Image) and an animated GIF that plays itself on a widget (Fl_Anim_GIF_Image).
// Everything here runs on the GUI thread.
#pragma once

#include <FL/Fl_Image.H>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class Fl_Widget;

namespace qm {

// The size a picture of data_w x data_h gets when it is scaled to width x height:
// proportional, it fits inside width x height keeping its proportions, and without
// `can_expand` it never grows beyond its own size; otherwise it takes width x height,
// unless that is bigger than the picture in either direction and `can_expand` is off,
// when it keeps its own size.
std::pair<int, int> scaled_size(int data_w, int data_h, int width, int height, bool proportional, bool can_expand);

// A new RGB picture of `image` at scaled_size, resampled bilinearly; the same pixels
// when the size does not change. Null for an image without pixels.
std::unique_ptr<Fl_RGB_Image> scale_image(Fl_Image& image, int width, int height, bool proportional,
                                          bool can_expand);

// An RGB copy of an image (any FLTK image with pixels), at its own size.
std::unique_ptr<Fl_RGB_Image> rgb_copy(Fl_Image& image);

// One image of an ICO file (32-bit BMP or PNG images) as straight RGBA: with size 0
// the biggest, else the smallest that is at least `size` pixels, else the biggest.
// fail() is non-zero when the file cannot be read or holds no usable image.
class Fl_ICO_Image : public Fl_RGB_Image {
 public:
  explicit Fl_ICO_Image(const char* filename, int size = 0);

 private:
  struct Pixels {
    uchar* bits;  // new[]; the image frees it
    int width, height, error;
  };
  explicit Fl_ICO_Image(Pixels pixels);
};

// An animated GIF, decoded whole with giflib into one RGBA picture per frame (the
// frames' disposal applied), each with its delay. Given a canvas widget, it becomes
// the canvas' image, makes the canvas its own size and starts playing at once (flags
// turn each of these off). Playing, it moves to the next frame when the frame's delay
// is over (Fl::add_timeout) and redraws the canvas; it pauses by itself while the canvas
// is not shown, and start() plays it again. The canvas does not own the image: it must
// outlive its use there.
class Fl_Anim_GIF_Image : public Fl_Image {
 public:
  enum Flags : unsigned short {
    DONT_START = 1,
    DONT_RESIZE_CANVAS = 2,
    DONT_SET_AS_IMAGE = 4,
  };

  explicit Fl_Anim_GIF_Image(const char* filename, Fl_Widget* canvas = nullptr, unsigned short flags = 0);
  ~Fl_Anim_GIF_Image() override;
  Fl_Anim_GIF_Image(const Fl_Anim_GIF_Image&) = delete;
  Fl_Anim_GIF_Image& operator=(const Fl_Anim_GIF_Image&) = delete;

  // Drops the pending frame timer, moves on to the next frame at once and plays on.
  // False when there is nothing to play.
  bool start();
  // Stays on the current frame.
  void stop();
  // Shows the next frame now (the first after the last).
  void next();
  bool playing() const { return playing_; }

  int frames() const { return static_cast<int>(frames_.size()); }
  int frame() const { return current_; }
  // How long a frame stays up, in seconds.
  double delay(int frame) const;
  // The RGBA picture of one frame, the size of the animation.
  const Fl_RGB_Image& frame_image(int frame) const;

  Fl_Widget* canvas() const { return canvas_; }
  void canvas(Fl_Widget* widget, unsigned short flags = 0);

  using Fl_Image::copy;
  using Fl_Image::draw;
  // The current frame.
  Fl_Image* copy(int W, int H) override;
  void draw(int X, int Y, int W, int H, int cx = 0, int cy = 0) override;
  void color_average(Fl_Color c, float i) override;
  void desaturate() override;
  void uncache() override;

 private:
  struct Frame {
    std::unique_ptr<Fl_RGB_Image> image;
    double delay;
  };
  static void tick(void* self);
  void show_frame(int index);
  void schedule();

  std::vector<Frame> frames_;
  int current_ = 0;
  bool playing_ = false;
  Fl_Widget* canvas_ = nullptr;
};

}  // namespace qm
