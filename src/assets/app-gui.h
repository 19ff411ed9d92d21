// Pieces that several windows share: the values of a dialog request, bringing a
// shown window to the front, and the gradient background picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

class Fl_Window;
class Fl_RGB_Image;

namespace qm {

// One value of a dialog request: Number, Float, Text or a flag. The flag alternative is
// named Flag because Xlib, which FLTK's drawing header pulls in, defines Bool as a macro;
// its debug form still reads Bool(true).
class DialogValue {
 public:
  enum class Kind { Number, Float, Text, Flag };  // the order of the alternatives below

  static DialogValue Number(std::int64_t value) {
    return DialogValue(Storage(std::in_place_index<0>, value));
  }
  static DialogValue Float(double value) { return DialogValue(Storage(std::in_place_index<1>, value)); }
  static DialogValue Text(std::string value) {
    return DialogValue(Storage(std::in_place_index<2>, std::move(value)));
  }
  static DialogValue Flag(bool value) { return DialogValue(Storage(std::in_place_index<3>, value)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The text when this is a Text, otherwise null.
  const std::string* text() const { return std::get_if<2>(&value_); }

  using Storage = std::variant<std::int64_t, double, std::string, bool>;
  const Storage& storage() const { return value_; }

  bool operator==(const DialogValue&) const = default;

 private:
  explicit DialogValue(Storage value) : value_(std::move(value)) {}
  Storage value_;
};

// A dialog request: "title", "payload", "respond".
using DialogData = std::unordered_map<std::string, DialogValue>;

// Number as decimal digits, Float as the shortest text that reads back as the same
// number and never in exponent form (2.0 gives "2"), Text as itself, Flag as "true"/"false".
std::string dialog_value_to_string(const DialogValue& value);

// The debug form: Number(-7), Float(0.1), Text("hi"), Bool(false).
std::string dialog_value_debug(const DialogValue& value);

// The one reading rule of every dialog: an entry counts only when it is present and a
// Text; anything else reads as absent (null), and the reader uses its default.
const std::string* dialog_text(const DialogData& data, std::string_view key);

// Gives a shown window the foreground; a refusal is ignored. GUI thread only.
void bring_to_front(Fl_Window* window);

// Places the window in the middle of the first screen. GUI thread only.
void centre_on_screen(Fl_Window* window);

// The diagonal background blend of the given size (RGB, rows top to bottom). Null for a
// width or height below 1 or a picture of 2^31 bytes or more. GUI thread only.
std::unique_ptr<Fl_RGB_Image> gradient_background(std::int32_t width, std::int32_t height);

}  // namespace qm
