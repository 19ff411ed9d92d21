// The Add Application page with its drop zone, and the Confirm Removal page.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>

#include <string>

#include "assets/config-panel/app-drop.h"
#include "assets/config-panel/panel-internal.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"

namespace qm::panel {

namespace {

void hide_drop_status(void* data) {
  static_cast<Fl_Box*>(data)->hide();
}

// Every message starts its own timeout, so an earlier one still running hides a later
// message when it fires.
void show_status(Fl_Box* label, const std::string& text, Fl_Color colour) {
  label->copy_label(text.c_str());
  label->labelcolor(colour);
  label->show();
  label->redraw();
  if (Fl_Window* window = label->window()) window->redraw();
  Fl::add_timeout(2.0, hide_drop_status, label);
}

void add_dropped(Fl_Box* status_label, const char* text) {
  const std::string path = dropped_path(text != nullptr ? text : "");
  const std::optional<DroppedApp> app = app_from_dropped_path(path);
  if (!app) {
    show_status(status_label, "Unsupported file", FL_RED);
    return;
  }
  if (auto added = add_software(app->name, app->label); !added) {
    show_status(status_label, "Error: " + added.error(), FL_RED);
    return;
  }
  show_status(status_label, "Application added successfully", FL_DARK_GREEN);
  build_apps_list();
  (void)update_enabled_apps();
}

void confirm_removal_ok(Fl_Widget*, void* data) {
  auto* window = static_cast<Fl_Window*>(data);
  if (apps_page == nullptr) return;
  const std::string id = selected_app_id.value_or("");
  if (delete_software(id)) {
    (void)update_enabled_apps();
    build_apps_list();
    always_print("App Deleted {}", id);
  } else {
    always_print("Couldn't delete {}", id);
  }
  show_apps_page(window, apps_page);
}

void style_page_button(Fl_Button* button, Fl_Color colour, Fl_Color text) {
  button->labelfont(2);
  button->labelsize(14);
  button->box(FL_RFLAT_BOX);
  button->shortcut(FL_Enter);
  button->color(colour);
  button->labelcolor(text);
}

Fl_Button* page_button(int x, int y, int w, int h, const char* label, Fl_Color colour, Fl_Color text) {
  auto* button = new Fl_Button(x, y, w, h, label);
  style_page_button(button, colour, text);
  return button;
}

// A line of text centred in the page. Its frame spans the page, so that the text lies
// inside it: a window exposed in part (by a drag icon or another window passing over it)
// draws again only the widgets whose frames meet the exposed part, and a text wider than
// its frame would be painted over there by the picture beneath.
Fl_Box* text_box(int y, const char* text, int font, int size, Fl_Color colour) {
  auto* box = new Decoration<Fl_Box>(0, y, kPageWidth, 92, text);
  box->labelfont(font);
  box->labelsize(size);
  // The texts are drawn in the page's colours; the frames draw no box of their own.
  box->color(colour);
  box->labelcolor(colour);
  return box;
}

}  // namespace

bool status_timeout_pending(Fl_Box* status_label) {
  return Fl::has_timeout(hide_drop_status, status_label) != 0;
}

int drop_zone_event(DropZoneState& state, int event) {
  switch (event) {
    case FL_DND_ENTER: state.dnd_entered = true; return 1;
    case FL_DND_DRAG: return 1;
    case FL_DND_LEAVE:
      state.dnd_entered = state.dnd_released = false;
      return 1;
    case FL_DND_RELEASE: state.dnd_released = true; return 1;
    case FL_PASTE:
      if (!state.dnd_entered || !state.dnd_released) return 0;
      add_dropped(state.status_label, Fl::event_text());
      state.dnd_entered = state.dnd_released = false;
      return 1;
    default: return 0;
  }
}

Fl_Group* build_add_application_page() {
  Fl_Group* page = begin_page();
  add_page_header(page, "Drag Application");
  // The zone is the group of everything drawn over it, and it takes every drag event
  // itself: a drop on its picture, its texts, its message or the button on its edge is
  // its drop.
  auto* zone = new Handled<Fl_Group>(0, 70, kPageWidth, kPageHeight - 100);
  if (Fl_Image* picture = load_picture_scaled("./images/formbg-border.png", zone->w(), zone->h())) {
    zone->image(picture);
  }
  zone->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP);

  auto* icon = new Decoration<Fl_Box>(0, 200, 92, 92);
  centre_in_page(icon);
  if (Fl_Image* picture = load_picture_scaled("./images/appdragicon.png", 92, 92)) icon->image(picture);
  text_box(270, "Drag Application", 1, 32, kDarkBlue);
  text_box(320, "Drag your application here to add it to the list below.", 3, 20, kGreyText);

  Fl_Box* status = text_box(360, nullptr, 3, 20, FL_RED);
  status->hide();
  auto state = std::make_shared<DropZoneState>(DropZoneState{status, false, false});
  zone->event_handler([state](int event) { return drop_zone_event(*state, event); });

  // The widget under the pointer gets a drop's release and its text: the button when the
  // drop is made over it.
  auto* back = new Handled<Fl_Button>(0, kPageHeight - 80, 500, 50, "Go To List");
  style_page_button(back, kButtonBlue, FL_WHITE);
  centre_in_page(back);
  back->callback(go_to_apps_page, list_host_window);
  back->event_handler([state](int event) {
    return event == FL_DND_RELEASE || event == FL_PASTE ? drop_zone_event(*state, event) : 0;
  });
  zone->end();
  finish_page(page);
  return page;
}

Fl_Group* build_confirm_removal_page() {
  Fl_Group* page = begin_page();
  add_page_header(page, "Confirm Removal");
  auto* frame = new Fl_Box(0, 70, kPageWidth, kPageHeight - 100);
  if (Fl_Image* picture = load_picture_scaled("./images/formbg-border.png", frame->w(), frame->h())) {
    frame->image(picture);
  }
  frame->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP);
  removal_label = text_box(240, "Drag Application", 1, 32, kDarkBlue);
  text_box(320, "Are you sure you want to remove the app from list?", 3, 20, kGreyText);

  auto* buttons = new Fl_Pack(0, kPageHeight - 80, 500, 50);
  centre_in_page(buttons);
  buttons->type(Fl_Pack::HORIZONTAL);
  buttons->spacing(0);
  Fl_Button* ok = page_button(0, 0, 240, 50, "OK", kButtonBlue, FL_WHITE);
  ok->callback(confirm_removal_ok, list_host_window);
  Fl_Button* cancel = page_button(0, 0, 240, 50, "Cancel", 0xD9DADB00, kDarkBlue);
  cancel->callback(go_to_apps_page, list_host_window);
  buttons->end();
  finish_page(page);
  return page;
}

}  // namespace qm::panel
