// Test support: the screen's pixels read through ImageMagick, and waiting for a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/x-session.h"

namespace qm::test {

template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p();
}

struct Rgb {
  int r, g, b;
};

// The pixels of a rectangle of the screen, top row first; with `png_copy`, also saved
// there (enlarged eight times) for a person to look at.
inline std::vector<Rgb> grab_screen(const std::string& display, int x, int y, int w, int h,
                                    const std::string& png_copy = "") {
  TempDir dir;
  const std::string path = dir.path() + "/shot.ppm";
  const std::string crop =
      std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
  if (run_program({"import", "-display", display, "-window", "root", "-crop", crop, "+repage", "-depth", "8",
                   path}) != 0) {
    return {};
  }
  if (!png_copy.empty()) run_program({"convert", path, "-scale", "800%", png_copy});
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  in.get();
  std::vector<Rgb> pixels;
  for (int i = 0; i < width * height; ++i) {
    unsigned char p[3];
    if (!in.read(reinterpret_cast<char*>(p), 3)) break;
    pixels.push_back({p[0], p[1], p[2]});
  }
  return pixels;
}

inline int count_near(const std::vector<Rgb>& pixels, Rgb c, int tolerance = 12) {
  int n = 0;
  for (const auto& p : pixels) {
    if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
        std::abs(p.b - c.b) <= tolerance)
      ++n;
  }
  return n;
}

}  // namespace qm::test
