// Stand-ins for the windows that are not in this tree yet: each answers as its window
// would when it cannot be shown (no splash, no dialog, no About window).
#include "main/window-requests.h"

namespace qm {

GuiReply register_fonts_job(GuiPayload) { return std::nullopt; }
GuiReply splash_window_job(GuiPayload) { return std::nullopt; }
GuiReply hide_window_job(GuiPayload) { return std::nullopt; }
GuiReply about_window_job(GuiPayload) { return std::nullopt; }
void show_message_dialog(RespondStatus, std::string) {}
std::expected<bool, std::string> confirm_dialog(std::string, std::string) {
  return std::unexpected(std::string("Confirm dialog failed."));
}

}  // namespace qm
