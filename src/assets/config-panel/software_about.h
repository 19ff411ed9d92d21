// The About window: version, logo, company line, "Patent Pending", a status line and
// the "Check Updates" button that checks the service for a newer version, downloads its
// installer, checks its signature and starts it. Built once, shown again on later requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "assets/config-panel/software_about-check.h"
#include "main/gui-jobs.h"

class Fl_Box;
class Fl_Button;
class Fl_Widget;
class Fl_Window;

namespace qm {

enum class UpdateStage : std::uint8_t { Idle = 0, Checking = 1, UpdateAvailable = 2, Installing = 3 };

// The About window's update state; lives as long as the window (the rest of the process).
struct UpdateStageCell {
  std::mutex lock;
  UpdateStage stage = UpdateStage::Idle;
};
struct OfferedUpdateCell {
  std::mutex lock;
  std::optional<UpdateInfo> offer;
};

// What the button's callback and the update threads work on: the state and handles to the
// window's status label and button (the toolkit owns the widgets; they are never destroyed).
struct AboutControls {
  std::shared_ptr<UpdateStageCell> stage;
  std::shared_ptr<OfferedUpdateCell> offered_update;
  Fl_Box* status = nullptr;
  Fl_Button* button = nullptr;
};

// The GUI job: builds the window on the first request, or shows the built one again.
// The payload is not read; answers Empty at once. A missing form or logo picture builds
// nothing (the next request tries again).
GuiReply about_window_job(GuiPayload payload);

// The About window once built; null before. GUI thread only.
Fl_Window* about_window();

// The button's callback (GUI thread); `data` is the window's AboutControls.
void check_updates_clicked(Fl_Widget* button, void* data);

// The two kinds of worker thread, started detached by check_updates_clicked.
void update_check_thread(AboutControls controls);
void update_install_thread(std::filesystem::path temp_folder, std::string full_download_link, AboutControls controls);

// Nothing: up to date. An offer: kept and shown with the "Install" button.
void apply_update_check_result(const AboutControls& controls, std::optional<UpdateInfo> result);

// "Downloading  " + the percentage + "%".
void download_progress(Fl_Box* status, std::int32_t percentage);

// Set the label to a copy of `text`, sleep 16 ms, wake the GUI thread and redraw the
// widget's parent. Any thread; the toolkit calls are made under its lock.
void set_status_text(Fl_Box* status, const std::string& text);
void set_button_text(Fl_Button* button, const std::string& text);

// The address of the update check: the service endpoint, port 9111, the check's path.
std::string update_check_url();

}  // namespace qm
