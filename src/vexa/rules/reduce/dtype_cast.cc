// uxDtypeCast clean-up: chained conversions merged, equal sibling conversions collapsed,
// conversions between equal dtypes bypassed.
#include <fmt/format.h>

#include "vexa/quant_vocab/record.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

std::string dtype_attr(const IRGraph& ir, const onnx::NodeProto& cast, std::string_view key) {
  return ir.get_attr_str(cast, key);
}

bool is_int_dtype(std::string_view d) { return d == "int4" || d == "int8" || d == "int16"; }

}  // namespace

// uxDtypeCast(uxDtypeCast(x, a -> b), b -> c)  ->  uxDtypeCast(x, a -> c), named as the first.
RuleResult _p_fuse_two_dtypecast(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& first = *nodes[0];
  const onnx::NodeProto& second = *nodes[1];
  const std::string mid_o = dtype_attr(ir, first, "o_dtype"), mid_i = dtype_attr(ir, second, "i_dtype");
  if (mid_o != mid_i) fail(logged, "o_dtype_0 '{}' != i_dtype_1 '{}' in '{}'", mid_o, mid_i, first.name());
  // Quantisation-aware records of an integer middle tensor are the model's own.
  if (ir.qat && (mid_o == "int8" || mid_o == "int16")) return decline("a trained integer middle tensor");
  Patch p(ir);
  p.remove(nodes);
  p.op("uxDtypeCast", {first.input(0)},
       {.outputs = second.output(0),
        .name = first.name(),
        .attrs = {{"i_dtype", dtype_attr(ir, first, "i_dtype")}, {"o_dtype", dtype_attr(ir, second, "o_dtype")}}});
  return p;
}

// uxDtypeCast(x, d -> d)  ->  x; for integer dtypes only when both sides' records agree in
// range.
RuleResult _p_remove_invalid_node(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  const onnx::NodeProto& cast = *nodes[0];
  const std::string i_dtype = dtype_attr(ir, cast, "i_dtype");
  if (i_dtype != dtype_attr(ir, cast, "o_dtype")) return decline("the cast changes the element type");
  if (is_int_dtype(i_dtype)) {
    const auto in = quant_tab.find(cast.input(0)), out = quant_tab.find(cast.output(0));
    if (in != quant_tab.end() && out != quant_tab.end() &&
        (!(get_value(in->second, qkey::min, cast.input(0)) == get_value(out->second, qkey::min, cast.output(0))) ||
         !(get_value(in->second, qkey::max, cast.input(0)) == get_value(out->second, qkey::max, cast.output(0)))))
      return decline("the two sides are quantised apart");
  }
  Patch p(ir);
  if (!p.bypass(cast)) return decline("the conversion can't be bypassed");
  p.remove(cast);
  return p;
}

}  // namespace vexa::rules
