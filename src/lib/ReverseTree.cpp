#include "lib/ReverseTree.h"

#include <algorithm>
#include <iterator>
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
  return append_child(parent, last, key);
}

NodeId ReverseTree::append_child(NodeId parent, NodeId last, std::uint8_t key) {
  const auto id = static_cast<NodeId>(nodes_.size());
  nodes_.emplace_back();
  return use_slot(parent, id, last, key);
}

NodeId ReverseTree::reserve_slots(std::size_t count) {
  const auto first = static_cast<NodeId>(nodes_.size());
  ReverseTreeNode slot;
  slot.next_sibling = free_slot;
  // A handful of slots at a time: plain appends beat the generic resize. The
  // pool grows fourfold, which saves most of the copying while a large document
  // is merged; compaction gives the spare capacity back.
  if (nodes_.capacity() - nodes_.size() < count) {
    nodes_.reserve(std::max(nodes_.capacity() * 4, nodes_.size() + count));
  }
  for (std::size_t i = 0; i < count; ++i) nodes_.push_back(slot);
  return first;
}

NodeId ReverseTree::use_slot(NodeId parent, NodeId slot, NodeId last, std::uint8_t key) {
  ReverseTreeNode& node = nodes_[slot];
  node.key = key;
  node.next_sibling = no_node;
  if (last != no_node && last + 1 != slot) contiguous_ = false;
  if (last == no_node) {
    nodes_[parent].first_child = slot;
  } else {
    nodes_[last].next_sibling = slot;
  }
  return slot;
}

void ReverseTree::drop_free_slots() {
  // Nodes only move towards the front, so one pass in order can move them in place.
  std::vector<NodeId> moved_to(nodes_.size(), no_node);
  NodeId next = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].next_sibling != free_slot) moved_to[i] = next++;
  }
  const auto remap = [&moved_to](NodeId id) { return id == no_node ? no_node : moved_to[id]; };
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (moved_to[i] == no_node) continue;
    ReverseTreeNode node = nodes_[i];
    node.first_child = remap(node.first_child);
    node.next_sibling = remap(node.next_sibling);
    nodes_[moved_to[i]] = node;
  }
  nodes_.resize(next);
  free_slots_ = 0;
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
  contiguous_ = true;
  free_slots_ = 0;
}

void ReverseTree::compact() {
  if (contiguous_ && live_output_bytes_ == outputs_.size()) {
    // Already laid out as compaction would: only free slots and spare capacity go.
    if (free_slots_ != 0) drop_free_slots();
    nodes_.shrink_to_fit();
    outputs_.shrink_to_fit();
    return;
  }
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
  contiguous_ = true;
  free_slots_ = 0;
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

// The text form of a JSON value: a string gives its characters, anything else
// its JSON text (which holds no raw control character). Untypable control
// characters are left out.
void set_output_from(ReverseTree& tree, NodeId node, simdjson::dom::element value) {
  std::string_view text;
  if (value.get(text) == simdjson::SUCCESS) {
    if (std::ranges::none_of(text, is_untypable_control)) {
      tree.set_output(node, text);
      return;
    }
    std::string typable;
    std::ranges::copy_if(text, std::back_inserter(typable), [](char c) { return !is_untypable_control(c); });
    tree.set_output(node, typable);
  } else {
    tree.set_output(node, simdjson::minify(value));
  }
}

}  // namespace

namespace {

// Keys already used among one node's children, so that a node filled from one
// JSON object needs no scan of its child list for each new member.
class KeySet {
 public:
  bool test_and_set(std::uint8_t key) {
    const std::uint64_t bit = std::uint64_t{1} << (key & 63);
    const bool was = (words_[key >> 6] & bit) != 0;
    words_[key >> 6] |= bit;
    return was;
  }

 private:
  std::uint64_t words_[4] = {};
};

bool is_output_member(const simdjson::dom::key_value_pair& member, bool& output_seen) {
  // The first member named "o>" is the node's output (a member lookup finds
  // the first one); it is never a child. Any further "o>" is an ordinary member.
  if (output_seen || member.key != "o>") return false;
  output_seen = true;
  return true;
}

// Merges the members of one node object into `node`; root_level inserts null
// members too and gives "o>" no meaning.
void merge_members(ReverseTree& tree, NodeId node, simdjson::dom::object members, bool root_level) {
  const auto skipped = [root_level](const simdjson::dom::key_value_pair& member) {
    return member.key.empty() || (!root_level && member.value.is_null());
  };
  bool output_seen = root_level;
  if (tree.children(node).begin() != tree.children(node).end()) {
    // Merging into existing children: look each key up.
    for (const auto member : members) {
      if (is_output_member(member, output_seen)) {
        if (!member.value.is_null()) set_output_from(tree, node, member.value);
        continue;
      }
      if (skipped(member)) continue;
      const NodeId child = tree.find_or_add_child(node, static_cast<std::uint8_t>(member.key[0]));
      simdjson::dom::object grandchildren;
      if (member.value.get(grandchildren) == simdjson::SUCCESS)
        merge_members(tree, child, grandchildren, false);
    }
    return;
  }
  // A node without children gets them all from this object: they take one run
  // of adjacent slots, set aside for as many members as the object has (there
  // are at most 256 first bytes). Only a key seen twice (a repeated name, or
  // two names with the same first byte) needs a lookup.
  std::size_t reserved = members.size();
  // Writers put the output first, as a rule; it needs no slot.
  if (!root_level && reserved != 0 && (*members.begin()).key == "o>") --reserved;
  reserved = std::min<std::size_t>(reserved, 256);
  const NodeId run = tree.reserve_slots(reserved);
  std::size_t used = 0;
  KeySet seen;
  NodeId last = no_node;
  for (const auto member : members) {
    if (is_output_member(member, output_seen)) {
      if (!member.value.is_null()) set_output_from(tree, node, member.value);
      continue;
    }
    if (skipped(member)) continue;
    const auto key = static_cast<std::uint8_t>(member.key[0]);
    NodeId child;
    if (seen.test_and_set(key)) {
      child = tree.find_child(node, key);
    } else {
      child = tree.use_slot(node, run + static_cast<NodeId>(used++), last, key);
      last = child;
    }
    simdjson::dom::object grandchildren;
    if (member.value.get(grandchildren) == simdjson::SUCCESS)
      merge_members(tree, child, grandchildren, false);
  }
  tree.release_slots(reserved - used);
}

}  // namespace

void reverse_tree_insert(ReverseTree& tree, NodeId parent, std::uint8_t key, simdjson::dom::element value) {
  const NodeId child = tree.find_or_add_child(parent, key);
  simdjson::dom::object members;
  if (value.get(members) == simdjson::SUCCESS) merge_members(tree, child, members, false);
}

void reverse_tree_load(ReverseTree& tree, simdjson::dom::element document) {
  const std::uint64_t longest = longest_input_of(document);
  // A tree without a length yet holds nothing that counts: start afresh.
  if (tree.longest_input_io == 0) tree.clear_nodes();
  if (longest > tree.longest_input_io) tree.longest_input_io = longest;
  simdjson::dom::object root;
  if (document["root"].get(root) != simdjson::SUCCESS) return;
  // At the root a member is inserted whatever its value, null included.
  merge_members(tree, ReverseTree::root, root, true);
}

namespace {

// Walks the members as merge_members reads them; `path` holds the member
// names from the root down, that is the shorthand's characters from its last.
void inspect_members(simdjson::dom::object members, bool root_level, std::vector<std::string_view>& path,
                     DocumentInspection& found) {
  bool output_seen = root_level;
  for (const auto member : members) {
    if (is_output_member(member, output_seen)) {
      if (member.value.is_null()) continue;
      ++found.outputs;
      std::string_view text;
      if (member.value.get(text) == simdjson::SUCCESS && std::ranges::any_of(text, is_untypable_control) &&
          found.outputs_with_control++ == 0) {
        for (auto name = path.rbegin(); name != path.rend(); ++name) found.first_with_control += *name;
      }
      continue;
    }
    if (member.key.empty() || (!root_level && member.value.is_null())) continue;
    simdjson::dom::object children;
    if (member.value.get(children) != simdjson::SUCCESS) continue;
    path.push_back(member.key);
    inspect_members(children, false, path, found);
    path.pop_back();
  }
}

}  // namespace

bool is_untypable_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
}

DocumentInspection reverse_tree_inspect(simdjson::dom::element document) {
  DocumentInspection found;
  found.longest_input_io = longest_input_of(document);
  simdjson::dom::object root;
  if (document["root"].get(root) != simdjson::SUCCESS) return found;
  std::vector<std::string_view> path;
  inspect_members(root, true, path, found);
  return found;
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
