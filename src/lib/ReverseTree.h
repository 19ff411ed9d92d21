// The shorthand dictionary: a character tree of reversed shorthands, and its
// search from the end of the typed text backwards with the typing rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace simdjson::dom {
class element;
}

namespace qm {

using NodeId = std::uint32_t;
inline constexpr NodeId no_node = 0xFFFFFFFFu;

// One node of the tree. Nodes live in one pool owned by the tree and refer to
// each other by index; a node's children form a list in insertion order
// (first_child, then next_sibling). Outputs live in one text arena. After
// compaction (and, as a rule, already after merging) the children of every node
// are adjacent in the pool, so a child scan reads consecutive memory. 20 bytes a node.
struct ReverseTreeNode {
  NodeId first_child = no_node;
  NodeId next_sibling = no_node;
  std::uint32_t output_offset = 0;
  std::uint32_t output_length = no_output;
  std::uint8_t key = 0;

  static constexpr std::uint32_t no_output = 0xFFFFFFFFu;
};

class ReverseTree {
 public:
  static constexpr NodeId root = 0;

  // Length of the longest shorthand over all merged documents; 0 when empty.
  std::uint64_t longest_input_io = 0;
  // 1 while a double quote typed as an opening quote waits for its closing one.
  std::uint16_t quote_state = 0;

  ReverseTree();

  // Iterates a node's children in insertion order.
  class ChildRange {
   public:
    class iterator {
     public:
      iterator(const ReverseTree* tree, NodeId id) : tree_(tree), id_(id) {}
      NodeId operator*() const { return id_; }
      iterator& operator++() {
        id_ = tree_->nodes_[id_].next_sibling;
        return *this;
      }
      bool operator==(const iterator& other) const { return id_ == other.id_; }

     private:
      const ReverseTree* tree_;
      NodeId id_;
    };
    ChildRange(const ReverseTree* tree, NodeId first) : tree_(tree), first_(first) {}
    iterator begin() const { return {tree_, first_}; }
    iterator end() const { return {tree_, no_node}; }

   private:
    const ReverseTree* tree_;
    NodeId first_;
  };

  ChildRange children(NodeId node) const { return {this, nodes_[node].first_child}; }
  // The child of `node` with `key`, or no_node.
  NodeId find_child(NodeId node, std::uint8_t key) const {
    NodeId id = nodes_[node].first_child;
    if (contiguous_) {
      // Siblings are adjacent: the next address does not wait for the last load.
      if (id == no_node) return no_node;
      for (;; ++id) {
        const ReverseTreeNode& child = nodes_[id];
        if (child.key == key) return id;
        if (child.next_sibling == no_node) return no_node;
      }
    }
    for (; id != no_node; id = nodes_[id].next_sibling) {
      if (nodes_[id].key == key) return id;
    }
    return no_node;
  }
  std::uint8_t key(NodeId node) const { return nodes_[node].key; }
  bool has_output(NodeId node) const { return nodes_[node].output_length != ReverseTreeNode::no_output; }
  // The node's output; empty when it has none (has_output tells the two apart).
  std::string_view output(NodeId node) const {
    const auto& n = nodes_[node];
    if (n.output_length == ReverseTreeNode::no_output) return {};
    return std::string_view(outputs_).substr(n.output_offset, n.output_length);
  }
  bool empty() const { return nodes_[root].first_child == no_node; }

  // Nodes below the root.
  std::size_t node_count() const { return nodes_.size() - 1 - free_slots_; }
  // Nodes that hold an output.
  std::size_t output_count() const;
  // Bytes the tree holds on the heap and in itself (pool and output arena).
  std::size_t memory_bytes() const;

  // Building blocks of merging (reverse_tree_insert and friends).
  NodeId find_or_add_child(NodeId parent, std::uint8_t key);
  // Appends a child that the caller knows is not there yet, after `last`, the
  // parent's last child (no_node when it has none).
  NodeId append_child(NodeId parent, NodeId last, std::uint8_t key);
  // Sets aside `count` adjacent free slots for the children of one node and
  // gives the first; use_slot turns one into the child after `last`, and
  // release_slots hands back the ones left unused (compaction drops them).
  NodeId reserve_slots(std::size_t count);
  NodeId use_slot(NodeId parent, NodeId slot, NodeId last, std::uint8_t key);
  void release_slots(std::size_t unused) { free_slots_ += unused; }
  void set_output(NodeId node, std::string_view text);
  void clear_nodes();
  void compact();

 private:
  std::vector<ReverseTreeNode> nodes_;
  std::string outputs_;
  std::size_t live_output_bytes_ = 0;
  // Every child list is one run of adjacent nodes (next_sibling is the next node).
  bool contiguous_ = true;
  // Slots in the pool that belong to no node.
  std::size_t free_slots_ = 0;

  static constexpr NodeId free_slot = 0xFFFFFFFEu;  // next_sibling of a free slot
  void drop_free_slots();
};

// The one process-wide tree, created empty on first use.
ReverseTree& dictionary_tree();

// An empty tree: no children, no output, longest_input_io 0, quote_state 0.
ReverseTree reverse_tree_new();

// Merges one datamap document (the JSON value of the whole document) into tree.
void reverse_tree_load(ReverseTree& tree, simdjson::dom::element document);

// Inserts the JSON node object `value` under `key` among the children of parent, recursively.
void reverse_tree_insert(ReverseTree& tree, NodeId parent, std::uint8_t key, simdjson::dom::element value);

// Releases spare capacity and lays every child list out contiguously.
void reverse_tree_compact(ReverseTree& tree);

// Empties the tree; quote_state keeps its value.
void reverse_tree_reset(ReverseTree& tree);

// Number of nodes that hold an output (whole shorthands).
std::size_t reverse_tree_output_count(const ReverseTree& tree);

// A control character other than TAB and line feed: typed, it would act as a
// key (Backspace, Escape, Return...) on the user's text, so the loader leaves
// such characters out of every output it takes.
bool is_untypable_control(char c);

// What reverse_tree_load makes of one document, for the tools that write and
// check datamap files.
struct DocumentInspection {
  std::uint64_t longest_input_io = 0;    // as the loader reads it: 0 when missing or not usable
  std::size_t outputs = 0;               // outputs the loader takes
  std::size_t outputs_with_control = 0;  // of them, those holding an untypable control character
  std::string first_with_control;        // the shorthand of the first of those
};
DocumentInspection reverse_tree_inspect(simdjson::dom::element document);

// One dictionary hit: the text matched at the end of the searched text, and its replacement.
struct ioHolder {
  std::string input;
  std::string output;
  bool operator==(const ioHolder&) const = default;
};

struct SearchResult {
  std::string input_io;
  std::vector<ioHolder> searchHits;
  std::uint64_t max_range = 0;
  std::vector<ioHolder> orginal_pairs;
};

// Searches the end of text (at most longest_input_io bytes, as the engine passes it)
// and gives the surviving hit. Reads and writes tree.quote_state.
SearchResult reverse_tree_search(ReverseTree& tree, std::string text);

// The debug texts: ioHolder { input: "a", output: "b" }, lists as [x, y].
std::string debug_text(const ioHolder& hit);
std::string debug_text(const std::vector<ioHolder>& hits);

}  // namespace qm

template <>
struct fmt::formatter<qm::ioHolder> : fmt::formatter<std::string_view> {
  auto format(const qm::ioHolder& hit, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qm::debug_text(hit), ctx);
  }
};
