// Smooth activations spelt out in elementary nodes: Swish, HardSwish, Softplus and Mish.
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

// Collapses chains of elementary nodes that compute a smooth activation into one activation node.
// A pattern names the nodes and values by role; the rule's function looks those roles up in the
// match, declines with a reason where the algebra would not hold, and otherwise passes the nodes,
// the new op type, the input and the final output to replace_chain. Roles are plain strings, so
// renaming one means changing pattern and function together. HardSwish is a standard ONNX operator
// from opset 14 on, so graphs below that get uxHardSwish.
const char* hardswish_type(const IRGraph& ir) { return ir.opset >= 14 ? "HardSwish" : "uxHardSwish"; }

}  // namespace

// The role x stands in both nodes, so the value the Mul scales has to be the one the Sigmoid
// reads; Mul(y, Sigmoid(x)) is a gate, not a Swish.
const Pattern _pat_replace_uxswish = {{"s", "Sigmoid", {"x"}}, {"m", "Mul", {"x", "s"}}};

// Mul(x, Sigmoid(x))  ->  uxSwish(x)
RuleResult _p_replace_uxswish(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  if (ir.is_const(m.value("x")))
    return decline(Cond("const_data"), "the Sigmoid '{}' reads the constant '{}', which constant folding handles",
                   m.node("s").name(), m.value("x"));
  return replace_chain(ir, m.nodes(), "uxSwish", m.value("x"), m.value("m"), m.node("s").name(), "_2swish");
}

const Pattern _pat_replace_uxswish2 = {
    {"f", "Add|Mul", {"x", Const::scalar().as("k")}}, {"s", "Sigmoid", {"f"}}, {"m", "Mul", {"x", "s"}}};

// Mul(x, Sigmoid(k * x))  ->  uxSwish(x, beta=k); Mul(x, Sigmoid(x + k))  ->  uxSwish(x, gamma=k)
RuleResult _p_replace_uxswish2(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const std::string& x = m.value("x");
  if (ir.is_const(x)) return decline(Cond("const_data"), "'{}' is a constant, which constant folding handles", x);
  // A one-element constant can still add dimensions: x of shape [4] with a constant of shape [1,
  // 1] gives [1, 4], and the product inherits that shape.
  if (!keeps_shape(ir, x, m.value("f")))
    return decline(Cond("broadcast"),
                   "the constant broadcasts '{}' to another shape, which a uxSwish of it cannot give", x);
  // One pattern covers both ops, so the matched type decides what k means: k = 2 becomes beta = 2
  // for x * Sigmoid(2x), but gamma = 2 for x * Sigmoid(x + 2).
  const char* attr = m.node("f").op_type() == "Mul" ? "beta" : "gamma";
  return replace_chain(ir, m.nodes(), "uxSwish", x, m.value("m"), m.node("s").name(), "_2swish",
                       {{attr, m.scalar("k")}});
}

const Pattern _pat_fuse_hardsigmoid_mul_to_hardswish = {{"h", "HardSigmoid", {"x"}}, {"m", "Mul", {"x", "h"}}};

// Mul(x, HardSigmoid(x, alpha=1/6, beta=0.5))  ->  HardSwish(x)
RuleResult _p_fuse_hardsigmoid_mul_to_hardswish(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& h = m.node("h");
  const auto alpha = attr<double>(ir, h, "alpha", false), beta = attr<double>(ir, h, "beta");
  // An absent alpha declines too, since the ONNX default of 0.2 is not 1/6. With 1/6 and 0.5 the
  // forms agree: x = 1.5 gives 1.5 * (0.25 + 0.5) = 1.125, and HardSwish gives 1.5 * 4.5 / 6 =
  // 1.125.
  if (!alpha || !isclose(*alpha, 1.0 / 6))
    return decline(Cond("alpha"), "the alpha {} of '{}' is not 1/6, so the product is no HardSwish",
                   alpha.value_or(0.2), h.name());
  if (!beta || !isclose(*beta, 0.5))
    return decline(Cond("beta"), "the beta {} of '{}' is not 0.5, so the product is no HardSwish", beta.value_or(0.5),
                   h.name());
  return replace_chain(ir, m.nodes(), hardswish_type(ir), m.value("x"), m.value("m"), h.name(), "_2hardswish");
}

// Mul(x, Mul(Clip(x + 3, 0, 6), 1/6)): the scale taken first
const Pattern _pat_replace_torch_hardswish = {{"a", "Add", {"x", Const::scalar(3, 0)}},
                                              {"c", "Clip", {"a", Const::scalar(0, 0), Const::scalar(6, 0)}},
                                              {"m0", "Mul", {"c", Const::scalar(1.0 / 6, 1e-8)}},
                                              {"m1", "Mul", {"x", "m0"}, Order::fixed}};
// Mul(Mul(x, Clip(x + 3, 0, 6)), 1/6): x taken first
const Pattern _pat_replace_torch_hardswish2 = {{"a", "Add", {"x", Const::scalar(3, 0)}},
                                               {"c", "Clip", {"a", Const::scalar(0, 0), Const::scalar(6, 0)}},
                                               {"m0", "Mul", {"x", "c"}, Order::fixed},
                                               {"m1", "Mul", {"m0", Const::scalar(1.0 / 6, 1e-8)}}};

// x * Clip(x + 3, 0, 6) / 6 (the Mul that reads x takes it first, then the other factor)  ->  HardSwish(x)
RuleResult _p_replace_torch_hardswish(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  // Serves both patterns above, so each has to keep the roles x, a and m1, with m1 as the last
  // Mul. No constant is checked here because the patterns already fix 3, 0, 6 and 1/6.
  return replace_chain(ir, m.nodes(), hardswish_type(ir), m.value("x"), m.value("m1"), m.node("a").name(), "_2hs");
}

// The added constant has to be 1: Softplus is ln(e^x + 1), so x = 0 gives ln 2, about 0.693, while
// any other constant gives another curve.
const Pattern _pat_replace_exp_add_log_by_softplus = {
    {"e", "Exp", {"x"}}, {"add", "Add", {"e", Const::scalar(1, 0)}}, {"log", "Log", {"add"}}};

// Log(Exp(x) + 1)  ->  Softplus(x)
RuleResult _p_replace_exp_add_log_by_softplus(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  return replace_chain(ir, m.nodes(), "Softplus", m.value("x"), m.value("log"), m.node("e").name(), "_2softplus");
}

// A Softplus produced by the rule above has the op type wanted here, so a fully spelt-out Mish can
// be reduced in two steps.
const Pattern _pat_replace_softplus_tanh_mul_by_uxmish = {
    {"sp", "Softplus", {"x"}}, {"t", "Tanh", {"sp"}}, {"m", "Mul", {"x", "t"}}};

// Mul(x, Tanh(Softplus(x)))  ->  uxMish(x)
RuleResult _p_replace_softplus_tanh_mul_by_uxmish(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  return replace_chain(ir, m.nodes(), "uxMish", m.value("x"), m.value("m"), m.node("sp").name(), "_2uxmish");
}

}  // namespace vexa::rules
