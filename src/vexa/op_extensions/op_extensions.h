// The table of the system's own operator types (and the user's) with a shape function and
// a reference compute function each, per-node output type inference, and the value-info
// update that types a model's custom operators.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/dim.h"
#include "support/ordered_map.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// Shape functions see shapes as DimList (support/dim.h): a dimension without a value is none.

struct ShapeInferResult {
  std::vector<DimList> shapes;               // one per node output
  std::vector<std::optional<DType>> dtypes;  // one per node output
};

// infer(ir, node, inputs, inters, quant_tab) -> output arrays, one per node output. The
// kernel may record intermediate tensors in `inters`; `quant_tab` may be null.
using InferFn =
    std::function<std::vector<Array>(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                     OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab)>;
// shape_infer(ir, node, in_shapes, in_dtypes): one entry per non-empty input, in order.
using ShapeInferFn =
    std::function<ShapeInferResult(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<std::optional<DType>>& in_dtypes)>;

struct OpExtension {
  InferFn infer;
  ShapeInferFn shape_infer;
};

using OpExtensions = OrderedMap<std::string, OpExtension>;

// The process-wide registry: the 26 built-in types in table order, then the user's types
// in registration order. Entries are only added, under the registry's lock; lookups through
// find_op_extension take it too, so registering while other threads run models is safe.
// Iterating the map itself is not locked: only while nothing registers. Installs the graph
// hooks (below) on first use.
OpExtensions& op_extensions();

// The entry of a registered type, none for another. The entry stays valid for the process.
const OpExtension* find_op_extension(std::string_view op_type);

// Lets the graph see the registry (which op types are custom, how their outputs are
// typed). Until it is called no graph knows a custom operator but "Reshape_". The engine
// calls it when it is made; op_extensions() and register_op_extension call it too. Once per
// process, thread-safe.
void install_op_extension_hooks();

// A name a user operator cannot take: a standard ONNX op type (onnx_op_list), the pseudo
// type "Reshape_" or a registered type.
bool reserved_op_type(std::string_view op_type);

// Adds a user operator type. Refuses (returns false, changes nothing) a standard ONNX op
// type (onnx_op_list), the pseudo type "Reshape_", a type already registered, and an entry
// without both functions.
bool register_op_extension(const std::string& op_type, OpExtension ext);

// A registered type or the pseudo type "Reshape_".
bool is_custom_op(std::string_view op_type);
// A type a user registered (none of the built-in ones).
bool is_user_op(std::string_view op_type);

// Dispatch by the node's op type; an unregistered type throws ValueError naming it. A
// built-in type whose kernel is not built yet throws "no reference kernel for <type>"
// (or "no shape inference for <type>").
ShapeInferResult extend_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> extend_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

// Dims of a type: the dim_value when non-zero, else none; no tensor shape gives [].
DimList _get_shape(const onnx::TypeProto& type);

// ---- per-node output types ------------------------------------------------------------

using TypeMap = std::unordered_map<std::string, onnx::TypeProto>;
using DataMap = std::unordered_map<std::string, const onnx::TensorProto*>;
// Output name -> type, in the node's output order.
using OutputTypes = OrderedMap<std::string, onnx::TypeProto>;

// Output types of `node` of `model` from its input types (by name) and constant inputs:
//  - a standard op: ONNX's inference of the node with the schema of the model's own
//    opset; when that fails or types fewer outputs, the types that ONNX's inference of the
//    whole model gives the node's outputs as value infos (possibly fewer);
//  - a registered type: its shape function, one entry per output;
//  - "Reshape_": the graph's recorded output shape, rescaled along the input dimensions
//    that differ from the graph's recorded input shape (one changed input axis feeding
//    several output axes is an error: such a Reshape cannot follow a dynamic shape).
// Changes neither the graph, the node, nor the model.
OutputTypes _infer_shape_via_type_proto(IRGraph& ir, const onnx::ModelProto& model, const onnx::NodeProto& node,
                                        const TypeMap& input_types, const DataMap& in_datas);

// Pairs the axes of a Reshape's input shape with the output axes they become: consecutive
// groups of equal size products; each input axis of a group maps to the group's output
// axes of size other than 1 (the group's last one when all are 1). Axes after the last
// closed group have no entry. An empty shape is an error.
std::map<int64_t, std::vector<int64_t>> get_reshape_mapping(const Shape& input_shape, const Shape& output_shape);

// ---- the value-info update ------------------------------------------------------------

// Types the outputs of a model holding custom operators (registered types or "Reshape_"),
// in place: clears node domains (but a user operator's that the model imports), runs ONNX
// shape inference, then re-derives, node by node,
// every node with an output lacking a complete positive shape and writes the types back
// (graph outputs in place, other tensors appended to the value infos). With `dynamic`,
// checks that every Conv, Gemm and output can run with the shapes the model now carries.
// Returns whether the model holds a custom operator; without one it is left untouched.
// On an error the model keeps its cleared domains and its former types.
bool update_model_value_info(IRGraph& ir, onnx::ModelProto& model, bool dynamic = false);

}  // namespace vexa
