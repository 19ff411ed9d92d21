// The splash screen: a borderless picture window shown while the program starts, in
// which three posters take turns under the program's version, changed by a thread of
// its own until the window is hidden.
#pragma once

#include <array>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "main/gui-jobs.h"

class Fl_Box;
class Fl_RGB_Image;

namespace qm {

inline constexpr const char* kVersionLabel = "V2.3.5.0";
inline constexpr std::array<const char*, 3> kPosterPaths = {
    "./images/startup-poster-v2.jpg", "./images/startup-poster2-v2.jpg", "./images/startup-poster3-v2.jpg"};

// Shared by the window's event handler and the poster thread.
struct SplashState {
  std::mutex mutex;
  std::condition_variable hidden;  // lets the poster thread end as soon as the window is hidden
  bool running = true;
};

// Builds and shows the splash window and starts the poster thread; answers with the
// window at once. Nothing, no window and no thread when a poster cannot be loaded.
GuiReply splash_window_job(GuiPayload payload);

// Hides the window a Window payload holds; any other payload is released. Answers nothing.
GuiReply hide_window_job(GuiPayload payload);

// The splash window's event handler: a close or a hide stops the posters. Never uses
// the event.
bool splash_on_close(SplashState& state, int event);

// The poster thread's body: poster 0 stays for two periods, then 1, 2, 0, ... one
// period each (2 s), until the window is hidden. `frame` is the poster frame.
void splash_rotation_loop(std::array<std::unique_ptr<Fl_RGB_Image>, 3> posters, std::shared_ptr<SplashState> state,
                          Fl_Box* frame);

}  // namespace qm
