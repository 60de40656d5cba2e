// The range of a constant input of a node, per layer or per output channel: what the
// calibration, the optimizer's weight records and the pre-processing insertion store in a
// record's min, max and qmethod.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"

namespace vexa {

class IRGraph;

struct ConstRange {
  std::vector<double> min, max;
  std::string qmethod;  // "layer" when no per-channel range could be given
};
// The range of constant input `inp` of `node`: one (min, max) per output channel of the
// node for qmethod "channel", else for the whole tensor (two for a recurrent bias: input
// biases, then recurrence biases). The array is `const_val`, else the graph's constant; the
// channel counts come from the graph's shape of `inp`.
ConstRange get_const_min_max(const IRGraph& ir, const onnx::NodeProto& node, const std::string& inp,
                             std::string_view qmethod, const std::optional<Array>& const_val = std::nullopt);

}  // namespace vexa
