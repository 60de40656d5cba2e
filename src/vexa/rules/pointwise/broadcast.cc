// Broadcasts of element-wise operands made explicit: a ones-Conv repeating a single
// channel, Expand along height and width (and back to Mul), a shared Reshape to 4-D for
// parallel math ops, and the single-channel Mul operand.
#include "platform/rules_utils/rules_utils.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/pointwise/pointwise_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

bool is_float(std::optional<DType> t) {
  return t && (*t == DType::float16 || *t == DType::float32 || *t == DType::float64);
}

Array ones(DType t, const std::vector<int64_t>& shape) {
  Array a(DType::float64, Shape(shape.begin(), shape.end()));
  for (double& v : a.mutable_values<double>()) v = 1.0;
  return a.astype(t);
}

// Both operands computed and of known 4-D shapes.
std::optional<std::pair<std::vector<int64_t>, std::vector<int64_t>>> computed_4d(const IRGraph& ir,
                                                                                 const onnx::NodeProto& node) {
  if (node.input_size() != 2 || ir.is_const(node.input(0)) || ir.is_const(node.input(1))) return std::nullopt;
  auto a = known_dims(ir, node.input(0)), b = known_dims(ir, node.input(1));
  if (!a || !b || a->size() != 4 || b->size() != 4) return std::nullopt;
  return std::pair{std::move(*a), std::move(*b)};
}

// A 1x1 Conv of ones repeating the single channel of `inp` `channels` times.
std::string channel_repeat(Graph& g, const std::string& inp, int64_t channels) {
  return g.op("Conv", {inp, ones(DType::float32, {channels, 1, 1, 1})},
              {.attrs = {{"kernel_shape", std::vector<int64_t>{1, 1}}}});
}

}  // namespace

// Sub(a [N, 1, H, W], b [N, C, H, W])  ->  Sub(Conv(a, ones [C, 1, 1, 1]), b) (either side)
RuleResult _p_convert_sub_to_conv_sub(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  onnx::NodeProto& sub = *nodes[0];
  if (ir.is_const(sub.input(0)) || ir.is_const(sub.input(1))) return {};
  if (!is_float(ir.get_dtype(sub.input(0)))) return {};
  const auto shapes = computed_4d(ir, sub);
  if (!shapes) return {};
  const auto& [a, b] = *shapes;
  if (a[1] == b[1] || (a[1] != 1 && b[1] != 1)) return {};
  const int idx = a[1] == 1 ? 0 : 1;
  Graph g(ir);
  const std::string out = channel_repeat(g, sub.input(idx), idx == 0 ? b[1] : a[1]);
  ir.set_input(sub, idx, out);
  copy_par(quant_tab, g.nodes[0].output(0), g.nodes[0].input(0));
  return {.nodes_add = std::move(g.nodes)};
}

// Div/Sub(a [.., .., 1, W], b [.., .., H, W])  ->  Div/Sub(Expand(a, [.., .., H, W]), b): each
// operand broadcast along height or width expanded to the full shape.
RuleResult _p_convert_mul_to_expand_mul(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  onnx::NodeProto& node = *nodes[0];
  const auto shapes = computed_4d(ir, node);
  if (!shapes) return {};
  const auto& [a, b] = *shapes;
  if (a[2] == b[2] && a[3] == b[3]) return {};
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    VEXALog::w("The 'dynamic_input' function is enabled, disable convert_xxx_to_expand_xxx!");
    return {};
  }
  std::vector<int64_t> expand_shape(4);
  for (size_t i = 0; i < 4; ++i) expand_shape[i] = std::max(a[i], b[i]);
  const bool expand_idx[2] = {(a[2] == 1 && b[2] != 1) || (a[3] == 1 && b[3] != 1),
                              (a[2] != 1 && b[2] == 1) || (a[3] != 1 && b[3] == 1)};
  Graph g(ir);
  for (int k = 0; k < 2; ++k) {
    if (!expand_idx[k]) continue;
    ir.set_input(node, k, g.op("Expand", {node.input(k), expand_shape}));
    copy_par(quant_tab, g.nodes.back().output(0), g.nodes.back().input(0));
  }
  return {.nodes_add = std::move(g.nodes)};
}

// Expand(x, constant shape)  ->  Mul(x, ones(shape))
RuleResult _p_convert_expand_to_mul(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& expand = *nodes[0];
  const auto shape = ir.get_const(expand.input(1));
  if (!shape) return {};
  // Ones of a guessed type would make the Mul mix element types.
  const auto dtype = ir.get_dtype(expand.input(0));
  if (!dtype) return decline("the input's element type is unknown");
  Graph g(ir);
  g.op("Mul", {expand.input(0), ones(*dtype, shape->to_vector<int64_t>())},
       {.outputs = expand.output(0), .name = expand.name()});
  return {.nodes_rm = {&expand}, .nodes_add = std::move(g.nodes)};
}

// Add/Sub/Mul nodes of one 4-D output shape sharing a lower-rank operand t  ->  the same
// nodes reading one Reshape of t to 4-D.
RuleResult _p_pre_reshape_for_parallel_math_op(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& node = *nodes[0];
  if (node.input_size() != 2) return {};
  const auto s0 = ir.get_shape(node.input(0)), s1 = ir.get_shape(node.input(1)), so = ir.get_shape(node.output(0));
  if (!s0 || !s1 || !so || so->size() != 4) return {};
  std::vector<std::string> multi_usage_input;
  for (const std::string& in : node.input())
    if (ir.next_nodes(in).size() > 1) multi_usage_input.push_back(in);
  if (multi_usage_input.size() != 1) return {};
  const std::string shared = multi_usage_input[0];
  const auto in_shape = known_dims(ir, shared);
  if (!in_shape) return decline("the shared operand's shape is unknown");
  if (in_shape->size() >= so->size()) return {};
  std::vector<onnx::NodeProto*> group;
  for (onnx::NodeProto* n : ir.next_nodes(shared)) {
    const std::string& op = n->op_type();
    if ((op == "Add" || op == "Sub" || op == "Mul") && ir.get_shape(n->output(0)) == so) group.push_back(n);
  }
  if (group.size() < 2 || group[0] != &node) return {};
  std::vector<int64_t> target(4 - in_shape->size(), 1);
  target.insert(target.end(), in_shape->begin(), in_shape->end());
  Graph g(ir);
  const std::string rs_ = g.op("Reshape", {shared, target});
  for (onnx::NodeProto* n : group)
    for (int k = 0; k < n->input_size(); ++k)
      if (n->input(k) == shared) {
        ir.set_input(*n, k, rs_);
        break;
      }
  return {.nodes_add = std::move(g.nodes)};
}

// Mul(a [1, 1, H, W], b [1, C, H, W]) (either side)  ->  Mul(Reshape(a, [H, W]), b) when the
// build does not quantise and the map is small (or on "v2"), else Mul(Conv(a, ones), b).
RuleResult _p_convert_mul_to_channel_pixel_mul(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  onnx::NodeProto& mul = *nodes[0];
  const auto shapes = computed_4d(ir, mul);
  if (!shapes) return {};
  const auto& [a, b] = *shapes;
  if (a[0] != 1 || b[0] != 1 || a[1] == b[1] || (a[1] != 1 && b[1] != 1)) return {};
  const int insert_index = a[1] == 1 ? 0 : 1;
  const std::string insert_input = mul.input(insert_index);
  const std::vector<int64_t>& insert_shape = insert_index == 0 ? a : b;
  const int64_t channels = insert_index == 0 ? b[1] : a[1];
  const bool reshape_route =
      !ir.do_quantization.value_or(false) && !ir.qat && (a[2] * a[3] < 4096 || ir.npu_target == "v2");
  onnx::NodeProto n;
  if (reshape_route) {
    const std::string name = node_name_join(ir, mul.name(), "_2reshape");
    const std::string shape_name = oper_name_join(ir, name, "_shape");
    ir.set_const(shape_name, Array::from_vector(std::vector<int64_t>{insert_shape[2], insert_shape[3]}));
    n.set_op_type("Reshape");
    n.set_name(name);
    n.add_input(insert_input);
    n.add_input(shape_name);
    n.add_output(oper_name_join(ir, mul.name(), "_reshape"));
  } else {
    const std::string weight = oper_name_join(ir, mul.name(), "_mul_weight");
    ir.set_const(weight, ones(DType::float32, {channels, 1, 1, 1}));
    n.set_op_type("Conv");
    n.set_name(oper_name_join(ir, mul.name(), "_conv"));
    n.add_input(insert_input);
    n.add_input(weight);
    n.add_output(oper_name_join(ir, mul.name(), "where_conv_out"));
    onnx::AttributeProto* k = n.add_attribute();
    k->set_name("kernel_shape");
    k->set_type(onnx::AttributeProto::INTS);
    k->add_ints(1);
    k->add_ints(1);
    copy_par(quant_tab, n.output(0), insert_input);
  }
  ir.set_input(mul, insert_index, n.output(0));
  RuleResult r;
  r.nodes_add.push_back(std::move(n));
  return r;
}

}  // namespace vexa::rules
