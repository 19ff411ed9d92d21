// The settings window's own pieces, shared by its pages (and read by its tests). Every
// value here is touched on the GUI thread only.
#pragma once

#include <FL/Fl_Box.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Pack.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Single_Window.H>

#include "assets/app-gui-flex.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Fl_Image;
class Fl_Menu_Bar;

namespace qm::panel {

// An event handler bound to its state: the event number in, 1 when it used the event.
using EventHandler = std::function<int(int)>;

// A widget whose handler sees each event before the widget's own handling, which is
// skipped when the handler used the event.
template <typename Base>
class Handled : public Base {
 public:
  using Base::Base;
  void event_handler(EventHandler handler) { handler_ = std::move(handler); }
  int handle(int event) override {
    if (handler_ && handler_(event) != 0) return 1;
    return Base::handle(event);
  }

 private:
  EventHandler handler_;
};

using SettingsWindow = Handled<Fl_Single_Window>;

// A picture or text drawn over other widgets that takes neither pointer nor drag events:
// they go to the widget beneath it. (A plain box takes the pointer's entry, becomes the
// widget under the pointer, and would get the release of a drop made over it.)
template <typename Base>
class Decoration : public Base {
 public:
  using Base::Base;
  int handle(int event) override {
    switch (event) {
      case FL_ENTER:
      case FL_MOVE:
      case FL_LEAVE:
      case FL_DND_ENTER:
      case FL_DND_DRAG:
      case FL_DND_LEAVE:
      case FL_DND_RELEASE:
      case FL_PASTE: return 0;
      default: return Base::handle(event);
    }
  }
};



// A list scroll group's event handler: the scroll group handles the event as usual (the
// wheel scrolls the list), then a wheel event redraws the whole group and counts as used.
int redraw_on_wheel(Fl_Scroll& scroll, int event);

// A list's scroll group, handled by redraw_on_wheel.
class ListScroll : public Fl_Scroll {
 public:
  using Fl_Scroll::Fl_Scroll;
  int handle(int event) override;
};

// --- process-wide values of the window -------------------------------------------
inline SettingsWindow* settings_window = nullptr;
inline Fl_Window* list_host_window = nullptr;
inline bool settings_window_open = false;
inline std::vector<Fl_Group*> settings_pages;
inline Fl_Group* settings_page = nullptr;
inline Fl_Group* apps_page = nullptr;
inline Fl_Group* faq_page = nullptr;
inline Fl_Group* instructions_page = nullptr;
inline Fl_Group* add_application_page = nullptr;
inline Fl_Group* confirm_removal_page = nullptr;
inline Fl_Scroll* apps_scroll = nullptr;
inline Fl_Box* removal_label = nullptr;
inline std::optional<std::string> selected_app_id;
inline Fl_Scroll* faq_scroll = nullptr;
inline Fl_Menu_Bar* settings_menu = nullptr;

// --- geometry and colours shared by the pages -------------------------------------
inline constexpr int kWindowWidth = 800, kWindowHeight = 650;
inline constexpr int kPageY = 40, kPageWidth = kWindowWidth, kPageHeight = kWindowHeight - kPageY;
inline constexpr unsigned kDarkBlue = 0x0F2F6500;
inline constexpr unsigned kGreyText = 0x42495900;
inline constexpr unsigned kButtonBlue = 0x1C86FE00;
inline constexpr unsigned kRowColour = 0xF5F8FA00;
inline constexpr unsigned kWhite = 0xFFFFFFFF;
inline constexpr const char* kProductTitle = "Quillmate V2.3.5.0 Patent Pending";
inline constexpr const char* kImageLine = "Failed to load image, using default frame background.";

// --- shared pieces (panel-pieces.cpp) -----------------------------------------------
// A picture file, unscaled, or scaled to w x h without keeping proportions. Null, after
// the image line on standard output, when it cannot be loaded. The pictures live as
// long as the process.
Fl_Image* load_picture(const char* path);
Fl_Image* load_picture_scaled(const char* path, int w, int h);
// The same picture for every call once the file has loaded, for a picture that is asked
// for again and again (on every click); a file that failed is tried again next time.
Fl_Image* load_picture_once(const char* path);
// The widget's x set so that it is centred in the page (x 0, 800 wide).
void centre_in_page(Fl_Widget* widget);
// A page group below the menu bar, current for its children.
Fl_Group* begin_page();
// Closes and hides a built page; a header (its first child) is drawn over the page's card.
void finish_page(Fl_Group* page, bool has_header = true);
// The header of a page: the sub-title bar and the title.
void add_page_header(Fl_Group* page, const char* title);
// A list scroll group of the Settings and Apps pages at (5, y) of 520 x h, centred.
ListScroll* add_list_scroll(int y, int h);
// The red label in the middle of a scroll group when its list cannot be loaded.
void add_failure_label(Fl_Scroll* scroll, const char* text);
// A check box that only shows its row's state: a press on the row toggles it, so the
// box itself takes no events.
class RowCheck : public Fl_Check_Button {
 public:
  using Fl_Check_Button::Fl_Check_Button;
  int handle(int) override { return 0; }
};

// One row of a list: a row box with the row group, its check button and its label.
struct ListRowWidgets {
  Fl_Flex* row = nullptr;  // left open for the caller's further children
  Handled<Fl_Group>* row_group = nullptr;
  RowCheck* check_button = nullptr;
};
ListRowWidgets add_list_row(const std::string& label, bool active, int group_width);
// Starts the half-second scroll to the top of a rebuilt list.
void schedule_scroll_to_top(std::int32_t height, Fl_Scroll* scroll);
// Whether a list's scroll to the top is still to come.
bool scroll_to_top_pending();

// --- the pages (panel-lists.cpp, panel-add-remove.cpp, panel-faq.cpp) --------------
Fl_Group* build_settings_page();
Fl_Group* build_apps_page();
Fl_Group* build_add_application_page();
Fl_Group* build_confirm_removal_page();
Fl_Group* build_faq_page();
Fl_Group* build_instructions_page();
void build_apps_list();

// --- the page switchers and the page-changing callbacks -----------------------------
void show_settings_page(Fl_Window* window, Fl_Group* page);
void show_apps_page(Fl_Window* window, Fl_Group* page);
void show_add_application_page(Fl_Window* window, Fl_Group* page);
void show_confirm_removal_page(Fl_Window* window, Fl_Group* page);
void go_to_add_application_page(Fl_Widget*, void* window);
void go_to_apps_page(Fl_Widget*, void* window);

// The row heights of the FAQ page, by the toolkit's one-line label measurement.
int faq_question_height(const char* question, int font, int size, int arrow_height);
int faq_answer_height(const char* answer, int font, int size);

// The drop zone's handling of one event, with the text of a paste (panel-add-remove.cpp).
struct DropZoneState {
  Fl_Box* status_label = nullptr;
  bool dnd_entered = false;
  bool dnd_released = false;
};
int drop_zone_event(DropZoneState& state, int event);
// Whether a timeout that hides this status label is still to come.
bool status_timeout_pending(Fl_Box* status_label);

}  // namespace qm::panel
