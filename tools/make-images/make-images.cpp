// Draws every picture the windows show and writes them into one folder:
//   make-images <fonts folder with the Raleway TTFs> <output folder>
// Everything is vector drawing with Cairo in the program's colours, text in Raleway.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "writers.h"

namespace make_images {
namespace {

constexpr double kPi = std::numbers::pi;

struct Colour {
  double r, g, b;
};
constexpr Colour rgb(unsigned hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

// The program's colours.
constexpr Colour kDarkBlue = rgb(0x0F2F65);
constexpr Colour kOrange = rgb(0xF36339);
constexpr Colour kBlue = rgb(0x1C86FE);
constexpr Colour kGrey = rgb(0x424959);
constexpr Colour kWhite = rgb(0xFFFFFF);
constexpr Colour kGradientStart = rgb(0xEAFEFF);  // the windows' background blend
constexpr Colour kGradientEnd = rgb(0xFFFBF1);
constexpr Colour kError = rgb(0xED1B2E);
constexpr Colour kSuccess = rgb(0x25AE88);
constexpr Colour kInfo = rgb(0x2196F3);
constexpr Colour kWarning = rgb(0xF84D02);

void set(cairo_t* cr, Colour c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

class Fonts {
 public:
  explicit Fonts(const std::string& folder) : folder_(folder) {
    if (FT_Init_FreeType(&library_)) throw std::runtime_error("cannot start FreeType");
  }
  ~Fonts() {
    for (auto& [name, face] : faces_) cairo_font_face_destroy(face);
    // The FT_Faces belong to their Cairo faces from here on; FreeType goes last.
    faces_.clear();
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // "Regular", "Medium", "SemiBold" or "Bold".
  cairo_font_face_t* face(const std::string& weight) {
    auto found = faces_.find(weight);
    if (found != faces_.end()) return found->second;
    const std::string path = folder_ + "/Raleway-" + weight + ".ttf";
    FT_Face ft = nullptr;
    if (FT_New_Face(library_, path.c_str(), 0, &ft)) throw std::runtime_error("cannot read the font " + path);
    cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(ft, 0);
    static const cairo_user_data_key_t key{};
    cairo_font_face_set_user_data(face, &key, ft, [](void* p) { FT_Done_Face(static_cast<FT_Face>(p)); });
    faces_.emplace(weight, face);
    return face;
  }

 private:
  std::string folder_;
  FT_Library library_ = nullptr;
  std::map<std::string, cairo_font_face_t*> faces_;
};

Fonts* fonts = nullptr;

struct Context {
  explicit Context(Surface& s) : cr(cairo_create(s.surface)) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
  }
  ~Context() { cairo_destroy(cr); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  cairo_t* cr;
};

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// A soft shadow under a rounded rectangle: layers of faint, growing outlines.
void soft_shadow(cairo_t* cr, double x, double y, double w, double h, double r, double spread, double alpha,
                 double drop) {
  const int layers = static_cast<int>(spread);
  for (int i = layers; i >= 1; --i) {
    const double t = static_cast<double>(i) / layers;
    rounded_rect(cr, x - i, y - i + drop, w + 2 * i, h + 2 * i, r + i);
    set(cr, kDarkBlue, alpha * (1 - t) * (1 - t) / layers * 3);
    cairo_fill(cr);
  }
}

double text_width(cairo_t* cr, const std::string& weight, double size, const std::string& text) {
  cairo_set_font_face(cr, fonts->face(weight));
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

void text(cairo_t* cr, const std::string& weight, double size, double x, double baseline, const std::string& s) {
  cairo_set_font_face(cr, fonts->face(weight));
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, baseline);
  cairo_show_text(cr, s.c_str());
}

// The mark: a rounded tile in the blues with a white ring and an orange stroke through
// its lower right, a "Q" that is also a quill's nib. `s` is the tile's side.
void draw_mark(cairo_t* cr, double x, double y, double s) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  rounded_rect(cr, 0, 0, s, s, s * 0.24);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, s, s, 0);
  cairo_pattern_add_color_stop_rgb(fill, 0, kDarkBlue.r, kDarkBlue.g, kDarkBlue.b);
  cairo_pattern_add_color_stop_rgb(fill, 1, kBlue.r, kBlue.g, kBlue.b);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  set(cr, kWhite);
  cairo_set_line_width(cr, s * 0.115);
  cairo_arc(cr, s * 0.47, s * 0.46, s * 0.235, 0, 2 * kPi);
  cairo_stroke(cr);
  set(cr, kOrange);
  cairo_set_line_width(cr, s * 0.125);
  cairo_move_to(cr, s * 0.585, s * 0.585);
  cairo_line_to(cr, s * 0.77, s * 0.77);
  cairo_stroke(cr);
  cairo_restore(cr);
}

Surface mark_picture(int side, double margin) {
  Surface s(side, side);
  Context c(s);
  draw_mark(c.cr, margin, margin, side - 2 * margin);
  return s;
}

// The About logo: the mark on a faint shadow, transparent around it.
Surface about_logo() {
  const int side = 168;
  Surface s(side, side);
  Context c(s);
  const double tile = 136, at = (side - tile) / 2;
  soft_shadow(c.cr, at, at, tile, tile, tile * 0.24, 14, 0.35, 5);
  draw_mark(c.cr, at, at, tile);
  return s;
}

enum class Glyph { Cross, Tick, Info, Exclamation };

// A status icon: a disc in the status colour with a white sign, lit from above.
Surface status_icon(Colour colour, Glyph glyph) {
  const int side = 64;
  Surface s(side, side);
  Context c(s);
  cairo_t* cr = c.cr;
  const double m = side / 2.0, r = side / 2.0 - 2;
  cairo_arc(cr, m, m, r, 0, 2 * kPi);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, side);
  cairo_pattern_add_color_stop_rgb(fill, 0, colour.r + (1 - colour.r) * 0.18, colour.g + (1 - colour.g) * 0.18,
                                   colour.b + (1 - colour.b) * 0.18);
  cairo_pattern_add_color_stop_rgb(fill, 1, colour.r * 0.9, colour.g * 0.9, colour.b * 0.9);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);
  set(cr, kWhite);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 6);
  switch (glyph) {
    case Glyph::Cross:
      cairo_move_to(cr, 22, 22), cairo_line_to(cr, 42, 42);
      cairo_move_to(cr, 42, 22), cairo_line_to(cr, 22, 42);
      cairo_stroke(cr);
      break;
    case Glyph::Tick:
      cairo_move_to(cr, 19, 33), cairo_line_to(cr, 28, 42), cairo_line_to(cr, 45, 23);
      cairo_stroke(cr);
      break;
    case Glyph::Info:
      cairo_arc(cr, m, 19.5, 3.8, 0, 2 * kPi);
      cairo_fill(cr);
      cairo_move_to(cr, m, 29), cairo_line_to(cr, m, 45);
      cairo_stroke(cr);
      break;
    case Glyph::Exclamation:
      cairo_move_to(cr, m, 17), cairo_line_to(cr, m, 35);
      cairo_stroke(cr);
      cairo_arc(cr, m, 45, 3.8, 0, 2 * kPi);
      cairo_fill(cr);
      break;
  }
  return s;
}

// The white card that forms sit on: rounded, with a soft shadow, transparent around it.
Surface form_card(int w, int h, bool dashed_border) {
  Surface s(w, h);
  Context c(s);
  cairo_t* cr = c.cr;
  const double inset = 14, radius = 18;
  const double cw = w - 2 * inset, ch = h - 2 * inset;
  soft_shadow(cr, inset, inset, cw, ch, radius, 12, 0.22, 3);
  rounded_rect(cr, inset, inset, cw, ch, radius);
  set(cr, kWhite);
  cairo_fill_preserve(cr);
  set(cr, rgb(0xDCE3EC));
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  if (dashed_border) {
    const double gap = 22;
    rounded_rect(cr, inset + gap, inset + gap, cw - 2 * gap, ch - 2 * gap, radius - 4);
    set(cr, kBlue.r > 0 ? kBlue : kBlue, 0.75);
    cairo_set_line_width(cr, 2.5);
    const double dash[] = {12, 8};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    rounded_rect(cr, inset + gap, inset + gap, cw - 2 * gap, ch - 2 * gap, radius - 4);
    set(cr, kBlue, 0.035);
    cairo_fill(cr);
  }
  return s;
}

// The bar behind a page title: a white pill with an orange accent under it. The title
// is drawn over its middle by the page header (centred 40 pixels from the bar's top).
Surface subtitle_bar() {
  Surface s(500, 100);
  Context c(s);
  cairo_t* cr = c.cr;
  const double x = 40, y = 14, w = 420, h = 52;
  soft_shadow(cr, x, y, w, h, h / 2, 9, 0.2, 2);
  rounded_rect(cr, x, y, w, h, h / 2);
  set(cr, kWhite);
  cairo_fill_preserve(cr);
  set(cr, rgb(0xDCE3EC));
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 4);
  set(cr, kOrange);
  cairo_move_to(cr, 230, y + h - 7), cairo_line_to(cr, 270, y + h - 7);
  cairo_stroke(cr);
  return s;
}

Surface trash_icon() {
  Surface s(20, 20);
  Context c(s);
  cairo_t* cr = c.cr;
  set(cr, kGrey);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 1.6);
  cairo_move_to(cr, 3.5, 5.5), cairo_line_to(cr, 16.5, 5.5);  // lid
  cairo_stroke(cr);
  cairo_move_to(cr, 8, 5.5), cairo_line_to(cr, 8, 3.2), cairo_line_to(cr, 12, 3.2), cairo_line_to(cr, 12, 5.5);
  cairo_stroke(cr);
  cairo_move_to(cr, 5, 5.5), cairo_line_to(cr, 6, 17), cairo_line_to(cr, 14, 17), cairo_line_to(cr, 15, 5.5);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 1.3);
  for (double lx : {8.4, 11.6}) {
    cairo_move_to(cr, lx, 8.5), cairo_line_to(cr, lx, 14.5);
    cairo_stroke(cr);
  }
  return s;
}

Surface dropdown_arrow(bool up) {
  Surface s(20, 20);
  Context c(s);
  cairo_t* cr = c.cr;
  set(cr, kDarkBlue);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 2.2);
  if (up) {
    cairo_move_to(cr, 5, 12.5), cairo_line_to(cr, 10, 7.5), cairo_line_to(cr, 15, 12.5);
  } else {
    cairo_move_to(cr, 5, 7.5), cairo_line_to(cr, 10, 12.5), cairo_line_to(cr, 15, 7.5);
  }
  cairo_stroke(cr);
  return s;
}

// "Drop an application here": a tile in the mark's blues with an arrow into a tray.
Surface drag_icon() {
  const int side = 92;
  Surface s(side, side);
  Context c(s);
  cairo_t* cr = c.cr;
  soft_shadow(cr, 8, 8, 76, 76, 20, 7, 0.3, 3);
  rounded_rect(cr, 8, 8, 76, 76, 20);
  cairo_pattern_t* fill = cairo_pattern_create_linear(8, 84, 84, 8);
  cairo_pattern_add_color_stop_rgb(fill, 0, kDarkBlue.r, kDarkBlue.g, kDarkBlue.b);
  cairo_pattern_add_color_stop_rgb(fill, 1, kBlue.r, kBlue.g, kBlue.b);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 5);
  set(cr, kWhite);
  cairo_move_to(cr, 46, 24), cairo_line_to(cr, 46, 50);  // the arrow
  cairo_move_to(cr, 35, 40), cairo_line_to(cr, 46, 51), cairo_line_to(cr, 57, 40);
  cairo_stroke(cr);
  set(cr, kOrange);
  cairo_move_to(cr, 28, 56), cairo_line_to(cr, 28, 64), cairo_line_to(cr, 64, 64), cairo_line_to(cr, 64, 56);
  cairo_stroke(cr);
  return s;
}

// One frame of the spinner: a faint track and an arc with round ends that runs from
// blue into orange, turned by `turn` (0 to 1). Drawn pixel by pixel with 4 x 4 samples,
// so that the colour follows the arc without seams. The logo sits in its middle in the
// loading window, which shows it on `matte`.
Surface spinner_frame(double turn, Colour matte) {
  const int side = 150, samples = 4;
  Surface s(side, side);
  const double m = side / 2.0, radius = 52, half_width = 4.5;
  const double head = turn * 2 * kPi - kPi / 2, length = 1.35 * kPi;
  auto mix = [](Colour a, Colour b, double t) {
    return Colour{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
  };
  const Colour track = mix(matte, kDarkBlue, 0.09);
  auto point = [&](double angle) { return std::pair{m + radius * std::cos(angle), m + radius * std::sin(angle)}; };
  const auto [hx, hy] = point(head);
  const auto [tx, ty] = point(head - length);
  // The colour at a point of the ring, or nothing outside it.
  auto colour_at = [&](double x, double y) -> std::optional<Colour> {
    auto arc = [&](double t) { return mix(track, mix(kBlue, kOrange, t), 0.25 + 0.75 * t); };
    const double dx = x - m, dy = y - m;
    if (std::hypot(x - hx, y - hy) <= half_width) return arc(1.0);
    if (std::hypot(x - tx, y - ty) <= half_width) return arc(0.0);
    if (std::abs(std::hypot(dx, dy) - radius) > half_width) return std::nullopt;
    const double behind = std::fmod(std::fmod(head - std::atan2(dy, dx), 2 * kPi) + 2 * kPi, 2 * kPi);
    if (behind <= length) return arc(1 - behind / length);
    return track;
  };
  unsigned char* data = cairo_image_surface_get_data(s.surface);
  const int stride = cairo_image_surface_get_stride(s.surface);
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      double r = 0, g = 0, b = 0;
      int covered = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const auto c = colour_at(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples);
          if (!c) continue;
          r += c->r, g += c->g, b += c->b, ++covered;
        }
      }
      const double total = samples * samples;
      // Premultiplied: the sums over all samples are already weighted by coverage.
      const auto byte = [](double v) { return static_cast<std::uint32_t>(std::lround(v * 255)); };
      const std::uint32_t word = byte(covered / total) << 24 | byte(r / total) << 16 | byte(g / total) << 8 |
                                 byte(b / total);
      std::memcpy(data + py * stride + px * 4, &word, 4);
    }
  }
  cairo_surface_mark_dirty(s.surface);
  return s;
}

// The windows' background blend, as the program draws it.
void gradient(cairo_t* cr, double w, double h) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(p, 0, kGradientStart.r, kGradientStart.g, kGradientStart.b);
  cairo_pattern_add_color_stop_rgb(p, 1, kGradientEnd.r, kGradientEnd.g, kGradientEnd.b);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_pattern_destroy(p);
}

struct PosterText {
  std::string headline;
  std::string line;
  std::string typed;
  std::string expanded;
  Colour accent;
};

// A start-up poster: the name and what it does on the left (the version is printed
// at (40, 158) by the splash screen), and on the right an editor card where a typed
// shorthand turns into its expansion.
Surface poster(const PosterText& p) {
  Surface s(720, 344);
  Context c(s);
  cairo_t* cr = c.cr;
  gradient(cr, 720, 344);
  // Soft shapes in the accent colour behind the card.
  cairo_arc(cr, 610, 40, 150, 0, 2 * kPi);
  set(cr, p.accent, 0.10);
  cairo_fill(cr);
  cairo_arc(cr, 700, 330, 110, 0, 2 * kPi);
  set(cr, kOrange, 0.08);
  cairo_fill(cr);
  // Left: mark, name, line.
  draw_mark(cr, 40, 58, 52);
  set(cr, kDarkBlue);
  text(cr, "Bold", 46, 104, 103, "Quillmate");
  set(cr, p.accent);
  cairo_rectangle(cr, 40, 130, 44, 4);
  cairo_fill(cr);
  set(cr, kDarkBlue);
  text(cr, "SemiBold", 24, 40, 228, p.headline);
  set(cr, kGrey);
  double line_size = 15;
  while (line_size > 11 && text_width(cr, "Regular", line_size, p.line) > 350) line_size -= 0.5;
  text(cr, "Regular", line_size, 40, 256, p.line);
  set(cr, kGrey, 0.8);
  text(cr, "Medium", 12, 40, 306, "Starting up");
  // Right: the editor card.
  const double x = 410, y = 64, w = 270, h = 212;
  soft_shadow(cr, x, y, w, h, 16, 14, 0.3, 5);
  rounded_rect(cr, x, y, w, h, 16);
  set(cr, kWhite);
  cairo_fill(cr);
  int dot = 0;
  for (Colour d : {rgb(0xF36339), rgb(0xF5B83D), rgb(0x25AE88)}) {
    cairo_arc(cr, x + 22 + 16 * dot++, y + 22, 5, 0, 2 * kPi);
    set(cr, d, 0.9);
    cairo_fill(cr);
  }
  set(cr, rgb(0xE6EBF2));
  cairo_rectangle(cr, x, y + 42, w, 1);
  cairo_fill(cr);
  // What is typed: the shorthand with an orange underline and a caret.
  set(cr, kGrey, 0.8);
  text(cr, "Medium", 12, x + 22, y + 72, "You type");
  set(cr, kDarkBlue);
  const double typed_w = text_width(cr, "SemiBold", 26, p.typed);
  text(cr, "SemiBold", 26, x + 22, y + 106, p.typed);
  set(cr, kOrange);
  cairo_rectangle(cr, x + 22, y + 113, typed_w, 3);
  cairo_fill(cr);
  set(cr, kBlue);
  cairo_rectangle(cr, x + 26 + typed_w, y + 82, 2, 30);
  cairo_fill(cr);
  // The arrow down to the expansion.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 2.5);
  set(cr, p.accent);
  cairo_move_to(cr, x + w - 40, y + 70), cairo_line_to(cr, x + w - 40, y + 128);
  cairo_move_to(cr, x + w - 48, y + 120), cairo_line_to(cr, x + w - 40, y + 128),
      cairo_line_to(cr, x + w - 32, y + 120);
  cairo_stroke(cr);
  // What comes out, on a light band of the accent colour.
  rounded_rect(cr, x + 14, y + 140, w - 28, 52, 10);
  set(cr, p.accent, 0.12);
  cairo_fill(cr);
  set(cr, kGrey, 0.8);
  text(cr, "Medium", 12, x + 26, y + 158, "Quillmate writes");
  set(cr, kDarkBlue);
  double size = 22;
  while (size > 12 && text_width(cr, "Bold", size, p.expanded) > w - 52) size -= 1;
  text(cr, "Bold", size, x + 26, y + 182, p.expanded);
  return s;
}

void make_all(const std::string& out) {
  write_png(status_icon(kError, Glyph::Cross), out + "/error-icon.png");
  write_png(status_icon(kSuccess, Glyph::Tick), out + "/success-icon.png");
  write_png(status_icon(kInfo, Glyph::Info), out + "/info-icon.png");
  write_png(status_icon(kWarning, Glyph::Exclamation), out + "/warning-icon.png");

  {
    // Small sizes keep a little air around the tile; each size is drawn, not scaled.
    Surface s16 = mark_picture(16, 0.5), s32 = mark_picture(32, 1), s48 = mark_picture(48, 1.5),
            s256 = mark_picture(256, 8);
    write_ico({&s16, &s32, &s48, &s256}, out + "/logo.ico");
    write_png(s256, out + "/logo.png");
  }
  write_png(about_logo(), out + "/logo-about.png");
  write_png(form_card(700, 470, false), out + "/formbg.png");
  write_png(form_card(800, 510, true), out + "/formbg-border.png");
  write_png(subtitle_bar(), out + "/subtitlebar.png");
  write_png(trash_icon(), out + "/trash.png");
  write_png(drag_icon(), out + "/appdragicon.png");
  write_png(dropdown_arrow(false), out + "/dropdown-arrow-down.png");
  write_png(dropdown_arrow(true), out + "/dropdown-arrow-up.png");

  {
    std::vector<std::unique_ptr<Surface>> frames;
    std::vector<const Surface*> views;
    const int count = 30;
    for (int i = 0; i < count; ++i) {
      frames.push_back(std::make_unique<Surface>(spinner_frame(static_cast<double>(i) / count, rgb(0xF4FCF8))));
      views.push_back(frames.back().get());
    }
    // Shown on the middle of the loading window's blend.
    write_gif(views, out + "/loading-3.gif", 4, 0xF4FCF8);
  }

  write_jpeg(poster({"Type less. Say more.", "Short codes grow into whole phrases as you type.", "omw",
                     "On my way!", kBlue}),
             out + "/startup-poster-v2.jpg", 92);
  write_jpeg(poster({"Your words, in every app.", "One dictionary for your mail, chat and editor.", "kr",
                     "Kind regards, Sam", kOrange}),
             out + "/startup-poster2-v2.jpg", 92);
  write_jpeg(poster({"Typos fixed on the fly.", "Common misspellings are put right as you write.", "teh",
                     "the", kSuccess}),
             out + "/startup-poster3-v2.jpg", 92);
}

}  // namespace
}  // namespace make_images

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-images <fonts folder> <output folder>\n");
    return 2;
  }
  try {
    make_images::Fonts fonts(argv[1]);
    make_images::fonts = &fonts;
    make_images::make_all(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-images: %s\n", e.what());
    return 1;
  }
  return 0;
}
