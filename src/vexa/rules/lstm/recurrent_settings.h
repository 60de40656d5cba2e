// Recurrent nodes whose settings the rewrites of this module keep.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/onnx_node.h"

namespace vexa::rules {

// The first setting of the node beyond default activations, no clip, no coupled input and
// forget gates and batch second ("'lstm' sets clip"); none when it has none.
inline std::optional<std::string> extra_recurrent_setting(const onnx::NodeProto& node) {
  for (const char* a : {"activation_alpha", "activation_beta", "activations", "clip"})
    if (find_attr(node, a)) return fmt::format("'{}' sets {}", node.name(), a);
  if (const int64_t f = attr_int(node, "input_forget").value_or(0); node.op_type() == "LSTM" && f != 0)
    return fmt::format("'{}' couples its input and forget gates (input_forget {})", node.name(), f);
  if (const int64_t l = attr_int(node, "layout").value_or(0); l != 0)
    return fmt::format("'{}' takes the batch first (layout {})", node.name(), l);
  return std::nullopt;
}

}  // namespace vexa::rules
