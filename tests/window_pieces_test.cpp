// The toolkit pieces FLTK 1.3 lacks: the row/column layout group, picture scaling,
// ICO window icons and animated GIFs (decoding, disposal, playing on a canvas).
#include <gtest/gtest.h>
#include <gif_lib.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/app-gui-flex.h"
#include "assets/app-gui-images.h"
#include "support/screen-pixels.h"
#include "support/x-session.h"

namespace qm {
namespace {

// Plain rectangle with defaulted equality so gtest can compare whole widget geometries at once.
struct Box {
  int x, y, w, h;
  bool operator==(const Box&) const = default;
};
std::string show(const Box& b) { return fmt::format("({}, {}) {}x{}", b.x, b.y, b.w, b.h); }
// gtest looks this up by argument-dependent lookup and prints failing boxes in the same form as
// show.
void PrintTo(const Box& b, std::ostream* out) { *out << show(b); }
Box box_of(const Fl_Widget& w) { return {w.x(), w.y(), w.w(), w.h()}; }

TEST(FlexLayout, FixedChildrenKeepTheirSizeAndTheRestShareWhatIsLeft) {
  struct Case {
    std::string name;
    Fl_Flex::Direction direction;
    int gap;
    std::vector<int> fixed;  // per child, -1 for sharing
    std::vector<bool> hidden;
    // For the three-way share, 500 minus two gaps of 5 leaves 490, and 490 / 3 is 163 remainder 1,
    // so the first child gets 164 and they start at 150, 319 (150+164+5) and 487. In the FAQ row,
    // 10+20+10 plus three gaps of 5 is 55, leaving 445 for the sharing child. In the column,
    // 30+106+30 already exceeds the height of 80, so the last child gets 0 at y 641.
    std::vector<Box> expected;  // hidden children are not looked at
  };
  const std::vector<Case> cases = {
      {"row: filler then a fixed button at the right end (About)", Fl_Flex::ROW, 0, {-1, 240}, {false, false},
       {{150, 475, 260, 80}, {410, 475, 240, 80}}},
      {"row with a gap: fixed group, fixed trash, overflow leaves nothing to share", Fl_Flex::ROW, 2,
       {310, 300}, {false, false}, {{150, 475, 310, 80}, {462, 475, 300, 80}}},
      {"row: three sharing 500 - 2 gaps of 5 = 490, odd pixels go first", Fl_Flex::ROW, 5, {-1, -1, -1},
       {false, false, false}, {{150, 475, 164, 80}, {319, 475, 163, 80}, {487, 475, 163, 80}}},
      {"row: a hidden child takes no room and no gap", Fl_Flex::ROW, 5, {10, -1, 20, 10},
       {false, true, false, false}, {{150, 475, 10, 80}, {}, {165, 475, 20, 80}, {190, 475, 10, 80}}},
      {"row: spacers, a sharing question, arrow (FAQ)", Fl_Flex::ROW, 5, {10, -1, 20, 10},
       {false, false, false, false},
       {{150, 475, 10, 80}, {165, 475, 445, 80}, {615, 475, 20, 80}, {640, 475, 10, 80}}},
      {"column: fixed heights from the top, the last shares the rest", Fl_Flex::COLUMN, 0, {30, 106, 30, -1},
       {false, false, false, false},
       {{150, 475, 500, 30}, {150, 505, 500, 106}, {150, 611, 500, 30}, {150, 641, 500, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fl_Flex flex(150, 475, 500, 80, c.direction);
    std::vector<Fl_Box*> children;
    // The boxes are created while the flex is the current group, so they become its children, and
    // the flex owns and deletes them.
    for (std::size_t i = 0; i < c.fixed.size(); ++i) children.push_back(new Fl_Box(0, 0, 1, 1));
    flex.end();
    flex.gap(c.gap);
    for (std::size_t i = 0; i < c.fixed.size(); ++i) {
      // A negative entry leaves the child sharing; sizes and visibility are set before the one
      // explicit layout call.
      if (c.fixed[i] >= 0) flex.fixed(children[i], c.fixed[i]);
      if (c.hidden[i]) children[i]->hide();
    }
    flex.layout();
    for (std::size_t i = 0; i < c.fixed.size(); ++i) {
      if (c.hidden[i]) continue;
      EXPECT_EQ(box_of(*children[i]), c.expected[i]) << "child " << i << ": " << show(box_of(*children[i]));
    }
  }
}

// No layout() call appears here, so each check shows that fixed() and resize() lay the row out
// again by themselves.
TEST(FlexLayout, ResizingAndChangingAFixedSizeLayOutAgain) {
  Fl_Flex row(0, 0, 535, 0, Fl_Flex::ROW);
  auto* spacer = new Fl_Box(0, 0, 10, 10);
  auto* question = new Fl_Box(10, 0, 0, 0);
  row.end();
  row.gap(5);
  row.fixed(spacer, 10);
  // With a 535-wide row, the fixed spacer of 10 and a gap of 5 leave 520 for the question, which
  // starts at x 15.
  EXPECT_EQ(box_of(*question), (Box{15, 0, 520, 0}));
  row.resize(0, 40, 535, 70);  // the row gets its height later, as the FAQ rows do
  EXPECT_EQ(box_of(*spacer), (Box{0, 40, 10, 70}));
  EXPECT_EQ(box_of(*question), (Box{15, 40, 520, 70}));
  row.fixed(question, 100);
  row.fixed(spacer, -1);  // shares again: takes everything but the question and the gap
  // 535 minus the fixed 100 and the gap of 5 is 430 for the spacer, which puts the question at x
  // 435.
  EXPECT_EQ(box_of(*spacer), (Box{0, 40, 430, 70}));
  EXPECT_EQ(box_of(*question), (Box{435, 40, 100, 70}));
  EXPECT_EQ(row.fixed(spacer), -1);
  EXPECT_EQ(row.fixed(question), 100);
  EXPECT_TRUE(row.horizontal());
}

TEST(Scaling, SizesFollowProportionAndEnlargingRules) {
  struct Case {
    int dw, dh, w, h;
    bool proportional, expand;
    int ew, eh;
  };
  // In the proportional cases the image fits inside the box, so 200x100 into 84x84 uses the
  // smaller factor, 0.42, giving 84x42. Without proportion, a target bigger in either direction is
  // refused unless enlarging is allowed, as 500x100 towards 300x200 shows.
  const std::vector<Case> cases = {
      {256, 256, 32, 32, true, true, 32, 32},      // the loading window's logo
      {168, 168, 84, 84, true, true, 84, 84},      // the About logo
      {16, 16, 32, 32, true, true, 32, 32},        // enlarging allowed
      {16, 16, 32, 32, true, false, 16, 16},       // not allowed: stays
      {200, 100, 84, 84, true, true, 84, 42},      // fits inside, keeps the proportions
      {100, 200, 84, 84, true, false, 42, 84},     // shrinking is always allowed
      {720, 344, 720, 344, false, false, 720, 344},  // a poster at its own size
      {1440, 688, 720, 344, false, false, 720, 344},
      {700, 470, 650, 450, false, true, 650, 450},   // not proportional
      {700, 470, 800, 510, false, true, 800, 510},
      {700, 470, 800, 510, false, false, 700, 470},  // bigger one way: stays
      {500, 100, 300, 200, false, false, 500, 100},
  };
  for (const Case& c : cases) {
    const auto [w, h] = scaled_size(c.dw, c.dh, c.w, c.h, c.proportional, c.expand);
    EXPECT_EQ(w, c.ew) << fmt::format("{}x{} to {}x{} p{} e{}", c.dw, c.dh, c.w, c.h, c.proportional, c.expand);
    EXPECT_EQ(h, c.eh) << fmt::format("{}x{} to {}x{} p{} e{}", c.dw, c.dh, c.w, c.h, c.proportional, c.expand);
  }
}

TEST(Scaling, ResamplesBilinearly) {
  // One row of two RGB pixels, black then white; scaling to 8 wide should put interpolated greys
  // between them.
  const unsigned char pixels[] = {0, 0, 0, 255, 255, 255};  // black, white
  Fl_RGB_Image two(pixels, 2, 1, 3);
  auto wide = scale_image(two, 8, 1, false, true);
  ASSERT_NE(wide, nullptr);
  ASSERT_EQ(wide->w(), 8);
  const auto* out = reinterpret_cast<const unsigned char*>(wide->data()[0]);
  int greys = 0;
  // Only the red channel is read, and a value strictly between 20 and 235 counts as grey.
  for (int x = 0; x < 8; ++x) greys += out[x * 3] > 20 && out[x * 3] < 235 ? 1 : 0;
  EXPECT_GE(greys, 2) << "nearest-neighbour scaling has no grey in between";
  // scale_image must leave the toolkit's global scaling mode as it was before the call, which here
  // is nearest-neighbour.
  EXPECT_EQ(Fl_RGB_Image::RGB_scaling(), FL_RGB_SCALING_NEAREST);  // the toolkit's setting is back
  auto same = rgb_copy(two);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->w(), 2);
  // Byte 3 is the second pixel's red channel, so the copy must keep the white pixel's data.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(same->data()[0])[3], 255);
}

std::string stage(const std::string& name) { return std::string(QM_BINARY_DIR) + "/stage/images/" + name; }

TEST(IcoImage, PicksTheBiggestOrTheAskedSizeAndFailsCleanly) {
  Fl_ICO_Image biggest(stage("logo.ico").c_str());
  ASSERT_EQ(biggest.fail(), 0);
  EXPECT_EQ(biggest.w(), 256);
  EXPECT_EQ(biggest.h(), 256);
  EXPECT_EQ(biggest.d(), 4);
  const auto* px = reinterpret_cast<const unsigned char*>(biggest.data()[0]);
  EXPECT_EQ(px[3], 0) << "the corner around the rounded tile is transparent";
  // Row 128, column 40, four bytes per pixel; byte 3 is alpha, bytes 0 and 2 are red and blue.
  const std::size_t middle = (128 * 256 + 40) * 4;  // on the tile, left of the ring
  EXPECT_EQ(px[middle + 3], 255);
  EXPECT_GT(px[middle + 2], px[middle]) << "the tile is blue";
  Fl_ICO_Image small(stage("logo.ico").c_str(), 20);
  EXPECT_EQ(small.w(), 32);

  test::TempDir dir;
  // Unary plus turns the static constant into a plain int value, so gtest's by-reference
  // comparison needs no out-of-class definition.
  EXPECT_EQ(Fl_ICO_Image((dir.path() + "/missing.ico").c_str()).fail(), +Fl_Image::ERR_FILE_ACCESS);
  std::ofstream(dir.path() + "/junk.ico") << "not an icon at all";
  EXPECT_EQ(Fl_ICO_Image((dir.path() + "/junk.ico").c_str()).fail(), +Fl_Image::ERR_FORMAT);
}

// ---- animated GIF ----

struct GifFrame {
  // Placement of the frame on the logical screen; indices holds width*height entries, row by row.
  int left, top, width, height;
  std::vector<GifByteType> indices;  // palette: 0 red, 1 blue, 2 green, 3 white, 4 transparent
  int disposal;
  int delay_cs;
};

void write_gif(const std::string& path, int w, int h, const std::vector<GifFrame>& frames) {
  int error = 0;
  // The library writes errors into error; a null handle stops the helper through ASSERT_NE.
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  // Only five of the eight palette entries are given; the rest are zero-filled. The map size must
  // be a power of two.
  GifColorType colours[8] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(8, colours);
  // Graphics control extensions need the GIF89a header, which this call selects.
  EGifSetGifVersion(gif, true);
  ASSERT_NE(EGifPutScreenDesc(gif, w, h, 8, 0, map), GIF_ERROR);
  for (const GifFrame& f : frames) {
    // Each frame gets its disposal, no user-input wait, its delay in hundredths, and index 4 as
    // the transparent colour.
    GraphicsControlBlock control{f.disposal, false, f.delay_cs, 4};
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
    std::vector<GifByteType> line;
    for (int y = 0; y < f.height; ++y) {
      // Copies one row of indices at a time, so indices must hold at least height*width entries or
      // this reads past its end.
      line.assign(f.indices.begin() + y * f.width, f.indices.begin() + (y + 1) * f.width);
      EGifPutLine(gif, line.data(), f.width);
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
}

using Rgba = std::array<int, 4>;
// Reads RGBA assuming four bytes per pixel, the layout the decoded frames use.
Rgba pixel(const Fl_RGB_Image& image, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.data()[0]) + (y * image.w() + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}
constexpr Rgba kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kWhite{255, 255, 255, 255},
    kClear{0, 0, 0, 0};

class AnimatedGif : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/anim.gif";
    // Frame 0 paints everything red; frame 1 puts a 2x2 square at (1,1) whose top-left pixel is
    // transparent; frame 2 sets one green pixel at (3,3) and is to be undone; frame 3 puts white
    // at (0,0). The delays of 0 and 1 hundredths test the minimum delay.
    write_gif(path_, 4, 4,
              {
                  {0, 0, 4, 4, std::vector<GifByteType>(16, 0), DISPOSE_DO_NOT, 5},
                  {1, 1, 2, 2, {4, 1, 1, 1}, DISPOSE_BACKGROUND, 20},  // its first pixel lets red through
                  {3, 3, 1, 1, {2}, DISPOSE_PREVIOUS, 0},
                  {0, 0, 1, 1, {3}, DISPOSE_DO_NOT, 1},
              });
  }
  test::TempDir dir_;
  std::string path_;
};

TEST_F(AnimatedGif, FramesApplyTransparencyAndEachDisposal) {
  Fl_Anim_GIF_Image gif(path_.c_str());
  ASSERT_EQ(gif.fail(), 0);
  EXPECT_EQ(gif.w(), 4);
  EXPECT_EQ(gif.h(), 4);
  ASSERT_EQ(gif.frames(), 4);
  struct Expect {
    int frame, x, y;
    Rgba colour;
  };
  // Background disposal clears frame 1's square to transparent, not to the palette's red, and
  // previous disposal restores (3,3) to the red from before frame 2.
  const std::vector<Expect> expected = {
      {0, 0, 0, kRed},   {0, 3, 3, kRed},
      {1, 1, 1, kRed},   {1, 2, 1, kBlue},  {1, 2, 2, kBlue}, {1, 0, 0, kRed},
      {2, 1, 1, kClear}, {2, 2, 2, kClear}, {2, 3, 3, kGreen}, {2, 0, 0, kRed},  // frame 1 cleared its square
      {3, 3, 3, kRed},   {3, 0, 0, kWhite}, {3, 2, 2, kClear},  // frame 2's green was taken back
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(pixel(gif.frame_image(e.frame), e.x, e.y), e.colour) << "frame " << e.frame << " at " << e.x << "," << e.y;
  }
  EXPECT_DOUBLE_EQ(gif.delay(0), 0.05);
  EXPECT_DOUBLE_EQ(gif.delay(1), 0.2);
  // Delays of 0 and 1 hundredth are raised to 0.1 seconds; larger values are kept, so 5 becomes
  // 0.05.
  EXPECT_DOUBLE_EQ(gif.delay(2), 0.1);  // 0 and 1 hundredths play as a tenth of a second
  EXPECT_DOUBLE_EQ(gif.delay(3), 0.1);
}

TEST_F(AnimatedGif, ACanvasGetsTheImageAndTheSizeAndStartMovesOnAtOnce) {
  Fl_Box box(225, 100, 80, 80);
  // Giving a canvas sets it as the image, resizes it to the GIF's 4x4 while keeping its position,
  // and starts playing.
  Fl_Anim_GIF_Image gif(path_.c_str(), &box);
  EXPECT_EQ(box.image(), &gif);
  EXPECT_EQ(box.w(), 4);
  EXPECT_EQ(box.h(), 4);
  EXPECT_EQ(box.x(), 225);
  EXPECT_TRUE(gif.playing());
  EXPECT_EQ(gif.frame(), 1);  // starting shows the next frame at once
  // start() on a playing animation still returns true and steps one frame on at once.
  EXPECT_TRUE(gif.start());
  EXPECT_EQ(gif.frame(), 2);
  gif.stop();
  EXPECT_FALSE(gif.playing());

  Fl_Box quiet(0, 0, 80, 80);
  // The two flags combine as bits: no playing, frame 0 stays, and the canvas keeps its 80 width
  // while still taking the image.
  Fl_Anim_GIF_Image held(path_.c_str(), &quiet,
                         Fl_Anim_GIF_Image::DONT_START | Fl_Anim_GIF_Image::DONT_RESIZE_CANVAS);
  EXPECT_FALSE(held.playing());
  EXPECT_EQ(held.frame(), 0);
  EXPECT_EQ(quiet.w(), 80);
  EXPECT_EQ(quiet.image(), &held);
  // copy() returns a new image owned by the caller, held here so it is freed.
  auto copy = std::unique_ptr<Fl_Image>(held.copy());
  EXPECT_EQ(copy->w(), 4);
}

TEST_F(AnimatedGif, MissingOrBrokenFilesFail) {
  Fl_Box box(0, 0, 80, 80);
  Fl_Anim_GIF_Image missing((dir_.path() + "/none.gif").c_str(), &box);
  EXPECT_EQ(missing.fail(), +Fl_Image::ERR_FILE_ACCESS);
  // A failed load leaves the canvas with no image and its own size, and start() refuses to run.
  EXPECT_EQ(box.image(), nullptr);
  EXPECT_EQ(box.w(), 80);
  EXPECT_FALSE(missing.start());
  // Starts with a valid signature but has nothing after it, so it must fail as a format error, not
  // as file access.
  std::ofstream(dir_.path() + "/bad.gif") << "GIF89a but nothing after it";
  EXPECT_EQ(Fl_Anim_GIF_Image((dir_.path() + "/bad.gif").c_str()).fail(), +Fl_Image::ERR_FORMAT);
}

TEST_F(AnimatedGif, PlaysOnAShownCanvasAndPausesWhenItIsHidden) {
  // This test has its own X server, so the window and timers belong to it alone.
  test::XSession session;
  Fl_Window window(100, 100, "gif");
  Fl_Box box(10, 10, 80, 80);
  window.end();
  Fl_Anim_GIF_Image gif(path_.c_str(), &box, Fl_Anim_GIF_Image::DONT_START);
  window.show();
  ASSERT_TRUE(gif.start());
  std::vector<int> seen{gif.frame()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Records each frame change until six frames are seen or 20 seconds pass.
  while (seen.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    Fl::wait(0.05);
    if (gif.frame() != seen.back()) seen.push_back(gif.frame());
  }
  // Forward through the frames and round again; a loaded machine may run two frame
  // timers before this loop looks, so a frame can be passed over unseen.
  ASSERT_EQ(seen.size(), 6u);
  int advanced = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Adding 4 before the modulo makes the wrap from frame 3 to frame 0 count as one step forward
    // rather than minus three.
    const int step = (seen[i] - seen[i - 1] + 4) % 4;
    EXPECT_GE(step, 1);
    advanced += step;
  }
  // Five changes of at least one step each show a complete pass through the four frames and a move
  // into the next round.
  EXPECT_GE(advanced, 5);
  window.hide();
  // Hiding the window should stop playback, and the loop waits for that.
  EXPECT_TRUE(test::eventually([&] {
    Fl::wait(0.05);
    return !gif.playing();
  }));
  const int stopped_at = gif.frame();
  // About half a second of event handling must not move the frame once playing has stopped.
  for (int i = 0; i < 10; ++i) Fl::wait(0.05);
  EXPECT_EQ(gif.frame(), stopped_at);
}

}  // namespace
}  // namespace qm
