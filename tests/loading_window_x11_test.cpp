// The loading window under Xvfb and openbox: its geometry with a 150 x 150 spinner,
// windows from two runs, closing, and the pictures it cannot do without.
#include <gtest/gtest.h>

#include <FL/Fl_Box.H>

#include <filesystem>
#include <string>

#include "assets/app-gui-images.h"
#include "assets/loadingUI.h"
#include "support/gui-thread.h"

namespace qm {
namespace {

// Built from the QM_BINARY_DIR macro. It holds the fonts and images folders that working_folder
// copies, and the two-window test uses it directly as its working directory.
const std::string kStage = std::string(QM_BINARY_DIR) + "/stage";

// One GUI thread serves the whole suite. Each test gets its working directory restored, because
// working_folder and the two-window test both change it.
class LoadingWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gui_ = new test::GuiThread(); }
  static void TearDownTestSuite() {
    delete gui_;
    gui_ = nullptr;
  }
  void SetUp() override { previous_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(previous_); }

  // A working folder with the fonts and the chosen pictures of the stage folder.
  static void working_folder(const test::TempDir& dir, const std::vector<std::string>& pictures) {
    // The fonts folder is copied whole. The images folder starts empty and gets only the named
    // pictures, so a missing logo or spinner can be tested. The final change of working directory
    // is undone by TearDown.
    std::filesystem::copy(kStage + "/fonts", dir.path() + "/fonts");
    std::filesystem::create_directory(dir.path() + "/images");
    for (const auto& p : pictures) std::filesystem::copy(kStage + "/images/" + p, dir.path() + "/images/" + p);
    std::filesystem::current_path(dir.path());
  }

  // Declared inline, so the static pointer needs no definition outside the class.
  static inline test::GuiThread* gui_ = nullptr;
  std::filesystem::path previous_;
};

// Declared first: the fonts are not registered yet.
TEST_F(LoadingWindow, WithoutItsPicturesNothingIsShownButTheFontsAreRegistered) {
  // Font slot 2 is read on the GUI thread. It is not yet Raleway SemiBold only if no earlier test
  // in this process has loaded the fonts.
  std::string before;
  gui_->run([&] { before = Fl::get_font(2); });
  ASSERT_NE(before, "Raleway SemiBold");
  {
    test::TempDir dir;
    working_folder(dir, {"logo.png"});  // no spinner
    // With the spinner missing the job yields an empty payload, yet the check after this block
    // shows the fonts got registered anyway.
    EXPECT_TRUE(is_empty(run_on_gui_thread(loading_window_job, payload::Empty{})));
  }
  std::string after;
  gui_->run([&] { after = Fl::get_font(2); });
  EXPECT_EQ(after, "Raleway SemiBold");
  {
    test::TempDir dir;
    working_folder(dir, {"loading-3.gif"});  // no logo
    EXPECT_TRUE(is_empty(run_on_gui_thread(loading_window_job, payload::Empty{})));
  }
  // No 600 x 350 window may appear within 300 ms from either failed run.
  EXPECT_TRUE(test::wait_for_shown(*gui_, "", 600, 350, 0, std::chrono::milliseconds(300)).empty());
  close_window(payload::Empty{});  // returns at once
}

TEST_F(LoadingWindow, TwoRunsShowTwoWindowsAndClosingOneLeavesTheOther) {
  std::filesystem::current_path(kStage);
  GuiPayload first = run_on_gui_thread(loading_window_job, payload::Empty{});
  GuiPayload second = run_on_gui_thread(loading_window_job, payload::Empty{});
  ASSERT_TRUE(std::holds_alternative<payload::Window>(first));
  ASSERT_TRUE(std::holds_alternative<payload::Window>(second));
  Fl_Window* one = std::get<payload::Window>(first).handle;
  Fl_Window* two = std::get<payload::Window>(second).handle;
  EXPECT_NE(one, two);
  // Waits until both 600 x 350 windows are shown.
  auto shown = test::wait_for_shown(*gui_, "", 600, 350, 2);
  ASSERT_EQ(shown.size(), 2u);

  struct Geometry {
    int x, y, w, h;
    bool operator==(const Geometry&) const = default;
  };
  Geometry window{}, spinner{}, logo{}, logo_image{};
  bool border = true;
  int frame_before = -1;
  Fl_Anim_GIF_Image* animation = nullptr;
  // Centred, once the window manager has settled its placement.
  EXPECT_TRUE(test::eventually([&] {
    gui_->run([&] { window = {one->x(), one->y(), one->w(), one->h()}; });
    // On the 1280 x 800 test screen, centring gives x = (1280 - 600) / 2 = 340 and y = (800 - 350)
    // / 2 = 225.
    return window == Geometry{(1280 - 600) / 2, (800 - 350) / 2, 600, 350};
  }));
  gui_->run([&] {
    border = one->border();
    // The test reads child 1 as the spinner and child 2 as the logo.
    Fl_Widget* s = one->child(1);
    Fl_Widget* l = one->child(2);
    spinner = {s->x(), s->y(), s->w(), s->h()};
    logo = {l->x(), l->y(), l->w(), l->h()};
    logo_image = {0, 0, l->image()->w(), l->image()->h()};
    animation = dynamic_cast<Fl_Anim_GIF_Image*>(s->image());
    if (animation) frame_before = animation->frame();
  });
  EXPECT_EQ(window, (Geometry{(1280 - 600) / 2, (800 - 350) / 2, 600, 350}));
  EXPECT_FALSE(border);
  // 225 = (600 - 150) / 2 and 100 = (350 - 150) / 2. The 32 x 32 logo sits at 225 + (150 - 32) / 2
  // = 284 and 100 + 59 = 159.
  EXPECT_EQ(spinner, (Geometry{225, 100, 150, 150}));  // covers (225, 100) to (374, 249)
  EXPECT_EQ(logo, (Geometry{284, 159, 32, 32}));       // in its middle
  EXPECT_EQ(logo_image, (Geometry{0, 0, 32, 32}));
  ASSERT_NE(animation, nullptr);
  EXPECT_TRUE(test::eventually([&] {
    int now = frame_before;
    gui_->run([&] { now = animation->frame(); });
    // A frame number different from the one first read shows the animation is advancing.
    return now != frame_before;
  })) << "the spinner turns";
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
    // The crop 600x350+340+225 is the window rectangle computed above.
    test::run_program({"import", "-display", gui_->display(), "-window", "root", "-crop", "600x350+340+225",
                       "+repage", std::string(dir) + "/loading-window.png"});
  }

  close_window(std::move(first));
  // After the first close only one matching window may remain shown.
  EXPECT_TRUE(test::eventually([&] { return test::wait_for_shown(*gui_, "", 600, 350, 1, {}).size() == 1; }));
  bool one_visible = true, two_visible = false;
  gui_->run([&] {
    one_visible = one->visible();
    two_visible = two->visible();
  });
  EXPECT_FALSE(one_visible);
  EXPECT_TRUE(two_visible);
  close_window(std::move(second));
  EXPECT_TRUE(test::wait_for_shown(*gui_, "", 600, 350, 0).empty());
}

}  // namespace
}  // namespace qm
