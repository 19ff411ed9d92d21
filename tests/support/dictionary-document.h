// Builds datamap documents (the JSON inside a datamap file) from shorthands,
// for tests and benchmarks. Header-only, so benchmarks can use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

class DictionaryDocument {
 public:
  // Adds a shorthand; its characters become the path from its last to its first.
  void add(std::string_view shorthand, std::string_view output) {
    std::size_t node = 0;
    std::size_t end = shorthand.size();
    while (end > 0) {
      std::size_t start = end - 1;
      while (start > 0 && (static_cast<unsigned char>(shorthand[start]) & 0xC0) == 0x80) --start;
      node = child(node, shorthand.substr(start, end - start));
      end = start;
    }
    nodes_[node].output = std::string(output);
    longest_ = std::max<std::uint64_t>(longest_, shorthand.size());
  }

  // The document's JSON text; "longest_input_io" is written as given (raw JSON
  // text) or, by default, as the longest shorthand's byte length.
  std::string json(std::optional<std::string> longest = std::nullopt) const {
    std::string out = "{\"longest_input_io\":";
    out += longest ? *longest : std::to_string(longest_);
    out += ",\"root\":";
    write(0, out);
    out += "}";
    return out;
  }

  static void quote(std::string_view text, std::string& out) {
    out.push_back('"');
    for (const char c : text) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        out += escaped;
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
  }

 private:
  struct Node {
    std::string key;
    std::optional<std::string> output;
    std::vector<std::size_t> children;
  };

  std::size_t child(std::size_t parent, std::string_view key) {
    for (const std::size_t id : nodes_[parent].children) {
      if (nodes_[id].key == key) return id;
    }
    nodes_.push_back(Node{std::string(key), std::nullopt, {}});
    nodes_[parent].children.push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  void write(std::size_t id, std::string& out) const {
    const Node& node = nodes_[id];
    out.push_back('{');
    bool first = true;
    if (node.output) {
      out += "\"o>\":";
      quote(*node.output, out);
      first = false;
    }
    for (const std::size_t child : node.children) {
      if (!first) out.push_back(',');
      first = false;
      quote(nodes_[child].key, out);
      out.push_back(':');
      write(child, out);
    }
    out.push_back('}');
  }

  std::vector<Node> nodes_{Node{}};
  std::uint64_t longest_ = 0;
};

}  // namespace qm::test
