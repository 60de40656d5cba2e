// Shared state and the steps of the correction pass, one file per family of steps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa::correct_detail {

// One call of the pass: the graph, the QAT records, the change list and the position of
// the node in the second walk.
struct Pass {
  IRGraph& ir;
  QuantTab* qat_inf;
  std::vector<std::string> results;
  int64_t i_n = 0;

  // Appends "<op> (<name>): <what>".
  void log(const onnx::NodeProto& node, std::string_view what) {
    results.push_back(fmt::format("{} ({}): {}", node.op_type(), node.name(), what));
  }
  // A copy of the QAT record of `from` under `to`, when `from` has one; true then.
  bool copy_qat_record(const std::string& from, const std::string& to);
};

// ---- helpers --------------------------------------------------------------------------

// The tensor's recorded dims; none when the graph records none (a computed tensor whose
// recorded shape is empty counts as unknown: the graph reads unknown shapes as []).
std::optional<DimList> recorded_dims(const IRGraph& ir, std::string_view name);
// The tensor's shape when every dimension is a known size; none otherwise.
std::optional<Shape> known_shape(const IRGraph& ir, std::string_view name);
// Input `i` of `node`, "" when the node has fewer inputs.
inline const std::string& input_or_empty(const onnx::NodeProto& node, int i) {
  static const std::string empty;
  return i < node.input_size() ? node.input(i) : empty;
}
// `name` + `post`, grown until it names no tensor or node of the graph.
std::string fresh_name(const IRGraph& ir, std::string_view name, std::string_view post);
// An independent copy: arrays are copied, not shared.
Value deep_copy(const Value& v);
// numpy.broadcast_to for a shape the array broadcasts to unidirectionally; none otherwise.
std::optional<Array> broadcast_to(const Array& a, const Shape& shape);

// ---- the first walk -------------------------------------------------------------------

void duplicate_shared_consts(Pass& p);

// ---- steps run for every node ---------------------------------------------------------

// `ids`: the inputs the quantiser never reads (empty: all of them).
void widen_int32_consts(Pass& p, onnx::NodeProto& node, std::span<const int64_t> ids);
void drop_optional_outputs(Pass& p, onnx::NodeProto& node);
void name_node(Pass& p, onnx::NodeProto& node);

// ---- the exclusive chain --------------------------------------------------------------

void correct_reshape(Pass& p, onnx::NodeProto& node);
void correct_batch_norm(Pass& p, onnx::NodeProto& node);
void correct_gemm_bias(Pass& p, onnx::NodeProto& node);
void correct_neg_axis(Pass& p, onnx::NodeProto& node);
void correct_gather(Pass& p, onnx::NodeProto& node);
void correct_slice(Pass& p, onnx::NodeProto& node);
void correct_split(Pass& p, onnx::NodeProto& node);
void correct_prelu(Pass& p, onnx::NodeProto& node);
void correct_reduce_axes(Pass& p, onnx::NodeProto& node);
void correct_arg_axis(Pass& p, onnx::NodeProto& node);
void correct_transpose(Pass& p, onnx::NodeProto& node);
void correct_einsum(Pass& p, onnx::NodeProto& node);
void correct_window(Pass& p, onnx::NodeProto& node);
void correct_clip(Pass& p, onnx::NodeProto& node);
void correct_neg_inf(Pass& p, onnx::NodeProto& node);
void correct_compare_const(Pass& p, onnx::NodeProto& node);

}  // namespace vexa::correct_detail
