#include "vexa/model_graph/op_types.h"

#include <algorithm>

namespace vexa {

bool in_ops(std::span<const std::string_view> list, std::string_view op) {
  return std::find(list.begin(), list.end(), op) != list.end();
}

std::optional<ParamInput> param_input(std::string_view op_type) {
  if (op_type == "ReduceSum") return ParamInput{"axes", 1, 13};
  if (in_ops(REDUCE_OPS, op_type)) return ParamInput{"axes", 1, 18};
  if (op_type == "Squeeze" || op_type == "Unsqueeze") return ParamInput{"axes", 1, 13};
  if (op_type == "Split") return ParamInput{"split", 1, 13};
  if (op_type == "Pad") return ParamInput{"pads", 1, 11};
  return std::nullopt;
}

bool param_is_input(std::string_view op_type, int64_t opset) {
  const auto p = param_input(op_type);
  return p && opset >= p->since;
}

}  // namespace vexa
