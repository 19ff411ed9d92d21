/*
 * Builds the About window once on the GUI thread and runs its button as a stage machine shared
 * with detached worker threads. A press in Idle claims Checking and starts update_check_thread,
 * which leaves the stage Idle or UpdateAvailable with the offer stored; a press in UpdateAvailable
 * claims Installing and starts update_install_thread, which downloads, verifies and starts the
 * installer and returns to Idle. Presses while Checking or Installing do nothing. Workers reach
 * widgets through the lock-wrapped helpers and the stage and offer through their own mutexes.
 */
#include "assets/config-panel/software_about.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Shared_Image.H>
#include <FL/Fl_Single_Window.H>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "assets/app-gui-flex.h"
#include "assets/app-gui-images.h"
#include "assets/app-gui.h"
#include "assets/server-api.h"
#include "lib/download-sys.h"
#include "lib/installation-settings.h"
#include "platform/installer.h"
#include "platform/temp-folder.h"

namespace qm {

namespace {

// Set only after a build completes and the window is shown, so a failed build leaves it null and
// the next request builds afresh.
Fl_Window* the_window = nullptr;

constexpr int window_w = 800;
constexpr int window_h = 681;

// The pictures a window being built shows: freed with a build that fails, kept for the
// rest of the process (as the window is) once it is shown.
class Pictures {
 public:
  // Ownership is split: the raw pointer goes to a widget while held_ keeps a unique_ptr to the
  // same image, which deletes it if Pictures is destroyed before keep().
  template <typename Image>
  Image* hold(std::unique_ptr<Image> image) {
    held_.emplace_back(image.get());
    return image.release();
  }
  void keep() {
    // Releasing without deleting leaves each image alive for the widget that shows it.
    for (auto& picture : held_) static_cast<void>(picture.release());
  }

 private:
  std::vector<std::unique_ptr<Fl_Image>> held_;
};

void show_window(Fl_Window* window) {
  window->show();
  // FLTK 1.3 draws only into a shown window (it stops with an alert otherwise); Fl_Single_Window's
  // own make_current is not exported by the library.
  window->Fl_Window::make_current();
  window->set_visible_focus();
  window->take_focus();
  bring_to_front(window);
}

// Changing the state under the toolkit lock and then waking the GUI loop lets the worker threads
// call this.
void set_button_active(Fl_Button* button, bool active) {
  Fl::lock();
  if (active) {
    button->activate();
  } else {
    button->deactivate();
  }
  Fl::unlock();
  Fl::awake();
}

void set_stage(const AboutControls& controls, UpdateStage stage) {
  // Each change takes the cell's mutex, the same one check_updates_clicked holds while it reads
  // and claims the stage.
  const std::lock_guard guard(controls.stage->lock);
  controls.stage->stage = stage;
}

// The button's label was not changed when the check started, so re-enabling it is enough; it still
// reads Check Updates.
void check_failed(const AboutControls& controls) {
  set_stage(controls, UpdateStage::Idle);
  set_button_active(controls.button, true);
  set_status_text(controls.status, "Please try again!");
}

// The stored offer remains, but with the stage Idle the next press runs a new check instead of
// installing.
void install_failed(const AboutControls& controls) {
  set_stage(controls, UpdateStage::Idle);
  set_button_active(controls.button, true);
  set_button_text(controls.button, "Check Updates");
  set_status_text(controls.status, "Please try again!");
}

// Downloads the installer's signature (its address with ".sig" after the path) afresh
// and checks the installer against it.
std::expected<platform::VerifiedInstaller, std::string> verify_download(const std::filesystem::path& folder,
                                                                        const std::string& link,
                                                                        const std::filesystem::path& installer) {
  auto signature_link = signature_url(link);
  if (!signature_link) return std::unexpected(signature_link.error());
  // A signature left from an earlier download would be taken for this one's (its length is always 64).
  if (auto name = download_file_name(*signature_link)) {
    std::error_code ignored;
    std::filesystem::remove(folder / *name, ignored);
  }
  auto signature_file = download_file(folder, *signature_link, {});
  if (!signature_file) return std::unexpected(signature_file.error());
  auto signature = platform::read_signature_file(*signature_file);
  if (!signature) return std::unexpected(signature.error());
  // The signature text is viewed as bytes, without a copy, for the check against the SigningKey
  // installation setting.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(signature->data()),
                                            signature->size());
  return platform::verify_installer(installer, bytes, installation_setting(InstallationSetting::SigningKey));
}

// Checks the downloaded installer and starts it. One that fails the check is removed: the
// downloader takes a file of the right length as already fetched, so a bad copy left
// behind would be checked, and refused, at every later press.
std::expected<void, std::string> verify_and_start(const std::filesystem::path& folder, const std::string& link,
                                                  const std::filesystem::path& installer) {
  auto verified = verify_download(folder, link, installer);
  if (!verified) {
    std::error_code ignored;
    std::filesystem::remove(installer, ignored);
    return std::unexpected(verified.error());
  }
  // A verified installer that fails to start is not removed, unlike one that fails the check.
  auto started = platform::start_installer(std::move(*verified));
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace

Fl_Window* about_window() { return the_window; }

std::string update_check_url() {
  std::string endpoint = installation_setting(InstallationSetting::ServiceEndpoint);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint + ":9111/apis/version-checker/last_version.js";
}

void set_status_text(Fl_Box* status, const std::string& text) {
  // The lock is dropped during the 16 ms sleep and taken again for the redraw, so each call takes
  // at least 16 ms on whichever thread makes it, the GUI thread included when the button is
  // pressed.
  Fl::lock();
  status->copy_label(text.c_str());
  Fl::unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(16));
  Fl::awake();
  Fl::lock();
  if (status->parent() != nullptr) status->parent()->redraw();
  Fl::unlock();
}

void set_button_text(Fl_Button* button, const std::string& text) {
  Fl::lock();
  button->copy_label(text.c_str());
  Fl::unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(16));
  Fl::awake();
  Fl::lock();
  if (button->parent() != nullptr) button->parent()->redraw();
  Fl::unlock();
}

void download_progress(Fl_Box* status, std::int32_t percentage) {
  set_status_text(status, "Downloading  " + std::to_string(percentage) + "%");
}

void apply_update_check_result(const AboutControls& controls, std::optional<UpdateInfo> result) {
  if (!result) {
    set_button_text(controls.button, "Check Updates");
    set_status_text(controls.status, "Software is up to date");
    set_stage(controls, UpdateStage::Idle);
    return;
  }
  // The name is copied before the offer is moved into the shared cell, as the status line still
  // needs it.
  const std::string name = result->version_name;
  {
    const std::lock_guard guard(controls.offered_update->lock);
    // The offer is stored before the stage becomes UpdateAvailable, so a press that sees that
    // stage finds an offer.
    controls.offered_update->offer = std::move(*result);
  }
  set_button_text(controls.button, "Install");
  set_status_text(controls.status, "Install latest version " + name);
  set_stage(controls, UpdateStage::UpdateAvailable);
}

void update_check_thread(AboutControls controls) {
  const ApiResult reply = api_request(update_check_url(), std::nullopt, false);
  if (!reply) {
    check_failed(controls);
    return;
  }
  UpdateCheckResult check = read_update_reply(*reply);
  // Up to date leaves the button disabled, as the press that started the check disabled it; an
  // offer re-enables it so Install can be pressed.
  switch (check.kind) {
    case UpdateCheckResult::Kind::Failed: check_failed(controls); return;
    case UpdateCheckResult::Kind::UpToDate:
      set_button_active(controls.button, false);
      apply_update_check_result(controls, std::nullopt);
      return;
    case UpdateCheckResult::Kind::Offered:
      set_button_active(controls.button, true);
      apply_update_check_result(controls, std::move(check.offer));
      return;
  }
}

void update_install_thread(std::filesystem::path temp_folder, std::string full_download_link,
                           AboutControls controls) {
  set_status_text(controls.status, "Started downloading");
  // An empty folder is how check_updates_clicked passes on a failed user_temp_folder lookup.
  if (temp_folder.empty()) {
    install_failed(controls);
    return;
  }
  Fl_Box* status = controls.status;
  auto installer = download_file(temp_folder, full_download_link,
                                 [status](std::int32_t percentage) { download_progress(status, percentage); });
  if (!installer) {
    install_failed(controls);
    return;
  }
  set_status_text(controls.status, "Processing for install");
  if (!verify_and_start(temp_folder, full_download_link, *installer)) {
    install_failed(controls);
    return;
  }
  // The stage returns to Idle and the button reads Check Updates again while the started installer
  // runs.
  set_stage(controls, UpdateStage::Idle);
  set_button_active(controls.button, true);
  set_button_text(controls.button, "Check Updates");
  set_status_text(controls.status, "Installing ...");
}

void check_updates_clicked(Fl_Widget*, void* data) {
  const AboutControls& controls = *static_cast<AboutControls*>(data);
  UpdateStage stage;
  {
    const std::lock_guard guard(controls.stage->lock);
    stage = controls.stage->stage;
    // Reading the stage and claiming Checking happen under one lock, so of two presses only the
    // first starts a check.
    if (stage == UpdateStage::Idle) controls.stage->stage = UpdateStage::Checking;
  }
  if (stage == UpdateStage::Idle) {
    set_status_text(controls.status, "Checking please wait...");
    controls.button->deactivate();
    // The thread gets a copy of the controls whose shared_ptr members keep both cells alive for
    // it.
    std::thread(update_check_thread, controls).detach();
    return;
  }
  if (stage != UpdateStage::UpdateAvailable) return;
  const std::lock_guard offer_guard(controls.offered_update->lock);
  // The offer lock stays held until the callback returns, through the copy, the stage change and
  // the thread start.
  if (!controls.offered_update->offer) return;
  const UpdateInfo offer = *controls.offered_update->offer;
  controls.button->deactivate();
  set_stage(controls, UpdateStage::Installing);
  auto folder = platform::user_temp_folder();
  std::thread(update_install_thread, folder ? *folder : std::filesystem::path(), offer.full_download_link, controls)
      .detach();
}

GuiReply about_window_job(GuiPayload) {
  // A built window is only shown and raised again; its stage and status line stay as they were.
  if (the_window != nullptr) {
    show_window(the_window);
    return std::nullopt;
  }
  auto* window = new Fl_Single_Window(window_w, window_h);
  centre_on_screen(window);
  Pictures pictures;
  auto* background = new Fl_Box(0, 0, window_w, window_h);
  background->image(pictures.hold(gradient_background(window_w, 680)));
  {
    Fl_ICO_Image icon("./images/logo.ico");
    if (icon.fail() == 0) window->icon(&icon);
  }
  window->label("Quillmate | About");
  window->resizable(nullptr);
  window->color(0xFEFEFE00);

  Fl_PNG_Image form_picture("./images/formbg.png");
  if (form_picture.fail() != 0 || form_picture.w() == 0) {
    // end() before delete closes the window's group so no later widget joins a deleted one; the
    // Pictures destructor then frees the background.
    window->end();
    delete window;
    return std::nullopt;
  }
  const int form_w = 700;
  const int form_h = 470;
  // With these constants the form sits at x 50, y 55: centred across, and 50 pixels above centre
  // on the 681-pixel height.
  const int form_x = window_w / 2 - form_w / 2;
  const int form_y = window_h / 2 - form_h / 2 - 50;
  auto* form = new Fl_Box(form_x, form_y, form_w, form_h);
  form->image(pictures.hold(scale_image(form_picture, 650, 450, false, true)));
  form->align(FL_ALIGN_INSIDE);

  auto* column = new Fl_Flex(form_x + 115, form_y + 100, form_w - 240, form_h, Fl_Flex::COLUMN);
  // Each box joins the column, which its Fl_Flex constructor made the current group, and gets a
  // fixed height there.
  const auto label = [column](const char* text, Fl_Color colour, Fl_Font font, int size, Fl_Align align, int height) {
    auto* box = new Fl_Box(0, 0, 0, 0);
    if (text != nullptr) box->label(text);
    box->labelcolor(colour);
    box->labelfont(font);
    box->labelsize(size);
    box->align(align);
    column->fixed(box, height);
    return box;
  };
  label("Version V2.3.5.0", 0x42495900, 3, 16, FL_ALIGN_INSIDE | FL_ALIGN_RIGHT, 30);
  Fl_Shared_Image* logo_picture = Fl_Shared_Image::get("./images/logo-about.png");
  // A missing or zero-width logo releases the shared image and undoes the build as a missing form
  // picture does.
  if (logo_picture == nullptr || logo_picture->w() == 0) {
    if (logo_picture != nullptr) logo_picture->release();
    column->end();
    window->end();
    delete window;
    return std::nullopt;
  }
  Fl_Box* logo = label(nullptr, FL_FOREGROUND_COLOR, FL_HELVETICA, 14, FL_ALIGN_INSIDE | FL_ALIGN_BOTTOM, 106);
  logo->image(pictures.hold(scale_image(*logo_picture, 84, 84, true, true)));
  // The scaled copy is held in Pictures, so the shared original can be released at once.
  logo_picture->release();
  label("Quillmate Inc.", 0x0F2F6500, 1, 24, FL_ALIGN_INSIDE, 30);
  label("Patent Pending", 0x42495900, 2, 18, FL_ALIGN_INSIDE, 30);
  Fl_Box* status = label(nullptr, 0xCC000000, 3, 20, FL_ALIGN_INSIDE, 26);
  column->end();

  auto* row = new Fl_Flex(form_x + 100, form_y + 420, form_w - 200, 80, Fl_Flex::ROW);
  // This empty box takes the width the 240-pixel button leaves, pushing the button to the row's
  // right end.
  new Fl_Box(0, 0, 0, 0);
  auto* button = new Fl_Button(0, 0, 0, 0, "Check Updates");
  button->color(0xF3633900);
  button->labelcolor(FL_WHITE);
  button->labelfont(2);
  button->labelsize(20);
  button->box(FL_RFLAT_BOX);
  button->shortcut(FL_Enter);
  row->fixed(button, 240);
  row->end();

  // Allocated once per build and never freed: the button's callback gets this pointer for as long
  // as the window lasts.
  auto* controls = new AboutControls{std::make_shared<UpdateStageCell>(), std::make_shared<OfferedUpdateCell>(),
                                     status, button};
  button->callback(check_updates_clicked, controls);

  window->end();
  pictures.keep();
  show_window(window);
  the_window = window;
  return std::nullopt;
}

}  // namespace qm
