// The rule engine on a graph with dynamic shape sets: a rule runs once per set and is
// accepted only when every set agrees.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>
#include "opt_fixtures.h"

#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::test {
namespace {

// The graph of `m` with the shape sets of its input x.
std::unique_ptr<IRGraph> with_sets(const onnx::ModelProto& m, ShapeSets x) {
  install_op_extension_hooks();
  IRGraphOptions o;
  o.dynamic_diff = DynamicDiff{};
  auto ir = std::make_unique<IRGraph>(m, o);
  ir->update_dynamic_shapes(DynamicShapes{{"x", std::move(x)}});
  return ir;
}

// x [1, 3, 4, 4] (second set 8 x 8) -> Relu -> t -> Reshape(t, s) -> y -> Neg -> z.
std::unique_ptr<IRGraph> two_sets() {
  auto m = ModelBuilder()
               .input("x", {{1, 3, 4, 4}})
               .init("s", Array::from_vector(std::vector<int64_t>{1, -1}))
               .node("Relu", {"x"}, {"t"}, "relu")
               .node("Reshape", {"t", "s"}, {"y"}, "reshape")
               .node("Neg", {"y"}, {"z"}, "neg")
               .output("z")
               .build();
  return with_sets(m, ShapeSets{DimList{1, 3, 4, 4}, DimList{1, 3, 8, 8}});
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
          .proc = [=](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
            if (ir.get_const(n[0]->input(1))->to_vector<int64_t>().back() != -1)
              return decline("the shape is explicit");
            const int64_t total = size_of(ir, n[0]->input(0));
            if (decline_8x8 && total == 192) return decline("8 x 8");
            rules::Patch p(ir);
            p.op("Reshape", {n[0]->input(0), {1, total}}, {.outputs = n[0]->output(), .name = "reshape_2"});
            p.remove(n);
            return p;
          }};
}

void run(IRGraph& ir, std::vector<RuleRow> fuse) {
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = {fuse, {}, {}};
  opt.fuse_ops();
}

// The graph as a run without rules leaves it: the model, no set selected, the set tables.
void expect_as_untouched(const IRGraph& ir, const IRGraph& untouched) {
  google::protobuf::util::MessageDifferencer diff;
  std::string report;
  diff.ReportDifferencesToString(&report);
  EXPECT_TRUE(diff.Compare(untouched.model, ir.model)) << report;
  EXPECT_FALSE(ir.dynamic_idx);
  EXPECT_TRUE(ir.dynamic_diff_set.empty() && ir.dynamic_shapes_set.empty());
  EXPECT_TRUE(*ir.dynamic_shapes == *untouched.dynamic_shapes);
  EXPECT_EQ(ir.dynamic_diff->size(), untouched.dynamic_diff->size());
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

TEST(RuleEngineSets, ARuleThatDeclinesOnOneSetLeavesTheGraphAsARunWithoutRulesDoes) {
  // The engine's own upkeep of the graph, no rule tried.
  auto untouched = two_sets();
  run(*untouched, {});
  auto ir = two_sets();
  // Set 0's patch also edits the matched node and writes a constant; the second set declines.
  RuleRow row = explicit_reshape(true);
  const RuleProc inner = row.proc;
  row.proc = [inner](const IRGraph& ir, const MatchedNodes& n, const RuleContext& cx) {
    QuantTab& tab = cx.quant_tab;
    RuleResult r = inner(ir, n, rule_context(ir, tab));
    if (r.fired()) rules::set_attr(r.patch().edit(*n[0]), "allowzero", int64_t{0});
    return r;
  };
  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  const std::vector<RuleRow> rows = {row};  // the table views it: it must outlive the run
  opt.rule_groups = {rows, {}, {}};
  opt.fuse_ops();
  EXPECT_TRUE(opt.rules_fired.empty());
  ASSERT_EQ(opt.rule_declines.size(), 1u);
  EXPECT_EQ(opt.rule_declines[0].reason, "8 x 8");
  expect_as_untouched(*ir, *untouched);
}

TEST(RuleEngineSets, ASetDependentConstantMayNotFeedAWeightedNode) {
  auto ir = two_sets();
  RuleRow row{.key = "neg_to_matmul",
              .ops = {"Neg"},
              .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
                const int64_t k = size_of(ir, n[0]->input(0));
                rules::Patch p(ir);
                Array w(DType::float32, {k, 1});
                p.op("MatMul", {n[0]->input(0), w}, {.outputs = n[0]->output(), .name = "mm"});
                p.remove(n);
                return p;
              }};
  run(*ir, {row});
  EXPECT_EQ(op_types(*ir), (std::vector<std::string>{"Relu", "Reshape", "Neg"}));
}

// A patch that would give a graph output another shape is refused on the path over the
// shape sets too, before any set's constant reaches the graph.
TEST(RuleEngineSets, APatchChangingAGraphOutputIsDeclinedBeforeTheSetsAreWritten) {
  auto untouched = two_sets();
  run(*untouched, {});
  auto ir = two_sets();
  // Reshape(t, [1, -1]) -> Neg -> z  ->  Reshape(t, [n, 1]) -> Neg -> z: z in another shape.
  const std::vector<RuleRow> rows = {
      {.key = "column_reshape",
       .ops = {"Reshape", "Neg"},
       .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         rules::Patch p(ir);
         const auto column = p.op("Reshape", {n[0]->input(0), {size_of(ir, n[0]->input(0)), 1}}, {.name = "reshape_2"});
         p.op("Neg", {column}, {.outputs = n[1]->output(), .name = "neg_2"});
         p.remove(n);
         return p;
       }}};
  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  opt.rule_groups = {rows, {}, {}};
  opt.fuse_ops();
  EXPECT_TRUE(opt.rules_fired.empty());
  ASSERT_EQ(opt.rule_declines.size(), 1u);
  EXPECT_EQ(opt.rule_declines[0].reason, "the graph output 'z' would change from float32 [1, 48] to float32 [48, 1]");
  expect_as_untouched(*ir, *untouched);
}

// x [2, 4, 3, 4] (second set [2, 2, 3, 4]) -> Transpose(0, 3, 2, 1) -> a -> Relu -> t -> Neg -> z.
std::unique_ptr<IRGraph> transposed_sets() {
  auto m = ModelBuilder()
               .input("x", {{2, 4, 3, 4}})
               .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", Ints{0, 3, 2, 1})})
               .node("Relu", {"a"}, {"t"}, "relu")
               .node("Neg", {"t"}, {"z"}, "neg")
               .output("z")
               .build();
  return with_sets(m, ShapeSets{DimList{2, 4, 3, 4}, DimList{2, 2, 3, 4}});
}

// Relu(Transpose(x)) -> Transpose(Relu(x)), 'a' now the Relu's output in x's shape: set 0's
// [2, 4, 3, 4] either way, the second set's [2, 4, 3, 2] becomes [2, 2, 3, 4], which the
// rule's run on that set alone writes.
TEST(RuleEngineSets, AShapeThatSetZeroKeepsIsWrittenForEverySet) {
  auto ir = transposed_sets();
  const std::vector<RuleRow> rows = {
      {.key = "swap_transpose_relu",
       .ops = {"Transpose", "Relu"},
       .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         rules::Patch p(ir);
         p.op("Relu", {n[0]->input(0)}, {.outputs = n[0]->output(), .name = "relu_2"});
         p.op("Transpose", {n[0]->output(0)},
              {.outputs = n[1]->output(), .name = "tp_2", .attrs = {{"perm", Ints{0, 3, 2, 1}}}});
         p.set_shape(n[0]->output(0), *ir.get_shape(n[0]->input(0)));
         p.remove(n);
         return p;
       }}};
  run(*ir, rows);
  EXPECT_EQ(op_types(*ir), (std::vector<std::string>{"Relu", "Transpose", "Neg"}));
  EXPECT_TRUE(ir->dynamic_shapes->at("a") == (ShapeSets{DimList{2, 4, 3, 4}, DimList{2, 2, 3, 4}}));
  EXPECT_TRUE(ir->dynamic_shapes->at("z") == (ShapeSets{DimList{2, 4, 3, 4}, DimList{2, 4, 3, 2}}));
}

}  // namespace
}  // namespace vexa::test
