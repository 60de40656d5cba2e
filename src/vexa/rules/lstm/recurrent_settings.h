// Recurrent nodes whose settings the rewrites of this module keep.
#pragma once

#include "support/onnx_node.h"

namespace vexa::rules {

// Default activations, no clip, no coupled input and forget gates, batch second.
inline bool plain_recurrent(const onnx::NodeProto& node) {
  for (const char* a : {"activation_alpha", "activation_beta", "activations", "clip"})
    if (find_attr(node, a)) return false;
  if (node.op_type() == "LSTM" && attr_int(node, "input_forget").value_or(0) != 0) return false;
  return attr_int(node, "layout").value_or(0) == 0;
}

}  // namespace vexa::rules
