/*
 * Writes user-chosen attributes onto graph nodes, guarded by a fixed table of operator, attribute
 * and value type. For each tensor the producing node is looked up and its operator tested; each
 * attribute then has to match a table row and that row's type before it is written as an integer.
 */
#include "vexa/vexa_utils/op_attr.h"

#include <string_view>

#include "support/format.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// What may be set: the value given must be of `attr_type`; every row takes a boolean and
// writes it as an integer attribute (true 1, false 0).
struct AttrRule {
  std::string_view op_type;
  std::string_view attr;
  Value::Kind attr_type;
  std::string_view attr_type_name;
};
// A row of another kind would also need its own conversion in setting_op_attr, which reads each
// value as a boolean.
constexpr AttrRule kOpSupportSet[] = {
    {"uxLayerNorm", "pre_norm", Value::Kind::bool_, "bool"},
    {"uxMeanVarianceNormalization", "pre_norm", Value::Kind::bool_, "bool"},
    {"uxNorm", "pre_norm", Value::Kind::bool_, "bool"},
};

bool supported_op(std::string_view op) {
  for (const AttrRule& r : kOpSupportSet)
    if (r.op_type == op) return true;
  return false;
}

const AttrRule* find_rule(std::string_view op, std::string_view attr) {
  for (const AttrRule& r : kOpSupportSet)
    if (r.op_type == op && r.attr == attr) return &r;
  return nullptr;
}

}  // namespace

IRGraph& setting_op_attr(IRGraph& ir, const Map& attr_dict) {
  for (const auto& [tensor, attrs] : attr_dict) {
    const auto producers = ir.pre_nodes(std::string_view(tensor));
    if (producers.empty()) fail(logged, "Can not find node with output name [{}] in graph", tensor);
    onnx::NodeProto& node = *producers.front();
    // Without this test an unlisted operator given an empty attribute map would pass silently, as
    // find_rule runs once per attribute.
    if (!supported_op(node.op_type())) fail(logged, "Op [{}] not support set attr", node.op_type());
    if (!attrs.is_map())
      fail(logged, "Type error, value [{}] should be {}, but got {}", attrs, Value(Map{}).kind_name(),
           attrs.kind_name());
    for (const auto& [name, value] : attrs.as_map()) {
      const AttrRule* rule = find_rule(node.op_type(), name);
      if (!rule) fail(logged, "Op [{}] not support set attr [{}]", node.op_type(), name);
      if (value.kind() != rule->attr_type)
        fail(logged, "Attr [{}] type error, expect [{}], but got [{}]", name, rule->attr_type_name, value.kind_name());
      // The kind test above has made sure that the value is a boolean before as_bool reads it.
      ir.set_attr(node, name, AttrValue(static_cast<int64_t>(value.as_bool() ? 1 : 0)));
    }
  }
  return ir;
}

}  // namespace vexa
