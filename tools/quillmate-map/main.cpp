// quillmate-map COMMAND ...: the dictionary tool.
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
  using namespace qm::map_tool;
  CLI::App app{"quillmate-map: makes and checks Quillmate's datamap files"};
  app.require_subcommand(1);
  std::vector<Command> commands;
  for (auto* add : {add_pack_command, add_check_command, add_try_command}) commands.push_back(add(app));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help is success; a usage error is exit code 2.
    return app.exit(error) == 0 ? 0 : 2;
  }
  for (const Command& command : commands) {
    if (command.subcommand->parsed()) return command.run();
  }
  return 2;
}
