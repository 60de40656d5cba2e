// What the rule-module tests share besides the runner: a table-less rule as the one row of
// a table, and finding nodes of the rewritten graph.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_builder.h"
#include "rule_runner.h"

namespace vexa::test {

// `proc` as the only row of a convert table (rules that no table lists).
inline RuleGroups alone(const char* op, RuleProc proc) {
  static std::vector<std::unique_ptr<RuleRow[]>> keep;
  keep.emplace_back(new RuleRow[1]{{.key = "under_test", .ops = {op}, .proc = std::move(proc)}});
  return {{}, RuleTableView(keep.back().get(), 1), {}};
}

inline std::vector<const onnx::NodeProto*> nodes_of(const IRGraph& ir, const std::string& op) {
  std::vector<const onnx::NodeProto*> out;
  for (const auto& n : ir.node())
    if (n.op_type() == op) out.push_back(&n);
  return out;
}
// The one node of type `op`; throws when there is none or several.
inline const onnx::NodeProto& only(const IRGraph& ir, const std::string& op) {
  const auto found = nodes_of(ir, op);
  if (found.size() != 1) throw std::runtime_error("not one " + op + " node");
  return *found[0];
}

}  // namespace vexa::test
