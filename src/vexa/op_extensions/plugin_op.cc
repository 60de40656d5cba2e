#include "vexa/op_extensions/plugin_op.h"

#include "support/error.h"
#include "support/onnx_node.h"

namespace vexa {

OpExtension plugin_op_extension(std::shared_ptr<PluginOp> op) {
  if (!op) fail("A user operator must not be null!");
  OpExtension e;
  e.infer = [op](IRGraph&, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                 OrderedMap<std::string, Array>&, const QuantTab*) { return op->compute(node, inputs); };
  e.shape_infer = [op](IRGraph&, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                       const std::vector<std::optional<DType>>& in_dtypes) {
    return op->shape_infer(node, in_shapes, in_dtypes);
  };
  return e;
}

AttrValue get_node_attr(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* a = find_attr(node, name);
  if (!a) return std::monostate{};
  if (a->type() == onnx::AttributeProto::UNDEFINED)
    fail("{}('{}'): the attribute '{}' has no type!", node.op_type(), node.name(), a->name());
  return attr_value(node, *a);
}

}  // namespace vexa
