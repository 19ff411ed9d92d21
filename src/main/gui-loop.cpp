#include "main/gui-loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Shared_Image.H>

#include "main/gui-jobs.h"
#include "main/widget-scheme.h"
#include "platform/display.h"

namespace qm {

namespace {

// The toolkit's own "for ever": its wait then blocks in select() with no time-out.
// Fl::wait() without an argument is not that in this toolkit version: it returns at
// once while no window is shown, which would spin the loop.
constexpr double kForever = 1e20;

void define_optional_boxtypes() {
  fl_define_FL_ROUND_UP_BOX();
  fl_define_FL_SHADOW_BOX();
  fl_define_FL_ROUNDED_BOX();
  fl_define_FL_RFLAT_BOX();
  fl_define_FL_RSHADOW_BOX();
  fl_define_FL_DIAMOND_BOX();
  fl_define_FL_OVAL_BOX();
  fl_define_FL_PLASTIC_UP_BOX();
  fl_define_FL_GTK_UP_BOX();
  fl_define_FL_GLEAM_UP_BOX();
  fl_define_FL_SHADOW_LABEL();
  fl_define_FL_ENGRAVED_LABEL();
  fl_define_FL_EMBOSSED_LABEL();
}

}  // namespace

void init_toolkit() {
  if (Fl::lock() != 0) {
    std::fputs("Fatal: the GUI toolkit was built without thread support.\n", stderr);
    std::exit(-1);
  }
  define_optional_boxtypes();
  fl_register_images();
  Fl::scheme("base");
  install_widget_scheme();
  platform::connect_display();
}

void gui_loop_pass() {
  Fl::wait(kForever);
  // One wake-up can stand for several jobs posted close together: run them all now
  // rather than leave any waiting for an unrelated event.
  while (std::optional<GuiJob> job = take_gui_job()) run_gui_job(std::move(*job));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void gui_loop() {
  for (;;) gui_loop_pass();
}

}  // namespace qm
