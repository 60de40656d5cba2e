// A Transpose folded into the uxMatMul before it by exchanging the operands, for tables
// that list it.
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"
#include "vexa/vexa_utils/pointwise_const.h"  // const_shape_fillup

namespace vexa::rules {

std::optional<std::string> exchange_batch_fault(const IRGraph& ir, const onnx::NodeProto& mm) {
  const std::optional<DimList> a = shape_of(ir, mm.input(0)).dims(), b = shape_of(ir, mm.input(1)).dims();
  if (!a || !b || a->empty() || b->empty()) return std::nullopt;  // the layout check names these
  const Dim one(int64_t{1});
  const Dim& before = (*a)[0] == one ? (*b)[0] : (*a)[0];
  const Dim& after = (*b)[0] == one ? (*a)[0] : (*b)[0];
  if (before == after) return std::nullopt;
  return fmt::format("the batches {} of '{}' and {} of '{}' give the product the batch {}, exchanged {}",
                     dims_str({(*a)[0]}), mm.input(0), dims_str({(*b)[0]}), mm.input(1), dims_str({before}),
                     dims_str({after}));
}

// uxMatMul(A, B [, C]) -> Transpose [0, 3, 2, 1]  ->  uxMatMul(B, A [, C transposed])
// Exchanging A and B exchanges axes 1 and 3 of the product, which is what the Transpose
// does; a constant C of rank 1 to 4 is padded to 4-D and transposed the same way.
RuleResult _p_fuse_uxmatmul_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {{"mm", "uxMatMul", {"a", "b", "c?"}}, {"tp", "Transpose", {"mm"}}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const onnx::NodeProto& mm = m.node("mm");
  const onnx::NodeProto& tp = m.node("tp");
  if (perm_of(ir, tp) != Ints{0, 3, 2, 1})
    return decline(Cond("perm"), "the perm {} of '{}' is not [0, 3, 2, 1], the one the exchange gives",
                   perm_of(ir, tp).value_or(Ints{}), tp.name());
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("layout"), "{}", *fault);
  if (const auto fault = exchange_batch_fault(ir, mm)) return decline(Cond("batch"), *fault);
  std::optional<Array> c;
  if (m.has("c")) {
    c = ir.get_const(m.value("c"));
    if (!c) return decline(Cond("computed"), "the third input is computed");
    if (c->ndim() > 4) return decline(Cond("form"), "the third input has more than 4 dimensions");
  }
  Patch p(ir);
  onnx::NodeProto& swapped = p.edit(mm);
  swapped.set_input(0, m.value("b"));
  swapped.set_input(1, m.value("a"));
  if (c && c->ndim() > 0)
    swapped.set_input(2, p.rewrite_const(m.value("c"), transpose(const_shape_fillup(*c, 4), {0, 3, 2, 1}), "_tp"));
  swapped.set_output(0, tp.output(0));
  p.remove(tp);
  return p;
}

}  // namespace vexa::rules
