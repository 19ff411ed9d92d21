/*
 * GUI-thread jobs that register the window fonts and build the loading window, plus close_window,
 * which another thread calls to hide that window through the GUI thread.
 */
#include "assets/loadingUI.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Shared_Image.H>
#include <FL/Fl_Single_Window.H>

#include <memory>

#include "assets/app-gui-dialogs.h"
#include "assets/app-gui-images.h"
#include "assets/app-gui.h"
#include "assets/loadingUI-fonts.h"
#include "assets/splash-screen/index.h"

namespace qm {

GuiReply register_fonts_job(GuiPayload) {
  register_window_fonts();
  return std::nullopt;
}

GuiReply loading_window_job(GuiPayload) {
  // Fonts are registered here as well, so the window's labels get them even when
  // register_fonts_job has not run; repeating the call adds no second name rule.
  register_window_fonts();
  constexpr int kWidth = 600, kHeight = 350;
  auto window = std::make_unique<Fl_Single_Window>(kWidth, kHeight);
  // On the way out without a window, no widget made later may land in this one.
  struct CloseGroup {
    // The window's constructor makes it FLTK's current group, and the early returns skip
    // window->end(), so the current group is cleared here on every exit.
    ~CloseGroup() { Fl_Group::current(nullptr); }
  } close_group;
  centre_on_screen(window.get());
  auto* background = new Fl_Box(0, 0, kWidth, kHeight);
  // The boxes do not own their pictures; the window is never destroyed once shown.
  std::unique_ptr<Fl_RGB_Image> blend = gradient_background(kWidth, kHeight);
  window->color(0xFFFFFF00);
  window->border(0);
  window->resizable(nullptr);

  auto* spinner_box = new Fl_Box(kWidth / 2 - 75, kHeight / 2 - 75, 80, 80);
  auto spinner = std::make_unique<Fl_Anim_GIF_Image>("./images/loading-3.gif", spinner_box);
  if (spinner->fail()) return std::nullopt;

  auto* logo_box = new Fl_Box(kWidth / 2 - 16, kHeight / 2 - 16, 32, 32);
  Fl_Shared_Image* logo = Fl_Shared_Image::get("./images/logo.png");
  if (!logo) return std::nullopt;
  std::unique_ptr<Fl_RGB_Image> small_logo = scale_image(*logo, 32, 32, true, true);
  // The shared image is released once the scaled copy exists; its own reference count decides when
  // it is freed.
  logo->release();
  if (!small_logo) return std::nullopt;

  background->image(blend.release());
  logo_box->image(small_logo.release());
  window->end();
  window->show();
  window->Fl_Window::make_current();
  window->set_visible_focus();
  window->take_focus();
  bring_to_front(window.get());
  spinner.release()->start();  // lives with its canvas
  // The unique_ptr gives up the window only after it is shown; any earlier return deletes it
  // together with its boxes.
  Fl_Window* shown = window.release();
  keep_window(shown);
  return immediate_reply(payload::Window{shown});
}

void close_window(GuiPayload payload) {
  if (auto* window = std::get_if<payload::Window>(&payload)) {
    run_on_gui_thread(hide_window_job, payload::Window{window->handle});
  }
}

}  // namespace qm
