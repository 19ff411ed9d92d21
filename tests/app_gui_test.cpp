// Shared window pieces: the text of dialog values, the dialog reading rule, the
// gradient background: its bytes and the pixels a window shows.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <fmt/format.h>

#include "assets/app-gui.h"
#include "support/x-session.h"

namespace qm {
namespace {

// Each case pairs a value with the text dialog_value_to_string must give. Integers print in full,
// down to the int64 extremes. Floats print without a trailing ".0" and keep the sign of negative
// zero. Text and Flag print their raw text or true/false.
TEST(DialogValueText, EachVariantAndTheFloatEdgeCases) {
  struct Case {
    DialogValue value;
    std::string text;
  };
  // 0.1 + 0.2 is not exactly 0.3 in binary, so its text keeps the 17 digits that read back to that
  // very sum instead of rounding to 0.3.
  const std::vector<Case> cases = {
      {DialogValue::Number(-7), "-7"},
      {DialogValue::Number(0), "0"},
      {DialogValue::Number(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {DialogValue::Number(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {DialogValue::Float(2.0), "2"},
      {DialogValue::Float(0.1), "0.1"},
      {DialogValue::Float(-0.5), "-0.5"},
      {DialogValue::Float(0.0), "0"},
      {DialogValue::Float(-0.0), "-0"},
      {DialogValue::Float(0.1 + 0.2), "0.30000000000000004"},
      {DialogValue::Float(123456789.125), "123456789.125"},
      {DialogValue::Float(1e15), "1000000000000000"},
      {DialogValue::Float(1e21), "1000000000000000000000"},  // where shortest forms switch to exponents
      {DialogValue::Float(1.5e300 / 1e300), "1.5"},
      {DialogValue::Float(1e-7), "0.0000001"},
      {DialogValue::Float(9007199254740993.0), "9007199254740992"},  // the nearest double
      {DialogValue::Text("ümlaut \"quoted\""), "ümlaut \"quoted\""},
      {DialogValue::Text(""), ""},
      {DialogValue::Flag(false), "false"},
      {DialogValue::Flag(true), "true"},
  };
  for (const Case& c : cases) {
    // On a failure the debug form is printed beside the texts, so a Number and a Text with the
    // same digits can be told apart.
    EXPECT_EQ(dialog_value_to_string(c.value), c.text) << dialog_value_debug(c.value);
  }
}

// The significant digits of a decimal text: no sign, point, exponent or outer zeros.
std::string significant_digits(const std::string& text) {
  // Worked example: "-0.00120e5" collects "000120" before the 'e', loses three leading zeros to
  // give "120", then the trailing zero to give "12". A text of only zeros, or with no digits at
  // all, gives "0".
  std::string digits;
  for (char ch : text) {
    // Digits after an exponent mark are its power, not significant digits, so a form like "1e+21"
    // reduces to "1", the same as a one followed by twenty-one zeros.
    if (ch == 'e' || ch == 'E') break;
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  // find_last_not_of cannot come back empty here, because a text of only zeros already returned
  // above.
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// The fixed values cover the ends of the double range: the largest, the smallest normal, the
// smallest subnormal and their negatives, as well as values just either side of where exponent
// forms usually begin.
TEST(DialogValueText, FloatsReadBackExactlyWithTheFewestDigitsAndNoExponent) {
  std::vector<double> values = {DBL_MAX, DBL_MIN, 5e-324, -DBL_MAX, 1.0 / 3.0, 2.0 / 3.0,
                                1e22,    1e23,    4.35,   0.000123, 65536.0,   1e-300};
  // A fixed seed makes every run test the same 3000 values, so a failure can be reproduced.
  std::mt19937_64 random(20261215);
  while (values.size() < 3000) {
    // Raw 64-bit patterns reach every exponent, subnormals included, far more evenly than uniform
    // real numbers would. Patterns that are NaN or infinity are skipped because they have no
    // decimal text to round-trip.
    const std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    const std::string text = dialog_value_to_string(DialogValue::Float(v));
    SCOPED_TRACE(fmt::format("{} gives {}", v, text));
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
    // Exact equality: the text must name the very same double, not a neighbour.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
    // As few digits as the shortest round-trip form has.
    EXPECT_EQ(significant_digits(text), significant_digits(fmt::format("{}", v)));
  }
  // 5e-324 is the smallest positive subnormal double, so its text has 323 zeros after the point
  // before the 5, that is 5 × 10^-324.
  const std::string tiny = dialog_value_to_string(DialogValue::Float(5e-324));
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  const std::string huge = dialog_value_to_string(DialogValue::Float(DBL_MAX));
  // DBL_MAX is about 1.8 × 10^308, so it has 309 integer digits: 17 significant ones followed by
  // 292 zeros.
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(huge, "17976931348623157" + std::string(292, '0'));
}

// The debug form wraps the value in its variant name. Text is quoted with its inner quotes
// escaped, and Flag shows as Bool.
TEST(DialogValueText, DebugFormNamesTheVariant) {
  EXPECT_EQ(dialog_value_debug(DialogValue::Number(-7)), "Number(-7)");
  EXPECT_EQ(dialog_value_debug(DialogValue::Float(2.5)), "Float(2.5)");
  EXPECT_EQ(dialog_value_debug(DialogValue::Text("say \"hi\"")), "Text(\"say \\\"hi\\\"\")");
  EXPECT_EQ(dialog_value_debug(DialogValue::Flag(false)), "Bool(false)");
}

// dialog_text returns a pointer to the string only when the key holds a Text variant; any other
// variant or a missing key gives nullptr.
TEST(DialogData, OnlyTextEntriesCount) {
  DialogData data;
  data.emplace("title", DialogValue::Text("Remove?"));
  data.emplace("payload", DialogValue::Number(42));
  data.emplace("respond", DialogValue::Flag(true));
  data.emplace("other", DialogValue::Float(1.5));
  ASSERT_NE(dialog_text(data, "title"), nullptr);
  EXPECT_EQ(*dialog_text(data, "title"), "Remove?");
  EXPECT_EQ(dialog_text(data, "payload"), nullptr);  // a Number reads as absent
  EXPECT_EQ(dialog_text(data, "respond"), nullptr);
  EXPECT_EQ(dialog_text(data, "other"), nullptr);
  EXPECT_EQ(dialog_text(data, "missing"), nullptr);
  // Replacing the Number with an empty Text shows that the variant, not the content, decides.
  data.insert_or_assign("payload", DialogValue::Text(""));
  ASSERT_NE(dialog_text(data, "payload"), nullptr);  // an empty text still counts
  EXPECT_EQ(*dialog_text(data, "payload"), "");
}

// One pixel position with the three colour bytes expected there.
struct Pixel {
  int x, y;
  unsigned char r, g, b;
};

// The edge cases: the corners, the centre and the anti-diagonal of t = 0.5.
const std::vector<Pixel> kWidePixels = {
    {0, 0, 234, 254, 255},   {300, 175, 244, 252, 248}, {599, 349, 254, 251, 241},
    {599, 0, 244, 252, 248}, {0, 349, 244, 252, 248},   {150, 262, 244, 252, 248},
};

// Each size is checked against exact byte values, down to the degenerate 2x2 and 1x1 images.
TEST(GradientBackground, ExactBytesOfTheEdgeCases) {
  struct Size {
    int width, height;
    std::vector<Pixel> pixels;
  };
  const std::vector<Size> sizes = {
      {600, 350, kWidePixels},
      {2, 2, {{0, 0, 234, 254, 255}, {1, 0, 239, 253, 251}, {0, 1, 239, 253, 251}, {1, 1, 244, 252, 248}}},
      {1, 1, {{0, 0, 234, 254, 255}}},
  };
  for (const Size& size : sizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
    auto image = gradient_background(size.width, size.height);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->w(), size.width);
    EXPECT_EQ(image->h(), size.height);
    // Depth 3 means three bytes per pixel, red, green and blue, with no alpha.
    EXPECT_EQ(image->d(), 3);
    // data()[0] is the single buffer holding all rows; the offset below takes rows to follow one
    // another with no padding.
    const auto* bytes = reinterpret_cast<const unsigned char*>(image->data()[0]);
    for (const Pixel& p : size.pixels) {
      // Worked example: in the 600-wide image, pixel (300, 175) starts at (175 × 600 + 300) × 3 =
      // 315900.
      const std::size_t at = (static_cast<std::size_t>(p.y) * size.width + p.x) * 3;
      EXPECT_EQ(bytes[at], p.r) << p.x << "," << p.y;
      EXPECT_EQ(bytes[at + 1], p.g) << p.x << "," << p.y;
      EXPECT_EQ(bytes[at + 2], p.b) << p.x << "," << p.y;
    }
  }
}

// Zero or negative sizes give no image, and so does a size whose byte count is too large to hold.
TEST(GradientBackground, NoPictureForSizesNobodyCanShow) {
  EXPECT_EQ(gradient_background(0, 10), nullptr);
  EXPECT_EQ(gradient_background(10, 0), nullptr);
  EXPECT_EQ(gradient_background(-5, 10), nullptr);
  EXPECT_EQ(gradient_background(40000, 20000), nullptr);  // 2.4e9 bytes: past the 32-bit size
}

// One X server for the whole program, made on first use: the toolkit keeps its display
// connection for the life of the process. Stopped when the tests are done.
test::XSession* x_server = nullptr;
// Tests call session() before making any window so the X server exists first; the object is only
// freed by StopXServer.
test::XSession& session() {
  if (x_server == nullptr) x_server = new test::XSession();
  return *x_server;
}
// A gtest environment whose TearDown runs once after all tests, ending the shared X server.
class StopXServer : public ::testing::Environment {
 public:
  void TearDown() override {
    delete x_server;
    x_server = nullptr;
  }
};
// Registering during static initialisation puts the environment in place before the tests run;
// gtest takes ownership of the StopXServer object.
[[maybe_unused]] auto* const stop_x_server = ::testing::AddGlobalTestEnvironment(new StopXServer);

// Lets the toolkit handle what is pending for a moment.
void pump(double seconds) {
  // Each Fl::wait may return early when an event arrives, so the loop bounds the number of waits,
  // about seconds / 0.02, rather than the time that passes.
  const double step = 0.02;
  for (double t = 0; t < seconds; t += step) Fl::wait(step);
}

TEST(GradientBackground, AWindowShowsTheExactPixels) {
  // Starts the shared X server before any window is made.
  session();
  Fl_Window window(600, 350, "gradient");
  Fl_Box box(0, 0, 600, 350);
  // FL_NO_BOX keeps the box from painting a background, so only the image is drawn.
  box.box(FL_NO_BOX);
  auto image = gradient_background(600, 350);
  // image keeps ownership; the box only receives a raw pointer to it.
  box.image(image.get());
  window.end();
  window.show();
  // Waits up to 200 short pumps, roughly four seconds, for the window to be mapped.
  for (int i = 0; i < 200 && !window.visible(); ++i) pump(0.02);
  ASSERT_TRUE(window.visible());
  // One RGB triple per pixel, laid out like the gradient's own buffer, so the same offsets apply.
  std::vector<unsigned char> shown(600 * 350 * 3);
  auto matches = [&] {
    for (const Pixel& p : kWidePixels) {
      const std::size_t at = (static_cast<std::size_t>(p.y) * 600 + p.x) * 3;
      if (shown[at] != p.r || shown[at + 1] != p.g || shown[at + 2] != p.b) return false;
    }
    return true;
  };
  // A busy server may expose the window late: read until the picture is in, for a while.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Each attempt forces a redraw, lets it be processed, then reads the pixels back. make_current
    // is needed because fl_read_image reads from the current drawing target.
    window.redraw();
    pump(0.1);
    window.make_current();
    fl_read_image(shown.data(), 0, 0, 600, 350);
    // Stops at the first read where every checked pixel matches; after 50 misses, the last read is
    // the one reported below.
    if (matches()) break;
  }
  for (const Pixel& p : kWidePixels) {
    const std::size_t at = (static_cast<std::size_t>(p.y) * 600 + p.x) * 3;
    EXPECT_EQ(shown[at], p.r) << p.x << "," << p.y;
    EXPECT_EQ(shown[at + 1], p.g) << p.x << "," << p.y;
    EXPECT_EQ(shown[at + 2], p.b) << p.x << "," << p.y;
  }
  window.hide();
}

}  // namespace
}  // namespace qm
