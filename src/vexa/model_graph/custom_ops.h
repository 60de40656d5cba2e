// How the graph reaches the custom operator registry, which sits above it: the registry
// installs these hooks when it is created. Until then no op type counts as custom except
// the pseudo type "Reshape_", and custom value infos are not derived.
#pragma once

#include <functional>
#include <string_view>

#include <onnx/onnx_pb.h>

namespace vexa {

class IRGraph;

struct CustomOpHooks {
  // True when `op_type` is a registered custom operator type.
  std::function<bool(std::string_view op_type)> is_registered;
  // Derives the value infos of custom operators in `model` in place; returns whether the
  // model holds a custom operator (false, and nothing changed, when none counts as one).
  std::function<bool(IRGraph& ir, onnx::ModelProto& model, bool dynamic)> update_model_value_info;
};

void set_custom_op_hooks(CustomOpHooks hooks);
const CustomOpHooks& custom_op_hooks();

// A registered custom type or the pseudo type "Reshape_".
bool counts_as_custom_op(std::string_view op_type);

}  // namespace vexa
