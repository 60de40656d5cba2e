// GELU spelt out with Erf or with the tanh approximation, as one uxGelu (the erf
// definition: the tanh forms change by at most about 1e-3).
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

// Each constant is the exact double value of a float32, because the patterns that use them pass 0
// as the second argument of Const::scalar and so leave no slack for the rounding of a float32
// initializer.
constexpr double kSqrt2F = 1.4142135381698608;        // float32 sqrt(2)
constexpr double kCubeF = 0.044714998453855515;       // float32 0.044715
constexpr double kSqrt2OverPiF = 0.7978845834732056;  // float32 sqrt(2 / pi)
// The double value serves the pattern that allows 1e-6. It lies about 2.3e-8 from kSqrt2OverPiF,
// so a constant stored as a float32 still fits.
constexpr double kSqrt2OverPi = 0.7978845608028654;   // sqrt(2 / pi)

}  // namespace

// 0.5 * x * (1 + Erf(x / sqrt(2))), the half taken last
const Pattern _pat_replace_torch_gelu = {{"div", "Div", {"x", Const::scalar(kSqrt2F, 0)}},
                                         {"erf", "Erf", {"div"}},
                                         {"add", "Add", {"erf", Const::scalar(1, 0)}},
                                         {"prod", "Mul", {"x", "add"}},
                                         {"half", "Mul", {"prod", Const::scalar(0.5, 0)}}};
// ... or first
const Pattern _pat_replace_torch_gelu3 = {{"half", "Mul", {"x", Const::scalar(0.5, 0)}},
                                          {"div", "Div", {"x", Const::scalar(kSqrt2F, 0)}},
                                          {"erf", "Erf", {"div"}},
                                          {"add", "Add", {"erf", Const::scalar(1, 0)}},
                                          {"prod", "Mul", {"half", "add"}}};

// 0.5 * x * (1 + Erf(x / sqrt(2)))  ->  uxGelu(x), named after the Mul by 0.5
RuleResult _p_replace_torch_gelu(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  // Both Erf patterns end up here, so only names that they share may be looked up: "x" and "half".
  // Renaming either in one pattern breaks this rewrite for it.
  const Match& m = cx.match();
  // The last node differs between the two forms, "half" in one and "prod" in the other, so the
  // output is taken from nodes.back() and not by name.
  return replace_chain(ir, m.nodes(), "uxGelu", m.value("x"), nodes.back()->output(0), m.node("half").name(), "_2gelu");
}

// "x" appears in three places, and all must be the same value for the formula to hold. At x = 1
// the chain gives about 0.8412 where the Erf form gives 0.8413.
const Pattern _pat_replace_torch_gelu2 = {{"half", "Mul", {"x", Const::scalar(0.5, 0)}},
                                          {"cube", "Pow", {"x", Const::scalar(3, 0)}},
                                          {"scaled", "Mul", {"cube", Const::scalar(kCubeF, 0)}},
                                          {"inner", "Add", {"x", "scaled"}},
                                          {"arg", "Mul", {"inner", Const::scalar(kSqrt2OverPiF, 0)}},
                                          {"tanh", "Tanh", {"arg"}},
                                          {"one_plus", "Add", {"tanh", Const::scalar(1, 0)}},
                                          {"out", "Mul", {"half", "one_plus"}}};

// 0.5x * (1 + Tanh(sqrt(2/pi) * (x + 0.044715 * Pow(x, 3))))  ->  uxGelu(x)
RuleResult _p_replace_torch_gelu2(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  // Reusing the value name of "out" keeps the readers of the old chain connected without edits to
  // them.
  return replace_chain(ir, m.nodes(), "uxGelu", m.value("x"), m.value("out"), m.node("out").name(), "_2gelu");
}

// The cube is two Muls here instead of a Pow, and the half comes last. For x = 2: square 4, cube
// 8, scaled 0.3577, inner 2.3577, arg 1.8812, tanh 0.9546, out 1.9546.
const Pattern _pat_replace_torch_tanh_gelu = {{"square", "Mul", {"x", "x"}},
                                              {"cube", "Mul", {"square", "x"}},
                                              {"scaled", "Mul", {"cube", Const::scalar(0.044715, 1e-6)}},
                                              {"inner", "Add", {"x", "scaled"}},
                                              {"arg", "Mul", {"inner", Const::scalar(kSqrt2OverPi, 1e-6)}},
                                              {"tanh", "Tanh", {"arg"}},
                                              {"one_plus", "Add", {"tanh", Const::scalar(1, 1e-6)}},
                                              {"prod", "Mul", {"x", "one_plus"}},
                                              {"out", "Mul", {"prod", Const::scalar(0.5, 1e-6)}}};

// x * (1 + Tanh(sqrt(2/pi) * (x + 0.044715 * x * x * x))) * 0.5  ->  uxGelu(x)
RuleResult _p_replace_torch_tanh_gelu(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  // The new node is named after the first Mul, "square", while its output is still that of the
  // last one, "out".
  return replace_chain(ir, m.nodes(), "uxGelu", m.value("x"), m.value("out"), m.node("square").name(), "_2gelu");
}

}  // namespace vexa::rules
