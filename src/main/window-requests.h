// The windows that the start-up and the tray menu ask for: the fonts and the splash
// screen, the error and exit dialogs, the settings window's thread and the About window.
#pragma once

#include "assets/app-gui-dialogs.h"
#include "assets/config-panel/panel.h"
#include "assets/config-panel/software_about.h"
#include "assets/loadingUI.h"
#include "assets/splash-screen/index.h"
