// The rewiring behind replace_value and bypass, written once for the two graph views that
// edit values: the intermediate graph (IRGraph) and the standard passes' view of an ONNX
// graph. Each view supplies the primitives; these functions decide what to rename, so
// both keep the graph's output names in the same way.
//
// A view G provides, for node handles H (pointers or slots; a false-like H is none):
//   bool is_graph_output(const std::string& name)
//   H producer_of(const std::string& name)        a node of this graph writing it
//   std::vector<H> readers_of(const std::string& name)   nodes reading it (inputs or
//                                                  sub-graph reads), each once
//   void rename_output(H node, const std::string& from, const std::string& to)
//   void rename_reads(H node, const std::string& from, const std::string& to)
//   bool is_read(const std::string& name)          a consumer or a graph output
//   void value_gone(const std::string& name)       no node reads or writes it any more
#pragma once

#include <cstdint>
#include <string>

#include <onnx/onnx_pb.h>

namespace vexa::value_edit {

// Every reader of `old_name` reads `new_name`. A graph output `old_name` is kept by giving
// its name to the value `new_name` instead: the producer of `new_name` writes `old_name`
// and the readers of `new_name` follow. Refused (false, nothing changed) when `new_name`
// has no producing node in this graph or is a graph output itself.
template <class G>
bool replace_value(G& g, const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name) return true;
  std::string from = old_name, to = new_name;
  if (g.is_graph_output(old_name)) {
    auto p = g.producer_of(new_name);
    if (!p || g.is_graph_output(new_name)) return false;
    g.rename_output(p, new_name, old_name);
    from = new_name;
    to = old_name;
  }
  for (auto r : g.readers_of(from)) g.rename_reads(r, from, to);
  g.value_gone(from);
  return true;
}

// True when `node` passes its input `input` through to its output 0 in a way bypass can
// rewire: both names given, and no other output of the node read.
template <class G>
bool can_bypass(G& g, const onnx::NodeProto& node, int64_t input) {
  if (input < 0 || input >= node.input_size() || node.output_size() < 1) return false;
  if (node.input(static_cast<int>(input)).empty() || node.output(0).empty()) return false;
  for (int k = 1; k < node.output_size(); ++k)
    if (!node.output(k).empty() && g.is_read(node.output(k))) return false;
  return true;
}

// Readers of the node's output 0 read its input `input` instead (replace_value); the node
// is left for the caller to remove.
template <class G>
bool bypass(G& g, const onnx::NodeProto& node, int64_t input) {
  if (!can_bypass(g, node, input)) return false;
  const std::string out = node.output(0), in = node.input(static_cast<int>(input));
  return replace_value(g, out, in);
}

}  // namespace vexa::value_edit
