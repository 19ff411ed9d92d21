// The FAQ page, whose answers open under their questions, and the Shorthand
// instructions page.
#include <FL/Fl.H>
#include <FL/Fl_Help_View.H>
#include <FL/fl_draw.H>

#include <cmath>

#include "assets/config-panel/panel-internal.h"

namespace qm::panel {

namespace {

// One FAQ row: the question shown in its row, and the answer shown under the row once the row is
// pressed.
struct FaqEntry {
  const char* question;
  const char* answer;
};

// Each entry becomes a question row followed by its hidden answer box in the page's list, in this
// order.
constexpr FaqEntry kFaqEntries[] = {
    {"Sometimes the space doesn't go in the right place, and I cannot type what I wanted to  type because "
     "of this.",
     "Content 1"},
    {"Sometimes the space doesn't get made between words or inserted before the shorthand.",
     "To extend on the answer in the first question, we know. It will take more time, but we can make the "
     "spaces, and this is one of our top priorities. We have released this first version of Quillmate with "
     "known issues because we feel that it is \u201cgood enough\u201d to help people type faster. We won't "
     "settle on \u201cexcellent\u201d, we want it to be near perfect."},
    {"Sometimes when I try and fix an issue, it doesn't work as easily as I would have liked.", "Content 3"},
    {"How can I learn more shorthand?", "Content 4"},
    {"May I suggest more shorthand to Quillmate?/Can I help steer Quillmate in the direction that will help "
     "me most in my typing?",
     "Content 5"},
};

// Sets the current font first, then measures the text as one line: a wrap width of 0 keeps
// fl_measure from wrapping, and the measured height is ignored.
int one_line_width(const char* text, int font, int size) {
  fl_font(font, size);
  int w = 0, h = 0;
  fl_measure(text, w, h, 0);
  return w;
}

// Lines the text takes when wrapped at 400 pixels, rounded up: a width of 850 gives ceil(2.125) =
// 3, and a width of 0 gives 0 lines.
int lines_for(int width) {
  return static_cast<int>(std::ceil(static_cast<float>(width) / 400.0f));
}

// The state of a question row's click handler.
struct FaqRowWidgets {
  // The answer box that a press shows or hides, and the arrow box whose picture follows it.
  Fl_Box* answer = nullptr;
  Fl_Box* arrow = nullptr;
};

// A press opens or closes the answer, and the arrow follows.
int faq_row_clicked(const FaqRowWidgets& widgets, int event) {
  if (event != FL_PUSH) return 0;
  // The answer's visibility before the press is the row's state: an open answer is hidden and its
  // arrow turns down; a closed one is shown and its arrow turns up.
  const bool open = widgets.answer->visible() != 0;
  if (open) {
    widgets.answer->hide();
  } else {
    widgets.answer->show();
  }
  const char* picture = open ? "./images/dropdown-arrow-down.png" : "./images/dropdown-arrow-up.png";
  if (Fl_Image* image = load_picture_once(picture)) widgets.arrow->image(image);
  // The pack lays out only its visible children when it draws, so the rows below an answer move
  // only on a redraw.
  Fl::redraw();
  // Returning 1 marks the press as used, so Handled skips the row's own handling.
  return 1;
}

}  // namespace

// Allows 30 pixels per wrapped line, at least the arrow's height, plus 20, and never less than 40.
// A 500-pixel question gives 2 lines, so max(60, arrow) + 20 = 80; an empty question with an arrow
// of height 0 gives 20, raised to 40.
int faq_question_height(const char* question, int font, int size, int arrow_height) {
  const int lines = lines_for(one_line_width(question, font, size));
  const int height = std::max(30 * lines, arrow_height) + 20;
  return height < 41 ? 40 : height;
}

// Allows 20 pixels per wrapped line, at least one line, plus 20. A 900-pixel answer gives 3 lines,
// so 60 + 20 = 80; an empty answer gives 40.
int faq_answer_height(const char* answer, int font, int size) {
  const int lines = lines_for(one_line_width(answer, font, size));
  return std::max(20 * lines, 20) + 20;
}

Fl_Group* build_faq_page() {
  Fl_Group* page = begin_page();
  add_page_header(page, "Frequently Asked Questions (FAQ)");
  auto* frame = new Fl_Box(0, 80, kPageWidth, kPageHeight - 30);
  frame->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP);
  if (Fl_Image* picture = load_picture_scaled("./images/formbg.png", frame->w(), frame->h())) {
    frame->image(picture);
  }
  auto* scroll = new Fl_Scroll(2, 180, kPageWidth - 165, kPageHeight - 240);
  centre_in_page(scroll);
  scroll->type(Fl_Scroll::VERTICAL_ALWAYS);
  scroll->color(kWhite);
  scroll->box(FL_FLAT_BOX);
  scroll->scrollbar_size(5);
  faq_scroll = scroll;

  // The list starts at the scroll area's top left corner, where its rows are seen.
  auto* list = new Fl_Pack(scroll->x(), scroll->y(), scroll->w() - 20, scroll->h());
  list->type(Fl_Pack::VERTICAL);
  list->spacing(10);
  for (const FaqEntry& entry : kFaqEntries) {
    // The row starts at height 0 and is resized below, once its question's font, size and arrow
    // are known.
    auto* row = new Handled<Fl_Flex>(0, 0, list->w() - 80, 0, Fl_Flex::ROW);
    row->color(kRowColour);
    row->box(FL_RFLAT_BOX);
    row->gap(5);
    auto* spacer = new Fl_Box(0, 0, 10, 10);
    auto* question = new Fl_Box(10, 0, 0, 0, entry.question);
    question->box(FL_RFLAT_BOX);
    question->color(kRowColour);
    question->selection_color(kRowColour);
    question->align(FL_ALIGN_WRAP);
    question->labelcolor(kDarkBlue);
    question->labelfont(2);
    question->labelsize(20);
    auto* arrow = new Fl_Box(0, row->w(), 0, 0);
    arrow->align(FL_ALIGN_RIGHT);
    if (Fl_Image* picture = load_picture_once("./images/dropdown-arrow-down.png")) arrow->image(picture);
    auto* spacer2 = new Fl_Box(0, 0, 10, 10);
    // The question's font and size are set above, so the measured height matches what the row
    // draws.
    row->size(row->w(), faq_question_height(entry.question, question->labelfont(), question->labelsize(),
                                            arrow->h()));
    row->fixed(spacer, 10);
    row->fixed(question, row->w());
    row->fixed(arrow, 20);
    row->fixed(spacer2, 10);
    row->end();

    // Created after the row has ended, the answer is the list's next child, so showing it pushes
    // the following rows down.
    auto* answer = new Fl_Box(0, 0, list->w(), 0, entry.answer);
    answer->labelfont(3);
    answer->labelsize(20);
    answer->labelcolor(kGreyText);
    answer->align(FL_ALIGN_WRAP);
    answer->size(list->w(), faq_answer_height(entry.answer, answer->labelfont(), answer->labelsize()));
    // Answers start closed, which matches the down arrow set above.
    answer->hide();
    // The lambda captures the two widget pointers by value; the widgets themselves belong to the
    // list.
    row->event_handler(
        [widgets = FaqRowWidgets{answer, arrow}](int event) { return faq_row_clicked(widgets, event); });
  }
  list->end();
  list->redraw();
  scroll->end();
  scroll->redraw();
  finish_page(page);
  return page;
}

Fl_Group* build_instructions_page() {
  Fl_Group* page = begin_page();
  auto* heading = new Fl_Box(0, 35, kPageWidth - 10, 40, "Shorthand instructions");
  heading->labelfont(FL_TIMES_BOLD);
  heading->labelsize(20);
  heading->labelcolor(0x80808000);
  heading->align(FL_ALIGN_CENTER);
  auto* view = new Fl_Help_View(5, 80, kPageWidth - 10, kPageHeight - 60);
  view->color(0xFEFEFE00);
  view->box(FL_ENGRAVED_BOX);
  view->scrollbar_size(10);
  view->value("");
  // This page has no header, so finish_page does not move its first child to the end.
  finish_page(page, false);
  return page;
}

}  // namespace qm::panel
