// Draws the tray icons: a 32 x 32 square with curved, soft corners in the state's
// colour, carrying a white "Q", stored as a one-image ICO (32-bit BMP with a zero AND
// mask). Writes them as the C++ source of active_tray_icon and inactive_tray_icon.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 32;
constexpr int kSamples = 8;  // per axis, for the soft edges

struct Colour {
  std::uint8_t red, green, blue;
};

bool inside_rounded_square(double x, double y) {
  constexpr double lo = 1.0, hi = 31.0, radius = 7.0;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = std::clamp(x, lo + radius, hi - radius);
  const double cy = std::clamp(y, lo + radius, hi - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

double distance_to_segment(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double px = ax + t * dx - x, py = ay + t * dy - y;
  return std::sqrt(px * px + py * py);
}

// The white mark: a ring with a tail through its lower right.
bool inside_mark(double x, double y) {
  const double cx = 15.0, cy = 14.5;
  const double r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
  if (r >= 5.6 && r <= 9.0) return true;
  return distance_to_segment(x, y, 17.5, 17.0, 24.5, 24.5) <= 1.7;
}

std::vector<std::uint8_t> draw_icon(Colour fill) {
  std::vector<std::uint8_t> ico;
  auto put16 = [&](unsigned v) {
    ico.push_back(static_cast<std::uint8_t>(v & 0xFF));
    ico.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // ICO header and the one directory entry.
  put16(0), put16(1), put16(1);
  ico.push_back(kSize), ico.push_back(kSize), ico.push_back(0), ico.push_back(0);
  put16(1), put16(32), put32(4264), put32(22);
  // Bitmap information header: height counts the colour rows and the mask rows.
  put32(40), put32(kSize), put32(kSize * 2), put16(1), put16(32), put32(0), put32(4096);
  put32(11339), put32(11339), put32(0), put32(0);
  for (int row = kSize - 1; row >= 0; --row) {  // bottom row first
    for (int col = 0; col < kSize; ++col) {
      int square = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = col + (sx + 0.5) / kSamples, y = row + (sy + 0.5) / kSamples;
          if (!inside_rounded_square(x, y)) continue;
          ++square;
          if (inside_mark(x, y)) ++mark;
        }
      }
      const double total = kSamples * kSamples;
      const double white = square ? static_cast<double>(mark) / square : 0.0;
      auto mix = [&](std::uint8_t c) {
        return static_cast<std::uint8_t>(std::lround(c + (255 - c) * white));
      };
      ico.push_back(mix(fill.blue));
      ico.push_back(mix(fill.green));
      ico.push_back(mix(fill.red));
      ico.push_back(static_cast<std::uint8_t>(std::lround(255.0 * square / total)));
    }
  }
  ico.insert(ico.end(), 128, 0);  // AND mask: the alpha bytes carry the transparency
  return ico;
}

std::string as_array(const char* name, const std::vector<std::uint8_t>& bytes) {
  std::string out = "const std::array<std::uint8_t, " + std::to_string(bytes.size()) + "> " + name + " = {\n";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out += "    ";
    out += std::to_string(bytes[i]);
    out += (i + 1 == bytes.size()) ? "\n" : (i % 16 == 15 ? ",\n" : ", ");
  }
  out += "};\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-tray-icons OUTPUT.cpp\n");
    return 2;
  }
  const auto active = draw_icon({26, 134, 254});
  const auto inactive = draw_icon({115, 121, 121});
  std::string source =
      "// Written by tools/tray-icons (make-tray-icons); do not edit by hand.\n"
      "#include \"assets/tray-bar.h\"\n\nnamespace qm {\n\n";
  source += as_array("active_tray_icon", active);
  source += "\n";
  source += as_array("inactive_tray_icon", inactive);
  source += "\n}  // namespace qm\n";
  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(source.data(), 1, source.size(), file) == source.size();
  return (std::fclose(file) == 0 && ok) ? 0 : 1;
}
