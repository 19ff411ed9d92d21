#include "assets/app-gui-flex.h"

#include <algorithm>

namespace qm {

Fl_Flex::Fl_Flex(int x, int y, int w, int h, Direction direction) : Fl_Group(x, y, w, h) {
  type(static_cast<uchar>(direction));
  // Children are placed by layout(), never by Fl_Group's proportional resizing.
  resizable(nullptr);
}

void Fl_Flex::end() {
  Fl_Group::end();
  layout();
}

void Fl_Flex::resize(int x, int y, int w, int h) {
  Fl_Widget::resize(x, y, w, h);
  layout();
}

void Fl_Flex::fixed(Fl_Widget* child, int size) {
  auto found = std::find_if(fixed_.begin(), fixed_.end(), [child](const Fixed& f) { return f.child == child; });
  if (size < 0) {
    if (found != fixed_.end()) fixed_.erase(found);
  } else if (found != fixed_.end()) {
    found->size = size;
  } else {
    fixed_.push_back({child, size});
  }
  layout();
}

int Fl_Flex::fixed(const Fl_Widget* child) const {
  for (const Fixed& f : fixed_) {
    if (f.child == child) return f.size;
  }
  return -1;
}

void Fl_Flex::gap(int pixels) {
  gap_ = std::max(0, pixels);
  layout();
}

void Fl_Flex::layout() {
  place();
  redraw();
}

void Fl_Flex::place() {
  const bool row = horizontal();
  const int length = row ? w() : h();
  int shown = 0, sharing = 0, taken = 0;
  for (int i = 0; i < children(); ++i) {
    const Fl_Widget* c = child(i);
    if (!c->visible()) continue;
    ++shown;
    const int size = fixed(c);
    if (size >= 0) {
      taken += size;
    } else {
      ++sharing;
    }
  }
  const int free_space = std::max(0, length - taken - gap_ * std::max(0, shown - 1));
  const int share = sharing ? free_space / sharing : 0;
  int odd = sharing ? free_space % sharing : 0;
  int at = row ? x() : y();
  for (int i = 0; i < children(); ++i) {
    Fl_Widget* c = child(i);
    if (!c->visible()) continue;
    int size = fixed(c);
    if (size < 0) {
      size = share + (odd > 0 ? 1 : 0);
      if (odd > 0) --odd;
    }
    if (row) {
      c->resize(at, y(), size, h());
    } else {
      c->resize(x(), at, w(), size);
    }
    at += size + gap_;
  }
  last_shown_ = shown;
}

void Fl_Flex::draw() {
  // A child shown or hidden since the last layout takes or gives back its room.
  int shown = 0;
  for (int i = 0; i < children(); ++i) shown += child(i)->visible() ? 1 : 0;
  if (shown != last_shown_) place();
  Fl_Group::draw();
}

}  // namespace qm
