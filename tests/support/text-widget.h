// Test support: the Tk / GTK 3 editor that the typing tests drive (text-widget.py).
#pragma once

#include <filesystem>
#include <string>

namespace qm::test {

inline const std::string kTextWidget = QM_SOURCE_DIR "/tests/support/text-widget.py";
// Tk and GTK run in the interpreter: its executable is the application the program sees.
inline const std::filesystem::path kPython = std::filesystem::canonical("/usr/bin/python3");

}  // namespace qm::test
