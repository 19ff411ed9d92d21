#include "lib/ReverseTree.h"

#include <simdjson.h>

namespace qm {
ReverseTree::ReverseTree() : nodes_(1) {}
std::size_t ReverseTree::memory_bytes() const { return sizeof(*this) + nodes_.capacity() * sizeof(ReverseTreeNode) + outputs_.capacity(); }
NodeId ReverseTree::find_or_add_child(NodeId, std::uint8_t) { return no_node; }
void ReverseTree::set_output(NodeId, std::string_view) {}
void ReverseTree::clear_nodes() {}
void ReverseTree::compact() {}
ReverseTree& dictionary_tree() { static ReverseTree tree; return tree; }
ReverseTree reverse_tree_new() { return ReverseTree(); }
void reverse_tree_load(ReverseTree&, simdjson::dom::element) {}
void reverse_tree_insert(ReverseTree&, NodeId, std::uint8_t, simdjson::dom::element) {}
void reverse_tree_compact(ReverseTree&) {}
void reverse_tree_reset(ReverseTree&) {}
std::size_t reverse_tree_output_count(const ReverseTree&) { return 0; }
SearchResult reverse_tree_search(ReverseTree&, std::string text) { SearchResult r; r.input_io = std::move(text); return r; }
std::string debug_text(const ioHolder&) { return {}; }
std::string debug_text(const std::vector<ioHolder>&) { return {}; }
}  // namespace qm
