// The windows that the start-up and the tray menu ask for, each through a GUI job or a
// request that waits on one: the fonts, the splash screen, the error and exit dialogs
// and the About window.
#pragma once

#include <expected>
#include <string>

#include "main/gui-jobs.h"

namespace qm {

enum class RespondStatus { Error, Success, Info, Danger, Null };

GuiReply register_fonts_job(GuiPayload payload);
GuiReply splash_window_job(GuiPayload payload);
GuiReply hide_window_job(GuiPayload payload);
GuiReply about_window_job(GuiPayload payload);

// Shows the message dialog and returns once the user has dismissed it.
void show_message_dialog(RespondStatus status, std::string message);
// Yes (true), no (false), or an error text.
std::expected<bool, std::string> confirm_dialog(std::string title, std::string question);

}  // namespace qm
