// The settings window itself: its one build, raising and showing it again, the menu
// bar, the page switchers and the handlers that report its closing.
#include "assets/config-panel/panel.h"

#include <FL/Fl.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_RGB_Image.H>

#include <memory>
#include <string>

#include "assets/app-gui-images.h"
#include "assets/app-gui.h"
#include "assets/config-panel/panel-internal.h"
#include "lib/installation-settings.h"
#include "lib/process-flags.h"
#include "lib/windowManager.h"
#include "platform/url-opener.h"

namespace qm {

namespace panel {

namespace {

struct SettingsCloseState {
  GuiResultSender reply;
  Fl_Window* window = nullptr;
};

// The handler of the window built just now: a close or a hide hides the window and tells
// the waiting requester. Hiding sends the window FL_HIDE once more, which then finds it
// hidden already.
int settings_window_on_close(const SettingsCloseState& state, int event) {
  if (event != FL_CLOSE && event != FL_HIDE) return 0;
  if (state.window->visible() != 0) state.window->hide();
  settings_window_open = false;
  (void)state.reply.send(payload::Flag{true});
  return 1;
}

// The handler of the window shown again, which behaves as the first one.
int settings_window_reopen_on_close(const SettingsCloseState& state, int event) {
  return settings_window_on_close(state, event);
}

// The window's event handler, bound to its state.
EventHandler bound_close_handler(int (*handler)(const SettingsCloseState&, int), SettingsCloseState state) {
  return [handler, state = std::move(state)](int event) { return handler(state, event); };
}

void open_web_page(const std::string& suffix) {
  // The opener's failure is not shown: there is nothing the user could do about it here.
  (void)platform::open_with_system(installation_setting(InstallationSetting::WebsiteUrl) + suffix);
}

void settings_menu_selected(Fl_Widget* widget, void*) {
  auto* menu = static_cast<Fl_Menu_Bar*>(widget);
  if (settings_window == nullptr) return;
  const Fl_Menu_Item* item = menu->mvalue();
  if (item == nullptr || item->label() == nullptr) return;
  const std::string text = item->label();
  if (text == "Settings\t") {
    if (settings_page != nullptr) show_settings_page(settings_window, settings_page);
  } else if (text == "Select Apps\t") {
    if (apps_page != nullptr) show_apps_page(settings_window, apps_page);
  } else if (text == "Exit\t") {
    settings_window_open = false;
    settings_window->hide();
  } else if (text == "FAQ\t") {
    open_web_page("/faq");
  } else if (text == "Learn Shorthand\t" || text == "Support\t") {
    open_web_page("/");
  }
}

void switch_page(Fl_Window* window, Fl_Group* page, const char* suffix) {
  window->copy_label((std::string(kProductTitle) + suffix).c_str());
  const std::vector<Fl_Group*> pages = settings_pages;
  for (Fl_Group* each : pages) each->hide();
  page->show();
}

// Shows a built window and gives it the keyboard and the foreground.
// A window has no drawing surface before it is shown, so it is made current after.
void present(Fl_Window* window) {
  Fl_Group::current(nullptr);
  window->show();
  window->make_current();
  window->visible_focus(1);
  (void)window->take_focus();
  bring_to_front(window);
}

std::unique_ptr<Fl_RGB_Image>& background_picture() {
  static std::unique_ptr<Fl_RGB_Image> picture;
  return picture;
}

void build_window() {
  auto* window = new SettingsWindow(kWindowWidth, kWindowHeight, "Quillmate");
  window->color(0xEFEFEF00);
  // Without its icon the window keeps the system's; nothing is said.
  static Fl_ICO_Image icon("./images/logo.ico");
  if (icon.fail() == 0 && icon.w() > 0) window->icon(&icon);
  list_host_window = window;

  auto* background = new Fl_Box(0, 0, window->w(), window->h() + 50);
  background_picture() = gradient_background(window->w(), window->h());
  if (background_picture()) background->image(background_picture().get());

  auto* menu = new Fl_Menu_Bar(0, 0, window->w(), 30);
  menu->color(0xFFFFFF00);
  menu->labelcolor(kDarkBlue);
  menu->textcolor(kDarkBlue);
  menu->add("&File/Settings\t", 0, settings_menu_selected);
  menu->add("&File/Select Apps\t", 0, settings_menu_selected, nullptr, FL_MENU_DIVIDER);
  menu->add("&File/Exit\t", 0, settings_menu_selected);
  menu->add("&Help/FAQ\t", 0, settings_menu_selected);
  menu->add("&Help/Learn Shorthand\t", 0, settings_menu_selected);
  menu->add("&Help/Support\t", 0, settings_menu_selected);
  settings_menu = menu;

  Fl_Group* settings = build_settings_page();
  Fl_Group* apps = build_apps_page();
  Fl_Group* add = build_add_application_page();
  Fl_Group* confirm = build_confirm_removal_page();
  Fl_Group* faq = build_faq_page();
  Fl_Group* instructions = build_instructions_page();
  window->end();
  // Fixed size: no child follows a resize, and the window keeps its size.
  window->resizable(nullptr);
  window->size_range(window->w(), window->h(), window->w(), window->h());

  show_settings_page(window, settings);
  settings_pages = {apps, settings, faq, instructions, add, confirm};
  apps_page = apps;
  settings_page = settings;
  faq_page = faq;
  instructions_page = instructions;
  add_application_page = add;
  confirm_removal_page = confirm;
  settings_window = window;
  settings_window_open = true;
}

}  // namespace

void show_settings_page(Fl_Window* window, Fl_Group* page) {
  switch_page(window, page, " | Settings");
}

void show_apps_page(Fl_Window* window, Fl_Group* page) {
  switch_page(window, page, " | Apps");
}

void show_add_application_page(Fl_Window* window, Fl_Group* page) {
  switch_page(window, page, " | Add Application");
}

void show_confirm_removal_page(Fl_Window* window, Fl_Group* page) {
  window->copy_label((std::string(kProductTitle) + " | Confirm Removal").c_str());
  const std::vector<Fl_Group*> pages = settings_pages;
  for (Fl_Group* each : pages) each->hide();
  if (removal_label != nullptr) {
    const std::string id = selected_app_id.value_or("");
    always_print("Deleting app with id2: {}", id);
    auto label = software_label_by_id(id);
    if (!label) {
      always_print("Error: {}", label.error());
    } else if (!*label) {
      removal_label->copy_label("Label not found");
    } else {
      removal_label->copy_label(label->value().c_str());
    }
  }
  page->show();
}

void go_to_add_application_page(Fl_Widget*, void* window) {
  if (add_application_page != nullptr) {
    show_add_application_page(static_cast<Fl_Window*>(window), add_application_page);
  }
}

void go_to_apps_page(Fl_Widget*, void* window) {
  if (apps_page != nullptr) show_apps_page(static_cast<Fl_Window*>(window), apps_page);
}

}  // namespace panel

GuiReply settings_window_job(GuiPayload) {
  using namespace panel;
  if (settings_window_open) {
    if (settings_window != nullptr) present(settings_window);
    return std::nullopt;
  }
  if (settings_window != nullptr) {
    auto [sender, receiver] = make_gui_result_channel();
    settings_window->event_handler(
        bound_close_handler(settings_window_reopen_on_close, SettingsCloseState{std::move(sender), settings_window}));
    present(settings_window);
    return std::move(receiver);
  }
  build_window();
  auto [sender, receiver] = make_gui_result_channel();
  settings_window->event_handler(
      bound_close_handler(settings_window_on_close, SettingsCloseState{std::move(sender), settings_window}));
  present(settings_window);
  return std::move(receiver);
}

void settings_panel_thread() {
  const GuiPayload answer = run_on_gui_thread(settings_window_job, payload::Empty{});
  if (const auto* flag = std::get_if<payload::Flag>(&answer); flag != nullptr && flag->value) {
    debug_print("Settings Panel closed");
  }
}

}  // namespace qm
