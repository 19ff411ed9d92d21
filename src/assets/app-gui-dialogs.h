// The message dialog (a message dressed by a status, with OK) and the confirm dialog
// (a question with Yes and Cancel). Any thread but the GUI thread asks for one and
// waits until the user has dismissed it; the window is built by a GUI job and answers
// on a channel of its own, so every dialog releases only its own caller.
#pragma once

#include <expected>
#include <string>

#include "lib/respond-status.h"
#include "main/gui-jobs.h"

class Fl_Widget;
class Fl_Window;

namespace qm {

// How a status dresses the message dialog.
struct MessageLook {
  const char* icon_path;  // a PNG under ./images/
  const char* title;
  unsigned accent;  // the pressed OK button, 0xRRGGBB00
  int beep;         // the toolkit's beep type
};
MessageLook message_look(RespondStatus status);

// Shows the message and blocks until it is dismissed (at once when the GUI loop is
// not running). Never on the GUI thread.
void show_message_dialog(RespondStatus status, std::string message);

// The GUI job: a Map with "respond" and "payload"; answers with the dialog's channel,
// on which it sends Window when it is dismissed; nothing for any other payload.
GuiReply message_dialog_job(GuiPayload payload);

// Asks the question; true for Yes, false for Cancel, Escape or closing the window.
// "Confirm dialog failed." when no dialog could be shown, "Confirm data invalid." for
// an answer of the wrong kind. Never on the GUI thread.
std::expected<bool, std::string> confirm_dialog(std::string title, std::string question);

// The GUI job: a Map with "title" and "payload"; answers with the dialog's channel, on
// which it sends Bool; nothing for any other payload.
GuiReply confirm_dialog_job(GuiPayload payload);

// The body both dialogs show: an empty paragraph, then the text bold and centred. The
// text is HTML as it stands (a <br> breaks the line, &lt; shows a "<").
std::string dialog_body_html(const std::string& text);

// Keeps a window that will be hidden but never destroyed (every dialog, the loading
// window, the splash screen) for the rest of the process.
void keep_window(Fl_Window* window);

// The window's event handlers and the buttons' callbacks (`data` is the window).
bool message_dialog_on_close(Fl_Window* window, int event);
void message_dialog_ok(Fl_Widget* button, void* data);
bool confirm_dialog_on_close(Fl_Window* window, int event);
void confirm_dialog_yes(Fl_Widget* button, void* data);
void confirm_dialog_cancel(Fl_Widget* button, void* data);

}  // namespace qm
