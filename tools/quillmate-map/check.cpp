// quillmate-map check: loads a folder of datamap files with the program's own loading code.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands.h"
#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/ReverseTree.h"

namespace qm::map_tool {

Command add_check_command(CLI::App& app) {
  auto maps = std::make_shared<std::string>("./map-data/");
  CLI::App* check = app.add_subcommand(
      "check", "Load a folder of datamap files as the program does and tell what it holds");
  check->add_option("--maps", *maps, "The folder (default ./map-data/)");
  return {check, [maps] {
            ReverseTree tree = reverse_tree_new();
            if (auto loaded = load_datamaps_from(*maps, tree); !loaded) {
              fmt::print(stderr, "{}\n", loaded.error());
              return 1;
            }
            const std::size_t files = datamap_files().size();
            const std::size_t shorthands = reverse_tree_output_count(tree);
            fmt::print("{} datamap file{}, {} shorthand{}, longest shorthand {} bytes\n", files,
                       files == 1 ? "" : "s", shorthands, shorthands == 1 ? "" : "s", tree.longest_input_io);
            return 0;
          }};
}

}  // namespace qm::map_tool
