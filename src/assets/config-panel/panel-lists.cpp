// The Settings and Apps pages: the rows of both tables with their check boxes, the
// Apps list's rebuild, and the Add Application button.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>

#include <string>

#include "assets/config-panel/panel-internal.h"
#include "lib/process-flags.h"
#include "lib/settings-map.h"
#include "lib/windowManager.h"

namespace qm::panel {

namespace {

// This is the left edge that centres the 500-wide list in the 800-wide window: 400 - 250 = 150.
constexpr int kListX = kWindowWidth / 2 - 250;
constexpr int kListY = 165;

// Holds what a setting's check-box callback needs: the id used to store the state and the name
// used to apply it. Its address is the callback's data.
struct SettingRow {
  std::uint64_t id;
  std::string name;
};

// A settings row's toggle is stored and takes effect at once. When it cannot be stored,
// the check box goes back to what the database holds.
void setting_check_toggled(Fl_Widget* widget, void* data) {
  auto* check = static_cast<Fl_Check_Button*>(widget);
  const auto* row = static_cast<const SettingRow*>(data);
  const bool active = check->value() != 0;
  // The state is stored before it is applied, so a setting whose store fails is never applied.
  if (auto stored = set_setting_active(row->id, active); !stored) {
    always_print("Error: {}", stored.error());
    // The press has already flipped the box, so the opposite of active is the value the database
    // still holds.
    check->value(active ? 0 : 1);
    check->redraw();
    return;
  }
  apply_setting(row->name, active);
}

// An application's toggle; the enabled list follows the database. A toggle that cannot
// be stored is undone on screen, so the box never shows what the database does not hold.
void software_check_toggled(Fl_Widget* widget, void* data) {
  auto* check = static_cast<Fl_Check_Button*>(widget);
  // The application's id is carried in the callback's data pointer itself, cast through uintptr_t,
  // so no row object has to be kept.
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  const bool active = check->value() != 0;
  if (auto stored = set_software_active(id, active); !stored) {
    always_print("Error: {}", stored.error());
    check->value(active ? 0 : 1);
    check->redraw();
    return;
  }
  (void)update_enabled_apps();
}

// The states of the rows' click handlers.
struct SettingsRowWidgets {
  Fl_Check_Button* check_button = nullptr;
  Fl_Group* row_group = nullptr;
};
struct AppRowWidgets {
  Fl_Check_Button* check_button = nullptr;
  Fl_Group* row_group = nullptr;
  Fl_Widget* trash_frame = nullptr;
};

// A press anywhere on the row group toggles the row. No event counts as used, so the
// group's own handling follows.
bool toggle_row_on_push(Fl_Check_Button* check, Fl_Group* group, int event) {
  if (event != FL_PUSH) return false;
  check->value(check->value() != 0 ? 0 : 1);
  check->do_callback();
  check->redraw();
  group->redraw();
  return true;
}

// This always returns 0, so the group's own handling still follows the toggle.
int settings_row_clicked(const SettingsRowWidgets& widgets, int event) {
  toggle_row_on_push(widgets.check_button, widgets.row_group, event);
  return 0;
}

int app_row_clicked(const AppRowWidgets& widgets, int event) {
  // The trash icon lies outside the row group, in the row, so it is redrawn on its own after a
  // toggle.
  if (toggle_row_on_push(widgets.check_button, widgets.row_group, event)) widgets.trash_frame->redraw();
  return 0;
}

// Rows of the settings, kept for their check boxes' callbacks.
std::vector<std::unique_ptr<SettingRow>>& setting_rows() {
  // Entries are only ever pushed, on each build of the Settings page, so every pointer handed to a
  // callback stays valid.
  static std::vector<std::unique_ptr<SettingRow>> rows;
  return rows;
}

// Allows 80 pixels per returned row, or 40 when the list failed to load: 5 rows give 400.
std::int32_t list_height(const std::expected<std::vector<RowMap>, std::string>& rows) {
  return rows ? static_cast<std::int32_t>(80 * rows->size()) : 40;
}

// A new pack becomes the current group, so the caller's rows go into it until the caller ends it.
Fl_Pack* begin_list(std::int32_t height) {
  auto* list = new Fl_Pack(kListX, kListY, 500, height);
  list->type(Fl_Pack::VERTICAL);
  list->box(FL_NO_BOX);
  list->color(kWhite);
  list->spacing(10);
  return list;
}

// It is declared here so that build_apps_list can attach it to each trash icon.
EventHandler trash_clicked(Fl_Box* trash, Fl_Window* window);

}  // namespace

Fl_Group* build_settings_page() {
  Fl_Group* page = begin_page();
  add_page_header(page, "Quillmate Settings Options");
  const std::int32_t height = list_height(load_settings());
  const auto rows = load_settings();

  // The frame grows past the page when the list needs the room: 10 rows give height 800, so
  // max(610 - 160, 960) = 960.
  const int frame_height = std::max(kPageHeight - 160, height + 160);
  auto* frame = new Fl_Box(0, 80, kPageWidth, frame_height);
  frame->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP);
  if (Fl_Image* picture = load_picture_scaled("./images/formbg.png", frame->w(), frame->h())) {
    frame->image(picture);
  }

  ListScroll* scroll = add_list_scroll(160, frame_height - 160);
  if (!rows) {
    add_failure_label(scroll, "Fail to load settings list!");
  } else {
    Fl_Pack* list = begin_list(height);
    for (const RowMap& map : *rows) {
      const auto row = read_list_row(map);
      // Rows that read_list_row rejects are skipped, but the list height still counts them.
      if (!row) continue;
      ListRowWidgets widgets = add_list_row(row->label, row->active, kPageWidth - 500 + 30 - 10);
      // Settings rows take no further children, so each row is closed at once.
      widgets.row->end();
      // The row is kept in setting_rows first, so its address stays valid for the callback.
      setting_rows().push_back(std::make_unique<SettingRow>(SettingRow{row->id, row->name}));
      widgets.check_button->callback(setting_check_toggled, setting_rows().back().get());
      widgets.row_group->event_handler(
          [state = SettingsRowWidgets{widgets.check_button, widgets.row_group}](int event) {
            return settings_row_clicked(state, event);
          });
    }
    list->end();
  }
  scroll->end();
  // The list is scrolled to the top half a second after it is built.
  schedule_scroll_to_top(height, scroll);
  finish_page(page);
  return page;
}

Fl_Group* build_apps_page() {
  Fl_Group* page = begin_page();
  add_page_header(page, "Select Applications for Quillmate to be Active");
  auto* frame = new Fl_Box(0, 70, kPageWidth, kPageHeight - 100);
  frame->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP);
  if (Fl_Image* picture = load_picture_scaled("./images/formbg.png", frame->w(), frame->h())) {
    frame->image(picture);
  }
  ListScroll* scroll = add_list_scroll(165, kPageHeight - 300);
  // The scroll group is closed empty and kept in apps_scroll for build_apps_list, which fills it
  // and does nothing while apps_scroll or list_host_window is unset.
  scroll->end();
  apps_scroll = scroll;
  build_apps_list();

  auto* add = new Fl_Button(0, kPageHeight - 80, scroll->w() + 100, 50, "Add Application");
  centre_in_page(add);
  add->labelfont(2);
  add->labelsize(14);
  add->box(FL_RFLAT_BOX);
  add->color(kButtonBlue);
  add->labelcolor(FL_WHITE);
  // This button has no shortcut, unlike the page buttons made by style_page_button, which take
  // Enter.
  add->shortcut(0);
  add->callback(go_to_add_application_page, list_host_window);
  finish_page(page);
  return page;
}

// Resetting the offset before adding rows makes the list placed at kListY start at the top of the
// area. The current group is saved and restored, so widgets created after this call do not land in
// the Apps list.
void build_apps_list() {
  if (list_host_window == nullptr || apps_scroll == nullptr) return;
  Fl_Group* const saved = Fl_Group::current();
  apps_scroll->clear();
  apps_scroll->scroll_to(0, 0);
  apps_scroll->begin();
  const auto rows = load_softwares_list();
  std::int32_t height = 40;
  if (!rows) {
    add_failure_label(apps_scroll, "Fail to load softwares list!");
  } else {
    height = list_height(rows);
    Fl_Pack* list = begin_list(height);
    // The list is centred on the host window's width rather than placed at kListX.
    list->position(list_host_window->w() / 2 - 250, kListY);
    for (const RowMap& map : *rows) {
      const auto row = read_list_row(map);
      if (!row) continue;
      ListRowWidgets widgets = add_list_row(row->label, row->active, kPageWidth - 500 + 30 - 20);
      // The trash icon follows the row group in the row; its width in the flex is fixed at 300
      // below.
      auto* trash = new Handled<Fl_Box>(widgets.row->w() + 100, 8, 20, 20);
      if (Fl_Image* picture = load_picture("./images/trash.png")) {
        trash->image(picture);
        // The row's id is stored as the icon's label at size 0, so it is not seen, for
        // trash_clicked to read. If the picture fails to load, the icon gets no label.
        trash->copy_label(std::to_string(row->id).c_str());
        trash->labelsize(0);
      }
      widgets.row->fixed(trash, 300);
      widgets.row->end();
      widgets.check_button->callback(software_check_toggled,
                                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(row->id)));
      widgets.row_group->event_handler(
          [state = AppRowWidgets{widgets.check_button, widgets.row_group, trash}](int event) {
            return app_row_clicked(state, event);
          });
      // Each trash icon gets a handler bound to itself and to the window that the Confirm Removal
      // page is shown in.
      trash->event_handler(trash_clicked(trash, list_host_window));
    }
    list->end();
  }
  apps_scroll->end();
  Fl_Group::current(saved);
  apps_scroll->redraw();
  schedule_scroll_to_top(height, apps_scroll);
}

namespace {

// On a press, the id in the icon's label becomes selected_app_id, or the selection is cleared when
// there is no label. The Confirm Removal page then opens, if it has been built. The handler
// returns 0, so the box still handles the press itself.
EventHandler trash_clicked(Fl_Box* trash, Fl_Window* window) {
  return [trash, window](int event) -> int {
    if (event == FL_PUSH) {
      if (trash->label() != nullptr) {
        selected_app_id = std::string(trash->label());
      } else {
        selected_app_id.reset();
      }
      if (confirm_removal_page != nullptr) show_confirm_removal_page(window, confirm_removal_page);
    }
    return 0;
  };
}

}  // namespace

}  // namespace qm::panel
