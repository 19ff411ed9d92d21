// The window fonts: full names from the naming table, registration for this process,
// and each toolkit slot drawing exactly the face it was given, under a private X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xft/Xft.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/loadingUI-fonts.h"
#include "lib/process-flags.h"
#include "support/screen-pixels.h"
#include "support/x-session.h"

namespace qm {
namespace {

// Every path below is built from this directory, and the WindowFonts tests switch the working
// directory to it because registration looks for fonts relative to the current directory.
const std::string kStage = std::string(QM_BINARY_DIR) + "/stage";

// Pairs a toolkit font slot with the file that should fill it and the full name its naming table
// must give.
struct Face {
  int slot;
  const char* file;
  const char* full_name;
};
const std::vector<Face> kFaces = {
    {0, "Raleway-Regular.ttf", "Raleway Regular"},
    {1, "Raleway-Bold.ttf", "Raleway Bold"},
    {2, "Raleway-SemiBold.ttf", "Raleway SemiBold"},
    {3, "Raleway-Medium.ttf", "Raleway Medium"},
};

// Real fonts must yield their full names, and a missing path, a directory or a file without a font
// header must each fail; only the last case's error text is pinned down.
TEST(FontFullName, ReadsNameFourOrSaysWhyNot) {
  for (const Face& f : kFaces) {
    auto name = font_full_name(kStage + "/fonts/" + f.file);
    ASSERT_TRUE(name.has_value()) << f.file << ": " << name.error();
    EXPECT_EQ(*name, f.full_name);
  }
  test::TempDir dir;
  EXPECT_FALSE(font_full_name(dir.path() + "/none.ttf").has_value());
  EXPECT_FALSE(font_full_name(dir.path()).has_value());  // a folder
  std::ofstream(dir.path() + "/junk.ttf") << "this is not a font";
  auto junk = font_full_name(dir.path() + "/junk.ttf");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error(), "not a TrueType font");
}

}  // namespace
}  // namespace qm

// The toolkit's current Xft font; exported by the library, declared only for its own sources.
extern void* fl_xftfont;

namespace qm {
namespace {

// The file the toolkit opened for the current font.
std::string current_font_file() {
  // Stays null until the toolkit has loaded a font through fl_font, so an empty string here means
  // no font was loaded.
  auto* font = static_cast<XftFont*>(fl_xftfont);
  if (!font) return {};
  FcChar8* file = nullptr;
  // The file path comes from the fontconfig pattern the Xft font was matched with, not from the
  // toolkit's own tables.
  if (FcPatternGetString(font->pattern, FC_FILE, 0, &file) != FcResultMatch) return {};
  std::error_code error;
  // The error_code overload keeps an odd path from throwing, and canonical form lets the result
  // match the canonical stage paths compared against it.
  return std::filesystem::weakly_canonical(reinterpret_cast<const char*>(file), error).string();
}

// All tests in this suite share one private X server and one toolkit display connection.
class WindowFonts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new test::XSession();
    // The display can only open after the X session exists, so the order of these two lines
    // matters.
    fl_open_display();
  }
  static void TearDownTestSuite() {
    // Closed before the session is deleted, so the toolkit never holds a connection to a server
    // that has gone away.
    fl_close_display();
    delete session_;
  }
  // Tests change the working directory, and restoring it keeps later tests from resolving paths
  // against a temporary folder.
  void SetUp() override { previous_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(previous_); }

  static inline test::XSession* session_ = nullptr;
  std::filesystem::path previous_;
};

TEST_F(WindowFonts, ABrokenOrMissingFileLeavesItsSlotAndSaysSoInDebugMode) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/fonts");
  for (const char* kept : {"Raleway-Regular.ttf", "Raleway-SemiBold.ttf"}) {
    std::filesystem::copy_file(kStage + "/fonts/" + kept, dir.path() + "/fonts/" + kept);
  }
  // Bold gets a file that is not a font and Medium gets no file at all, so the two failure
  // messages can be checked.
  std::ofstream(dir.path() + "/fonts/Raleway-Bold.ttf") << "truncated";  // Medium is missing
  // The old names of slots 1 and 3 are copied into strings so they can be compared by text after
  // registration.
  const std::string bold_before = Fl::get_font(1), medium_before = Fl::get_font(3);
  std::filesystem::current_path(dir.path());
  // The failure lines are printed only while the debug switch is on, so stdout is captured just
  // around the registration call.
  set_debug_switch(true);
  testing::internal::CaptureStdout();
  register_window_fonts();
  const std::string lines = testing::internal::GetCapturedStdout();
  set_debug_switch(false);
  EXPECT_EQ(Fl::get_font(1), bold_before);
  EXPECT_EQ(Fl::get_font(3), medium_before);
  EXPECT_STREQ(Fl::get_font(0), "Raleway Regular");
  EXPECT_STREQ(Fl::get_font(2), "Raleway SemiBold");
  EXPECT_EQ(lines,
            "Font ./fonts/Raleway-Bold.ttf not registered: not a TrueType font\n"
            "Font ./fonts/Raleway-Medium.ttf not registered: no such file\n");
}

TEST_F(WindowFonts, EachSlotDrawsTheFaceItWasGivenAndTimesStaysTimes) {
  std::filesystem::current_path(kStage);
  // The second pass registers again into slots that are already filled and must give the same
  // names and files.
  for (int run = 0; run < 2; ++run) {  // a second run changes nothing
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    register_window_fonts();
    Fl_Window window(10, 10);
    window.show();
    // Making the shown window current lets fl_font load a real Xft font, which current_font_file
    // then reads.
    window.make_current();
    for (const Face& f : kFaces) {
      EXPECT_STREQ(Fl::get_font(f.slot), f.full_name);
      fl_font(f.slot, 24);
      EXPECT_EQ(current_font_file(), std::filesystem::canonical(kStage + "/fonts/" + f.file).string())
          << "slot " << f.slot;
    }
    // Slot 8, the toolkit's Times, must keep its own face after registration.
    fl_font(FL_TIMES, 24);
    EXPECT_EQ(current_font_file().find("Raleway"), std::string::npos) << current_font_file();
    window.hide();
  }
}

TEST_F(WindowFonts, LabelsInTheFourSlotsLookTheirWeight) {
  std::filesystem::current_path(kStage);
  register_window_fonts();
  Fl_Window window(0, 0, 420, 250, "fonts");
  window.color(FL_WHITE);
  // The same text in every slot, so that only the face makes a difference.
  const char* texts[] = {"Quillmate writes 0", "Quillmate writes 1", "Quillmate writes 2", "Quillmate writes 3",
                         "Quillmate writes 8"};
  const int slots[] = {0, 1, 2, 3, 8};
  for (int i = 0; i < 5; ++i) {
    // Each label sits in its own 46-pixel band, 40 pixels tall, starting 10 pixels down, the same
    // bands that ink counts over.
    auto* label = new Fl_Box(10, 10 + i * 46, 400, 40, texts[i]);
    label->labelfont(static_cast<Fl_Font>(slots[i]));
    label->labelsize(26);
    label->labelcolor(FL_BLACK);
    label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  }
  window.end();
  window.show();
  // Dark pixels per line: heavier faces lay down more ink for the same text.
  std::vector<test::Rgb> shot;
  // Counts pixels in a line's band whose r+g+b is below 300, so black text counts and the white
  // background does not.
  auto ink = [&](int line) {
    int n = 0;
    for (int y = 10 + line * 46; y < 50 + line * 46; ++y) {
      for (int x = 0; x < 420; ++x) {
        const auto& p = shot[static_cast<std::size_t>(y) * 420 + x];
        n += p.r + p.g + p.b < 300 ? 1 : 0;
      }
    }
    return n;
  };
  // Polls until the grab has the full 420x250 size and every line has at least 300 dark pixels,
  // meaning all five labels have been drawn.
  ASSERT_TRUE(test::eventually([&] {
    Fl::wait(0.05);
    shot = test::grab_screen(session_->display(), window.x(), window.y(), 420, 250);
    if (shot.size() != 420u * 250u) return false;
    for (int line = 0; line < 5; ++line) {
      if (ink(line) < 300) return false;
    }
    return true;
  }));
  // Saves a picture only when the environment names a directory for it.
  if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
    test::grab_screen(session_->display(), window.x(), window.y(), 420, 250, std::string(dir) + "/fonts.png");
  }
  // Slots 0, 3, 2 and 1 hold Regular, Medium, SemiBold and Bold, so ink must rise in that slot
  // order.
  EXPECT_LT(ink(0), ink(3));  // Regular < Medium < SemiBold < Bold
  EXPECT_LT(ink(3), ink(2));
  EXPECT_LT(ink(2), ink(1));
  window.hide();
}

}  // namespace
}  // namespace qm
