#include "main/args.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace qm {

namespace {

constexpr const char* kVersion = "2.3.5";

// The error, the usage line and where to look next: enough to mend the command.
std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
  return fmt::format("error: {}\n\n{}\nRun with --help for more information.\n", error.what(),
                     CLI::Formatter().make_usage(app, app->get_name()));
}

// CLI11 takes "--debug=true" (and even "--debug=false") as a value for a flag;
// the flags take none, so such an argument is a usage error.
void reject_flag_values(const CLI::App& app, const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") return;  // the rest is positional, refused by the parser itself
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) continue;
    const auto eq = arg.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = arg.substr(0, eq);
    if (app.get_option_no_throw(name) != nullptr) {
      throw CLI::ArgumentMismatch(fmt::format("{} takes no value: {}", name, arg));
    }
  }
}

}  // namespace

std::unique_ptr<CLI::App> build_args_command() {
  auto app = std::make_unique<CLI::App>("Simple program to greet a person", "quillmate");
  app->add_flag("-d,--debug")->description("If the debug option is enabled");
  app->add_flag("-l,--local")->description("if the local server enabled");
  app->add_flag("-a,--autostart")->description("If the software is opening from startup");
  // -d already belongs to --debug, so --dev has no short form.
  app->add_flag("--dev")->description("If the software in production mode");
  app->set_version_flag("-V,--version", fmt::format("quillmate {}", kVersion));
  app->failure_message(usage_failure);
  return app;
}

ArgsOutcome parse_arg_list(const std::vector<std::string>& argv) {
  ArgsOutcome outcome;
  auto app = build_args_command();
  try {
    reject_flag_values(*app, argv);
    // CLI11 wants the arguments without the executable, last first.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    if (!reversed.empty()) reversed.pop_back();
    app->parse(std::move(reversed));
  } catch (const CLI::ParseError& error) {
    std::ostringstream out, err;
    const int code = app->exit(error, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    // Help and version are successes; every other parse failure is a usage error.
    outcome.exit_code = code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
    return outcome;
  }
  outcome.args = Args{
      .debug = app->count("--debug") > 0,
      .local = app->count("--local") > 0,
      .autostart = app->count("--autostart") > 0,
      .dev = app->count("--dev") > 0,
  };
  return outcome;
}

Args parse_args(int argc, char** argv) {
  ArgsOutcome outcome = parse_arg_list(std::vector<std::string>(argv, argv + argc));
  if (outcome.args) return *outcome.args;
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.exit_code);
}

std::string args_debug_format(const Args& args) {
  return fmt::format("Args {{ debug: {}, local: {}, autostart: {}, dev: {} }}", args.debug, args.local,
                     args.autostart, args.dev);
}

}  // namespace qm
