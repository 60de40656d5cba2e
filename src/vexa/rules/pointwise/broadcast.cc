// Broadcasts of element-wise operands made explicit: a ones-Conv repeating a single
// channel, Expand along height and width (and back to Mul), a shared Reshape to 4-D for
// parallel math ops, and the single-channel Mul operand.
#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/pointwise/pointwise_rules.h"

namespace vexa::rules {

namespace {

// Both operands computed and of known 4-D shapes; none otherwise, with `why` the decline.
std::optional<std::pair<Shape, Shape>> computed_4d(const IRGraph& ir, const onnx::NodeProto& node,
                                                   std::optional<RuleResult>& why) {
  if (node.input_size() != 2) {
    why = decline(Cond("arity"), "'{}' has {}, not two operands, so there is no pair to broadcast", node.name(),
                  counted(node.input_size(), "input", "inputs"));
    return std::nullopt;
  }
  for (const std::string& in : node.input())
    if (ir.is_const(in)) {
      why = decline(Cond("const_operand"), "the operand '{}' of '{}' is a constant, which is broadcast as it is", in,
                    node.name());
      return std::nullopt;
    }
  auto a = known_dims(ir, node.input(0)), b = known_dims(ir, node.input(1));
  for (int k = 0; k < 2; ++k)
    if (const auto& s = k == 0 ? a : b; !s || s->size() != 4) {
      why = decline(Cond("shape"),
                    "the operand '{}' of '{}' is not of a known 4-D shape, so its broadcast axes are not known",
                    node.input(k), node.name());
      return std::nullopt;
    }
  return std::pair{std::move(*a), std::move(*b)};
}

// A 1x1 Conv of ones, in the data's element type, repeating the single channel of `inp`
// `channels` times.
std::string channel_repeat(Patch& p, const std::string& inp, int64_t channels) {
  const DType t = p.ir().get_dtype(inp).value_or(DType::float32);
  return p.op("Conv", {inp, filled(t, {channels, 1, 1, 1}, 1.0)}, {.attrs = {{"kernel_shape", Ints{1, 1}}}});
}

// The operand of 1 channel of two computed 4-D operands, the other of more: its position (0
// or 1) and the other's channels; none otherwise, with `why` the decline.
std::optional<std::pair<int, int64_t>> single_channel_operand(const IRGraph& ir, const onnx::NodeProto& node,
                                                              std::optional<RuleResult>& why) {
  const auto shapes = computed_4d(ir, node, why);
  if (!shapes) return std::nullopt;
  auto found = either_order([&](int one, int other) -> std::optional<std::pair<int, int64_t>> {
    const Shape& a = one == 0 ? shapes->first : shapes->second;
    const Shape& b = other == 0 ? shapes->first : shapes->second;
    if (a[1] != 1 || b[1] == 1) return std::nullopt;
    return std::pair{one, b[1]};
  });
  if (!found)
    why = decline(Cond("channels"),
                  "the operands of '{}' have {} and {} channels, not one against more, so no channel is repeated",
                  node.name(), shapes->first[1], shapes->second[1]);
  return found;
}

}  // namespace

// Sub(a [N, 1, H, W], b [N, C, H, W])  ->  Sub(Conv(a, ones [C, 1, 1, 1]), b) (either side)
RuleResult _p_convert_sub_to_conv_sub(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& sub = *nodes[0];
  for (const std::string& in : sub.input())
    if (ir.is_const(in))
      return decline(Cond("const_operand"), "the operand '{}' of '{}' is a constant, which is broadcast as it is", in,
                     sub.name());
  if (!is_float(ir.get_dtype(sub.input(0))))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the ones Conv takes", sub.input(0));
  std::optional<RuleResult> why;
  const auto single = single_channel_operand(ir, sub, why);
  if (!single) return std::move(*why);
  const auto [idx, channels] = *single;
  Patch p(ir);
  const std::string out = channel_repeat(p, sub.input(idx), channels);
  p.edit(sub).set_input(idx, out);
  p.copy_record(out, sub.input(idx));
  return p;
}

// Div/Sub(a [.., .., 1, W], b [.., .., H, W])  ->  Div/Sub(Expand(a, [.., .., H, W]), b): each
// operand broadcast along height or width expanded to the full shape.
RuleResult _p_convert_mul_to_expand_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& node = *nodes[0];
  std::optional<RuleResult> why;
  const auto shapes = computed_4d(ir, node, why);
  if (!shapes) return std::move(*why);
  const auto& [a, b] = *shapes;
  if (a[2] == b[2] && a[3] == b[3])
    return decline(Cond("same_area"),
                   "the operands of '{}' agree in height and width ({} x {}), so there is nothing to expand",
                   node.name(), a[2], a[3]);
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    warn_rule_left_out_for_dynamic_input("convert_xxx_to_expand_xxx");
    return decline(Cond("dynamic"), "the model has dynamic input shapes, so the expanded shape is not fixed");
  }
  Ints expand_shape(4);
  for (size_t i = 0; i < 4; ++i) expand_shape[i] = std::max(a[i], b[i]);
  const bool expand_idx[2] = {(a[2] == 1 && b[2] != 1) || (a[3] == 1 && b[3] != 1),
                              (a[2] != 1 && b[2] == 1) || (a[3] != 1 && b[3] == 1)};
  Patch p(ir);
  for (int k = 0; k < 2; ++k) {
    if (!expand_idx[k]) continue;
    const std::string expanded = p.op("Expand", {node.input(k), expand_shape});
    p.edit(node).set_input(k, expanded);
    p.copy_record(expanded, node.input(k));
  }
  if (p.empty())
    return decline(Cond("no_broadcast"),
                   "neither operand of '{}', of shapes {} and {}, is broadcast along height or width, so there is "
                   "nothing to expand",
                   node.name(), a, b);
  return p;
}

// Expand(x, constant shape)  ->  Mul(x, ones(shape))
RuleResult _p_convert_expand_to_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& expand = *nodes[0];
  const auto shape = ir.get_const(expand.input(1));
  if (!shape)
    return decline(Cond("computed"), "the shape '{}' is computed, so the ones have no fixed shape", expand.input(1));
  // Ones of a guessed type would make the Mul mix element types.
  const auto dtype = ir.get_dtype(expand.input(0));
  if (!dtype)
    return decline(Cond("dtype"), "the element type of '{}' is unknown, so the ones would have no type",
                   expand.input(0));
  if (const auto no = mul_refuses(ir, *dtype)) return decline(Cond("mul_type"), "'{}' {}", expand.input(0), *no);
  Patch p(ir);
  p.op("Mul", {expand.input(0), filled(*dtype, shape->to_vector<int64_t>(), 1.0)},
       {.outputs = expand.output(0), .name = expand.name()});
  p.remove(expand);
  return p;
}

// Add/Sub/Mul nodes of one 4-D output shape sharing a lower-rank operand t  ->  the same
// nodes reading one Reshape of t to 4-D.
// Matched by hand: the group is those of the shared operand's readers, of any count among others, of this output shape.
RuleResult _p_pre_reshape_for_parallel_math_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& node = *nodes[0];
  if (node.input_size() != 2)
    return decline(Cond("arity"), "'{}' has {}, not two operands, so there is no pair to broadcast", node.name(),
                   counted(node.input_size(), "input", "inputs"));
  const std::optional<DimList> s0 = shape_of(ir, node.input(0)).dims(), s1 = shape_of(ir, node.input(1)).dims(),
                               so = shape_of(ir, node.output(0)).dims();
  if (!s0 || !s1 || !so)
    return decline(Cond("shape"), "a shape of '{}' is unknown, so the operand's rank cannot be compared", node.name());
  if (so->size() != 4)
    return decline(Cond("rank"), "the output of '{}' is of rank {}, not 4, so there is no 4-D shape to reshape to",
                   node.name(), so->size());
  std::vector<std::string> multi_usage_input;
  for (const std::string& in : node.input())
    if (ir.next_nodes(in).size() > 1) multi_usage_input.push_back(in);
  if (multi_usage_input.size() != 1)
    return decline(Cond("shared"), "'{}' shares {} with other nodes, not one, so there is no one Reshape to share",
                   node.name(), counted(multi_usage_input.size(), "operand", "operands"));
  const std::string shared = multi_usage_input[0];
  const auto in_shape = known_dims(ir, shared);
  if (!in_shape)
    return decline(Cond("shared_shape"), "the shape of the shared operand '{}' is unknown, so no Reshape can be built",
                   shared);
  if (in_shape->size() >= so->size())
    return decline(Cond("shared_rank"), "the shared operand '{}' is of rank {} already, so there is nothing to reshape",
                   shared, in_shape->size());
  std::vector<const onnx::NodeProto*> group;
  for (const onnx::NodeProto* n : ir.next_nodes(shared)) {
    const std::string& op = n->op_type();
    if ((op == "Add" || op == "Sub" || op == "Mul") && shape_of(ir, n->output(0)).dims() == so) group.push_back(n);
  }
  if (group.size() < 2 || group[0] != &node)
    return decline(Cond("group"),
                   "'{}' is read by {} of this output shape{}, so the Reshape is made at the first of two or more",
                   shared, counted(group.size(), "Add, Sub or Mul", "Adds, Subs or Muls"),
                   group.size() >= 2 ? ", and another comes first" : "");
  Ints target(4 - in_shape->size(), 1);
  target.insert(target.end(), in_shape->begin(), in_shape->end());
  Patch p(ir);
  const std::string rs_ = p.op("Reshape", {shared, target});
  // Only these readers of the shared operand move to the Reshape: each edit renames its own read.
  for (const onnx::NodeProto* n : group) {
    onnx::NodeProto& e = p.edit(*n);
    for (int k = 0; k < e.input_size(); ++k)
      if (e.input(k) == shared) {
        e.set_input(k, rs_);
        break;
      }
  }
  return p;
}

// Mul(a [1, 1, H, W], b [1, C, H, W]) (either side)  ->  Mul(Reshape(a, [H, W]), b) when the
// build does not quantise and the map is small (or the target takes any), else Mul(Conv(a, ones), b), the
// ones in the data's element type.
RuleResult _p_convert_mul_to_channel_pixel_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& mul = *nodes[0];
  std::optional<RuleResult> why;
  const auto shapes = computed_4d(ir, mul, why);
  if (!shapes) return std::move(*why);
  const auto& [a, b] = *shapes;
  if (a[0] != 1 || b[0] != 1)
    return decline(Cond("batch"),
                   "the operands of '{}' have batches {} and {}, and the single-channel forms hold a batch of 1 only",
                   mul.name(), a[0], b[0]);
  const auto single = single_channel_operand(ir, mul, why);
  if (!single) return std::move(*why);
  const auto [insert_index, channels] = *single;
  const std::string insert_input = mul.input(insert_index);
  const Shape& insert_shape = insert_index == 0 ? a : b;
  const bool reshape_route =
      !ir.do_quantization.value_or(false) && !ir.qat && (a[2] * a[3] < 4096 || cx.caps.mul_reshape_any_map);
  Patch p(ir);
  onnx::NodeProto n;
  if (reshape_route) {
    const std::string name = p.node_name(mul.name(), "_2reshape");
    const std::string shape_name =
        p.add_const(name, "_shape", Array::from_vector(Ints{insert_shape[2], insert_shape[3]}));
    n.set_op_type("Reshape");
    n.set_name(name);
    n.add_input(insert_input);
    n.add_input(shape_name);
    n.add_output(p.name_join(mul.name(), "_reshape"));
  } else {
    const DType t = ir.get_dtype(insert_input).value_or(DType::float32);
    const std::string weight = p.add_const(mul.name(), "_mul_weight", filled(t, {channels, 1, 1, 1}, 1.0));
    n.set_op_type("Conv");
    n.set_name(p.name_join(mul.name(), "_conv"));
    n.add_input(insert_input);
    n.add_input(weight);
    n.add_output(p.name_join(mul.name(), "where_conv_out"));
    set_attr(n, "kernel_shape", Ints{1, 1});
    p.copy_record(n.output(0), insert_input);
  }
  p.edit(mul).set_input(insert_index, n.output(0));
  p.add(std::move(n));
  return p;
}

}  // namespace vexa::rules
