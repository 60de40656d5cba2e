// The table of the system's own operator types (and the user's) with a shape function and
// a reference compute function each, and the value-info update that types them in a model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/qmath/quant_tab.h"

namespace vexa {

class IRGraph;

// A shape as shape functions see it: a dimension without a value is none.
using OptShape = std::vector<std::optional<int64_t>>;

struct ShapeInferResult {
  std::vector<OptShape> shapes;               // one per node output
  std::vector<std::optional<DType>> dtypes;   // one per node output
};

// infer(ir, node, inputs, inters, quant_tab) -> output arrays, one per node output. The
// kernel may record intermediate tensors in `inters`; `quant_tab` may be null.
using InferFn = std::function<std::vector<Array>(IRGraph& ir, const onnx::NodeProto& node,
                                                 const std::vector<Array>& inputs,
                                                 OrderedMap<std::string, Array>& inters,
                                                 const QuantTab* quant_tab)>;
// shape_infer(ir, node, in_shapes, in_dtypes): one entry per non-empty input, in order.
using ShapeInferFn = std::function<ShapeInferResult(IRGraph& ir, const onnx::NodeProto& node,
                                                    const std::vector<OptShape>& in_shapes,
                                                    const std::vector<std::optional<DType>>& in_dtypes)>;

struct OpExtension {
  InferFn infer;
  ShapeInferFn shape_infer;
};

using OpExtensions = OrderedMap<std::string, OpExtension>;

// The process-wide registry (created on first use; it also connects the graph to it).
OpExtensions& op_extensions();

// Adds a user operator type. Refuses (returns false, changes nothing) a standard ONNX op
// type, a type already registered, and an entry without both functions.
bool register_op_extension(const std::string& op_type, OpExtension ext);

// A registered type or the pseudo type "Reshape_".
bool is_custom_op(std::string_view op_type);

// Dispatch by the node's op type; an unregistered type throws ValueError naming it.
ShapeInferResult extend_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                    const std::vector<OptShape>& in_shapes,
                                    const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> extend_infer(IRGraph& ir, const onnx::NodeProto& node,
                                const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

// Dims of a type: the dim_value when non-zero, else none; no tensor shape gives [].
OptShape type_shape(const onnx::TypeProto& type);

// Types the outputs of custom operators in `model`, in place: clears node domains, runs
// ONNX shape inference and writes each custom node's inferred outputs back as value infos
// (graph outputs in place). Returns whether the model holds a custom operator; without
// one the model is left untouched.
bool update_model_value_info(IRGraph& ir, onnx::ModelProto& model, bool dynamic = false);

}  // namespace vexa
