// The command line: each argument list with the flags it gives, or the exit code and
// which stream carries the parser's text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/args.h"

namespace qm {
namespace {

// Which of the two output texts a case expects to be non-empty; none means both must be empty.
enum class Stream { none, out, err };

struct Case {
  std::vector<std::string> args;  // after the executable
  std::optional<Args> flags;      // set when parsing succeeds
  // Compared only when flags is nullopt.
  int exit_code;
  Stream text;
  std::string contains;  // part of the text written
};

// Brackets keep empty or spaced arguments visible in the trace: {"-dla", "--dev"} shows as
// "[-dla][--dev]", and an empty list shows as "(none)".
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s.empty() ? "(none)" : s;
}

TEST(CommandLine, ArgumentListsGiveFlagsOrExitCodes) {
  const Args none{};
  const Args debug{.debug = true};
  const Args local{.local = true};
  const Args autostart{.autostart = true};
  const Args dev{.dev = true};
  const Args all{.debug = true, .local = true, .autostart = true, .dev = true};
  // Short flags may be combined, as in -dla, and repeated flags are accepted. Help or version ends
  // with exit code 0 and no flags, even after a valid flag. Everything else exits with 2 and text
  // on err, including any value attached to a flag and anything after --.
  const std::vector<Case> cases = {
      {{}, none, 0, Stream::none, ""},
      {{"--debug"}, debug, 0, Stream::none, ""},
      {{"-d"}, debug, 0, Stream::none, ""},  // -d is debug's, never dev's
      {{"--local"}, local, 0, Stream::none, ""},
      {{"-l"}, local, 0, Stream::none, ""},
      {{"--autostart"}, autostart, 0, Stream::none, ""},
      {{"-a"}, autostart, 0, Stream::none, ""},
      {{"--dev"}, dev, 0, Stream::none, ""},
      {{"-dla", "--dev"}, all, 0, Stream::none, ""},
      {{"--dev", "--autostart", "--local", "--debug"}, all, 0, Stream::none, ""},
      {{"--debug", "--debug"}, debug, 0, Stream::none, ""},
      {{"--help"}, std::nullopt, 0, Stream::out, "Simple program to greet a person"},
      {{"-h"}, std::nullopt, 0, Stream::out, "If the software is opening from startup"},
      {{"--debug", "--help"}, std::nullopt, 0, Stream::out, "--dev"},
      {{"--version"}, std::nullopt, 0, Stream::out, "quillmate 2.3.5"},
      {{"-V"}, std::nullopt, 0, Stream::out, "2.3.5"},
      // A value given to a flag, in every spelling.
      {{"--debug=true"}, std::nullopt, 2, Stream::err, "--debug takes no value"},
      {{"--debug=false"}, std::nullopt, 2, Stream::err, "--debug takes no value"},
      {{"--dev=1"}, std::nullopt, 2, Stream::err, "--dev takes no value"},
      {{"--autostart="}, std::nullopt, 2, Stream::err, "--autostart takes no value"},
      {{"--help=yes"}, std::nullopt, 2, Stream::err, "--help takes no value"},
      {{"-d=true"}, std::nullopt, 2, Stream::err, "Usage: quillmate"},
      {{"-dtrue"}, std::nullopt, 2, Stream::err, "Usage: quillmate"},
      {{"--debug", "true"}, std::nullopt, 2, Stream::err, "true"},
      // Anything else that is not one of the flags.
      {{"--verbose"}, std::nullopt, 2, Stream::err, "--verbose"},
      {{"--deb"}, std::nullopt, 2, Stream::err, "--deb"},
      {{"-x"}, std::nullopt, 2, Stream::err, "-x"},
      {{"-D"}, std::nullopt, 2, Stream::err, "-D"},
      {{"file.txt"}, std::nullopt, 2, Stream::err, "file.txt"},
      {{"--", "--debug"}, std::nullopt, 2, Stream::err, "Usage: quillmate"},
      {{"--unknown=1"}, std::nullopt, 2, Stream::err, "--unknown=1"},
  };
  // Each case runs through its own parse_arg_list call; nothing is shared between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    // parse_arg_list takes the full argument vector, so an executable path goes first and is not
    // counted as an argument.
    std::vector<std::string> argv = {"/opt/quillmate/quillmate"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ArgsOutcome outcome = parse_arg_list(argv);
    // Comparing the optionals also checks that failing cases give no flags and that successful
    // ones give exactly these.
    EXPECT_EQ(outcome.args, c.flags);
    // The exit code of a successful parse is left unchecked.
    if (!c.flags) {
      EXPECT_EQ(outcome.exit_code, c.exit_code);
    }
    switch (c.text) {
      case Stream::none:
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        break;
      case Stream::out:
        // Help and version text must go to out with err empty; errors go the other way round.
        EXPECT_NE(outcome.out.find(c.contains), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err, "");
        break;
      case Stream::err:
        EXPECT_NE(outcome.err.find(c.contains), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        break;
    }
  }
}

// The help text must carry every long and short form and the description of each flag.
TEST(CommandLine, HelpListsEveryFlagWithItsText) {
  const ArgsOutcome outcome = parse_arg_list({"quillmate", "--help"});
  for (const char* line :
       {"-d,--debug", "If the debug option is enabled", "-l,--local", "if the local server enabled",
        "-a,--autostart", "If the software is opening from startup", "--dev",
        "If the software in production mode", "-h,--help", "-V,--version", "Usage: quillmate"}) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.out;
  }
  // --dev has no short form of its own.
  EXPECT_EQ(outcome.out.find("-d,--dev"), std::string::npos);
}

// The debug form lists all four fields in a fixed order, whichever of them are set.
TEST(CommandLine, DebugTextNamesEveryField) {
  EXPECT_EQ(args_debug_format(Args{.debug = true}),
            "Args { debug: true, local: false, autostart: false, dev: false }");
  EXPECT_EQ(args_debug_format(Args{.local = true, .autostart = true, .dev = true}),
            "Args { debug: false, local: true, autostart: true, dev: true }");
}

}  // namespace
}  // namespace qm
