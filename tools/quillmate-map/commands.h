// The commands of quillmate-map. Each command file defines one add_*_command;
// main.cpp lists them, so a new command is one more entry there.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace qm::map_tool {

struct Command {
  CLI::App* subcommand;      // registered on the tool's app
  std::function<int()> run;  // the exit code: 0 success, 1 failure
};

Command add_pack_command(CLI::App& app);
Command add_check_command(CLI::App& app);
Command add_try_command(CLI::App& app);

}  // namespace qm::map_tool
