/*
 * Turns dialog values into text, looks up text entries, positions windows and builds the gradient
 * background. dialog_value_to_string dispatches on the variant's kind and sends Floats through
 * float_text, which rewrites the shortest scientific form from to_chars without an exponent.
 * dialog_value_debug wraps the same text in the kind's name, with Text quoted by fmt's debug
 * format. gradient_background fills an RGB buffer and hands its ownership to the image it returns.
 */
#include "assets/app-gui.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <FL/Fl.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Window.H>
#include <fmt/format.h>

#include "platform/window-front.h"

namespace qm {

namespace {

std::string float_text(double value) {
  // The shortest digits that read back as the same double come from the scientific
  // form; they are then written out positionally, padded with zeros, never with an
  // exponent: 1e21 gives twenty-two digits, 5e-324 a long run of zeros before the 5.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (result.ec != std::errc{}) return fmt::format("{}", value);
  const std::string_view form(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = form.find('e');
  if (e == std::string_view::npos) return std::string(form);  // inf, nan
  std::string text;
  std::size_t at = 0;
  if (form[0] == '-') {
    text.push_back('-');
    at = 1;
  }
  std::string digits;
  for (std::size_t i = at; i < e; ++i) {
    if (form[i] != '.') digits.push_back(form[i]);
  }
  int exponent = 0;
  // The '+' is skipped because from_chars does not accept a leading plus. Example: "1.5e+02" gives
  // digits "15" and exponent 2, so before_point is 3 and the text is "150".
  std::from_chars(form.data() + e + 1 + (form[e + 1] == '+' ? 1 : 0), form.data() + form.size(), exponent);
  const int before_point = exponent + 1;  // digits in front of the decimal point
  const int count = static_cast<int>(digits.size());
  // Example: "1.25e-03" gives before_point -2 and the text "0.00125". 2.0 comes out as "2e+00",
  // with before_point 1 equal to the count, so the text is "2".
  if (before_point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-before_point), '0');
    text += digits;
  } else if (before_point >= count) {
    text += digits;
    text.append(static_cast<std::size_t>(before_point - count), '0');
  } else {
    text.append(digits, 0, static_cast<std::size_t>(before_point));
    text.push_back('.');
    text.append(digits, static_cast<std::size_t>(before_point));
  }
  return text;
}

}  // namespace

std::string dialog_value_to_string(const DialogValue& value) {
  switch (value.kind()) {
    case DialogValue::Kind::Number: return fmt::format("{}", std::get<0>(value.storage()));
    case DialogValue::Kind::Float: return float_text(std::get<1>(value.storage()));
    case DialogValue::Kind::Text: return std::get<2>(value.storage());
    case DialogValue::Kind::Flag: return std::get<3>(value.storage()) ? "true" : "false";
  }
  return {};
}

std::string dialog_value_debug(const DialogValue& value) {
  switch (value.kind()) {
    case DialogValue::Kind::Number: return fmt::format("Number({})", dialog_value_to_string(value));
    case DialogValue::Kind::Float: return fmt::format("Float({})", dialog_value_to_string(value));
    case DialogValue::Kind::Text: return fmt::format("Text({:?})", std::get<2>(value.storage()));
    case DialogValue::Kind::Flag: return fmt::format("Bool({})", dialog_value_to_string(value));
  }
  return {};
}

const std::string* dialog_text(const DialogData& data, std::string_view key) {
  // The key is copied because the map's lookup takes a std::string.
  const auto it = data.find(std::string(key));
  return it == data.end() ? nullptr : it->second.text();
}

void centre_on_screen(Fl_Window* window) {
  int sx, sy, sw, sh;
  Fl::screen_xywh(sx, sy, sw, sh, 0);
  // Integer halving. Example: a screen 1920 wide at x 0 and a window 800 wide give x 560. A window
  // bigger than the screen starts before the screen's left edge.
  window->position(sx + (sw - window->w()) / 2, sy + (sh - window->h()) / 2);
}

void bring_to_front(Fl_Window* window) {
  if (window == nullptr || !window->shown()) return;
  platform::bring_window_to_front(*window);
}

std::unique_ptr<Fl_RGB_Image> gradient_background(std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1) return nullptr;
  // The product is computed in 64 bits, so 30000 x 30000 x 3 (2.7e9) is caught instead of
  // overflowing int.
  const std::int64_t size = std::int64_t{width} * height * 3;
  if (size > std::numeric_limits<std::int32_t>::max()) return nullptr;

  // The corner colours, red, green and blue of 0xEAFEFF00 and 0xFFFBF100.
  constexpr double c1[3] = {234, 254, 255};
  constexpr double c2[3] = {255, 251, 241};
  // Owned by the image from the end of this function on (alloc_array), released with it.
  auto pixels = std::make_unique<unsigned char[]>(static_cast<std::size_t>(size));
  const double w = width;
  const double h = height;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // t runs from 0 at the top left towards 1 at the bottom right. Example: at x = y = 50 in
      // 100x100, t is 0.5 and red is 234 x 0.5 + 255 x 0.5 = 244.5.
      const double t = (static_cast<double>(x) / w + static_cast<double>(y) / h) * 0.5;
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
      for (int channel = 0; channel < 3; ++channel) {
        const double v = std::clamp(c2[channel] * t + c1[channel] * (1.0 - t), 0.0, 255.0);
        pixels[at + channel] = static_cast<unsigned char>(v);  // truncation: 244.5 gives 244
      }
    }
  }
  auto image = std::make_unique<Fl_RGB_Image>(pixels.get(), width, height, 3);
  // The image deletes the buffer with delete[], which matches make_unique's array new. The release
  // comes only after the image exists, so if creating the image throws, the unique_ptr still frees
  // the pixels.
  image->alloc_array = 1;
  pixels.release();
  return image;
}

}  // namespace qm
