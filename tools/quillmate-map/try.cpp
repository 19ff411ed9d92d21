// quillmate-map try: types keys from standard input through the program's own key
// handling into a simulated editor and prints the editor's text.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands.h"
#include "lib/QuillmateEncryptionEngine-loading.h"
#include "lib/ReverseTree.h"
#include "main/key-replay.h"

namespace qm::map_tool {

Command add_try_command(CLI::App& app) {
  struct Options {
    std::string maps = "./map-data/";
    bool no_space_rejoin = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = app.add_subcommand(
      "try",
      "Type the keys read from standard input into a simulated editor with the dictionaries of a folder, "
      "and print the editor's text. One key per character; {BS} {LEFT} {RIGHT} {UP} {DOWN} {HOME} {END} "
      "{PGUP} {PGDN} {ENTER} {TAB} {DEL} {CLICK} {F3} for other keys, {LBRACE} for «{».");
  command->add_option("--maps", options->maps, "The folder of datamap files (default ./map-data/)");
  command->add_flag("--no-space-rejoin", options->no_space_rejoin,
                    "Type as with the setting \"User Inserted Space Auto Rejoin\" off");
  return {
      command, [options] {
        if (auto loaded = load_datamaps_from(options->maps, dictionary_tree()); !loaded) {
          fmt::print(stderr, "{}\n", loaded.error());
          return 1;
        }
        const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        const auto keys = parse_replay_keys(input);
        if (!keys) {
          fmt::print(stderr, "quillmate-map try: {}\n", keys.error());
          return 1;
        }
        const std::string text = replay_keys(*keys, !options->no_space_rejoin);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
      }};
}

}  // namespace qm::map_tool
