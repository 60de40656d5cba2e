// Float islands of one operator between two uxDtypeCasts undone where the operator can run
// on the quantised data itself.
#include "vexa/model_graph/op_types.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/rules/common/float16_ops.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

namespace {

std::optional<std::string> dtype_attr(const IRGraph& ir, const onnx::NodeProto& cast, std::string_view key) {
  return attr<std::string>(ir, cast, key, false);
}

// The two records differ in range (min first, then max, each as a whole list).
bool ranges_differ(const QuantRecord& a, const std::string& a_name, const QuantRecord& b, const std::string& b_name) {
  for (std::string_view key : {qkey::min, qkey::max})
    if (!(get_value(a, key, a_name) == get_value(b, key, b_name))) return true;
  return false;
}

}  // namespace

// uxDtypeCast(x, q -> f) -> op -> uxDtypeCast(f -> q)  ->  op reading x, writing the second
// cast's output. An op that keeps its input's range (no_change_node) between two tensors
// quantised to other ranges keeps the second cast as a q -> q requantisation instead, its
// output taking a copy of x's record.
// Matched by hand: the op and the closing cast are searched among the cast's readers; a pattern binds no reader.
RuleResult _p_remove_dtypecast_for_q_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const onnx::NodeProto& cvt0 = *nodes[0];
  const auto readers = ir.next_nodes(cvt0);
  if (readers.empty()) return decline("nothing reads the conversion");
  // The first reader whose only reader is a uxDtypeCast (and that writes no graph output).
  const onnx::NodeProto *q_op = nullptr, *cvt1 = nullptr;
  for (const onnx::NodeProto* n : readers)
    if (const onnx::NodeProto* next = single_reader(ir, *n); next && next->op_type() == "uxDtypeCast") {
      q_op = n;
      cvt1 = next;
      break;
    }
  if (!q_op) return decline("no reader of the conversion feeds a uxDtypeCast alone");
  const std::optional<Float16Ops> fp16 = float16_ops(cx.queries.float16_ops, ir);
  if (!fp16) return decline("the float16 op types are not known here");
  if (contains(fp16->first, q_op->op_type()) || contains(fp16->second, q_op->op_type()))
    return decline("{} '{}' runs in float16", q_op->op_type(), q_op->name());

  const auto i_dtype_0 = dtype_attr(ir, cvt0, "i_dtype"), o_dtype_0 = dtype_attr(ir, cvt0, "o_dtype");
  const auto i_dtype_1 = dtype_attr(ir, *cvt1, "i_dtype"), o_dtype_1 = dtype_attr(ir, *cvt1, "o_dtype");
  if (o_dtype_0 != i_dtype_1 || i_dtype_0 != o_dtype_1) return decline("the second conversion does not undo the first");
  if (i_dtype_0 != "int8" && i_dtype_0 != "int16") return decline("the first conversion is not from int8 or int16");
  if (o_dtype_0 != "float16" && o_dtype_0 != "float32")
    return decline("the first conversion is not to float16 or float32");

  // Every other input the op quantises has a calibrated range.
  const std::string& mid = cvt0.output(0);
  for (int i = 0; i < q_op->input_size(); ++i) {
    const std::string& inp = q_op->input(i);
    if (inp == mid || skip_no_quant(ir, *q_op, i)) continue;
    const auto par = quant_tab.find(inp);
    if (par == quant_tab.end() || is_empty_list(par->second, qkey::min, inp) ||
        is_empty_list(par->second, qkey::max, inp))
      return decline("'{}' has no calibrated range", inp);
  }
  if (q_op->output_size() != 1)
    return decline("{} '{}' has {} outputs", q_op->op_type(), q_op->name(), q_op->output_size());

  const std::string& cvt0_i = cvt0.input(0);
  const std::string& cvt1_o = cvt1->output(0);
  Patch p(ir);
  onnx::NodeProto& op = p.edit(*q_op);
  for (int i = 0; i < op.input_size(); ++i)
    if (op.input(i) == mid) op.set_input(i, cvt0_i);
  // The op read the conversion alone: it goes once nothing reads it.
  if (readers.size() == 1) p.remove(cvt0);
  const auto rec0 = quant_tab.find(cvt0_i), rec1 = quant_tab.find(cvt1_o);
  if (in_ops(NO_CHANGE_NODE, q_op->op_type()) && rec0 != quant_tab.end() && rec1 != quant_tab.end() &&
      ranges_differ(rec0->second, cvt0_i, rec1->second, cvt1_o)) {
    // The op's output keeps x's range; the second cast moves it to the range after it.
    p.copy_record(q_op->output(0), cvt0_i);
    set_attr(p.edit(*cvt1), "i_dtype", *i_dtype_0);
    return p;
  }
  op.set_output(0, cvt1_o);
  p.remove(*cvt1);
  return p;
}

}  // namespace vexa::rules
