// Attributes that later opsets take as inputs: Pad, Clip, Split, Slice, the reductions,
// Squeeze/Unsqueeze, Dropout and TopK. Each value becomes a constant "<node>_<attribute>"
// at the input position of the new form.
#include "support/onnx_node.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opset_upgrade/internal.h"
#include "vexa/opset_upgrade/opset_upgrade.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace opset_detail;

namespace {

// The constant an attribute becomes: an integer list as int64 [n], an integer as int64 [1],
// a float as a float32 scalar.
Array attr_array(const onnx::NodeProto& node, const onnx::AttributeProto& a) {
  switch (a.type()) {
    case onnx::AttributeProto::INTS: return Array::from_vector(std::vector<int64_t>(a.ints().begin(), a.ints().end()));
    case onnx::AttributeProto::INT: return Array::from_vector(std::vector<int64_t>{a.i()});
    case onnx::AttributeProto::FLOAT: return Array::scalar<float>(a.f());
    default:
      fail(logged, "{}('{}'): the attribute '{}' is no number or list of integers!", node.op_type(), node.name(),
           a.name());
  }
}

struct Slot {
  std::string_view attr;
  int input;
};

// The node's input list is padded to `n_inputs`; the attributes of `slots` become constants
// "<node>_<attribute>" at their input positions and leave the node. With `store_all`, the
// node's other attributes are stored as constants too (and stay).
void attrs_to_inputs(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int n_inputs,
                     std::initializer_list<Slot> slots, bool store_all) {
  while (node.input_size() < n_inputs) node.add_input("");
  for (const auto& a : node.attribute()) {
    const Slot* slot = nullptr;
    for (const auto& s : slots)
      if (s.attr == a.name()) slot = &s;
    if (!slot && !store_all) continue;
    const std::string name = tensor_name_join(ir, node_name, "_" + a.name());
    ir.set_const(name, attr_array(node, a));
    if (slot) put_input(node, slot->input, name);
  }
  for (const auto& s : slots) ir.remove_attr(node, std::string(s.attr));
}

// The attribute `attr` becomes a constant appended as the node's last input.
void append_attr_input(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, std::string_view attr) {
  for (const auto& a : node.attribute()) {
    if (a.name() != attr) continue;
    const std::string name = tensor_name_join(ir, node_name, "_" + a.name());
    ir.set_const(name, attr_array(node, a));
    node.add_input(name);
  }
  ir.remove_attr(node, std::string(attr));
}

}  // namespace

// Pad(x, pads=p, value=v)  ->  Pad(x, <node>_pads, <node>_value)
bool _convert_pad(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!crosses(ir.opset, opset, 11)) return false;
  attrs_to_inputs(ir, node, node_name, 2, {{"pads", 1}, {"value", 2}}, false);
  return true;
}

// Clip(x, min=a, max=b)  ->  Clip(x, <node>_min, <node>_max), an absent bound left empty.
bool _convert_clip(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!crosses(ir.opset, opset, 11)) return false;
  attrs_to_inputs(ir, node, node_name, 3, {{"min", 1}, {"max", 2}}, true);
  return true;
}

// Split(x, split=s)  ->  Split(x, <node>_split); for opset 18 a Split without sizes gets
// explicit sizes (ceil(d / n) each, the last one shortened) or, without a shape, num_outputs.
bool _convert_split(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  bool changed = false;
  if (crosses(ir.opset, opset, 13) && find_attr(node, "split")) {
    append_attr_input(ir, node, node_name, "split");
    changed = true;
  }
  if (crosses(ir.opset, opset, 18) && node.input_size() == 1) {
    const int64_t n = node.output_size();
    const auto shape = ir.get_shape(node.input(0));
    std::optional<int64_t> d;
    int64_t axis = ir.get_attr_int(node, "axis");
    if (shape && !shape->empty()) {
      const int64_t rank = static_cast<int64_t>(shape->size());
      if (axis < 0) axis += rank;
      if (axis < 0 || axis >= rank)
        fail(logged, "Split('{}'): the axis {} is outside an input of rank {}!", node.name(),
             ir.get_attr_int(node, "axis"), rank);
      if (const auto* v = std::get_if<int64_t>(&(*shape)[static_cast<size_t>(axis)]); v && *v >= 0) d = *v;
    }
    if (d && n > 0) {
      const int64_t part = (*d + n - 1) / n;
      std::vector<int64_t> sizes(static_cast<size_t>(n), part);
      const int64_t n_more = part * n - *d;
      if (n_more > part)
        fail(logged, "Split('{}'): a dimension of {} can't be split into {} parts!", node.name(), *d, n);
      if (n_more > 0) sizes.back() -= n_more;
      const std::string name = tensor_name_join(ir, node_name, "_split");
      ir.set_const(name, Array::from_vector(sizes));
      node.add_input(name);
    } else {
      // No known extent to divide: the part count is kept as an attribute.
      ir.set_attr(node, "num_outputs", n);
    }
    changed = true;
  }
  return changed;
}

// Slice(x, starts=s, ends=e, axes=a)  ->  Slice(x, <node>_starts, <node>_ends, <node>_axes)
bool _convert_slice(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!crosses(ir.opset, opset, 10)) return false;
  attrs_to_inputs(ir, node, node_name, 3, {{"starts", 1}, {"ends", 2}, {"axes", 3}}, true);
  return true;
}

// ReduceX(x, axes=a)  ->  ReduceX(x, <node>_axes): from opset 13 for ReduceSum, 18 for the others.
bool _convert_reducesum(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!in_ops(REDUCE_OPS, node.op_type())) return false;
  if (!crosses(ir.opset, opset, node.op_type() == "ReduceSum" ? 13 : 18)) return false;
  append_attr_input(ir, node, node_name, "axes");
  return true;
}

bool _convert_squeeze(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!crosses(ir.opset, opset, 13)) return false;
  append_attr_input(ir, node, node_name, "axes");
  return true;
}

bool _convert_dropout(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!crosses(ir.opset, opset, 12)) return false;
  if (ir.opset == 9 && node.output_size() > 1) fail(logged, "Not support 'Dropout' of opset-9!");
  append_attr_input(ir, node, node_name, "ratio");
  return true;
}

bool _convert_topk(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!crosses(ir.opset, opset, 10)) return false;
  append_attr_input(ir, node, node_name, "k");
  return true;
}

}  // namespace vexa
