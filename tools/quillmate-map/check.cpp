// quillmate-map check: loads a folder of datamap files with the program's own loading code.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands.h"

namespace qm::map_tool {

Command add_check_command(CLI::App& app) {
  auto maps = std::make_shared<std::string>("./map-data/");
  CLI::App* check = app.add_subcommand("check", "Load a folder of datamap files as the program does");
  check->add_option("--maps", *maps, "The folder (default ./map-data/)");
  return {check, [maps] {
            fmt::print(stderr, "quillmate-map check: not built yet\n");
            return 1;
          }};
}

}  // namespace qm::map_tool
