// Smooth activations spelt out in elementary nodes: Swish, HardSwish, Softplus and Mish.
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

const char* hardswish_type(const IRGraph& ir) { return ir.opset >= 14 ? "HardSwish" : "uxHardSwish"; }

}  // namespace

// Mul(x, Sigmoid(x))  ->  uxSwish(x)
RuleResult _p_replace_uxswish(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {{"s", "Sigmoid", {"x"}}, {"m", "Mul", {"x", "s"}}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  if (ir.is_const(m.value("x")))
    return decline("the Sigmoid reads the constant '{}', which constant folding handles", m.value("x"));
  return replace_chain(ir, nodes, "uxSwish", m.value("x"), m.value("m"), m.node("s").name(), "_2swish");
}

// Mul(x, Sigmoid(k * x))  ->  uxSwish(x, beta=k); Mul(x, Sigmoid(x + k))  ->  uxSwish(x, gamma=k)
RuleResult _p_replace_uxswish2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {
      {"f", "Add|Mul", {"x", Const::scalar().as("k")}}, {"s", "Sigmoid", {"f"}}, {"m", "Mul", {"x", "s"}}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const std::string& x = m.value("x");
  if (ir.is_const(x)) return decline("'{}' is a constant, which constant folding handles", x);
  if (!keeps_shape(ir, x, m.value("f")))
    return decline("the constant broadcasts '{}' to another shape, which a uxSwish of it cannot give", x);
  const char* attr = m.node("f").op_type() == "Mul" ? "beta" : "gamma";
  return replace_chain(ir, nodes, "uxSwish", x, m.value("m"), m.node("s").name(), "_2swish", {{attr, m.scalar("k")}});
}

// Mul(x, HardSigmoid(x, alpha=1/6, beta=0.5))  ->  HardSwish(x)
RuleResult _p_fuse_hardsigmoid_mul_to_hardswish(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {{"h", "HardSigmoid", {"x"}}, {"m", "Mul", {"x", "h"}}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const onnx::NodeProto& h = m.node("h");
  const auto alpha = attr<double>(ir, h, "alpha", false), beta = attr<double>(ir, h, "beta");
  if (!alpha || !isclose(*alpha, 1.0 / 6))
    return decline("the alpha {} of '{}' is not 1/6, so the product is no HardSwish", alpha.value_or(0.2), h.name());
  if (!beta || !isclose(*beta, 0.5))
    return decline("the beta {} of '{}' is not 0.5, so the product is no HardSwish", beta.value_or(0.5), h.name());
  return replace_chain(ir, nodes, hardswish_type(ir), m.value("x"), m.value("m"), h.name(), "_2hardswish");
}

// Mul(Mul(x, Clip(x + 3, 0, 6)), 1/6) or Mul(x, Mul(Clip(x + 3, 0, 6), 1/6))  ->  HardSwish(x)
// (the Mul that reads x takes it first, then the other factor).
RuleResult _p_replace_torch_hardswish(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern x_first = {{"a", "Add", {"x", Const::scalar(3, 0)}},
                                  {"c", "Clip", {"a", Const::scalar(0, 0), Const::scalar(6, 0)}},
                                  {"m0", "Mul", {"x", "c"}, Order::fixed},
                                  {"m1", "Mul", {"m0", Const::scalar(1.0 / 6, 1e-8)}}};
  static const Pattern scale_first = {{"a", "Add", {"x", Const::scalar(3, 0)}},
                                      {"c", "Clip", {"a", Const::scalar(0, 0), Const::scalar(6, 0)}},
                                      {"m0", "Mul", {"c", Const::scalar(1.0 / 6, 1e-8)}},
                                      {"m1", "Mul", {"x", "m0"}, Order::fixed}};
  const Match m = match_any(ir, nodes, {&x_first, &scale_first});
  if (!m) return m.decline();
  return replace_chain(ir, nodes, hardswish_type(ir), m.value("x"), m.value("m1"), m.node("a").name(), "_2hs");
}

// Log(Exp(x) + 1)  ->  Softplus(x)
RuleResult _p_replace_exp_add_log_by_softplus(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {{"e", "Exp", {"x"}}, {"add", "Add", {"e", Const::scalar(1, 0)}}, {"log", "Log", {"add"}}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  return replace_chain(ir, nodes, "Softplus", m.value("x"), m.value("log"), m.node("e").name(), "_2softplus");
}

// Mul(x, Tanh(Softplus(x)))  ->  uxMish(x)
RuleResult _p_replace_softplus_tanh_mul_by_uxmish(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {{"sp", "Softplus", {"x"}}, {"t", "Tanh", {"sp"}}, {"m", "Mul", {"x", "t"}}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  return replace_chain(ir, nodes, "uxMish", m.value("x"), m.value("m"), m.node("sp").name(), "_2uxmish");
}

}  // namespace vexa::rules
