#include <fmt/format.h>

#include "platform/tray.h"

namespace qm {

std::string describe(const TrayId& id) {
  switch (id.kind) {
    case TrayId::Kind::Number: return fmt::format("Number({})", id.number);
    case TrayId::Kind::Text: return fmt::format("Text(\"{}\")", id.text);
    case TrayId::Kind::Click: return "Click";
    case TrayId::Kind::DoubleClick: return "DoubleClick";
  }
  return "?";
}

}  // namespace qm

namespace qm::platform {

std::string cut_utf16_units(const std::string& text, std::size_t limit) {
  std::size_t units = 0, at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t needed = length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    if (units + needed > limit) break;
    units += needed;
    at += std::min(length, text.size() - at);
  }
  return text.substr(0, at);
}

}  // namespace qm::platform
