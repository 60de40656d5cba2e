// GELU spelt out with Erf or with the tanh approximation, as one uxGelu (the erf
// definition: the tanh forms change by at most about 1e-3).
#include <cmath>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

constexpr double kSqrt2F = 1.4142135381698608;        // float32 sqrt(2)
constexpr double kCubeF = 0.044714998453855515;       // float32 0.044715
constexpr double kSqrt2OverPiF = 0.7978845834732056;  // float32 sqrt(2 / pi)
constexpr double kSqrt2OverPi = 0.7978845608028654;   // sqrt(2 / pi)

// The constant operand of the Mul or Add, of one element within 1e-6 of `ref`.
bool near_const(const IRGraph& ir, const onnx::NodeProto& n, double ref) {
  const auto c = const_operand(ir, n);
  if (!c || c->value.size() != 1) return false;
  return std::abs(c->value.to_vector<double>()[0] - ref) < 1e-6;
}

}  // namespace

// 0.5 * x * (1 + Erf(x / sqrt(2))), the half taken first or last  ->  uxGelu(x)
RuleResult _p_replace_torch_gelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  for (const auto* n : nodes)
    if (n->input_size() < 1 || (n->op_type() != "Erf" && n->input_size() != 2)) return {};
  const bool div_first = nodes[0]->op_type() == "Div";
  if (!div_first && nodes[0]->op_type() != "Mul") return {};
  // Div-first: Div, Erf, Add, x * (1 + erf), * 0.5; Mul-first: * 0.5, Div, Erf, Add, product.
  const onnx::NodeProto& half = div_first ? *nodes[4] : *nodes[0];
  const onnx::NodeProto& div = div_first ? *nodes[0] : *nodes[1];
  const onnx::NodeProto& erf = div_first ? *nodes[1] : *nodes[2];
  const onnx::NodeProto& add = div_first ? *nodes[2] : *nodes[3];
  const onnx::NodeProto& prod = div_first ? *nodes[3] : *nodes[4];
  const std::string& x = div.input(0);
  if (erf.input(0) != div.output(0) || add.input(0) != erf.output(0) || prod.input(1) != add.output(0)) return {};
  if (div_first ? (prod.input(0) != x || half.input(0) != prod.output(0))
                : (half.input(0) != x || prod.input(0) != half.output(0)))
    return {};
  if (!const_is(ir, div.input(1), kSqrt2F) || !const_is(ir, add.input(1), 1) || !const_is(ir, half.input(1), 0.5))
    return {};
  const bool closed = div_first ? positional_match_closed(ir, nodes, {{0, 1}, {1, 2}, {2, 3}, {3, 4}})
                                : positional_match_closed(ir, nodes, {{0, 4}, {1, 2}, {2, 3}, {3, 4}});
  if (!closed) return decline("an intermediate is read outside");
  return replace_chain(ir, nodes, "uxGelu", x, nodes[4]->output(0), half.name(), "_2gelu");
}

// 0.5x * (1 + Tanh(sqrt(2/pi) * (x + 0.044715 * Pow(x, 3))))  ->  uxGelu(x)
RuleResult _p_replace_torch_gelu2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  for (const auto* n : nodes)
    if (n->op_type() != "Tanh" && n->input_size() != 2) return {};
  const MatchedNodes& n = nodes;
  const std::string& x = n[0]->input(0);
  if (n[1]->input(0) != x || n[3]->input(0) != x || n[2]->output(0) != n[3]->input(1)) return {};
  if (n[0]->output(0) != n[7]->input(0) || n[6]->output(0) != n[7]->input(1)) return {};
  if (n[2]->input(0) != n[1]->output(0) || n[4]->input(0) != n[3]->output(0) || n[5]->input(0) != n[4]->output(0) ||
      n[6]->input(0) != n[5]->output(0))
    return {};
  if (!const_is(ir, n[0]->input(1), 0.5) || !const_is(ir, n[1]->input(1), 3) || !const_is(ir, n[2]->input(1), kCubeF) ||
      !const_is(ir, n[4]->input(1), kSqrt2OverPiF) || !const_is(ir, n[6]->input(1), 1))
    return {};
  if (!positional_match_closed(ir, nodes, {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {0, 7}, {6, 7}}))
    return decline("an intermediate is read outside");
  return replace_chain(ir, nodes, "uxGelu", x, n[7]->output(0), n[7]->name(), "_2gelu");
}

// x * (1 + Tanh(sqrt(2/pi) * (x + 0.044715 * x * x * x))) * 0.5  ->  uxGelu(x)
RuleResult _p_replace_torch_tanh_gelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const MatchedNodes& n = nodes;
  if (!positional_match_closed(ir, nodes, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}))
    return decline("an intermediate is read outside");
  if (!near_const(ir, *n[2], 0.044715) || !near_const(ir, *n[4], kSqrt2OverPi) || !near_const(ir, *n[6], 1) ||
      !near_const(ir, *n[8], 0.5))
    return {};
  if (n[0]->input_size() != 2 || n[1]->input_size() != 2 || n[3]->input_size() != 2 || n[7]->input_size() != 2)
    return {};
  const std::string& x = n[0]->input(0);
  if (n[0]->input(1) != x || !reads(*n[1], x) || !reads(*n[3], x) || !reads(*n[7], x)) return {};
  return replace_chain(ir, nodes, "uxGelu", x, n[8]->output(0), n[0]->name(), "_2gelu");
}

}  // namespace vexa::rules
