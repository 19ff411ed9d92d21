#include "assets/splash-screen/index.h"

#include <pthread.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Shared_Image.H>
#include <FL/Fl_Single_Window.H>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "assets/app-gui-dialogs.h"
#include "assets/app-gui-images.h"
#include "assets/app-gui.h"

namespace qm {

namespace {

constexpr int kWidth = 720, kHeight = 344;
constexpr auto kPeriod = std::chrono::seconds(2);

class SplashWindow : public Fl_Single_Window {
 public:
  SplashWindow() : Fl_Single_Window(kWidth, kHeight), state_(std::make_shared<SplashState>()) {}
  int handle(int event) override {
    splash_on_close(*state_, event);
    return Fl_Single_Window::handle(event);
  }
  const std::shared_ptr<SplashState>& state() const { return state_; }

 private:
  std::shared_ptr<SplashState> state_;
};

std::unique_ptr<Fl_RGB_Image> load_poster(const char* path) {
  Fl_Shared_Image* image = Fl_Shared_Image::get(path);
  if (!image) return nullptr;
  std::unique_ptr<Fl_RGB_Image> poster =
      image->fail() ? nullptr : scale_image(*image, kWidth, kHeight, false, false);
  image->release();
  return poster;
}

// Gives the frame its own copy of the poster unless the window has been hidden. The
// toolkit's lock is taken first, as the GUI thread holds it when a hide reaches
// splash_on_close: so no hide can slip in between the look at `running` and the change.
void show_poster(Fl_Box* frame, Fl_RGB_Image& poster, SplashState& state) {
  Fl::lock();
  bool running;
  {
    std::lock_guard lock(state.mutex);
    running = state.running;
  }
  if (running) {
    Fl_Image* before = frame->image();
    frame->image(poster.copy());
    delete before;
  }
  Fl::unlock();
}

}  // namespace

bool splash_on_close(SplashState& state, int event) {
  if (event == FL_CLOSE || event == FL_HIDE) {
    std::lock_guard lock(state.mutex);
    state.running = false;
    state.hidden.notify_all();
  }
  return false;
}

GuiReply hide_window_job(GuiPayload payload) {
  if (auto* window = std::get_if<payload::Window>(&payload)) {
    if (window->handle) window->handle->hide();
  }
  return std::nullopt;
}

GuiReply splash_window_job(GuiPayload) {
  auto window = std::make_unique<SplashWindow>();
  // On the way out without a window, no widget made later may land in this one.
  struct CloseGroup {
    ~CloseGroup() { Fl_Group::current(nullptr); }
  } close_group;
  centre_on_screen(window.get());
  auto* frame = new Fl_Box(0, 0, window->w(), window->h());
  frame->box(FL_NO_BOX);
  std::array<std::unique_ptr<Fl_RGB_Image>, 3> posters;
  for (std::size_t i = 0; i < posters.size(); ++i) {
    posters[i] = load_poster(kPosterPaths[i]);
    if (!posters[i]) return std::nullopt;  // the half-built window goes with `window`
  }
  frame->image(posters[0]->copy());
  auto* version = new Fl_Box(40, 158, 50, 30, kVersionLabel);
  version->box(FL_NO_BOX);
  version->labelcolor(0x10101000);
  version->labelsize(14);
  version->labelfont(FL_TIMES);
  window->border(0);
  window->resizable(nullptr);
  window->end();
  window->show();
  window->Fl_Window::make_current();
  window->set_visible_focus();
  window->take_focus();
  bring_to_front(window.get());

  std::thread rotation(splash_rotation_loop, std::move(posters), window->state(), frame);
  pthread_setname_np(rotation.native_handle(), "splash_rotation");
  rotation.detach();
  Fl_Window* shown = window.release();
  keep_window(shown);
  return immediate_reply(payload::Window{shown});
}

void splash_rotation_loop(std::array<std::unique_ptr<Fl_RGB_Image>, 3> posters, std::shared_ptr<SplashState> state,
                          Fl_Box* frame) {
  std::size_t index = posters.size();  // one past the last: the first change puts poster 0 up again
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->running) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    Fl::lock();
    if (frame->parent()) frame->parent()->redraw();
    Fl::unlock();
    Fl::awake();
    {
      std::unique_lock lock(state->mutex);
      // The period, cut short when the window is hidden meanwhile.
      state->hidden.wait_for(lock, kPeriod, [&] { return !state->running; });
      index = index + 1 < posters.size() ? index + 1 : 0;
    }
    show_poster(frame, *posters[index], *state);
  }
}

}  // namespace qm
