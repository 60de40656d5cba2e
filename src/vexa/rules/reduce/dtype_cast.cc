// uxDtypeCast clean-up: chained conversions merged, equal sibling conversions collapsed.
#include <fmt/format.h>

#include "vexa/quant_vocab/record.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

// A missing dtype reads as none: it meets only another missing one and prints as "None".
std::optional<std::string> dtype_attr(const IRGraph& ir, const onnx::NodeProto& cast, std::string_view key) {
  return attr<std::string>(ir, cast, key, false);
}

}  // namespace

const Pattern _pat_fuse_two_dtypecast = {{"a", "uxDtypeCast", {"x"}}, {"b", "uxDtypeCast", {"a"}}};

// uxDtypeCast(uxDtypeCast(x, a -> b), b -> c)  ->  uxDtypeCast(x, a -> c), named as the first.
RuleResult _p_fuse_two_dtypecast(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& first = m.node("a");
  const onnx::NodeProto& second = m.node("b");
  const auto mid_o = dtype_attr(ir, first, "o_dtype"), mid_i = dtype_attr(ir, second, "i_dtype");
  if (mid_o != mid_i)
    fail(logged, "o_dtype_0 '{}' != i_dtype_1 '{}' in '{}'", mid_o.value_or("None"), mid_i.value_or("None"),
         first.name());
  // Quantisation-aware records of an integer middle tensor are the model's own.
  if (ir.qat && (mid_o == "int8" || mid_o == "int16"))
    return decline(Cond("qat"), "the middle tensor '{}' is a trained {} one, whose records are the model's own",
                   first.output(0), *mid_o);
  Patch p(ir);
  p.remove(m.nodes());
  p.op("uxDtypeCast", {first.input(0)},
       {.outputs = second.output(0),
        .name = first.name(),
        .attrs = {{"i_dtype", dtype_attr(ir, first, "i_dtype")}, {"o_dtype", dtype_attr(ir, second, "o_dtype")}}});
  return p;
}

}  // namespace vexa::rules
