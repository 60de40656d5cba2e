// The compiler inputs of a graph with dynamic input-shape sets: one static check model per
// set, and the per-set shape of every tensor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

// What the dynamic-shape export reads of the engine, and the list it extends.
struct DynShapeContext {
  const QuantTab* quant_tab = nullptr;                       // the quantiser's table (nullptr: no quantiser)
  std::vector<std::string>* dyn_check_onnx_paths = nullptr;  // one path appended per set
  std::string out_dir;                                       // folder of the check models
};

// The rule keys the per-set re-optimisation runs beside the reduce rules that match Reshape
// or Transpose nodes.
const std::vector<std::string>& dynshape_extra_passes();

// For each shape set s of the graph (the sets of its first input): writes the set's
// dimensions into the declarations, its constants, and its uxLSTM sequence sizes or Reshape
// shapes into `ir` (which keeps the last set's); when the graph holds GlobalAveragePool,
// Reshape or Transpose nodes, re-runs the listed rules on a static copy, computes and
// annotates the parameters of the records they created and names the copy's
// weights_for_align; with `remove_weight`, sets after the first get a "remove_weight"
// metadata entry. Saves "check_dynshape<s>.onnx" in `ctx.out_dir` and appends its path.
// A declared first dimension above 1 that differs from the graph's batch size is the error
// "origin batch_size = {} which is not equal to vexa_batch_size = {}".
void save_dynamic_shape_onnx(DynShapeContext& ctx, IRGraph& ir, bool remove_weight);

// Every tensor's shape per set, computed on a copy of the graph from the inputs' shapes
// (and the per-set constants); none when the graph has no shape map. The graph is unchanged.
std::optional<DynamicShapes> get_dynamic_shapes(const IRGraph& ir);

}  // namespace vexa
