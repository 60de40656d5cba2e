// Smooth activations spelt out in elementary nodes: Swish, HardSwish, Softplus and Mish.
#include <cmath>
#include <variant>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

const char* hardswish_type(const IRGraph& ir) { return ir.opset >= 14 ? "HardSwish" : "uxHardSwish"; }

// |v - ref| within numpy's isclose tolerance (1e-8 + 1e-5 |ref|).
bool close_to(double v, double ref) { return std::abs(v - ref) <= 1e-8 + 1e-5 * std::abs(ref); }

}  // namespace

// Mul(x, Sigmoid(x))  ->  uxSwish(x)
RuleResult _p_replace_uxswish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& s = *nodes[0];
  const onnx::NodeProto& m = *nodes[1];
  if (m.input_size() != 2 || ir.get_const(m.input(0)) || ir.get_const(m.input(1))) return {};
  if (!reads_pair(m, s.input(0), s.output(0))) return {};
  if (!positional_match_closed(ir, nodes, {{0, 1}})) return decline("the Sigmoid's output is read outside");
  return replace_chain(ir, nodes, "uxSwish", s.input(0), m.output(0), s.name(), "_2swish");
}

// Mul(x, Sigmoid(k * x))  ->  uxSwish(x, beta=k); Mul(x, Sigmoid(x + k))  ->  uxSwish(x, gamma=k)
// (the constant on either side of its Mul or Add).
RuleResult _p_replace_uxswish2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& f = *nodes[0];
  const onnx::NodeProto& s = *nodes[1];
  const onnx::NodeProto& m = *nodes[2];
  if (m.input_size() != 2 || f.input_size() != 2 || ir.get_const(m.input(0)) || ir.get_const(m.input(1))) return {};
  const auto pc = const_operand(ir, f);
  if (!pc) return {};
  const std::string& x = pc->other_name;
  if (!reads_pair(m, x, s.output(0)) || f.output(0) != s.input(0)) return {};
  const auto k = scalar_const(ir, pc->const_name);
  if (!k) return decline("the constant holds more than one element");
  const char* attr = f.op_type() == "Mul" ? "beta" : f.op_type() == "Add" ? "gamma" : nullptr;
  if (!attr) return {};
  if (!positional_match_closed(ir, nodes, {{0, 1}, {1, 2}})) return decline("an intermediate is read outside");
  if (!keeps_shape(ir, x, f.output(0))) return decline("the constant broadcasts the data to another shape");
  return replace_chain(ir, nodes, "uxSwish", x, m.output(0), s.name(), "_2swish", {{attr, *k}});
}

// Mul(x, HardSigmoid(x, alpha=1/6, beta=0.5))  ->  HardSwish(x)
RuleResult _p_fuse_hardsigmoid_mul_to_hardswish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& h = *nodes[0];
  const onnx::NodeProto& m = *nodes[1];
  const auto alpha = attr<double>(ir, h, "alpha", false), beta = attr<double>(ir, h, "beta");
  if (!alpha || !close_to(*alpha, 1.0 / 6) || !beta || !close_to(*beta, 0.5)) return {};
  if (!reads_pair(m, h.input(0), h.output(0))) return {};
  if (ir.next_nodes(h).size() != 1 || ir.is_graph_output(h.output(0))) return {};
  return replace_chain(ir, nodes, hardswish_type(ir), h.input(0), m.output(0), h.name(), "_2hardswish");
}

// Mul(Mul(x, Clip(x + 3, 0, 6)), 1/6) or Mul(x, Mul(Clip(x + 3, 0, 6), 1/6))  ->  HardSwish(x)
RuleResult _p_replace_torch_hardswish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& a = *nodes[0];
  const onnx::NodeProto& c = *nodes[1];
  const onnx::NodeProto& m0 = *nodes[2];
  const onnx::NodeProto& m1 = *nodes[3];
  if (a.input_size() != 2 || !ir.get_const(a.input(1))) return {};
  if (c.input_size() < 3 || !ir.get_const(c.input(1)) || !ir.get_const(c.input(2))) return {};
  const auto pc = const_operand(ir, a);
  if (!pc) return {};
  const std::string& x = pc->other_name;
  if (!const_is(ir, pc->const_name, 3) || !const_is(ir, c.input(1), 0) || !const_is(ir, c.input(2), 6)) return {};
  if (c.input(0) != a.output(0) || m0.input_size() != 2 || m1.input_size() != 2) return {};
  const onnx::NodeProto* scale = nullptr;
  if (m0.input(0) == x && m0.input(1) == c.output(0))
    scale = &m1;  // x * clip, then the scale
  else if (m1.input(0) == x && m1.input(1) == m0.output(0))
    scale = &m0;  // clip * scale, then x
  if (!scale) return {};
  const auto spc = const_operand(ir, *scale);
  if (!spc) return {};
  const auto v = scalar_const(ir, spc->const_name);
  if (!v || !(std::abs(*v - 1.0 / 6) < 1e-8)) return {};
  const std::string& scaled = scale == &m1 ? m0.output(0) : c.output(0);
  if (spc->other_name != scaled) return {};
  if (!positional_match_closed(ir, nodes, {{0, 1}, {1, 2}, {2, 3}})) return decline("an intermediate is read outside");
  return replace_chain(ir, nodes, hardswish_type(ir), x, m1.output(0), a.name(), "_2hs");
}

// Log(Exp(x) + 1)  ->  Softplus(x)
RuleResult _p_replace_exp_add_log_by_softplus(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& e = *nodes[0];
  const onnx::NodeProto& add = *nodes[1];
  const onnx::NodeProto& log = *nodes[2];
  if (add.input_size() != 2) return {};
  const auto pc = const_operand(ir, add);
  if (!pc || pc->other_name != e.output(0)) return {};
  const auto one = scalar_const(ir, pc->const_name);
  if (!one || *one != 1) return {};
  return replace_chain(ir, nodes, "Softplus", e.input(0), log.output(0), e.name(), "_2softplus");
}

// Mul(x, Tanh(Softplus(x)))  ->  uxMish(x)
RuleResult _p_replace_softplus_tanh_mul_by_uxmish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& sp = *nodes[0];
  const onnx::NodeProto& t = *nodes[1];
  const onnx::NodeProto& m = *nodes[2];
  if (!reads_pair(m, sp.input(0), t.output(0))) return {};
  return replace_chain(ir, nodes, "uxMish", sp.input(0), m.output(0), sp.name(), "_2uxmish");
}

}  // namespace vexa::rules
