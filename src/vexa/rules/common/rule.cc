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

const rules::Match& RuleContext::match() const {
  if (!bound) fail("A rule asked for the match of its row's pattern, and its row states no pattern!");
  return *bound;
}

RuleResult call_rule_row(const RuleRow& row, const IRGraph& ir, const MatchedNodes& nodes, RuleContext cx) {
  if (!row.pattern) return row.proc(ir, nodes, cx);
  const rules::Match m = row.pattern->match(ir, nodes);
  if (!m) return m.decline();
  cx.bound = &m;
  return row.proc(ir, nodes, cx);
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
  if (row.pattern) {
    const rules::Pattern& p = *row.pattern;
    if (p.size() < row.ops.size())
      fail("The rule '{}' chains {} ops, and its pattern has {} nodes!", row.key, row.ops.size(), p.size());
    for (size_t i = 0; i < row.ops.size(); ++i)
      if (!p.accepts(i, row.ops[i]))
        fail("The rule '{}' chains {} at {}, and its pattern's node '{}' there takes no {}!", row.key, row.ops[i], i,
             p.node_name(i), row.ops[i]);
  }
}

}  // namespace vexa
