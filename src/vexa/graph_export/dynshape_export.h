// The compiler inputs of a graph with dynamic input-shape sets: one static check model per
// set, and the per-set shape of every tensor.
#pragma once

#include <memory>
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

// The graph the compiler is given for one shape set, when the set is re-optimised: the
// static copy with the re-run rules and the table that goes with it.
struct SetGraph {
  std::unique_ptr<IRGraph> ir;
  QuantTab quant_tab;
};

// Whether the shape sets of `ir` are re-optimised for the compiler (it holds
// GlobalAveragePool, Reshape or Transpose nodes whose rules the pass list names).
bool dynamic_sets_reoptimised(const IRGraph& ir);

// Shape set `s` of `ir` (a graph with shape sets, none selected) as the compiler is given it:
// `ir` takes the set's dimensions, its constants and its uxLSTM sequence sizes or Reshape
// shapes in place; when the set is re-optimised, the copy with the re-run rules comes back
// with its table (`quant_tab`, the engine's, is only read; nullptr: the error of an engine
// without a quantiser), else none and the set compiles `ir` itself under `quant_tab`. With
// `device_names`, names the re-run rules made of 128 bytes or more are shortened as the
// device model's are (_limit_model_names); the simulator keeps the graph's names.
std::optional<SetGraph> dynamic_set_graph(IRGraph& ir, const QuantTab* quant_tab, int64_t s, bool device_names = false);

// For each shape set s of the graph (the sets of its first input): dynamic_set_graph, then writes the set's
// (`ir` keeps the last set's dimensions); the re-optimised copy computes and annotates the
// parameters of the records its rules created and names the copy's weights_for_align;
// with `remove_weight`, sets after the first hold a "remove_weight"
// metadata entry (one: a model that holds the key already gets no second). Saves "check_dynshape<s>.onnx" in
// `ctx.out_dir` and appends its path. A declared first dimension above 1 that differs from the graph's batch size is
// the error "origin batch_size = {} which is not equal to vexa_batch_size = {}".
void save_dynamic_shape_onnx(DynShapeContext& ctx, IRGraph& ir, bool remove_weight);

// Every tensor's shape per set, computed on a copy of the graph from the inputs' shapes
// (and the per-set constants); none when the graph has no shape map. The graph is unchanged.
std::optional<DynamicShapes> get_dynamic_shapes(const IRGraph& ir);

}  // namespace vexa
