// The toolkit as the program sets it up: the colours of its scheme and flat boxes,
// checked in the pixels of a real window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include "main/gui-loop.h"
#include "support/x-session.h"

namespace qm {
namespace {

struct Rgb {
  unsigned char r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb colour_of(Fl_Color c) {
  unsigned char r, g, b;
  Fl::get_color(c, r, g, b);
  return {r, g, b};
}

class WidgetScheme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new test::XSession();
    init_toolkit();
  }
  static void TearDownTestSuite() { delete session_; }
  static inline test::XSession* session_ = nullptr;
};

TEST_F(WidgetScheme, SetsTheSchemeAndItsSixColours) {
  ASSERT_NE(Fl::scheme(), nullptr);
  EXPECT_EQ(std::string(Fl::scheme()), "gtk+");
  EXPECT_EQ(colour_of(FL_BACKGROUND_COLOR), (Rgb{217, 228, 241}));
  EXPECT_EQ(colour_of(FL_BACKGROUND2_COLOR), (Rgb{255, 255, 255}));
  EXPECT_EQ(colour_of(FL_FOREGROUND_COLOR), (Rgb{30, 57, 91}));
  EXPECT_EQ(colour_of(FL_INACTIVE_COLOR), (Rgb{53, 73, 106}));
  EXPECT_EQ(colour_of(FL_SELECTION_COLOR), (Rgb{51, 51, 51}));
  EXPECT_EQ(colour_of(16), (Rgb{234, 241, 250}));
}

TEST_F(WidgetScheme, ButtonsAndInputsAreFlatWithAnOutline) {
  Fl_Window window(300, 200, "scheme");
  Fl_Button button(20, 20, 120, 40, "");
  Fl_Input input(20, 100, 200, 30);
  window.end();
  window.show();
  for (int i = 0; i < 200 && !window.visible(); ++i) Fl::wait(0.02);
  std::vector<unsigned char> shot(300 * 200 * 3);
  // A busy server may expose the window late: read until the input's white is in.
  for (int attempt = 0; attempt < 50; ++attempt) {
    window.redraw();
    for (int i = 0; i < 5; ++i) Fl::wait(0.02);
    window.make_current();
    fl_read_image(shot.data(), 0, 0, 300, 200);
    const std::size_t white = (static_cast<std::size_t>(115) * 300 + 120) * 3;
    if (shot[white] == 255 && shot[white + 1] == 255 && shot[white + 2] == 255) break;
  }
  auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 300 + x) * 3;
    return Rgb{shot[i], shot[i + 1], shot[i + 2]};
  };
  const Rgb background{217, 228, 241};
  EXPECT_EQ(at(5, 5), background);  // the window itself
  // The button: one even fill of the background colour, no bevel or gradient.
  for (int y = 22; y < 58; y += 5) {
    for (int x = 22; x < 138; x += 7) ASSERT_EQ(at(x, y), background) << x << "," << y;
  }
  // ... inside a one-pixel outline, darker than the fill and the same all round.
  const Rgb edge = at(20, 20);
  EXPECT_LT(edge.r + edge.g + edge.b, background.r + background.g + background.b);
  EXPECT_EQ(at(139, 20), edge);
  EXPECT_EQ(at(20, 59), edge);
  EXPECT_EQ(at(139, 59), edge);
  EXPECT_EQ(at(80, 20), edge);
  // The input: white inside a stronger outline.
  EXPECT_EQ(at(120, 115), (Rgb{255, 255, 255}));
  const Rgb input_edge = at(20, 100);
  EXPECT_LT(input_edge.r + input_edge.g + input_edge.b, 3 * 255);
  EXPECT_EQ(at(219, 129), input_edge);
  window.hide();
}

}  // namespace
}  // namespace qm
