#include "main/widget-scheme.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/fl_draw.H>

namespace qm {

namespace {

// Flat boxes: one even fill with a one-pixel outline; a sunken box (an input field, a
// pressed button) has a stronger outline than a raised one. No bevels, no gradients.
constexpr float kRaisedOutline = 0.78f;  // share of the fill colour in the outline
constexpr float kSunkenOutline = 0.62f;

Fl_Color shown_colour(Fl_Color c) {
  return Fl::draw_box_active() ? c : fl_inactive(c);
}

void outline(int x, int y, int w, int h, Fl_Color c, float share) {
  fl_color(fl_color_average(shown_colour(c), FL_BLACK, share));
  fl_rect(x, y, w, h);
}

void fill(int x, int y, int w, int h, Fl_Color c) {
  fl_color(shown_colour(c));
  fl_rectf(x, y, w, h);
}

void raised_box(int x, int y, int w, int h, Fl_Color c) {
  if (w <= 0 || h <= 0) return;
  fill(x, y, w, h, c);
  outline(x, y, w, h, c, kRaisedOutline);
}

void sunken_box(int x, int y, int w, int h, Fl_Color c) {
  if (w <= 0 || h <= 0) return;
  fill(x, y, w, h, c);
  outline(x, y, w, h, c, kSunkenOutline);
}

void raised_frame(int x, int y, int w, int h, Fl_Color c) {
  if (w <= 0 || h <= 0) return;
  outline(x, y, w, h, c, kRaisedOutline);
}

void sunken_frame(int x, int y, int w, int h, Fl_Color c) {
  if (w <= 0 || h <= 0) return;
  outline(x, y, w, h, c, kSunkenOutline);
}

void set_colour(Fl_Color slot, SchemeColour c) {
  Fl::set_color(slot, c.red, c.green, c.blue);
}

}  // namespace

void install_widget_scheme() {
  Fl::scheme("gtk+");
  Fl::set_boxtype(FL_UP_BOX, raised_box, 1, 1, 2, 2);
  Fl::set_boxtype(FL_DOWN_BOX, sunken_box, 1, 1, 2, 2);
  Fl::set_boxtype(FL_THIN_UP_BOX, raised_box, 1, 1, 2, 2);
  Fl::set_boxtype(FL_THIN_DOWN_BOX, sunken_box, 1, 1, 2, 2);
  Fl::set_boxtype(FL_UP_FRAME, raised_frame, 1, 1, 2, 2);
  Fl::set_boxtype(FL_DOWN_FRAME, sunken_frame, 1, 1, 2, 2);
  Fl::set_boxtype(FL_THIN_UP_FRAME, raised_frame, 1, 1, 2, 2);
  Fl::set_boxtype(FL_THIN_DOWN_FRAME, sunken_frame, 1, 1, 2, 2);
  Fl::set_boxtype(FL_ENGRAVED_BOX, sunken_box, 1, 1, 2, 2);
  Fl::set_boxtype(FL_EMBOSSED_BOX, raised_box, 1, 1, 2, 2);
  Fl::set_boxtype(FL_ENGRAVED_FRAME, sunken_frame, 1, 1, 2, 2);
  Fl::set_boxtype(FL_EMBOSSED_FRAME, raised_frame, 1, 1, 2, 2);

  // background2 also recomputes the foreground, so the foreground comes after it.
  Fl::background(kSchemeBackground.red, kSchemeBackground.green, kSchemeBackground.blue);
  Fl::background2(kSchemeBackground2.red, kSchemeBackground2.green, kSchemeBackground2.blue);
  Fl::foreground(kSchemeForeground.red, kSchemeForeground.green, kSchemeForeground.blue);
  set_colour(FL_INACTIVE_COLOR, kSchemeInactive);
  set_colour(FL_SELECTION_COLOR, kSchemeSelection);
  set_colour(16, kSchemeColour16);
}

}  // namespace qm
