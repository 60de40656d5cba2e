// Reshapes and constant Muls around a two-input element-wise node: a Reshape pair around it
// removed, two Reshapes before it turned into one behind it, two scalings of one tensor
// summed into one, a common constant factor moved behind an Add, and the residual Add of a
// transformer feed-forward block moved into the block's shape.
#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "support/array_math.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/array_ops.h"
#include "vexa/vexa_utils/pointwise_const.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// A constant may grow by at most this many elements when it is tiled into the base shape.
constexpr int64_t kMaxTileGrowth = 10000;

bool all_positive(const Shape& s) {
  return std::all_of(s.begin(), s.end(), [](int64_t d) { return d > 0; });
}

// The other operand of the node in the base shape: how it is brought there.
struct BaseOperand {
  Shape required;  // the node-space shape it must span (tiled to it when it is a constant)
  Shape base;      // its shape in the base space
  Ints tile;       // tile factors, empty when no tiling is needed
};

// Part by part of the Reshape from the node space to the base space, the operand either
// broadcasts over the whole part or must span it; none when it does neither (a constant is
// tiled to span it, within the growth limit).
std::optional<BaseOperand> operand_in_base(const Shape& node_shape, const Shape& operand, const Shape& base,
                                           bool is_const, std::string& why) {
  BaseOperand r;
  for (const IndependentPart& part : seperate_independent_part_for_reshape(node_shape, base)) {
    bool broadcast = true;
    for (int64_t a : part.in_axes) broadcast = broadcast && operand[static_cast<size_t>(a)] == 1;
    for (int64_t a : part.in_axes) r.required.push_back(broadcast ? 1 : node_shape[static_cast<size_t>(a)]);
    for (int64_t a : part.out_axes) r.base.push_back(broadcast ? 1 : base[static_cast<size_t>(a)]);
  }
  if (r.required == operand) return r;
  if (!is_const) {
    why = fmt::format(
        "the other operand {} would have to be expanded to {} to follow the Reshape, and it is no constant, "
        "so it cannot be tiled in advance",
        operand, r.required);
    return std::nullopt;
  }
  int64_t growth = 1;
  for (size_t k = 0; k < operand.size(); ++k) {
    if (operand[k] != 1 && operand[k] != r.required[k]) {
      why = fmt::format("the other operand {} does not broadcast to {}, so it cannot follow the Reshape", operand,
                        r.required);
      return std::nullopt;
    }
    r.tile.push_back(operand[k] == r.required[k] ? 1 : r.required[k]);
    growth *= r.tile.back();
  }
  if ((growth - 1) * shape_size(operand) > kMaxTileGrowth) {
    why =
        fmt::format("tiling the constant {} to {} adds more than {} elements, more than the rewrite may grow the model",
                    operand, r.required, kMaxTileGrowth);
    return std::nullopt;
  }
  return r;
}

}  // namespace

// Reshape_b(Op(Reshape_a(x), y)), Reshape_b giving x's shape back  ->  Op(x, y'), with y'
// the operand y in x's shape (a constant tiled and reshaped, another tensor reshaped); Op is
// Add, Mul or Div, its operand order kept.
// Matched by hand: the restoring Reshape is searched among the node's readers by shape; a pattern binds no reader.
RuleResult _p_remove_reshape_after_add(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& add = *nodes[0];
  if (add.input_size() != 2 || add.output_size() != 1)
    return decline("'{}' has {} inputs and {} outputs, not the two operands and one output this rewrite reshapes",
                   add.name(), add.input_size(), add.output_size());
  std::vector<const onnx::NodeProto*> reshape0_nodes;
  for (const onnx::NodeProto* n : ir.pre_nodes(add))
    if (n->op_type() == "Reshape" && ir.next_nodes(*n).size() == 1) reshape0_nodes.push_back(n);
  if (reshape0_nodes.empty())
    return decline("no input of '{}' comes from a Reshape that it alone reads, so there is no Reshape to take away",
                   add.name());
  const auto add_nexts = ir.next_nodes(add);
  std::vector<const onnx::NodeProto*> reshape1_nodes;
  for (const onnx::NodeProto* n : add_nexts)
    if (n->op_type() == "Reshape" && n->input(0) == add.output(0)) reshape1_nodes.push_back(n);
  if (reshape1_nodes.empty())
    return decline("no Reshape reads the output of '{}', so none gives the shape back", add.name());

  // The last Reshape before the node whose input shape a Reshape after it gives back.
  const onnx::NodeProto *reshape0 = nullptr, *reshape1 = nullptr;
  Shape i_shape_reshape0;
  for (const onnx::NodeProto* r0 : reshape0_nodes) {
    const auto in_shape = known_dims(ir, r0->input(0));
    if (!in_shape) continue;
    for (const onnx::NodeProto* r1 : reshape1_nodes)
      if (known_dims(ir, r1->output(0)) == in_shape) {
        reshape0 = r0, reshape1 = r1, i_shape_reshape0 = *in_shape;
        break;
      }
  }
  if (!reshape0)
    return decline("no Reshape after '{}' gives back the shape before it, so the pair does not cancel", add.name());
  const int another_in_idx = add.input(0) == reshape0->output(0) ? 1 : 0;
  const int add_inp0_idx = 1 - another_in_idx;
  const std::string& another = add.input(another_in_idx);
  const bool another_is_const = ir.is_const(another);

  const auto i_shape_reshape1 = known_dims(ir, reshape1->input(0));
  if (!i_shape_reshape1 || i_shape_reshape1->empty())
    return decline("the output shape of '{}' is unknown, so the other readers' Reshape has no target", add.name());
  if (i_shape_reshape0.size() != 4 && i_shape_reshape1->size() == 4)
    return decline("the node would leave its 4-D shape");
  if (add_nexts.size() > 1 && reshape0_nodes.size() == 1)
    return decline(
        "other nodes read '{}' and only one input comes from a Reshape, so they would need a Reshape added back",
        add.name());

  int insert_reshape_num = 0;
  const auto pre_nods = ir.pre_nodes(another);
  if (!pre_nods.empty() && pre_nods[0]->op_type() != "Reshape") ++insert_reshape_num;
  for (const onnx::NodeProto* n : ir.next_nodes(add.output(0))) insert_reshape_num += n->op_type() != "Reshape";
  insert_reshape_num += ir.is_graph_output(add.output(0));
  if (insert_reshape_num >= 2) return decline("it would add {} Reshapes for the 2 it removes", insert_reshape_num);

  const auto i_shape0_add = known_dims(ir, reshape0->output(0));
  const auto i_shape1_add = known_dims(ir, another);
  if (!i_shape0_add || !i_shape1_add)
    return decline("the shape of an operand of '{}' is unknown, so it cannot be put in the base shape", add.name());
  if (i_shape1_add->size() != i_shape0_add->size())
    return decline("the operands have ranks {} and {}, so their broadcast is not carried part by part",
                   i_shape0_add->size(), i_shape1_add->size());
  if (shape_size(*i_shape_reshape1) != shape_size(i_shape_reshape0) || !all_positive(i_shape_reshape0) ||
      !all_positive(*i_shape0_add))
    return decline(
        "the output of '{}' does not hold the {} elements of the base shape {}, so the Reshapes do not cancel",
        add.name(), shape_size(i_shape_reshape0), i_shape_reshape0);
  const bool is_scalar = shape_size(*i_shape0_add) == 1 || shape_size(*i_shape1_add) == 1;

  Patch p(ir);
  onnx::NodeProto& new_add = p.edit(add);
  if (another == reshape0->output(0)) {
    // Op(r(x), r(x)): both operands are x.
    new_add.set_input(another_in_idx, reshape0->input(0));
  } else if (is_scalar) {
    // One element broadcasts in any shape of at most its rank.
    if (i_shape1_add->size() > i_shape_reshape0.size()) {
      if (!another_is_const)
        return decline(
            "the one-element operand '{}' is computed and of a higher rank than the base shape, so it cannot be "
            "reshaped ahead",
            another);
      const Array c = ir.get_const(another)->reshape(Shape(i_shape_reshape0.size(), 1));
      new_add.set_input(another_in_idx, p.add_const(another, "_tile", c));
    }
  } else {
    BaseOperand op{.required = *i_shape1_add, .base = i_shape_reshape0};
    if (*i_shape0_add != *i_shape1_add) {
      std::string why;
      const auto found = operand_in_base(*i_shape0_add, *i_shape1_add, i_shape_reshape0, another_is_const, why);
      if (!found) return decline(why);
      op = *found;
    }
    if (another_is_const) {
      Array c = *ir.get_const(another);
      if (!op.tile.empty()) c = tile_array(c, op.tile);
      new_add.set_input(another_in_idx, p.add_const(another, "_tile", c.reshape(op.base)));
    } else {
      new_add.set_input(another_in_idx, p.op("Reshape", {another, op.base}));
    }
  }
  new_add.set_input(add_inp0_idx, reshape0->input(0));
  // The other readers and a graph output keep the node's output in its former shape.
  if (add_nexts.size() > 1 || ir.is_graph_output(add.output(0)))
    p.op("Reshape", {reshape1->output(0), *i_shape_reshape1}, {.outputs = add.output(0)});
  new_add.set_output(0, reshape1->output(0));
  p.remove(*reshape1);
  if (!ir.is_graph_output(reshape0->output(0))) p.remove(*reshape0);
  return p;
}

// Each Reshape is read by the node alone (not by the other Reshape either) and writes no
// graph output; both inputs being Reshapes, their order is kept.
const Pattern _pat_remove_reshape_before_add = {{"op", "Add|Mul", {"rs0", "rs1"}, Order::fixed},
                                                {"rs0", "Reshape", {"_", "..."}, Readers::single},
                                                {"rs1", "Reshape", {"_", "..."}, Readers::single}};

// Op(Reshape(a), Reshape(b)), shape(a) = shape(b)  ->  Reshape(Op(a, b)) to Op's output shape;
// Op is Add or Mul.
RuleResult _p_remove_reshape_before_add(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto &add = m.node("op"), &rs0 = m.node("rs0"), &rs1 = m.node("rs1");
  const auto i_shape0 = known_dims(ir, rs0.input(0)), i_shape1 = known_dims(ir, rs1.input(0));
  if (!i_shape0 || !i_shape1 || i_shape0->empty() || i_shape1->empty())
    return decline(Cond("shape"), "the input shape of '{}' or '{}' is unknown, so the operands are not known to match",
                   rs0.name(), rs1.name());
  if (*i_shape0 != *i_shape1)
    return decline(Cond("input_shapes"),
                   "the Reshapes start from {} and {}, so the operands do not match element for element", *i_shape0,
                   *i_shape1);
  if (rs0.input(0) == rs1.input(0)) {
    const auto o_shape0 = known_dims(ir, rs0.output(0)), o_shape1 = known_dims(ir, rs1.output(0));
    if (!o_shape0 || !o_shape1 || o_shape0->empty() || *o_shape0 != *o_shape1)
      return decline(Cond("one_tensor"),
                     "the Reshapes '{}' and '{}' of one tensor go to different shapes, so the operands do not pair up",
                     rs0.name(), rs1.name());
  }
  const auto o_shape_add = known_dims(ir, add.output(0));
  if (!o_shape_add || o_shape_add->empty())
    return decline(Cond("output_shape"), "the output shape of '{}' is unknown, so the Reshape after it has no target",
                   add.name());
  if (shape_size(*o_shape_add) != shape_size(*i_shape0))
    return decline(Cond("broadcast"),
                   "the reshaped operands broadcast to {}, so the Op on the unreshaped ones would differ",
                   *o_shape_add);
  if (o_shape_add->size() == 4 && i_shape0->size() != 4)
    return decline(Cond("rank"), "'{}' would leave its 4-D shape", add.name());

  Patch p(ir);
  onnx::NodeProto& new_add = p.edit(add);
  const bool first_at_0 = add.input(0) == rs0.output(0);
  new_add.set_input(0, (first_at_0 ? rs0 : rs1).input(0));
  new_add.set_input(1, (first_at_0 ? rs1 : rs0).input(0));
  new_add.set_output(0, p.op("Reshape", {none, *o_shape_add}, {.outputs = add.output(0)}));
  p.remove(rs0);
  p.remove(rs1);
  return p;
}

// The second Mul is read by the Add alone: it goes with the others.
const Pattern _pat_fuse_mul_mul_add_to_mul = {
    {"mul_1", "Mul", {"_", "_"}}, {"add", "Add", {"mul_1", "mul_2"}}, {"mul_2", "Mul", {"_", "_"}, Readers::single}};

// Add(Mul(x, c1), Mul(x, c2)), shape(c1) = shape(c2)  ->  Mul(x, c1 + c2), named as the first Mul.
RuleResult _p_fuse_mul_mul_add_to_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto &mul_1 = m.node("mul_1"), &mul_2 = m.node("mul_2"), &add = m.node("add");
  // The constant is input 0 when that is one (both may be), else input 1.
  const auto const_of = [&](const onnx::NodeProto& mul) { return ir.is_const(mul.input(0)) ? 0 : 1; };
  const int c1 = const_of(mul_1), c2 = const_of(mul_2);
  if (!ir.is_const(mul_1.input(c1)) || !ir.is_const(mul_2.input(c2)))
    return decline("'{}' or '{}' has no constant input, so there is no scale to combine", m.node("mul_1").name(),
                   m.node("mul_2").name());
  const std::string& feature = mul_1.input(1 - c1);
  if (feature != mul_2.input(1 - c2))
    return decline("the Muls scale '{}' and '{}', other tensors, so the constants do not add up", feature,
                   mul_2.input(1 - c2));
  const Array a1 = *ir.get_const(mul_1.input(c1)), a2 = *ir.get_const(mul_2.input(c2));
  if (a1.shape() != a2.shape()) return decline("the constants have shapes {} and {}", a1.shape(), a2.shape());
  Patch p(ir);
  p.op("Mul", {feature, vexa::add(a1, a2)}, {.outputs = add.output(), .name = mul_1.name()});
  p.remove(m.nodes());
  return p;
}

// Each Mul feeds the Add alone and writes no graph output.
const Pattern _pat_remove_mul_before_add = {{"add", "Add", {"mul_0", "mul_1"}, Order::fixed},
                                            {"mul_0", "Mul", {"_", "_"}, Readers::single},
                                            {"mul_1", "Mul", {"_", "_"}, Readers::single}};

// Add(Mul(x0, c), Mul(x1, c))  ->  Mul(Add(x0, x1), c), for equal constants.
RuleResult _p_remove_mul_before_add(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto &add = m.node("add"), &mul_0 = m.node("mul_0"), &mul_1 = m.node("mul_1");
  const auto pc0 = get_pointwise_const(ir, mul_0), pc1 = get_pointwise_const(ir, mul_1);
  if (!pc0 || !pc1)
    return decline("'{}' or '{}' has no constant input, so there is no common scale to move", mul_0.name(),
                   mul_1.name());
  const auto i_shape0 = known_dims(ir, pc0->other_name), i_shape1 = known_dims(ir, pc1->other_name);
  if (!i_shape0 || !i_shape1 || i_shape0->empty() || i_shape1->empty())
    return decline("the shape of '{}' or '{}' is unknown, so the operands are not known to add without broadcasting",
                   pc0->other_name, pc1->other_name);
  if (*i_shape0 != *i_shape1)
    return decline("the scaled operands have shapes {} and {}, so their sum broadcasts", *i_shape0, *i_shape1);
  const Array c0 = *ir.get_const(pc0->const_name), c1 = *ir.get_const(pc1->const_name);
  if (c0.shape() != c1.shape()) return decline("the constants have shapes {} and {}", c0.shape(), c1.shape());
  // NaN differs from everything, itself included.
  const std::vector<double> v0 = c0.to_vector<double>(), v1 = c1.to_vector<double>();
  for (size_t i = 0; i < v0.size(); ++i)
    if (!(v0[i] == v1[i]))
      return decline(
          "the constants '{}' and '{}' differ at element {} ({} and {}), so the two operands are not scaled alike",
          pc0->const_name, pc1->const_name, i, v0[i], v1[i]);
  Patch p(ir);
  onnx::NodeProto& new_add = p.edit(add);
  new_add.set_input(0, pc0->other_name);
  new_add.set_input(1, pc1->other_name);
  new_add.set_output(0, p.op("Mul", {none, pc0->const_name}, {.outputs = add.output(0)}));
  p.remove(mul_0);
  p.remove(mul_1);
  return p;
}

// top -> { Add, Reshape_head -> FFN ... -> Reshape_tail -> Add } -> Reshape
//   ->  top -> Reshape_head -> { FFN ..., Add(head output, FFN result) } -> Reshape
// The residual Add works in the FFN's shape and the tail Reshape goes.
// Matched by hand: walks from the tail Reshape up an FFN of any length to the head Reshape beside the Add.
RuleResult _p_fuse_transformer_FFN_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& tail = *nodes[0];
  const onnx::NodeProto& add = *nodes[1];
  const auto ffn_out = ir.pre_nodes(tail);
  if (ffn_out.size() != 1)
    return decline(Cond("producers"), "the tail Reshape '{}' has {} producers, not one FFN output", tail.name(),
                   ffn_out.size());
  const onnx::NodeProto& ffn_out_op = *ffn_out[0];
  if (ffn_out_op.output(0) != tail.input(0))
    return decline(Cond("ffn_output"),
                   "the tail Reshape '{}' reads no first output of '{}', so it is not the FFN's result", tail.name(),
                   ffn_out_op.name());
  if (add.input_size() != 2)
    return decline(Cond("inputs"), "'{}' has {}, not the residual and the FFN output", add.name(),
                   counted(add.input_size(), "input", "inputs"));
  const auto add_in0_shape = known_dims(ir, add.input(0)), add_in1_shape = known_dims(ir, add.input(1));
  if (!add_in0_shape || add_in0_shape->size() != 4)
    return decline(Cond("shape"), "the inputs of '{}' are not of a known 4-D shape, the form the FFN runs in",
                   add.name());
  if (add_in0_shape != add_in1_shape)
    return decline(Cond("broadcast"), "the Add's inputs have different shapes ({} and {}), so it broadcasts",
                   *add_in0_shape, add_in1_shape.value_or(Shape{}));
  const auto op_before_add = ir.pre_nodes(add);
  if (op_before_add.size() != 2)
    return decline(Cond("residual_producer"), "'{}' has {}, so the residual has no producer of its own", add.name(),
                   counted(op_before_add.size(), "producer", "producers"));
  const onnx::NodeProto& top_op = *(op_before_add[0] == &tail ? op_before_add[1] : op_before_add[0]);
  if (&top_op == &ffn_out_op)
    return decline(Cond("no_residual"), "the FFN's last node '{}' feeds the Add itself, so there is no residual branch",
                   ffn_out_op.name());
  const std::string& residual = add.input(0) == tail.output(0) ? add.input(1) : add.input(0);
  if (top_op.output(0) != residual)
    return decline(Cond("residual_output"), "the residual '{}' is no first output of '{}', so its source is not known",
                   residual, top_op.name());
  const auto top_op_branch = ir.next_nodes(top_op);
  if (top_op_branch.size() != 2)
    return decline(Cond("residual_readers"), "the residual source has {}, not the 2 of the Add and the FFN branch",
                   counted(top_op_branch.size(), "reader", "readers"));
  const onnx::NodeProto& head = *(top_op_branch[0] == &add ? top_op_branch[1] : top_op_branch[0]);
  if (head.op_type() != "Reshape" || head.input(0) != residual)
    return decline(Cond("head"), "the residual's other reader '{}' is a {}, no head Reshape of the FFN", head.name(),
                   head.op_type());
  // The FFN runs from the head Reshape to the tail one: the head is an ancestor of its last node.
  bool head_feeds_ffn = false;
  std::vector<const onnx::NodeProto*> todo = {&ffn_out_op};
  std::set<const onnx::NodeProto*> seen = {&ffn_out_op};
  while (!todo.empty() && !head_feeds_ffn) {
    const onnx::NodeProto* n = todo.back();
    todo.pop_back();
    for (const onnx::NodeProto* q : ir.pre_nodes(*n)) {
      if (q == &head) head_feeds_ffn = true;
      if (seen.insert(q).second) todo.push_back(q);
    }
  }
  if (!head_feeds_ffn)
    return decline(Cond("no_ffn"),
                   "'{}' is not computed from the head Reshape '{}', so no FFN runs between the two Reshapes",
                   ffn_out_op.name(), head.name());
  const auto ffn_in_shape = known_dims(ir, head.output(0)), ffn_out_shape = known_dims(ir, tail.input(0));
  if (!ffn_in_shape || ffn_in_shape->empty() || ffn_in_shape != ffn_out_shape)
    return decline(
        Cond("ffn_shape"),
        "the FFN from '{}' to '{}' ends in another shape than it starts, so the Add cannot work in its shape",
        head.name(), tail.name());
  // Shapes apart in size-1 axes alone lay the elements out alike: moved, the Add would leave
  // its 4-D form for nothing, and the rank rules would raise or lower it back, for this rule
  // to move it again.
  if (ffn_in_shape->size() != 4 && squeeze_same(*ffn_in_shape, *add_in0_shape))
    return decline(Cond("unit_axes"),
                   "the FFN from '{}' to '{}' runs in {}, the Add's 4-D shape {} but for size-1 axes, so the Add "
                   "would leave its 4-D form for nothing",
                   head.name(), tail.name(), *ffn_in_shape, *add_in0_shape);
  if (!reduce_detail::const_target(ir, head) || !reduce_detail::const_target(ir, tail))
    return decline(Cond("target"), "the target of '{}' or '{}' is computed, so the FFN's shape is not fixed",
                   head.name(), tail.name());
  const auto add_next = ir.next_nodes(add);
  if (add_next.size() != 1 || add_next[0]->op_type() != "Reshape" || add_next[0]->input(0) != add.output(0))
    return decline(Cond("add_readers"),
                   "'{}' is not read by one Reshape alone, and other readers need its former shape", add.name());
  if (ir.is_graph_output(add.output(0)))
    return decline(Cond("add_output"), "'{}' writes a graph output, which must keep its shape", add.name());
  // A 0 in the target copies an input extent, which changes with the Add's shape.
  const std::optional<Array> next_target = ir.const_input(*add_next[0], 1);
  if (!next_target)
    return decline(Cond("next_target"),
                   "the Reshape '{}' behind the Add has a computed target, which may copy extents that change",
                   add_next[0]->name());
  for (int64_t d : next_target->to_vector<int64_t>())
    if (d == 0)
      return decline(
          Cond("next_copies"),
          "the Reshape '{}' behind the Add copies an extent of its input (a 0 in its target), which changes with the "
          "Add's shape",
          add_next[0]->name());

  Patch p(ir);
  onnx::NodeProto& new_add = p.edit(add);
  new_add.set_input(0, head.output(0));
  new_add.set_input(1, ffn_out_op.output(0));
  p.set_shape(add.output(0), to_dims(*ffn_in_shape));
  p.remove(tail);
  return p;
}

}  // namespace vexa::rules
