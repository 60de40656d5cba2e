#include "vexa/op_extensions/plugin_op.h"

#include "support/error.h"
#include "support/onnx_node.h"

namespace vexa {

namespace {

thread_local int t_user_calls = 0;

// The span of one call of a user operator's function on this thread.
struct UserCall {
  UserCall() { ++t_user_calls; }
  ~UserCall() { --t_user_calls; }
  UserCall(const UserCall&) = delete;
  UserCall& operator=(const UserCall&) = delete;
};

}  // namespace

OpExtension plugin_op_extension(std::shared_ptr<PluginOp> op) {
  if (!op) fail("A user operator must not be null!");
  OpExtension e;
  e.infer = [op](IRGraph&, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                 OrderedMap<std::string, Array>&, const QuantTab*) {
    const UserCall in_user_op;
    return op->compute(node, inputs);
  };
  e.shape_infer = [op](IRGraph&, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                       const std::vector<std::optional<DType>>& in_dtypes) {
    const UserCall in_user_op;
    return op->shape_infer(node, in_shapes, in_dtypes);
  };
  return e;
}

bool in_user_operator() { return t_user_calls > 0; }

AttrValue get_node_attr(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* a = find_attr(node, name);
  if (!a) return std::monostate{};
  if (a->type() == onnx::AttributeProto::UNDEFINED)
    fail("{}('{}'): the attribute '{}' has no type!", node.op_type(), node.name(), a->name());
  return attr_value(node, *a);
}

}  // namespace vexa
