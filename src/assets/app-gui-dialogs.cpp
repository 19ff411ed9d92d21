#include "assets/app-gui-dialogs.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Help_View.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Single_Window.H>
#include <FL/fl_ask.H>

#include <mutex>
#include <utility>
#include <vector>

#include "assets/app-gui-images.h"
#include "assets/app-gui.h"

namespace qm {

namespace {

constexpr int kWidth = 400, kHeight = 150;
constexpr Fl_Color kBackground = 0xFEFEFE00;

// The dialog window: its event handler reports a hide or a close on the answer channel.
class DialogWindow : public Fl_Single_Window {
 public:
  using Handler = bool (*)(Fl_Window*, int);
  DialogWindow(Handler handler, GuiResultSender close_sender)
      : Fl_Single_Window(kWidth, kHeight), close_sender_(std::move(close_sender)), handler_(handler) {}

  int handle(int event) override {
    // A focused button takes only Space itself; Enter, which the buttons' shortcuts would
    // give to Yes or OK, presses the button that has the focus.
    if (event == FL_KEYBOARD && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      if (auto* button = dynamic_cast<Fl_Button*>(Fl::focus()); button && button->window() == this) {
        button->do_callback();
        return 1;
      }
    }
    const int used = Fl_Single_Window::handle(event);
    if (handler_(this, event)) return 1;
    return used;
  }

  // One sender for the window's handler, one for each button's callback.
  GuiResultSender close_sender_;
  GuiResultSender button_senders_[2];

 private:
  Handler handler_;
};

DialogWindow* dialog_of(void* data) { return static_cast<DialogWindow*>(data); }

// The parts both dialogs share: the window centred on the screen, the text view and
// the separator. `icon` may be null.
DialogWindow* build_window(DialogWindow::Handler handler, GuiResultSender close_sender, const std::string& title,
                           const Fl_RGB_Image* icon, const std::string& text, Fl_Color text_colour,
                           bool set_text_colour) {
  auto* window = new DialogWindow(handler, std::move(close_sender));
  centre_on_screen(window);
  if (icon) window->icon(icon);  // the window keeps its own copy
  window->copy_label(title.c_str());
  window->resizable(nullptr);
  window->color(kBackground);
  auto* view = new Fl_Help_View(10, 0, kWidth - 20, kHeight - 50);
  view->box(FL_FLAT_BOX);
  view->color(kBackground);
  if (set_text_colour) view->textcolor(text_colour);
  view->textfont(FL_TIMES);
  view->textsize(18);
  view->value(dialog_body_html(text).c_str());
  auto* separator = new Fl_Box(0, kHeight - 51, view->w(), 2);
  separator->position((kWidth - separator->w()) / 2, separator->y());
  separator->box(FL_EMBOSSED_FRAME);
  return window;
}

Fl_Button* dialog_button(int x, const char* label, int shortcut, Fl_Callback* callback, DialogWindow* window) {
  auto* button = new Fl_Button(x, 110, 100, 30, label);
  button->labelfont(FL_TIMES);
  button->labelsize(14);
  button->labeltype(FL_NORMAL_LABEL);
  button->shortcut(shortcut);
  button->callback(callback, window);
  return button;
}

void show_dialog(DialogWindow* window) {
  window->end();
  window->show();
  window->Fl_Window::make_current();  // Fl_Single_Window's own is not exported by the library
  window->set_visible_focus();
  window->take_focus();  // a refusal is ignored
  bring_to_front(window);
  keep_window(window);
}

std::string text_entry(const DialogData& data, const char* key) {
  const std::string* text = dialog_text(data, key);
  return text ? *text : std::string();
}

}  // namespace

void keep_window(Fl_Window* window) {
  static std::mutex mutex;
  static auto* kept = new std::vector<Fl_Window*>;  // never freed: the windows live as long
  std::lock_guard lock(mutex);
  kept->push_back(window);
}

MessageLook message_look(RespondStatus status) {
  switch (status) {
    case RespondStatus::Error: return {"./images/error-icon.png", "Oops, Error!", 0xED1B2E00, FL_BEEP_ERROR};
    case RespondStatus::Successful: return {"./images/success-icon.png", "Great!", 0x25AE8800, FL_BEEP_NOTIFICATION};
    case RespondStatus::Info: return {"./images/info-icon.png", "Acknowledgement!", 0x2196F300, FL_BEEP_MESSAGE};
    case RespondStatus::Danger: return {"./images/warning-icon.png", "Warning!", 0xF84D0200, FL_BEEP_ERROR};
    case RespondStatus::Null: break;
  }
  return {"./images/error-icon.png", "", 0xE2755E00, FL_BEEP_ERROR};
}

std::string dialog_body_html(const std::string& text) { return "<p> </p><b><center>" + text + "</center></b>"; }

// ---- message dialog ----

bool message_dialog_on_close(Fl_Window* window, int event) {
  if (event != FL_HIDE && event != FL_CLOSE) return false;
  static_cast<DialogWindow*>(window)->close_sender_.send(payload::Window{window});
  return true;
}

void message_dialog_ok(Fl_Widget*, void* data) {
  DialogWindow* window = dialog_of(data);
  window->hide();
  window->button_senders_[0].send(payload::Window{window});
}

GuiReply message_dialog_job(GuiPayload payload) {
  auto* map = std::get_if<payload::Map>(&payload);
  if (!map) return std::nullopt;
  const std::string* respond = dialog_text(map->data, "respond");
  const MessageLook look = message_look(respond ? parse_respond_status(*respond) : RespondStatus::Null);
  const std::string message = text_entry(map->data, "payload");
  Fl_PNG_Image icon(look.icon_path);

  auto [sender, receiver] = make_gui_result_channel();
  DialogWindow* window = build_window(message_dialog_on_close, sender, look.title,
                                      icon.fail() ? nullptr : &icon, message, 0, false);
  auto* ok = dialog_button(150, "OK", FL_Enter, message_dialog_ok, window);
  ok->selection_color(look.accent);
  window->button_senders_[0] = sender;
  fl_beep(look.beep);
  show_dialog(window);
  return std::move(receiver);
}

void show_message_dialog(RespondStatus status, std::string message) {
  DialogData data;
  data.emplace("respond", DialogValue::Text(std::string(respond_status_text(status))));
  data.emplace("payload", DialogValue::Text(std::move(message)));
  run_on_gui_thread(message_dialog_job, payload::Map{std::move(data)});
}

// ---- confirm dialog ----

bool confirm_dialog_on_close(Fl_Window* window, int event) {
  if (event != FL_HIDE && event != FL_CLOSE) return false;
  static_cast<DialogWindow*>(window)->close_sender_.send(payload::Flag{false});
  return true;
}

// Each button sends its answer before it hides the window: hiding sends false, and
// the first answer is the one the caller gets.
void confirm_dialog_yes(Fl_Widget*, void* data) {
  DialogWindow* window = dialog_of(data);
  window->button_senders_[0].send(payload::Flag{true});
  window->hide();
}

void confirm_dialog_cancel(Fl_Widget*, void* data) {
  DialogWindow* window = dialog_of(data);
  window->button_senders_[1].send(payload::Flag{false});
  window->hide();
}

GuiReply confirm_dialog_job(GuiPayload payload) {
  auto* map = std::get_if<payload::Map>(&payload);
  if (!map) return std::nullopt;
  const std::string question = text_entry(map->data, "payload");
  const std::string title = text_entry(map->data, "title");
  Fl_ICO_Image icon("./images/logo.ico");

  auto [sender, receiver] = make_gui_result_channel();
  DialogWindow* window = build_window(confirm_dialog_on_close, sender, title, icon.fail() ? nullptr : &icon,
                                      question, 0x50505000, true);
  window->end();  // the buttons are made first and added in the order Cancel, Yes
  auto* yes = dialog_button(90, "Yes", FL_Enter, confirm_dialog_yes, window);
  auto* cancel = dialog_button(210, "Cancel", FL_Escape, confirm_dialog_cancel, window);
  for (Fl_Button* b : {yes, cancel}) b->color(0xDFDFDF00);
  window->add(cancel);
  window->add(yes);
  window->button_senders_[0] = sender;
  window->button_senders_[1] = sender;
  show_dialog(window);
  fl_beep(FL_BEEP_MESSAGE);
  return std::move(receiver);
}

std::expected<bool, std::string> confirm_dialog(std::string title, std::string question) {
  DialogData data;
  data.emplace("title", DialogValue::Text(std::move(title)));
  data.emplace("payload", DialogValue::Text(std::move(question)));
  GuiPayload answer = run_on_gui_thread(confirm_dialog_job, payload::Map{std::move(data)});
  if (auto* flag = std::get_if<payload::Flag>(&answer)) return flag->value;
  if (is_empty(answer)) return std::unexpected(std::string("Confirm dialog failed."));
  return std::unexpected(std::string("Confirm data invalid."));
}

}  // namespace qm
