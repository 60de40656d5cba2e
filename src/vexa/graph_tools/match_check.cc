// Positional matches: the nodes taken by their places in the node list form one piece.
#include <algorithm>

#include "support/error.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

// Links are checked first, then the outputs, so a true result means the nodes are wired as the
// rule expects and nothing outside depends on an inner tensor.
bool positional_match_closed(const IRGraph& ir, std::span<const onnx::NodeProto* const> nodes,
                             std::initializer_list<MatchLink> links) {
  const auto in_match = [&](const onnx::NodeProto* n) {
    return std::find(nodes.begin(), nodes.end(), n) != nodes.end();
  };
  for (const MatchLink& l : links) {
    // Tested before nodes[] is indexed; a bad index goes to fail instead of counting as a plain
    // mismatch.
    if (l.from >= nodes.size() || l.to >= nodes.size())
      fail("positional_match_closed: link {} -> {} outside a match of {} nodes", l.from, l.to, nodes.size());
    const onnx::NodeProto& from = *nodes[l.from];
    const onnx::NodeProto& to = *nodes[l.to];
    // The reader may take the tensor at any input position, but only output 0 of the source node
    // counts.
    if (from.output_size() == 0 || std::find(to.input().begin(), to.input().end(), from.output(0)) == to.input().end())
      return false;
  }
  // The last node is left out since its outputs are the result of the match. Writing i + 1 <
  // size() keeps an empty span from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < nodes.size(); ++i)
    for (const std::string& out : nodes[i]->output()) {
      if (out.empty()) continue;
      if (ir.is_graph_output(out)) return false;
      for (const onnx::NodeProto* reader : ir.next_nodes(out))
        if (!in_match(reader)) return false;
    }
  return true;
}

}  // namespace vexa
