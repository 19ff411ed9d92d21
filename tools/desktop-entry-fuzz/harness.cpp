/*
 * Reads each fuzz input both as a whole desktop launcher and as a bare Exec line. It aborts when a
 * result breaks a rule the reader must keep, so the fuzzer records that input. seed_inputs returns
 * fixed launcher texts as raw bytes.
 */
#include "harness.h"

#include <cstdlib>
#include <string_view>

#include "lib/desktop-entry.h"
#include "lib/utf8-text.h"

namespace qm::fuzz {

int run_one(std::span<const std::uint8_t> input) {
  // Oversized inputs return 0 without being read, which keeps each run short.
  if (input.size() > max_input) return 0;
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // Both checks run on every input, whether or not it reads as a launcher.
  if (auto launcher = read_desktop_launcher(text)) {
    // A launcher always names a program, and only valid text comes out.
    if (launcher->program.empty()) std::abort();
    if (!utf8::is_valid(launcher->program) || !utf8::is_valid(launcher->name)) std::abort();
  }
  if (auto args = split_exec_line(text)) {
    // Counts only the argument bytes; the separators between arguments are left out of the total.
    std::size_t total = 0;
    for (const auto& arg : *args) total += arg.size();
    // Unquoting and dropping field codes never makes the text longer.
    if (total > text.size()) std::abort();
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  const char* const seeds[] = {
      "[Desktop Entry]\nType=Application\nName=Text Editor\nName[de]=Texteditor\nExec=gedit %U\n",
      "[Desktop Entry]\nName=My App\nExec=\"/opt/My App/run\" --file=\"a b\" %f\nIcon=app\n",
      "# comment\n[Desktop Entry]\r\nExec = env GDK_BACKEND=x11 LANG=C prog --new %F\r\n",
      "[Desktop Entry]\nExec=\"quote\\\\\"d\" \"back\\\\\\\\slash\" \"\\\\$HOME\" 100%%\nName=A\\sB\\n\n",
      "[Other]\nExec=x\n[Desktop Entry]\nExec=mine\n[Desktop Action new]\nExec=action\n",
      "[Desktop Entry]\nType=Link\nURL=https://example.com\n",
      "[Desktop Entry]\nExec=env -i prog\n",
      "[Desktop Entry]\nExec=\"unterminated\n",
      "[Desktop Entry\nExec=a\n",
      "gedit %U --title \"a\\\"b\" %%",
  };
  std::vector<std::vector<std::uint8_t>> inputs;
  // The bytes of each seed stop before the terminating null, because string_view ends there.
  for (const char* seed : seeds) {
    const std::string_view text(seed);
    inputs.emplace_back(text.begin(), text.end());
  }
  return inputs;
}

}  // namespace qm::fuzz
