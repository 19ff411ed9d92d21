// Stand-in for the About window, which is not in this tree yet: it answers as the job
// does, at once, without a window.
#include "main/window-requests.h"

namespace qm {

GuiReply about_window_job(GuiPayload) { return std::nullopt; }

}  // namespace qm
