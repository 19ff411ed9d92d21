// quillmate-map pack: writes one datamap file from a tree document or a list.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "commands.h"
#include "lib/QuillmateEncryptionEngine.h"
#include "lib/ReverseTree.h"
#include "lib/datamap-writer.h"
#include "lib/utf8-text.h"

namespace qm::map_tool {

namespace {

struct PackOptions {
  std::string out;
  std::string tree;
  std::string list;
  std::string codespell;
  bool whole_words = false;
};

std::expected<std::string, std::string> read_text(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!in) return std::unexpected(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  std::string text;
  char block[65536];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, in.get())) > 0) text.append(block, got);
  if (std::ferror(in.get())) return std::unexpected(fmt::format("{}: read error", path));
  return text;
}

// The document to pack, or what is wrong with the input.
std::expected<std::string, std::string> document_for(const PackOptions& options, std::size_t& count) {
  if (!options.tree.empty()) {
    auto text = read_text(options.tree);
    if (!text) return text;
    if (!datamap::is_utf8(*text)) return std::unexpected(fmt::format("{}: not valid UTF-8", options.tree));
    // Read as the loader reads it, so a document too deep for the loader is refused here.
    const auto parser = datamap::new_parser(text->size());
    if (!parser) return std::unexpected(fmt::format("{}: not enough memory to read it", options.tree));
    simdjson::dom::element root;
    if (auto error = parser->parse(*text).get(root)) {
      if (error == simdjson::DEPTH_ERROR) {
        return std::unexpected(fmt::format(
            "{}: nested {} or more levels deep, which the program does not load (a shorthand can have at "
            "most {} bytes)",
            options.tree, datamap::max_nesting, datamap::max_shorthand_bytes));
      }
      return std::unexpected(
          fmt::format("{}: not a JSON document ({})", options.tree, simdjson::error_message(error)));
    }
    // Refuse what the loader would read without complaint but what could never work.
    const DocumentInspection found = reverse_tree_inspect(root);
    if (found.longest_input_io == 0) {
      return std::unexpected(fmt::format(
          "{}: no usable \"longest_input_io\" (a whole number from 1 to 2147483647); without it nothing "
          "in the document can expand",
          options.tree));
    }
    if (found.outputs_with_control > 0) {
      return std::unexpected(
          fmt::format("{}: the replacement of {} has a control character other than TAB and line feed "
                      "({} of {} replacements have one)",
                      options.tree, utf8::debug_quoted(found.first_with_control), found.outputs_with_control,
                      found.outputs));
    }
    count = 0;
    return text;
  }
  const std::string& path = options.list.empty() ? options.codespell : options.list;
  auto text = read_text(path);
  if (!text) return text;
  auto parsed = options.list.empty() ? datamap::parse_codespell(*text)
                                     : datamap::parse_list(*text, options.whole_words);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", path, parsed.error()));
  const std::vector<datamap::Shorthand>& entries = *parsed;
  if (entries.empty()) return std::unexpected(fmt::format("{}: no shorthands in it", path));
  count = entries.size();
  return datamap::tree_document(entries);
}

int run_pack(const PackOptions& options) {
  std::size_t count = 0;
  auto document = document_for(options, count);
  if (!document) {
    fmt::print(stderr, "quillmate-map pack: {}\n", document.error());
    return 1;
  }
  auto key = build_datamap_key();
  if (!key) {
    fmt::print(stderr, "quillmate-map pack: the datamap key setting: {}\n", key.error());
    return 1;
  }
  auto file = datamap::pack_document(*key, *document);
  OPENSSL_cleanse(key->data(), key->size());
  if (!file) {
    fmt::print(stderr, "quillmate-map pack: {}\n", file.error());
    return 1;
  }
  if (auto written = datamap::write_file(options.out, *file); !written) {
    fmt::print(stderr, "quillmate-map pack: {}\n", written.error());
    return 1;
  }
  if (count > 0) {
    fmt::print("{}: {} shorthands, {} bytes of JSON\n", options.out, count, document->size());
  } else {
    fmt::print("{}: {} bytes of JSON\n", options.out, document->size());
  }
  return 0;
}

}  // namespace

Command add_pack_command(CLI::App& app) {
  auto options = std::make_shared<PackOptions>();
  CLI::App* pack = app.add_subcommand(
      "pack",
      "Write a datamap file (gzip, AES-256-GCM under the configured key) from a tree document or a list");
  pack->add_option("--out", options->out, "The datamap file to write")->required();
  auto* tree =
      pack->add_option("--tree", options->tree, "A tree document (JSON with longest_input_io and root)");
  auto* list = pack->add_option("--list", options->list,
                                "UTF-8 lines shorthand<TAB>replacement; empty lines and lines starting "
                                "with # are passed over");
  auto* codespell = pack->add_option("--codespell", options->codespell,
                                     "codespell's misspelling->correction list (single corrections only, "
                                     "as whole words)");
  tree->excludes(list)->excludes(codespell);
  list->excludes(codespell);
  auto* whole_words = pack->add_flag(
      "--whole-words", options->whole_words,
      "With --list: each shorthand expands only as a whole word, after a space and when a space "
      "follows");
  whole_words->needs(list);
  return {pack, [options] {
            if (options->tree.empty() && options->list.empty() && options->codespell.empty()) {
              fmt::print(stderr, "quillmate-map pack: give --tree, --list or --codespell\n");
              return 2;
            }
            return run_pack(*options);
          }};
}

}  // namespace qm::map_tool
