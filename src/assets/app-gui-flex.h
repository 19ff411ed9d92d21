// A row or column of widgets, standing in for FLTK 1.4's Fl_Flex, which FLTK 1.3
// lacks. Children are laid out one after the other along the row (left to right) or
// the column (top to bottom), each spanning the group's full height (row) or width
// (column). A child given a fixed size keeps it; the others share what is left
// equally (the first ones get the odd pixels; none gets less than 0). `gap` pixels lie
// between neighbours; hidden children take no room. The layout is redone whenever the
// group is resized, a fixed size changes, or `layout()` is called.
#pragma once

#include <FL/Fl_Group.H>

#include <vector>

namespace qm {

class Fl_Flex : public Fl_Group {
 public:
  enum Direction { COLUMN = 0, ROW = 1, VERTICAL = COLUMN, HORIZONTAL = ROW };

  // Begins the group, like any Fl_Group; `end()` closes it and lays it out.
  Fl_Flex(int x, int y, int w, int h, Direction direction = COLUMN);

  void end();
  void resize(int x, int y, int w, int h) override;

  // A fixed width (row) or height (column) for a child of this group; a negative
  // size makes it share the free space again.
  void fixed(Fl_Widget* child, int size);
  // The child's fixed size, or -1 when it shares the free space.
  int fixed(const Fl_Widget* child) const;

  int gap() const { return gap_; }
  void gap(int pixels);

  bool horizontal() const { return type() == ROW; }

  // Places the children now.
  void layout();

 protected:
  void draw() override;

 private:
  struct Fixed {
    const Fl_Widget* child;
    int size;
  };
  void place();
  std::vector<Fixed> fixed_;
  int gap_ = 0;
  int last_shown_ = -1;  // how many children were visible at the last layout
};

}  // namespace qm
