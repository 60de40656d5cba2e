// Runs the opset upgrade on small models of an old opset: the result flag, the nodes after
// and the outputs before and after through the evaluator.
#pragma once

#include "../common/correct_fixture.h"
#include "../common/error_of.h"
#include "vexa/opset_upgrade/opset_upgrade.h"

namespace vexa::test {

struct UpgradeCase {
  std::string what;
  std::function<std::unique_ptr<IRGraph>()> graph;
  int64_t target;
  bool result;
  std::function<void(const IRGraph&)> after;
  float tol = 0;  // negative: no comparison of the outputs
};

inline void run_upgrade_cases(const std::vector<UpgradeCase>& cases) {
  install_op_extension_hooks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = c.graph();
    std::optional<NumericCheck> numbers;
    if (c.tol >= 0) numbers.emplace(*ir);
    EXPECT_EQ(opset_convert(*ir, c.target), c.result);
    EXPECT_EQ(ir->opset, c.target);
    EXPECT_EQ(ir->model.opset_import(0).version(), c.target);
    if (c.after) c.after(*ir);
    if (numbers) numbers->expect_unchanged(c.tol);
  }
}

inline std::unique_ptr<IRGraph> graph_at(int64_t opset, const std::function<void(ModelBuilder&)>& build) {
  ModelBuilder b(opset);
  build(b);
  return std::make_unique<IRGraph>(b.build());
}

inline std::string attr_s(const IRGraph& ir, const std::string& node, const std::string& name) {
  return ir.get_attr_str(node_of(ir, node), name);
}
inline bool has_attr(const IRGraph& ir, const std::string& node, const std::string& name) {
  return !is_none(ir.get_attr(node_of(ir, node), name, false));
}

}  // namespace vexa::test
