// A Cast with a boolean side folded into the Equal that compares it with a constant.
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

namespace {

bool zeros_and_ones(const Array& a) {
  const std::vector<double> v = a.to_vector<double>();
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0 || x == 1; });
}
bool all_false(const Array& a) {
  const std::vector<double> v = a.to_vector<double>();
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0; });
}

}  // namespace

const Pattern _pat_fuse_cast_into_equal = {{"c", "Cast", {"x"}}, {"e", "Equal", {"c", Const::any().as("k")}}};

// Equal(Cast(x), k)  ->  Equal(x, k in x's element type), where that compares the same:
//   x boolean, k of 0 and 1 only:  int(b) == k  <=>  b == bool(k) (a 2 would never match);
//   Cast to boolean, k all false:  bool(x) == false  <=>  x == 0 (x == 1 would not be x != 0).
RuleResult _p_fuse_cast_into_equal(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const std::optional<DType> in = ir.get_dtype(m.value("x")), out = ir.get_dtype(m.value("c"));
  if (!in)
    return decline(Cond("dtype"),
                   "the element type of '{}', the input of '{}', is unknown, so the comparison in it is unknown",
                   m.value("x"), m.node("c").name());
  const Array k = m.array("k");
  if (*in == DType::bool_) {
    if (!zeros_and_ones(k))
      return decline(Cond("values"), "the constant '{}' holds values other than 0 and 1, which no boolean equals",
                     m.value("k"));
  } else if (out == DType::bool_) {
    if (!all_false(k))
      return decline(Cond("values"), "the constant '{}' holds true, and bool(x) == true is x != 0, no one value of x",
                     m.value("k"));
  } else {
    return decline(Cond("no_bool"), "neither side of '{}' is boolean, so the Cast may round what Equal compares",
                   m.node("c").name());
  }
  const onnx::NodeProto& equal = m.node("e");
  const int k_idx = equal.input(0) == m.value("k") ? 0 : 1;
  Patch p(ir);
  p.rewrite_input(equal, k_idx, k.astype(*in), "_cast");
  p.edit(equal).set_input(1 - k_idx, m.value("x"));
  p.remove(m.node("c"));
  return p;
}

}  // namespace vexa::rules
