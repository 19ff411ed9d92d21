// The splash screen under Xvfb and openbox: the posters in their order over about
// seven seconds, no splash without every poster, and no change once it is hidden.
#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/splash-screen/index.h"
#include "support/desktop-services.h"
#include "support/gui-thread.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
const std::string kStage = std::string(QM_BINARY_DIR) + "/stage";
constexpr int kX = (1280 - 720) / 2, kY = (800 - 344) / 2;

// Plain posters, one colour each, that a pixel sample tells apart.
const test::Rgb kPosterColours[] = {{200, 40, 40}, {40, 160, 60}, {40, 70, 200}};

class Splash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gui_ = new test::GuiThread(); }
  static void TearDownTestSuite() {
    delete gui_;
    gui_ = nullptr;
  }
  void SetUp() override { previous_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(previous_); }

  void posters(int count) {
    std::filesystem::create_directory(dir_.path() + "/images");
    for (int i = 0; i < count; ++i) {
      const test::Rgb c = kPosterColours[i];
      test::run_program({"convert", "-size", "720x344",
                         "xc:rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")",
                         dir_.path() + "/" + kPosterPaths[static_cast<std::size_t>(i)]});
    }
    std::filesystem::current_path(dir_.path());
  }

  // Which poster the window shows at a sample point: 0 to 2, or -1. Read by the GUI
  // thread from the window itself, which stays quick on a loaded machine.
  static int poster_shown(Fl_Window* window) {
    unsigned char px[3] = {0, 0, 0};
    gui_->run([&] {
      if (!window->shown()) return;
      window->make_current();
      fl_read_image(px, 500, 250, 1, 1);
    });
    for (int i = 0; i < 3; ++i) {
      const test::Rgb c = kPosterColours[i];
      if (std::abs(px[0] - c.r) <= 20 && std::abs(px[1] - c.g) <= 20 && std::abs(px[2] - c.b) <= 20) return i;
    }
    return -1;
  }

  static Fl_Image* frame_image(Fl_Window* window) {
    Fl_Image* image = nullptr;
    gui_->run([&] { image = window->child(0)->image(); });
    return image;
  }

  static Fl_Window* show_splash() {
    GuiPayload answer = run_on_gui_thread(splash_window_job, payload::Empty{});
    auto* window = std::get_if<payload::Window>(&answer);
    return window ? window->handle : nullptr;
  }

  static void hide(Fl_Window* window) { run_on_gui_thread(hide_window_job, payload::Window{window}); }

  static inline test::GuiThread* gui_ = nullptr;
  test::TempDir dir_;
  std::filesystem::path previous_;
};

TEST_F(Splash, AnyPosterMissingGivesNoSplashAndNoThread) {
  for (int count : {0, 1, 2}) {
    SCOPED_TRACE(count);
    posters(count);
    EXPECT_EQ(show_splash(), nullptr);
    EXPECT_EQ(test::threads_named("splash_rotation"), 0);
    EXPECT_TRUE(test::wait_for_shown(*gui_, "", 720, 344, 0, 200ms).empty());
  }
  EXPECT_TRUE(is_empty(run_on_gui_thread(hide_window_job, payload::Empty{})));  // the close job ignores it
}

TEST_F(Splash, PostersFollowInTheirOrderUnderTheVersionAndStopOnceHidden) {
  posters(3);
  const auto start = std::chrono::steady_clock::now();
  Fl_Window* window = show_splash();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(test::threads_named("splash_rotation"), 1);
  ASSERT_EQ(test::wait_for_shown(*gui_, "", 720, 344).size(), 1u);
  bool border = true;
  int x = 0, y = 0;
  // Centred; the window manager may report its own placement first.
  EXPECT_TRUE(test::eventually([&] {
    gui_->run([&] {
      border = window->border();
      x = window->x();
      y = window->y();
    });
    return x == kX && y == kY;
  })) << x << "," << y;
  EXPECT_FALSE(border);
  // The version label is printed dark over the poster.
  EXPECT_TRUE(test::eventually(
      [&] { return test::count_near(test::grab_screen(gui_->display(), kX + 40, kY + 158, 50, 30), {16, 16, 16}, 60) > 20; }));

  // About seven seconds of samples (more on a slow machine): 0 for about two periods, then 1 and 2.
  std::vector<int> order;
  double first_change = 0;
  while (order.size() < 3 && std::chrono::steady_clock::now() - start < 20s) {
    const int shown = poster_shown(window);
    if (shown >= 0 && (order.empty() || order.back() != shown)) {
      if (order.size() == 1) first_change = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      order.push_back(shown);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GT(first_change, 3.0) << "poster 0 stays up for two periods";
  hide(window);
  const Fl_Image* at_hide = frame_image(window);
  EXPECT_TRUE(test::eventually([] { return test::threads_named("splash_rotation") == 0; }, 5s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(frame_image(window), at_hide) << "the poster changed after the window was hidden";
  hide(window);  // the start-up's close job on a window hidden already: no effect
}

TEST_F(Splash, HiddenDuringThePeriodItNeverChangesThePosterAgain) {
  posters(3);
  Fl_Window* window = show_splash();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(test::wait_for_shown(*gui_, "", 720, 344).size(), 1u);
  std::this_thread::sleep_for(1s);  // the poster thread sleeps its first period
  const Fl_Image* before = frame_image(window);
  hide(window);
  EXPECT_TRUE(test::eventually([] { return test::threads_named("splash_rotation") == 0; }, 3s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(frame_image(window), before);
}

TEST_F(Splash, ThePostersOfTheProgramLookFinished) {
  std::filesystem::current_path(kStage);
  Fl_Window* window = show_splash();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(test::wait_for_shown(*gui_, "", 720, 344).size(), 1u);
  EXPECT_TRUE(test::eventually(
      [&] { return test::count_near(test::grab_screen(gui_->display(), kX + 40, kY + 158, 50, 30), {16, 16, 16}, 60) > 20; }));
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
    test::run_program({"import", "-display", gui_->display(), "-window", "root", "-crop", "720x344+280+228", "+repage",
                       std::string(dir) + "/splash-0.png"});
  }
  hide(window);
}

}  // namespace
}  // namespace qm
