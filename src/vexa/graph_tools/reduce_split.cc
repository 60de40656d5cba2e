// Reduction axes and Split part sizes in the attribute or the constant-input form that the
// graph's opset demands.
#include <fmt/format.h>

#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Reads, writes and builds the axes of reduce nodes and the part sizes of Split nodes, whether
// they sit in an attribute or in constant input 1. The getters and setters check the op type
// first, then let the graph's opset choose the form, so both look in the same place. The make
// functions return the node by value without inserting it in the graph, but in the input form its
// constant is already stored there.
bool is_reduce(std::string_view op) { return in_ops(REDUCE_OPS, op); }

void check_reduce(std::string_view op) {
  if (!is_reduce(op)) fail(logged, "{} not in REDUCE_OPS!", op);
}

void check_split(std::string_view op) {
  if (op != "Split") fail(logged, "{} != Split!", op);
}

bool reduce_input_form(std::string_view op, int64_t opset) { return param_is_input(op, opset); }
bool split_input_form(int64_t opset) { return param_is_input("Split", opset); }

// No array becomes an empty list, so in the input form the getters give an empty vector and not
// nullopt.
std::vector<int64_t> to_ints(const std::optional<Array>& a) {
  return a ? a->to_vector<int64_t>() : std::vector<int64_t>{};
}

// An absent attribute gives nullopt, which stays distinct from a present but empty list; any other
// attribute type is an error.
std::optional<std::vector<int64_t>> ints_attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name) {
  const AttrValue v = ir.get_attr(node, name);
  if (is_none(v)) return std::nullopt;
  if (const auto* ints = std::get_if<std::vector<int64_t>>(&v)) return *ints;
  fail(logged, "{}('{}'): the attribute '{}' is not a list of integers!", node.op_type(), node.name(), name);
  return std::nullopt;
}

// Writes `values` as the node's constant input 1. A missing, empty or computed input 1, or
// a constant other nodes read too, is replaced by a new constant named after the node.
void set_const_input(IRGraph& ir, onnx::NodeProto& node, std::string_view suffix, const std::vector<int64_t>& values) {
  std::string name = node.input_size() > 1 ? node.input(1) : "";
  // Overwriting in place is allowed only while no second reader shares the constant, since that
  // reader would silently get the new values too.
  const bool own_const = !name.empty() && ir.get_const(name, {.from_set = false}) && ir.const_readers(name) <= 1;
  if (!own_const) {
    name = node_name_join(ir, node.name(), suffix);
    while (node.input_size() < 2) node.add_input("");
    // Slot 1 must exist before it can be set; the padding uses empty names, which ONNX reads as
    // left-out inputs.
    node.set_input(1, name);
  }
  ir.set_const(name, Array::from_vector(values));
}

onnx::AttributeProto int_attr(const std::string& name, int64_t v) {
  onnx::AttributeProto a;
  a.set_name(name);
  // ONNX readers choose the value field by the type, so it has to match the field filled below.
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(v);
  return a;
}

onnx::AttributeProto ints_attr_proto(const std::string& name, const std::vector<int64_t>& v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a.add_ints(x);
  return a;
}

// Equal parts of the node's axis: ceil(d / n) each, the last one shortened to fit.
std::vector<int64_t> equal_split(const IRGraph& ir, const onnx::NodeProto& node) {
  const int64_t n = node.output_size();
  // Also guards the division by n further down.
  if (n == 0) fail(logged, "Split('{}') has no outputs!", node.name());
  const AttrValue axis_v = ir.get_attr(node, "axis", false);
  int64_t given = 0;  // ONNX's default
  if (const auto* a = std::get_if<int64_t>(&axis_v)) given = *a;
  // The axis is normalised in a copy so that the error message can show the value as given.
  int64_t axis = given;
  const std::string in0 = node.input_size() > 0 ? node.input(0) : "";
  const auto shape = ir.get_shape(in0);
  if (!shape) fail(logged, "Split('{}'): the shape of '{}' is unknown!", node.name(), in0);
  const int64_t rank = static_cast<int64_t>(shape->size());
  // A negative axis counts from the end: with rank 4, -1 becomes 3. A rank of 0 leaves no valid
  // axis and fails below.
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank)
    fail(logged, "Split('{}'): the axis {} is outside the shape {}!", node.name(), given, dims_str(*shape));
  // A dimension that holds no integer, such as a symbolic one, yields null here and is rejected.
  const auto* d = std::get_if<int64_t>(&(*shape)[static_cast<size_t>(axis)]);
  if (!d || *d < 0)
    fail(logged, "Split('{}'): the dimension {} of {} is not a known size!", node.name(), axis, dims_str(*shape));
  // Integer ceiling: for d = 10 and n = 4 this is 13 / 4 = 3, the excess is 12 - 10 = 2, and the
  // parts become 3, 3, 3, 1.
  const int64_t part = (*d + n - 1) / n;
  std::vector<int64_t> parts(static_cast<size_t>(n), part);
  const int64_t excess = n * part - *d;
  if (excess > 0) parts.back() -= excess;
  return parts;
}

}  // namespace

onnx::NodeProto new_node(std::string_view op_type, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, std::string_view name) {
  onnx::NodeProto n;
  n.set_op_type(std::string(op_type));
  for (const auto& i : inputs) n.add_input(i);
  for (const auto& o : outputs) n.add_output(o);
  // An empty name leaves the field unset.
  if (!name.empty()) n.set_name(std::string(name));
  return n;
}

// Missing axes come back as nullopt in the attribute form but as an empty list in the input form,
// so a caller has to handle both.
std::optional<std::vector<int64_t>> get_reduce_axes(const IRGraph& ir, const onnx::NodeProto& node) {
  check_reduce(node.op_type());
  if (reduce_input_form(node.op_type(), ir.opset)) return to_ints(ir.get_const_optional(node, 1));
  return ints_attr(ir, node, "axes");
}

// In the input form this may also rewire the node's input 1 to a new constant; in the attribute
// form the inputs stay as they are.
void set_reduce_axes(IRGraph& ir, onnx::NodeProto& node, const std::vector<int64_t>& axes) {
  check_reduce(node.op_type());
  if (reduce_input_form(node.op_type(), ir.opset))
    set_const_input(ir, node, "_axes", axes);
  else
    ir.set_attr(node, "axes", axes);
}

std::optional<std::vector<int64_t>> get_split_split(const IRGraph& ir, const onnx::NodeProto& node, bool ret_equal) {
  check_split(node.op_type());
  std::optional<std::vector<int64_t>> split;
  if (split_input_form(ir.opset))
    split = to_ints(ir.get_const_optional(node, 1));
  else
    split = ints_attr(ir, node, "split");
  // Both tests are needed, because missing sizes are nullopt in one form and empty in the other.
  // Equal parts need a known input shape, so they are computed only when no sizes were found.
  if (ret_equal && (!split || split->empty())) return equal_split(ir, node);
  return split;
}

void set_split_split(IRGraph& ir, onnx::NodeProto& node, const std::vector<int64_t>& split) {
  check_split(node.op_type());
  if (!split_input_form(ir.opset)) {
    ir.set_attr(node, "split", split);
    return;
  }
  set_const_input(ir, node, "_split", split);
  // From opset 18 Split takes either num_outputs or explicit sizes, not both, so the attribute
  // must go once the sizes are written.
  if (ir.opset >= 18) ir.remove_attr(node, "num_outputs");
}

onnx::NodeProto make_node_reduce(IRGraph& ir, std::string_view op_type, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs, const std::vector<int64_t>& axes,
                                 std::optional<int64_t> keepdims, std::string_view name) {
  check_reduce(op_type);
  onnx::NodeProto n;
  if (reduce_input_form(op_type, ir.opset)) {
    const std::string axes_name = node_name_join(ir, name, "_axes");
    ir.set_const(axes_name, Array::from_vector(axes));
    std::vector<std::string> ins = inputs;
    // The axes are appended last, so `inputs` must hold just the data tensor for them to land at
    // index 1, where get_reduce_axes looks.
    ins.push_back(axes_name);
    n = new_node(op_type, ins, outputs, name);
  } else {
    n = new_node(op_type, inputs, outputs, name);
    *n.add_attribute() = ints_attr_proto("axes", axes);
  }
  // Without a value the attribute is left off and ONNX's default of 1 applies, which keeps the
  // reduced dimensions.
  if (keepdims) *n.add_attribute() = int_attr("keepdims", *keepdims);
  return n;
}

onnx::NodeProto make_node_split(IRGraph& ir, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs, int64_t axis,
                                const std::optional<std::vector<int64_t>>& splits, std::string_view name) {
  onnx::NodeProto n;
  if (split_input_form(ir.opset)) {
    std::vector<std::string> ins = inputs;
    // Only nullopt leaves the sizes out; a present but empty list is still stored as a constant
    // and wired in.
    if (splits) {
      const std::string split_name = node_name_join(ir, name, "_split");
      ir.set_const(split_name, Array::from_vector(*splits));
      // As with the reduce axes, this is input 1 only if the caller passed a single input.
      ins.push_back(split_name);
    }
    n = new_node("Split", ins, outputs, name);
    *n.add_attribute() = int_attr("axis", axis);
  } else {
    n = new_node("Split", inputs, outputs, name);
    *n.add_attribute() = int_attr("axis", axis);
    if (splits) *n.add_attribute() = ints_attr_proto("split", *splits);
  }
  return n;
}

}  // namespace vexa
