// Small models for the reduce module's rules and the module's tables as the rule engine
// walks them.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../common/model_builder.h"
#include "../../common/quant_record.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::test {

using test_common::RuleCase;
using test_common::run_rule_cases;

// The rows of the module's fuse table with these keys, in table order (to try a rule that an
// earlier row would otherwise take the match from).
inline std::vector<RuleRow> fuse_reduce_rows(const std::vector<std::string>& keys) {
  std::vector<RuleRow> out;
  for (const RuleRow& row : rules::reduce_rules().fuse)
    if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) out.push_back(row);
  return out;
}

// The keys the tables fire on `ir`, run to their fixed point.
inline std::vector<std::string> run_fuse_reduce(IRGraph& ir, const RuleGroups& tables = rules::reduce_rules()) {
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = tables;
  opt.fuse_ops();
  return opt.rules_fired;
}

// A case for the row `key` tried alone: it fires (with these op counts, outputs exactly
// equal, and `check`), or it declines (with a reason holding `reason`).
inline RuleCase row_fires(std::string name, const std::string& key, onnx::ModelProto model,
                          std::map<std::string, int64_t> counts, std::function<void(const IRGraph&)> check = {}) {
  return {.name = std::move(name),
          .model = std::move(model),
          .op_counts = std::move(counts),
          .fired = {key},
          .atol = 0.0,
          .rtol = 0.0,
          .passes = std::vector<std::string>{key},
          .check = std::move(check)};
}
inline RuleCase row_declines(std::string name, const std::string& key, onnx::ModelProto model,
                             std::string reason = {}) {
  return {.name = std::move(name),
          .model = std::move(model),
          .fires = false,
          .rows = {key},
          .reason = std::move(reason),
          .passes = std::vector<std::string>{key}};
}
// Declining with the condition `id` ("tie:x", a rule's own "rank").
inline RuleCase row_declines(std::string name, const std::string& key, onnx::ModelProto model, Cond id) {
  RuleCase c = row_declines(std::move(name), key, std::move(model));
  c.declines = std::move(id.id);
  return c;
}

// Records of range [-1, max] under the given names.
inline QuantTab range_records(const std::vector<std::pair<std::string, double>>& max_of) {
  QuantTab tab;
  for (const auto& [name, max] : max_of)
    tab.insert_or_assign(name, quant_record(name, {.min = Doubles{-1.0}, .max = Doubles{max}}));
  return tab;
}

// One node of a chain: a Transpose with its perm or a Reshape with its target shape.
struct Step {
  std::string op;
  std::vector<int64_t> param;
};

// x of shape `in` through the steps (nodes n0, n1, ...; tensors t0, t1, ...; target shapes
// s0, s1, ...), then a `tail` node to the graph output y; with an empty `tail` the last step
// writes y.
inline Chain reduce_chain(const std::vector<int64_t>& in, const std::vector<Step>& steps,
                          const std::string& tail = "Relu") {
  Chain c(in);
  for (size_t k = 0; k < steps.size(); ++k) {
    if (steps[k].op == "Transpose")
      c.op("Transpose", {}, {attr("perm", steps[k].param)});
    else
      c.op(steps[k].op, {cst("s" + std::to_string(k), Array::from_vector(steps[k].param))});
  }
  if (!tail.empty()) c.op(tail);
  return c;
}
inline onnx::ModelProto chain_model(const std::vector<int64_t>& in, const std::vector<Step>& steps,
                                    const std::string& tail = "Relu") {
  return reduce_chain(in, steps, tail).build();
}

}  // namespace vexa::test
