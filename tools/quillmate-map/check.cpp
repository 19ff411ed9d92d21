// quillmate-map check: loads a folder of datamap files with the program's own loading code.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.h"
#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/ReverseTree.h"
#include "lib/utf8-text.h"

namespace qm::map_tool {

namespace {

std::string plural(std::size_t count, std::string_view word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

// One file as the load met it.
struct Seen {
  std::string path;
  DocumentInspection found;
  std::uint64_t longest_before = 0;  // the tree's length when the file was merged
};

// Warns about what the load takes without complaint but what cannot work as written.
void warn_about(const Seen& file, std::uint64_t longest_after) {
  const DocumentInspection& found = file.found;
  if (found.longest_input_io == 0) {
    std::string effect;
    if (file.longest_before > 0) {
      effect = fmt::format("its shorthands are searched only within the {} bytes the other files give",
                           longest_after);
    } else if (longest_after > 0) {
      effect = fmt::format("a later file's length discards its {}", plural(found.outputs, "shorthand"));
    } else {
      effect = fmt::format("none of its {} can expand", plural(found.outputs, "shorthand"));
    }
    fmt::print(stderr,
               "warning: {}: no usable \"longest_input_io\" (a whole number from 1 to 2147483647), so {}\n",
               file.path, effect);
  }
  if (found.outputs_with_control > 0) {
    fmt::print(stderr,
               "warning: {}: {} {} a control character other than TAB and line feed (the first is the "
               "replacement of {}); such characters are never typed\n",
               file.path, plural(found.outputs_with_control, "replacement"),
               found.outputs_with_control == 1 ? "holds" : "hold",
               utf8::debug_quoted(found.first_with_control));
  }
}

}  // namespace

Command add_check_command(CLI::App& app) {
  auto maps = std::make_shared<std::string>("./map-data/");
  CLI::App* check = app.add_subcommand(
      "check", "Load a folder of datamap files as the program does and tell what it holds");
  check->add_option("--maps", *maps, "The folder (default ./map-data/)");
  return {check, [maps] {
            ReverseTree tree = reverse_tree_new();
            std::vector<Seen> seen;
            const auto inspect = [&](const directoryInformation& entry, simdjson::dom::element document) {
              seen.push_back({entry.path, reverse_tree_inspect(document), tree.longest_input_io});
            };
            if (auto loaded = load_datamaps_from(*maps, tree, inspect); !loaded) {
              fmt::print(stderr, "{}\n", loaded.error());
              return 1;
            }
            for (const Seen& file : seen) warn_about(file, tree.longest_input_io);
            const std::size_t files = datamap_files().size();
            const std::size_t shorthands = reverse_tree_output_count(tree);
            fmt::print("{}, {}, longest shorthand {} bytes\n", plural(files, "datamap file"),
                       plural(shorthands, "shorthand"), tree.longest_input_io);
            if (tree.longest_input_io == 0) {
              // The program searches no typed text at all with such a dictionary.
              fmt::print(stderr, "no shorthand can ever expand: no file has a usable \"longest_input_io\"\n");
              return 1;
            }
            return 0;
          }};
}

}  // namespace qm::map_tool
