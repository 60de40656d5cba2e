// The steps of the correction pass, one file per family of steps. A step reads the graph
// and one of its nodes and returns its whole change as a patch, with the change-list lines
// it logs; the pass applies the patch through apply_patch, the path every rule's patch
// takes, before the next step reads the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/rules/common/patch.h"

namespace vexa::correct_detail {

using rules::Patch;

// What a step reads: the graph and one of its nodes, the node's position in the second walk
// (the suffix of the names of the constants it makes) and the QAT records, whose copies go
// into the patch.
struct Step {
  const IRGraph& ir;
  const onnx::NodeProto& node;
  int64_t i_n = 0;
  const QuantTab* qat_inf = nullptr;
};

// A step's result: the patch and its change-list lines, in the order of the changes.
struct Correction {
  explicit Correction(const IRGraph& ir) : patch(ir) {}

  Patch patch;
  std::vector<std::string> lines;
  // The constants whose values the step changes (not only their form).
  std::vector<std::string> values_changed;

  // Appends "<op> (<name>): <what>".
  void log(const onnx::NodeProto& node, std::string_view what) {
    lines.push_back(fmt::format("{} ({}): {}", node.op_type(), node.name(), what));
  }
  // The node as the patch leaves it so far: what the step's later checks read.
  const onnx::NodeProto& now(const onnx::NodeProto& node) const { return patch.current(node); }
  onnx::NodeProto& edit(const onnx::NodeProto& node) { return patch.edit(node); }
};

// ---- helpers --------------------------------------------------------------------------

// The recorded sizes of a tensor when every dimension is a known size, none negative;
// none otherwise (rules::recorded_shape: an empty record of a computed tensor is no shape).
std::optional<Shape> known_sizes(const IRGraph& ir, std::string_view name);
// Input `i` of `node`, "" when the node has fewer inputs.
inline const std::string& input_or_empty(const onnx::NodeProto& node, int i) {
  static const std::string empty;
  return i < node.input_size() ? node.input(i) : empty;
}
// numpy.broadcast_to for a shape the array broadcasts to unidirectionally; none otherwise.
std::optional<Array> broadcast_to(const Array& a, const Shape& shape);

// ---- the first walk -------------------------------------------------------------------

// Readers met so far per constant name, over the whole walk.
using ShareCounts = std::unordered_map<std::string, int64_t>;
Correction duplicate_shared_consts(const Step& s, ShareCounts& counts);

// ---- steps run for every node ---------------------------------------------------------

// `ids`: the inputs the quantiser never reads (empty: all of them).
Correction widen_int32_consts(const Step& s, std::span<const int64_t> ids);
Correction drop_optional_outputs(const Step& s);
Correction name_node(const Step& s);

// ---- the exclusive chain --------------------------------------------------------------

Correction correct_reshape(const Step& s);
Correction correct_batch_norm(const Step& s);
Correction correct_gemm_bias(const Step& s);
Correction correct_neg_axis(const Step& s);
Correction correct_gather(const Step& s);
Correction correct_slice(const Step& s);
Correction correct_split(const Step& s);
Correction correct_prelu(const Step& s);
Correction correct_reduce_axes(const Step& s);
Correction correct_arg_axis(const Step& s);
Correction correct_transpose(const Step& s);
Correction correct_einsum(const Step& s);
Correction correct_window(const Step& s);
Correction correct_clip(const Step& s);
Correction correct_neg_inf(const Step& s);
Correction correct_compare_const(const Step& s);

}  // namespace vexa::correct_detail
