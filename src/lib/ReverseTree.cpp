#include "lib/ReverseTree.h"

#include <limits>

#include <simdjson.h>

namespace qm {

ReverseTree::ReverseTree() : nodes_(1) {}

std::size_t ReverseTree::memory_bytes() const {
  return sizeof(*this) + nodes_.capacity() * sizeof(ReverseTreeNode) + outputs_.capacity();
}

NodeId ReverseTree::find_or_add_child(NodeId parent, std::uint8_t key) {
  NodeId last = no_node;
  for (NodeId id = nodes_[parent].first_child; id != no_node; id = nodes_[id].next_sibling) {
    if (nodes_[id].key == key) return id;
    last = id;
  }
  const auto id = static_cast<NodeId>(nodes_.size());
  ReverseTreeNode& node = nodes_.emplace_back();
  node.key = key;
  if (last == no_node) {
    nodes_[parent].first_child = id;
  } else {
    nodes_[last].next_sibling = id;
  }
  return id;
}

void ReverseTree::set_output(NodeId node, std::string_view text) {
  auto& n = nodes_[node];
  // Offsets are 32-bit: a dictionary with more than 4 GiB of output text keeps
  // what fits rather than wrapping around.
  if (outputs_.size() + text.size() >= ReverseTreeNode::no_output) return;
  if (n.output_length != ReverseTreeNode::no_output) live_output_bytes_ -= n.output_length;
  n.output_offset = static_cast<std::uint32_t>(outputs_.size());
  n.output_length = static_cast<std::uint32_t>(text.size());
  outputs_.append(text);
  live_output_bytes_ += text.size();
}

void ReverseTree::clear_nodes() {
  nodes_.assign(1, ReverseTreeNode{});
  nodes_.shrink_to_fit();
  outputs_.clear();
  outputs_.shrink_to_fit();
  live_output_bytes_ = 0;
}

void ReverseTree::compact() {
  // Breadth first: every node's children become one run of adjacent nodes, in
  // their insertion order; replaced outputs are dropped from the arena.
  std::vector<ReverseTreeNode> nodes;
  nodes.reserve(nodes_.size());
  std::vector<NodeId> old_of_new;
  old_of_new.reserve(nodes_.size());
  std::string outputs;
  outputs.reserve(live_output_bytes_);

  nodes.push_back(ReverseTreeNode{});
  old_of_new.push_back(root);
  for (std::size_t at = 0; at < nodes.size(); ++at) {
    const ReverseTreeNode& old = nodes_[old_of_new[at]];
    if (old.output_length != ReverseTreeNode::no_output) {
      nodes[at].output_offset = static_cast<std::uint32_t>(outputs.size());
      nodes[at].output_length = old.output_length;
      outputs.append(outputs_, old.output_offset, old.output_length);
    }
    NodeId previous = no_node;
    for (NodeId child = old.first_child; child != no_node; child = nodes_[child].next_sibling) {
      const auto id = static_cast<NodeId>(nodes.size());
      ReverseTreeNode& copy = nodes.emplace_back();
      copy.key = nodes_[child].key;
      old_of_new.push_back(child);
      if (previous == no_node) {
        nodes[at].first_child = id;
      } else {
        nodes[previous].next_sibling = id;
      }
      previous = id;
    }
  }
  nodes_ = std::move(nodes);
  outputs_ = std::move(outputs);
  live_output_bytes_ = outputs_.size();
}

std::size_t ReverseTree::output_count() const {
  std::size_t count = 0;
  for (const auto& node : nodes_) count += node.output_length != ReverseTreeNode::no_output;
  return count;
}

ReverseTree& dictionary_tree() {
  static ReverseTree tree = reverse_tree_new();
  return tree;
}

ReverseTree reverse_tree_new() {
  return ReverseTree();
}

namespace {

// The document's "longest_input_io": an integer written without fraction or
// exponent that fits a signed 32-bit value; anything else counts as 0. A negative
// value also counts as 0, since every user treats it as a length.
std::uint64_t longest_input_of(simdjson::dom::element document) {
  simdjson::dom::element value;
  if (document["longest_input_io"].get(value) != simdjson::SUCCESS) return 0;
  std::int64_t number = 0;
  // simdjson reads a number with a fraction or an exponent as a double, so
  // 3.5 and 1e2 never arrive here as integers.
  if (value.type() != simdjson::dom::element_type::INT64 || value.get(number) != simdjson::SUCCESS) return 0;
  if (number < 0 || number > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::uint64_t>(number);
}

// The text form of a JSON value: a string gives its characters, anything else its JSON text.
void set_output_from(ReverseTree& tree, NodeId node, simdjson::dom::element value) {
  std::string_view text;
  if (value.get(text) == simdjson::SUCCESS) {
    tree.set_output(node, text);
  } else {
    tree.set_output(node, simdjson::minify(value));
  }
}

}  // namespace

void reverse_tree_insert(ReverseTree& tree, NodeId parent, std::uint8_t key, simdjson::dom::element value) {
  const NodeId child = tree.find_or_add_child(parent, key);
  simdjson::dom::object members;
  if (value.get(members) != simdjson::SUCCESS) return;
  // The first member named "o>" is the node's output (a member lookup finds the
  // first one); it is never a child. Any further "o>" is an ordinary member.
  bool output_seen = false;
  for (const auto member : members) {
    if (!output_seen && member.key == "o>") {
      output_seen = true;
      if (!member.value.is_null()) set_output_from(tree, child, member.value);
      continue;
    }
    if (member.key.empty() || member.value.is_null()) continue;
    reverse_tree_insert(tree, child, static_cast<std::uint8_t>(member.key[0]), member.value);
  }
}

void reverse_tree_load(ReverseTree& tree, simdjson::dom::element document) {
  const std::uint64_t longest = longest_input_of(document);
  // A tree without a length yet holds nothing that counts: start afresh.
  if (tree.longest_input_io == 0) tree.clear_nodes();
  if (longest > tree.longest_input_io) tree.longest_input_io = longest;
  simdjson::dom::object root;
  if (document["root"].get(root) != simdjson::SUCCESS) return;
  for (const auto member : root) {
    if (member.key.empty()) continue;
    // At the root a member is inserted whatever its value, null included.
    reverse_tree_insert(tree, ReverseTree::root, static_cast<std::uint8_t>(member.key[0]), member.value);
  }
}

void reverse_tree_compact(ReverseTree& tree) {
  tree.compact();
}

void reverse_tree_reset(ReverseTree& tree) {
  tree.clear_nodes();
  tree.longest_input_io = 0;
}

std::size_t reverse_tree_output_count(const ReverseTree& tree) {
  return tree.output_count();
}

}  // namespace qm
