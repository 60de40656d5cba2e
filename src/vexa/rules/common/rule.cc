#include "vexa/rules/common/rule.h"

#include "support/error.h"

namespace vexa {

RuleContext rule_context(const IRGraph& ir, QuantTab& quant_tab, RuleQueries queries) {
  return {.quant_tab = quant_tab,
          .caps = target_caps(ir.npu_target),
          .opset = ir.opset,
          .quantized = ir.do_quantization.value_or(false) || ir.qat,
          .queries = queries};
}

void RuleTable::update(RuleTableView rows) {
  for (const RuleRow& row : rows) {
    check_rule_row(row);
    bool replaced = false;
    for (RuleRow& have : rows_) {
      if (have.key == row.key) {
        have = row;
        replaced = true;
        break;
      }
    }
    if (!replaced) rows_.push_back(row);
  }
}

const RuleRow* RuleTable::find(std::string_view key) const {
  for (const RuleRow& row : rows_)
    if (row.key == key) return &row;
  return nullptr;
}

void check_rule_row(const RuleRow& row) {
  if (row.key.empty()) fail("A rule table row has no key!");
  if (row.ops.empty()) fail("The rule '{}' has no op pattern!", row.key);
  if (!row.proc) fail("The rule '{}' has no rule function!", row.key);
  if (!row.n_pre_nodes.empty() && row.n_pre_nodes.size() != row.ops.size())
    fail("The rule '{}' gives {} n_pre_nodes for a pattern of {} ops!", row.key, row.n_pre_nodes.size(),
         row.ops.size());
}

}  // namespace vexa
