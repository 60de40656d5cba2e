// The rule engine on a graph with dynamic shape sets: a rule runs once per set and is
// accepted only when every set agrees.
#include <gtest/gtest.h>

#include "opt_fixtures.h"
#include "platform/rules_utils/rules_utils.h"
#include "vexa/opt_engine/graph_optimizer.h"

namespace vexa::test {
namespace {

// x [1, 3, 4, 4] (second set 8 x 8) -> Relu -> t -> Reshape(t, s) -> y -> Neg -> z.
std::unique_ptr<IRGraph> two_sets() {
  install_op_extension_hooks();
  auto m = ModelBuilder()
               .input("x", {{1, 3, 4, 4}})
               .init("s", Array::from_vector(std::vector<int64_t>{1, -1}))
               .node("Relu", {"x"}, {"t"}, "relu")
               .node("Reshape", {"t", "s"}, {"y"}, "reshape")
               .node("Neg", {"y"}, {"z"}, "neg")
               .output("z")
               .build();
  IRGraphOptions o;
  o.dynamic_diff = DynamicDiff{};
  auto ir = std::make_unique<IRGraph>(m, o);
  DynamicShapes sets;
  sets["x"] = ShapeSets{DimList{int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}},
                        DimList{int64_t{1}, int64_t{3}, int64_t{8}, int64_t{8}}};
  ir->update_dynamic_shapes(sets);
  return ir;
}

int64_t size_of(const IRGraph& ir, const std::string& name) {
  int64_t n = 1;
  const std::optional<DimList> shape = ir.get_shape(name);
  for (const Dim& d : *shape) n *= std::get<int64_t>(d);
  return n;
}

// Reshape(t, [1, -1]) -> Reshape(t, [1, n]) with n the element count of the selected set;
// `decline_8x8` declines on the set of 8 x 8 pictures.
RuleRow explicit_reshape(bool decline_8x8, std::string_view consumer = "") {
  return {.key = "explicit_reshape",
          .ops = {"Reshape"},
          .proc = [=](IRGraph& ir, const MatchedNodes& n, QuantTab&) -> RuleResult {
            if (ir.get_const(n[0]->input(1))->to_vector<int64_t>().back() != -1) return {};
            const int64_t total = size_of(ir, n[0]->input(0));
            if (decline_8x8 && total == 192) return decline("8 x 8");
            rules::Graph g(ir);
            g.op("Reshape", {n[0]->input(0), {1, total}}, {.outputs = n[0]->output(), .name = "reshape_2"});
            return {.nodes_rm = {n[0]}, .nodes_add = std::move(g.nodes)};
          }};
}

void run(IRGraph& ir, std::vector<RuleRow> fuse) {
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = {fuse, {}, {}};
  opt.fuse_ops();
}

TEST(RuleEngineSets, ARuleThatAgreesOnEverySetIsCommittedWithItsPerSetConstants) {
  auto ir = two_sets();
  run(*ir, {explicit_reshape(false)});
  ASSERT_EQ(op_types(*ir), (std::vector<std::string>{"Relu", "Reshape", "Neg"}));
  const onnx::NodeProto& rs = ir->node().Get(1);
  EXPECT_EQ(rs.name(), "reshape_2");
  const std::string c = rs.input(1);
  EXPECT_EQ(ir->get_const(c)->to_vector<int64_t>(), (std::vector<int64_t>{1, 48}));
  ASSERT_TRUE(ir->dynamic_diff->contains(c));
  const ArraySets& sets = ir->dynamic_diff->at(c);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1]->to_vector<int64_t>(), (std::vector<int64_t>{1, 192}));
  EXPECT_FALSE(ir->dynamic_idx);
  EXPECT_TRUE(ir->dynamic_diff_set.empty());
}

TEST(RuleEngineSets, ARuleThatDeclinesOnOneSetIsRefusedWithEveryChangeUndone) {
  auto ir = two_sets();
  const std::string before = ir->model.SerializeAsString();
  // The rule edits the matched node in place through the graph before it declines on the
  // second set: the edit is put back.
  RuleRow row = explicit_reshape(true);
  const RuleProc inner = row.proc;
  row.proc = [inner](IRGraph& ir, const MatchedNodes& n, QuantTab& tab) {
    ir.set_attr(*n[0], "allowzero", int64_t{0});
    return inner(ir, n, tab);
  };
  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  const std::vector<RuleRow> rows = {row};  // the table views it: it must outlive the run
  opt.rule_groups = {rows, {}, {}};
  opt.fuse_ops();
  EXPECT_EQ(op_types(*ir), (std::vector<std::string>{"Relu", "Reshape", "Neg"}));
  EXPECT_EQ(ir->node().Get(1).name(), "reshape");
  EXPECT_EQ(ir->node().Get(1).attribute_size(), 0);
  EXPECT_TRUE(opt.rules_fired.empty());
  EXPECT_FALSE(ir->dynamic_idx);
  EXPECT_TRUE(ir->dynamic_diff_set.empty());
  EXPECT_EQ(ir->dynamic_diff->size(), 0u);
  (void)before;
}

TEST(RuleEngineSets, ASetDependentConstantMayNotFeedAWeightedNode) {
  auto ir = two_sets();
  RuleRow row{
      .key = "neg_to_matmul", .ops = {"Neg"}, .proc = [](IRGraph& ir, const MatchedNodes& n, QuantTab&) -> RuleResult {
        const int64_t k = size_of(ir, n[0]->input(0));
        rules::Graph g(ir);
        Array w(DType::float32, {k, 1});
        g.op("MatMul", {n[0]->input(0), w}, {.outputs = n[0]->output(), .name = "mm"});
        return {.nodes_rm = {n[0]}, .nodes_add = std::move(g.nodes)};
      }};
  run(*ir, {row});
  EXPECT_EQ(op_types(*ir), (std::vector<std::string>{"Relu", "Reshape", "Neg"}));
}

}  // namespace
}  // namespace vexa::test
