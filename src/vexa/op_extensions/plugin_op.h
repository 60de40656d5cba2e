// What user operators see: the interface a user operator implements, its registry entry,
// and the attribute reader for the nodes it is handed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {

// A user operator: its op type (empty: none usable), output shapes and element types, and
// its outputs. The registry may call it from any thread.
class PluginOp {
 public:
  virtual ~PluginOp() = default;
  virtual std::string op_type() const = 0;
  virtual ShapeInferResult shape_infer(const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                       const std::vector<std::optional<DType>>& in_dtypes) = 0;
  virtual std::vector<Array> compute(const onnx::NodeProto& node, const std::vector<Array>& inputs) = 0;
  // Whether the object provides both functions with exactly the parameters above
  // (node, in_shapes, in_dtypes and node, inputs). An operator written in C++ does by its
  // type; an adapter of a script's object answers from the object.
  virtual bool well_formed() const { return true; }
};

// The registry entry of a user operator: the graph, the intermediate-tensor map and the
// quantisation table are not passed on.
OpExtension plugin_op_extension(std::shared_ptr<PluginOp> op);

// True while a user operator's function, called through its registry entry, runs on this
// thread (a call of the engine made there must not wait for the engine: the call that holds
// it may be the one that runs the operator).
bool in_user_operator();

// The value of the node's first attribute named `name` (exact match), none when it has
// none: STRING as UTF-8 text (invalid UTF-8 throws), STRINGS as undecoded bytes, TENSOR
// and GRAPH as the node's own messages (valid while the node is), numbers and lists as
// values. An attribute of another type (sparse tensors, types, undefined) throws.
AttrValue get_node_attr(const onnx::NodeProto& node, std::string_view name);

}  // namespace vexa
