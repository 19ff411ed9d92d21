// The command line: four flags that take no value, with help and version.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qm {

struct Args {
  bool debug = false;
  bool local = false;  // parsed and kept; nothing reads it yet
  bool autostart = false;
  bool dev = false;

  bool operator==(const Args&) const = default;
};

// The command description: name, version, about text and the four flags.
std::unique_ptr<CLI::App> build_args_command();

// What parsing one argument list gives: the flags, or the exit code with what the
// parser would write on standard output and standard error.
struct ArgsOutcome {
  std::optional<Args> args;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// argv[0] is the executable. Help and version give exit code 0, every usage error 2.
ArgsOutcome parse_arg_list(const std::vector<std::string>& argv);

// Parses the process's own arguments. For help, version and usage errors it writes the
// parser's text and ends the process.
Args parse_args(int argc, char** argv);

// "Args { debug: true, local: false, autostart: false, dev: false }"
std::string args_debug_format(const Args& args);

}  // namespace qm
