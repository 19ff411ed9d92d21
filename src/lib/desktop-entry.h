// Reading a desktop launcher (a ".desktop" file, the freedesktop.org Desktop Entry
// format): which program it starts and the name it shows. Files come from whatever a
// user drops on the settings window, so the reader takes any bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct DesktopLauncher {
  // The program of the Exec line: its first argument after unquoting, with an "env"
  // prefix and its VAR=value assignments passed over. A bare name or an absolute path.
  std::string program;
  // The launcher's Name (the untranslated one); empty when it has none.
  std::string name;
};

// The program and name of an application launcher. Fails (with a short reason) for a
// text that is not a desktop entry, an entry of another Type than Application, one
// without Exec, or an Exec line that does not parse.
std::expected<DesktopLauncher, std::string> read_desktop_launcher(std::string_view text);

// The arguments of an Exec value (already unescaped as a string value): split at blanks,
// double quotes removed with their backslash escapes, field codes (%f, %U, ...) dropped
// and "%%" made "%". Fails on an unterminated quote or a field code inside a word that
// is not "%%".
std::expected<std::vector<std::string>, std::string> split_exec_line(std::string_view exec);

}  // namespace qm
