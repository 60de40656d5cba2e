// Clamps: Min, Max and Relu chains and comparison-and-Where selections as one Clip, and
// chained Relu and Clip nodes merged.
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

// A bound for a Clip reading `x`: `value` in x's element type (float32 when unknown), so
// the Clip's inputs share one type. Integer types saturate, float16 overflows to infinity.
Array bound_for(const IRGraph& ir, const std::string& x, const Array& value) {
  return value.astype(ir.get_dtype(x).value_or(DType::float32));
}

RuleResult build_clip(const IRGraph& ir, const std::string& x, const Array& lo, const Array& hi, const std::string& out,
                      const std::string& name, std::span<const onnx::NodeProto* const> rm) {
  // A one-element bound can still raise the rank: Min of a [4] tensor and a [1, 1] constant has
  // shape [1, 4], while Clip would keep [4]. When either shape is unknown, the check lets the
  // rewrite through.
  if (!keeps_shape(ir, x, out))
    return decline(Cond("broadcast"), "the bounds broadcast '{}' to another shape, which a Clip of it cannot give", x);
  Patch p(ir);
  // The Clip writes the chain's final output name, so later readers need no rewiring once the
  // matched nodes are removed.
  p.op("Clip", {x, bound_for(ir, x, lo), bound_for(ir, x, hi)}, {.outputs = out, .name = name});
  p.remove(rm);
  return p;
}

}  // namespace

const Pattern _pat_replace_min_relu_by_clip = {{"min", "Min", {"x", Const::scalar().as("c")}},
                                               {"relu", "Relu", {"min"}}};

// Min(x, c) with Relu, either order  ->  Clip(x, 0, c)
RuleResult _p_replace_min_relu_by_clip(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  // The pattern only requires c to be constant, so x may be one as well.
  if (ir.is_const(m.value("x")))
    return decline(Cond("const_data"), "both inputs of '{}' are constants, so there is no data to clip",
                   m.node("min").name());
  // Relu(Min(x, c)) is 0 everywhere for c < 0, which no Clip(x, 0, c) gives.
  if (!(m.scalar("c") >= 0))
    return decline(Cond("bound"),
                   "the bound '{}' of {} before the Relu is negative, so the chain is 0 everywhere, not a Clip",
                   m.value("c"), m.scalar("c"));
  // With c = 6, the inputs -2, 3 and 9 become -2, 3 and 6 after the Min and 0, 3 and 6 after the
  // Relu, which is Clip(x, 0, 6). The reshape brings the bound to one dimension, like the zero
  // beside it.
  return build_clip(ir, m.value("x"), Array::from_vector(std::vector<float>{0.0f}),
                    m.array("c").reshape({1}).astype(DType::float32), m.value("relu"), m.node("relu").name(),
                    m.nodes());
}

const Pattern _pat_replace_relu_min_by_clip = {{"relu", "Relu", {"x"}},
                                               {"min", "Min", {"relu", Const::scalar().as("c")}}};

// Here the chain ends at the Min, so the Clip writes the Min's output, yet it takes the Relu's
// name as in the other order.
RuleResult _p_replace_relu_min_by_clip(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  return build_clip(ir, m.value("x"), Array::from_vector(std::vector<float>{0.0f}),
                    m.array("c").reshape({1}).astype(DType::float32), m.value("min"), m.node("relu").name(), m.nodes());
}

namespace {

// Min(x, hi) with Max(·, lo), either order of the two, each bound its node's input 1  ->
// Clip(x, lo, hi)
RuleResult clip_of_min_max(const IRGraph& ir, const Match& m, const std::string& out) {
  const double hi = m.scalar("hi"), lo = m.scalar("lo");
  // This test and the next are written as negations so that a NaN bound, for which every
  // comparison is false, is declined too.
  if (!(lo >= 0))
    return decline(Cond("lower_bound"), "the lower bound '{}' of {} is negative: the Max keeps it, no Clip from 0 does",
                   m.value("lo"), lo);
  // The two orders agree only while lo <= hi. With lo = 5 and hi = 2, Max then Min gives 2
  // everywhere, but Min then Max gives 5.
  if (!(lo <= hi))
    return decline(Cond("bounds"),
                   "the lower bound '{}' of {} is above the upper bound '{}' of {}, so no Clip gives the chain",
                   m.value("lo"), lo, m.value("hi"), hi);
  return build_clip(ir, m.value("x"), m.array("lo").astype(DType::float32), m.array("hi").astype(DType::float32), out,
                    m.node("min").name() + "_2clip", m.nodes());
}

}  // namespace

// The fixed order ties each bound to input 1, so a Max or Min with its constant first does not
// match.
const Pattern _pat_replace_max_min_by_clip = {{"max", "Max", {"x", Const::scalar().as("lo")}, Order::fixed},
                                              {"min", "Min", {"max", Const::scalar().as("hi")}, Order::fixed}};

RuleResult _p_replace_max_min_by_clip(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  return clip_of_min_max(ir, cx.match(), cx.match().value("min"));
}

const Pattern _pat_replace_min_max_by_clip = {{"min", "Min", {"x", Const::scalar().as("hi")}, Order::fixed},
                                              {"max", "Max", {"min", Const::scalar().as("lo")}, Order::fixed}};

// Shares the bound checks with the opposite order; only the output differs, as the Max is the last
// node here.
RuleResult _p_replace_min_max_by_clip(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  return clip_of_min_max(ir, cx.match(), cx.match().value("max"));
}

// Both bounds are optional in the pattern, so Clips lacking one also match and the function sorts
// out the cases.
const Pattern _pat_fuse_relu_into_clip = {{"clip", "Clip", {"x", "lo?", "hi?"}}, {"relu", "Relu", {"clip"}}};

// Relu(Clip(x, lo, hi))  ->  Clip(x, max(lo, 0), hi), the Clip writing the Relu's output
RuleResult _p_fuse_relu_into_clip(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& clip = m.node("clip");
  // An empty result is taken as a computed bound. A bound the Clip lacks still has to yield a
  // value, as the branch for a missing lower bound below relies on it.
  const auto hi = ir.get_const_optional(clip, 2), lo = ir.get_const_optional(clip, 1);
  if (!hi || !lo)
    return decline(Cond("computed_bound"),
                   "the {} bound '{}' of '{}' is computed, so the Relu cannot be merged into it",
                   !lo ? "lower" : "upper", m.value(!lo ? "lo" : "hi"), clip.name());
  if (hi->size() != 1 || lo->size() != 1)
    return decline(Cond("bound_size"), "a bound of '{}' has {} elements, not one, so it is no scalar to raise to 0",
                   clip.name(), std::max(hi->size(), lo->size()));
  // With an upper bound of -1 the chain gives 0 everywhere, which Clip(x, 0, -1) does not. An
  // upper bound of exactly 0 passes, because Clip(x, 0, 0) is 0 as well.
  if (hi->to_vector<double>()[0] < 0)
    return decline(Cond("upper_bound"),
                   "the upper bound {} of '{}' is negative, so the Relu makes the output 0, not a Clip",
                   hi->to_vector<double>()[0], clip.name());
  Patch p(ir);
  // Only a negative lower bound needs raising: Clip(x, -1, 6) becomes Clip(x, 0, 6), while in
  // Clip(x, 1, 6) the Relu already changes nothing.
  if (lo->to_vector<double>()[0] < 0) {
    const Array zero = Array::scalar(0.0).astype(ir.get_dtype(m.value("x")).value_or(DType::float32));
    if (m.has("lo") && ir.is_const(m.value("lo")))
      p.rewrite_input(clip, 1, zero, "_relu");  // under its own name when the Clip is its only reader
    else                                        // missing: a new constant
      set_input(p.edit(clip), 1, p.add_const(clip.name(), "_min", zero));
  }
  // The Clip is edited in place rather than rebuilt, and it must take over the Relu's output name
  // because the Relu that produced it is removed.
  p.edit(clip).set_output(0, m.value("relu"));
  p.remove(m.node("relu"));
  return p;
}

// Relu(Relu(x))  ->  Relu(x)
RuleResult _p_fuse_two_relu(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // The first Relu leaves nothing negative, so the second has no effect. The new node keeps the
  // first one's name and the second one's output.
  Patch p(ir);
  p.op("Relu", {nodes[0]->input(0)}, {.outputs = nodes[1]->output(0), .name = nodes[0]->name()});
  p.remove(nodes);
  return p;
}

const Pattern _pat_fuse_two_clip = {{"c0", "Clip", {"x", Const::scalar().as("min0"), Const::scalar().as("max0")}},
                                    {"c1", "Clip", {"c0", Const::scalar().as("min1"), Const::scalar().as("max1")}}};

// Clip(Clip(x, a, b), c, d)  ->  Clip(x, max(a, c), min(b, d)), reading the chosen bounds
RuleResult _p_fuse_two_clip(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  // Each side takes the tighter bound: Clip(0, 6) followed by Clip(1, 10) takes 1 from the second
  // and 6 from the first. On a tie the second Clip's constant is used.
  const bool first_min = m.scalar("min0") > m.scalar("min1"), first_max = m.scalar("max0") < m.scalar("max1");
  const double lo = first_min ? m.scalar("min0") : m.scalar("min1"),
               hi = first_max ? m.scalar("max0") : m.scalar("max1");
  // Clip(0, 1) followed by Clip(3, 5) gives 3 everywhere, but the merged bounds would be 3 and 1.
  if (!(lo <= hi))
    return decline(Cond("bounds"),
                   "the ranges of '{}' and '{}' do not overlap (lower bound {} above upper bound {}), so no one Clip "
                   "gives both",
                   m.node("c0").name(), m.node("c1").name(), lo, hi);
  Patch p(ir);
  // The chosen bounds are passed by name, so the existing constants are reused and no new ones are
  // added.
  p.op("Clip", {m.value("x"), m.value(first_min ? "min0" : "min1"), m.value(first_max ? "max0" : "max1")},
       {.outputs = m.value("c1"), .name = m.node("c1").name()});
  p.remove(m.nodes());
  return p;
}

namespace {

// The comparison `cmp` of x with a constant, then Where(cmp, the same constant, x).
Pattern logic_where(const char* cmp) {
  // The compared and the selected constant are captured separately, as they may be two tensors
  // with equal values; the rule compares the values itself.
  return Pattern(
      {{"cmp", cmp, {"x", Const::scalar().as("c")}}, {"where", "Where", {"cmp", Const::scalar().as("sel"), "x"}}});
}

}  // namespace

const Pattern _pat_fuse_greater_where_to_clip = logic_where("Greater|GreaterOrEqual");
const Pattern _pat_fuse_less_where_to_clip = logic_where("Less|LessOrEqual");

// Where(x > c, c, x)  ->  Clip(x, -65536, c); Where(x < c, c, x)  ->  Clip(x, c, 65536)
RuleResult _p_fuse_logic_where_to_clip(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  // Where(x > 6, 0, x) sends large values to 0 instead of holding them at 6, so unequal constants
  // cannot form a clamp.
  if (m.scalar("c") != m.scalar("sel"))
    return decline(Cond("selected"),
                   "the selected constant '{}' ({}) is not the compared one '{}' ({}), so the Where is no clamp",
                   m.value("sel"), m.scalar("sel"), m.value("c"), m.scalar("c"));
  const std::string& op = m.node("cmp").op_type();
  // The strict and non-strict comparisons can share a rewrite, because at x == c both branches of
  // the Where yield c.
  const bool greater = op == "Greater" || op == "GreaterOrEqual";
  const std::string& x = m.value("x");
  // This rule does not go through build_clip, so it has to make the shape check itself.
  if (!keeps_shape(ir, x, m.value("where")))
    return decline(Cond("broadcast"), "the constant broadcasts '{}' to another shape, which a Clip of it cannot give",
                   x);
  // The open side's bound is made in c's type, since all inputs of a Clip share one element type.
  const Array far = Array::scalar(greater ? -65536.0 : 65536.0).astype(m.array("c").dtype());
  const std::string name = m.node("cmp").name() + "_2clip";
  Patch p(ir);
  if (greater)
    p.op("Clip", {x, far, m.value("c")}, {.outputs = m.value("where"), .name = name});
  else
    p.op("Clip", {x, m.value("c"), far}, {.outputs = m.value("where"), .name = name});
  p.remove(m.nodes());
  return p;
}

}  // namespace vexa::rules
