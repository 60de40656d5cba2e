/*
 * Runs a table row's rule on matched nodes and keeps the table of rows valid. call_rule_row()
 * matches the row's pattern first, if it has one, and lends the match to the rule through its
 * context. RuleTable::update() passes each row through check_rule_row() before merging it by key,
 * which is what lets the call path use a row without checking it again.
 */
#include "vexa/rules/common/rule.h"

#include "support/error.h"

namespace vexa {

RuleContext rule_context(const IRGraph& ir, QuantTab& quant_tab, RuleQueries queries) {
  // `bound` stays unset here; call_rule_row() fills it. An unset do_quantization counts as false,
  // yet qat alone still makes the context quantized.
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
  // Without a pattern the rule runs unbound, so a call to cx.match() from it fails.
  if (!row.pattern && row.patterns.empty()) return row.proc(ir, nodes, cx);
  const rules::Match m = row.pattern ? row.pattern->match(ir, nodes) : rules::match_named(ir, nodes, row.patterns);
  if (!m) return m.decline();
  // `m` is a local, so the match is valid only while proc runs, and a rule must not keep a
  // reference to it.
  cx.bound = &m;
  return row.proc(ir, nodes, cx);
}

void RuleTable::update(RuleTableView rows) {
  for (const RuleRow& row : rows) {
    check_rule_row(row);
    bool replaced = false;
    // A replaced row keeps its place: updating A, B, C with a new B and a D gives A, new B, C, D.
    // If a key comes twice in `rows`, the later row wins.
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

// The pointer refers into the table, and a later update() may overwrite that row, so look it up
// again afterwards.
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
  // A pattern may have more nodes than the row has ops, but its leading nodes must accept the ops
  // in order. With 2 ops, a pattern of 3 nodes has nodes 0 and 1 checked, and one of 1 node fails
  // before the loop could index past its end.
  const auto check_chain = [&](const rules::Pattern& p, const std::string& what) {
    if (p.size() < row.ops.size())
      fail("The rule '{}' chains {} ops, and its {} has {} nodes!", row.key, row.ops.size(), what, p.size());
    for (size_t i = 0; i < row.ops.size(); ++i)
      if (!p.accepts(i, row.ops[i]))
        fail("The rule '{}' chains {} at {}, and its {}'s node '{}' there takes no {}!", row.key, row.ops[i], i, what,
             p.node_name(i), row.ops[i]);
  };
  if (row.pattern) check_chain(*row.pattern, "pattern");
  if (row.pattern && !row.patterns.empty()) fail("The rule '{}' states a pattern and alternatives!", row.key);
  for (size_t a = 0; a < row.patterns.size(); ++a) {
    const rules::NamedPattern& alt = row.patterns[a];
    if (alt.name.empty() || !alt.pattern) fail("The rule '{}' has an alternative without a name or pattern!", row.key);
    // Comparing with earlier alternatives only covers each pair once.
    for (size_t b = 0; b < a; ++b)
      if (row.patterns[b].name == alt.name) fail("The rule '{}' names two alternatives '{}'!", row.key, alt.name);
    check_chain(*alt.pattern, fmt::format("alternative '{}'", alt.name));
  }
}

}  // namespace vexa
