// Pieces that the settings window's pages share: pictures, centring, page groups and
// their header, the list scroll groups and their rows.
#include <FL/Fl.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Scrollbar.H>

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "assets/app-gui-images.h"
#include "assets/config-panel/panel-internal.h"
#include "lib/process-flags.h"

namespace qm::panel {

namespace {

// Pictures shown by widgets, which do not own them; they live as long as the window.
std::vector<std::unique_ptr<Fl_Image>>& pictures() {
  static std::vector<std::unique_ptr<Fl_Image>> kept;
  return kept;
}

Fl_Image* keep(Fl_Image* image) {
  pictures().emplace_back(image);
  return image;
}

struct ScrollTopTask {
  std::int32_t height;
  Fl_Scroll* scroll;
};

// Tasks whose timeout has not fired yet.
std::list<ScrollTopTask>& pending_scroll_tasks() {
  static std::list<ScrollTopTask> tasks;
  return tasks;
}

void scroll_list_to_top(void* data) {
  auto& tasks = pending_scroll_tasks();
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if (&*it != data) continue;
    it->scroll->scroll_to(0, 0);
    it->scroll->redraw();
    always_print("Height {}", it->height);
    tasks.erase(it);
    return;
  }
}

}  // namespace

int redraw_on_wheel(Fl_Scroll& scroll, int event) {
  const int used = scroll.Fl_Scroll::handle(event);
  if (event == FL_MOUSEWHEEL) {
    scroll.redraw();
    return 1;
  }
  return used;
}

int ListScroll::handle(int event) { return redraw_on_wheel(*this, event); }

Fl_Image* load_picture(const char* path) {
  auto image = std::make_unique<Fl_PNG_Image>(path);
  if (image->fail() != 0 || image->w() <= 0 || image->h() <= 0) {
    always_print("{}", kImageLine);
    return nullptr;
  }
  return keep(image.release());
}

Fl_Image* load_picture_once(const char* path) {
  static std::unordered_map<std::string, Fl_Image*> loaded;
  if (const auto it = loaded.find(path); it != loaded.end()) return it->second;
  Fl_Image* picture = load_picture(path);
  if (picture != nullptr) loaded.emplace(path, picture);
  return picture;
}

Fl_Image* load_picture_scaled(const char* path, int w, int h) {
  Fl_Image* original = load_picture(path);
  if (original == nullptr) return nullptr;
  if (original->w() == w && original->h() == h) return original;
  std::unique_ptr<Fl_RGB_Image> scaled = scale_image(*original, w, h, false, true);
  return scaled ? keep(scaled.release()) : original;
}

void centre_in_page(Fl_Widget* widget) {
  const double x = 0 + (kPageWidth - widget->w()) / 2.0;
  widget->position(static_cast<int>(x), widget->y());
}

Fl_Group* begin_page() {
  auto* page = new Fl_Group(0, kPageY, kPageWidth, kPageHeight);
  return page;
}

void finish_page(Fl_Group* page, bool has_header) {
  page->end();
  // Moved last, the header is drawn over the card instead of under it.
  if (has_header && page->children() > 0) page->add(page->child(0));
  page->hide();
}

void add_page_header(Fl_Group* page, const char* title) {
  // Drawn over the top of the page's card, it leaves the pointer and drags to what is
  // beneath (on the Add Application page, the drop zone). Its frame holds its bar and
  // title, so that a part of the window exposed over them draws them again.
  auto* header = new Decoration<Fl_Group>(0, 40, page->w(), 110);
  auto* bar = new Fl_Box(page->w() / 2 - 250, 50, 500, 100);
  centre_in_page(bar);
  if (Fl_Image* picture = load_picture_scaled("./images/subtitlebar.png", bar->w(), bar->h())) {
    bar->image(picture);
  }
  bar->align(FL_ALIGN_INSIDE);
  auto* text = new Fl_Box(0, 40, page->w() - 60, 100, title);
  centre_in_page(text);
  text->labelsize(16);
  text->labelcolor(kDarkBlue);
  text->labelfont(2);
  header->end();
  page->add(header);
}

ListScroll* add_list_scroll(int y, int h) {
  auto* scroll = new ListScroll(5, y, 520, h);
  centre_in_page(scroll);
  scroll->type(Fl_Scroll::VERTICAL);
  scroll->color(kWhite);
  scroll->box(FL_FLAT_BOX);
  scroll->scrollbar_size(8);
  scroll->scrollbar.color(0xF0F0F000);
  scroll->scrollbar.selection_color(FL_WHITE);
  return scroll;
}

void add_failure_label(Fl_Scroll* scroll, const char* text) {
  // The box covers the scroll area, its text centred both ways: a box of no size is
  // never drawn.
  auto* label = new Fl_Box(scroll->x(), scroll->y(), scroll->w() - scroll->scrollbar_size(), scroll->h(), text);
  label->labelfont(1);
  label->labelsize(20);
  label->labelcolor(0xFF000000);
}

ListRowWidgets add_list_row(const std::string& label, bool active, int group_width) {
  ListRowWidgets widgets;
  const int row_width = kPageWidth - 500 + 30;
  auto* row = new Fl_Flex(0, 0, row_width, 40, Fl_Flex::ROW);
  row->box(FL_RFLAT_BOX);
  row->color(kRowColour);
  row->gap(2);
  auto* group = new Handled<Fl_Group>(0, 0, row_width - 15, 40);
  // A check box of no size is never drawn: the box gets the row's height, its mark
  // centred on the label's line.
  auto* check = new RowCheck(10, 8, 24, 20);
  check->value(active ? 1 : 0);
  auto* text = new Fl_Box(0, 18, 50, 0);
  text->copy_label(label.c_str());
  text->align(FL_ALIGN_RIGHT);
  text->labelcolor(kDarkBlue);
  text->labelfont(2);
  text->labelsize(16);
  group->end();
  row->fixed(group, group_width);
  widgets.row = row;
  widgets.row_group = group;
  widgets.check_button = check;
  return widgets;
}

bool scroll_to_top_pending() {
  return !pending_scroll_tasks().empty();
}

void schedule_scroll_to_top(std::int32_t height, Fl_Scroll* scroll) {
  auto& tasks = pending_scroll_tasks();
  tasks.push_back(ScrollTopTask{height, scroll});
  Fl::add_timeout(0.5, scroll_list_to_top, &tasks.back());
}

}  // namespace qm::panel
