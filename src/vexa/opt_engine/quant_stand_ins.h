// The quantisation vocabulary the table upkeep reads, until the quantiser's and the range
// optimiser's own forms exist: the inputs that are never quantised, the pass-through
// operators whose first output keeps the range of their first input, and the range of a
// constant input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "vexa/model_graph/ir_graph.h"

namespace vexa::opt_detail {

// The input positions of `op_type` that are never quantised (an empty list: none is);
// none when the op type has no row.
std::optional<std::span<const int64_t>> input_no_quant(std::string_view op_type);
// True when input `i` of `node` stays unquantised: not float32 (unknown included), shape
// [] or [0], or listed for its op type.
bool skip_no_quant(const IRGraph& ir, const onnx::NodeProto& node, int64_t i);

// The 21 op types whose first output keeps the range of their first input.
std::span<const std::string_view> no_change_node();

struct ConstRange {
  std::vector<double> min;
  std::vector<double> max;
  std::string qmethod;  // "channel" or "layer"
};
// The range of the constant input `inp` of `node`: per output channel with "channel" where
// the op type has a channel axis for that input, else one minimum and maximum ("layer").
ConstRange get_const_min_max(const IRGraph& ir, const onnx::NodeProto& node, const std::string& inp,
                             std::string_view qmethod);

}  // namespace vexa::opt_detail
