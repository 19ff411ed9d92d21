// The windows that the start-up and the tray menu ask for: the fonts and the splash
// screen, the error and exit dialogs, the settings window's thread and the About window.
#pragma once

#include "assets/app-gui-dialogs.h"
#include "assets/config-panel/panel.h"
#include "assets/loadingUI.h"
#include "assets/splash-screen/index.h"
#include "main/gui-jobs.h"

namespace qm {

GuiReply about_window_job(GuiPayload payload);

}  // namespace qm
