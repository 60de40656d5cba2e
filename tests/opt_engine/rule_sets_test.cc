// The rule engine on a graph with dynamic shape sets: a rule runs once per set and is
// accepted only when every set agrees.
#include <gtest/gtest.h>

#include <numeric>

#include <google/protobuf/util/message_differencer.h>
#include "../common/graph_fixtures.h"
#include "opt_fixtures.h"

#include "support/array_math.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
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

// Neg(y) -> Mul(y, c): c a constant made of the selected set's element count n of y
// (`value(n)`, of `shape(n)`), which a quantised graph's one record would hold at set 0's.
RuleRow neg_to_mul(std::function<Array(int64_t)> value) {
  return {
      .key = "neg_to_mul",
      .ops = {"Neg"},
      .proc = [value](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
        rules::Patch p(ir);
        p.op("Mul", {n[0]->input(0), value(size_of(ir, n[0]->input(0)))}, {.outputs = n[0]->output(), .name = "mul"});
        p.remove(n);
        return p;
      }};
}

TEST(RuleEngineSets, AValueThatDiffersBetweenTheSetsIsNotQuantisedWithOneRecord) {
  const auto column = [](int64_t n) {
    return Array::from_vector(std::vector<float>(2, -1.0f / static_cast<float>(n)));
  };
  const auto scalar = [](int64_t n) { return Array::scalar(-1.0f / static_cast<float>(n)); };
  const auto ones = [](int64_t n) {
    return Array::from_vector(std::vector<float>(static_cast<size_t>(n % 5 + 1), 1.0f));
  };
  const auto whole = [](int64_t n) { return Array::from_vector(std::vector<int64_t>{1, n}); };
  struct Case {
    std::string name;
    std::function<Array(int64_t)> value;
    bool quantised, fires;
  };
  const Case cases[] = {
      {"a float32 pair in a float build: one per set", column, false, true},
      {"a float32 pair in a quantised build", column, true, false},
      {"a scalar, which stays unquantised", scalar, true, true},
      {"ones in every set: one record holds each", ones, true, true},
      {"integers, which are never quantised", whole, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto untouched = two_sets();
    run(*untouched, {});
    auto ir = two_sets();
    ir->do_quantization = c.quantised;
    GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
    const std::vector<RuleRow> rows = {neg_to_mul(c.value)};
    opt.rule_groups = {rows, {}, {}};
    opt.fuse_ops();
    if (!c.fires) {
      ASSERT_EQ(opt.rule_declines.size(), 1u);
      EXPECT_EQ(opt.rule_declines[0].condition, "shape_sets");
      EXPECT_EQ(opt.rule_declines[0].reason,
                "'mul_in1' differs between the shape sets (a value of one set's dimensions), and the Mul 'mul' "
                "quantises it with one record for every set");
      expect_as_untouched(*ir, *untouched);
      continue;
    }
    ASSERT_EQ(op_types(*ir), (std::vector<std::string>{"Relu", "Reshape", "Mul"}));
    const std::string k = ir->node().Get(2).input(1);
    const bool per_set = vexa::values_differ(c.value(48), c.value(192));
    ASSERT_EQ(ir->dynamic_diff->contains(k), per_set);
    if (per_set) {
      EXPECT_FALSE(vexa::values_differ(*ir->dynamic_diff->at(k).at(1), c.value(192)));
    }
  }
}

// x -> Relu -> Reshape -> Mul(y, k) with k folded per set (2 in the first, 3 in the second): a
// rule that rewrites k rewrites each set's own value, whose record the quantiser makes of every
// set's values.
TEST(RuleEngineSets, AValueOfAConstantThatDiffersAlreadyIsMadePerSetInAQuantisedGraph) {
  auto ir = two_set_graph(DynamicDiff{
      {"k", ArraySets{Array::from_vector(std::vector<float>{2.0f}), Array::from_vector(std::vector<float>{3.0f})}}});
  ir->do_quantization = true;
  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  const std::vector<RuleRow> rows = {
      {.key = "double_k",
       .ops = {"Mul"},
       .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         if (n[0]->input(1) != "k") return decline("k is doubled already");
         rules::Patch p(ir);
         const Array k = *ir.get_const("k");
         p.op("Mul", {n[0]->input(0), vexa::multiply(k, Array::scalar(2.0f))},
              {.outputs = n[0]->output(), .name = "mul_2"});
         p.remove(n);
         return p;
       }}};
  opt.rule_groups = {rows, {}, {}};
  opt.fuse_ops();
  ASSERT_EQ(opt.rules_fired, (std::vector<std::string>{"double_k"}));
  const std::string k2 = ir->node().Get(2).input(1);
  ASSERT_TRUE(ir->dynamic_diff->contains(k2));
  EXPECT_EQ(ir->dynamic_diff->at(k2).at(0)->to_vector<float>(), std::vector<float>{4.0f});
  EXPECT_EQ(ir->dynamic_diff->at(k2).at(1)->to_vector<float>(), std::vector<float>{6.0f});
}

// The same constant k folded per set handed on as it is to a weighted node: refused as a
// value the rule made would be (the later sets' models take the first one's weights).
TEST(RuleEngineSets, AConstantThatDiffersAlreadyMayNotBeHandedToAWeightedNode) {
  auto ir = two_set_graph(DynamicDiff{
      {"k", ArraySets{Array::from_vector(std::vector<float>{2.0f}), Array::from_vector(std::vector<float>{3.0f})}}});
  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  const std::vector<RuleRow> rows = {
      {.key = "mul_as_gemm",
       .ops = {"Mul"},
       .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         rules::Patch p(ir);
         p.op("Gemm", {n[0]->input(0), n[0]->input(1)}, {.outputs = n[0]->output(), .name = "gemm"});
         p.remove(n);
         return p;
       }}};
  opt.rule_groups = {rows, {}, {}};
  opt.fuse_ops();
  EXPECT_TRUE(opt.rules_fired.empty());
  ASSERT_EQ(opt.rule_declines.size(), 1u);
  EXPECT_EQ(opt.rule_declines[0].reason, "'k' differs between the shape sets and feeds the Gemm 'gemm'");
}

// A rule that reads set 0's shape into an attribute writes no constant: the engine runs it on
// every set all the same, and the patches differ.
TEST(RuleEngineSets, AnAttributeOfOneSetsShapeIsDeclined) {
  auto untouched = two_sets();
  run(*untouched, {});
  auto ir = two_sets();
  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  const std::vector<RuleRow> rows = {
      {.key = "relu_sized",
       .ops = {"Relu"},
       .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         for (const onnx::AttributeProto& a : n[0]->attribute())
           if (a.name() == "n") return decline("sized already");
         rules::Patch p(ir);
         rules::set_attr(p.edit(*n[0]), "n", size_of(ir, n[0]->input(0)));
         return p;
       }}};
  opt.rule_groups = {rows, {}, {}};
  opt.fuse_ops();
  EXPECT_TRUE(opt.rules_fired.empty());
  ASSERT_EQ(opt.rule_declines.size(), 1u);
  EXPECT_EQ(opt.rule_declines[0].reason, "the patches of shape sets 0 and 1 differ");
  expect_as_untouched(*ir, *untouched);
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

// x of twelve axes, nine of extent 1 in the first set and eight in the second -> Transpose
// (identity) -> a -> Neg -> z; the rule gives the identity Transpose the permutation that
// reverses the selected set's unit axes among themselves. The two sets' permutations differ
// at axis 10, a unit axis in the first set alone: both take the first of the first set's
// candidates that the second allows, out of 9! orderings.
TEST(RuleEngineSets, ATransposeOfManyUnitAxesTakesAPermutationThatHoldsInEverySet) {
  const std::vector<int64_t> s0{1, 1, 3, 1, 1, 1, 2, 1, 1, 1, 1, 4}, s1{1, 1, 3, 1, 1, 1, 2, 1, 1, 1, 5, 4};
  Ints identity(12);
  std::iota(identity.begin(), identity.end(), 0);
  auto m = ModelBuilder()
               .input("x", s0)
               .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", identity)})
               .node("Neg", {"a"}, {"z"}, "neg")
               .output("z")
               .build();
  auto ir = with_sets(m, ShapeSets{DimList(s0.begin(), s0.end()), DimList(s1.begin(), s1.end())});
  const std::vector<RuleRow> rows = {
      {.key = "reverse_unit_axes",
       .ops = {"Transpose"},
       .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Ints perm = std::get<Ints>(ir.get_attr(*n[0], "perm"));
         for (size_t k = 0; k < perm.size(); ++k)
           if (perm[k] != static_cast<int64_t>(k)) return decline("not the identity");
         const std::optional<DimList> shape = ir.get_shape(n[0]->input(0));
         Ints units;
         for (size_t k = 0; k < shape->size(); ++k)
           if ((*shape)[k] == Dim(int64_t{1})) units.push_back(static_cast<int64_t>(k));
         for (size_t k = 0, u = units.size(); k < perm.size(); ++k)
           if ((*shape)[k] == Dim(int64_t{1})) perm[k] = units[--u];
         rules::Patch p(ir);
         rules::set_attr(p.edit(*n[0]), "perm", perm);
         return p;
       }}};
  run(*ir, rows);
  ASSERT_EQ(op_types(*ir), (std::vector<std::string>{"Transpose", "Neg"}));
  EXPECT_EQ(std::get<Ints>(ir->get_attr(ir->node().Get(0), "perm")), (Ints{9, 8, 2, 7, 5, 4, 6, 3, 1, 0, 10, 11}));
  EXPECT_TRUE(ir->dynamic_shapes->at("z") == (ShapeSets{DimList(s0.begin(), s0.end()), DimList(s1.begin(), s1.end())}));
}

// x [16, B, 32, 1] (B = 2, then 1) -> Reshape([16, -1, 1, 32]) -> y -> Transpose [1, 0, 2, 3]
// -> z [B, 16, 1, 32] -> Neg; the rule gives the Reshape a target and the Transpose a
// permutation of the selected set's own (set 0: [16, 2, 32, 1] and [1, 0, 3, 2]; set 1: the
// case's), writing y's new shape, as a fusion of Transposes around a Reshape does. A set's
// permutation is judged on the shape its patch gives y, not on y's shape before it: set 1's
// [3, 0, 1, 2] of [16, 1, 32, 1] may take set 0's [1, 0, 3, 2]; its [2, 0, 3, 1] of
// [16, 32, 1, 1] may not (on the old y of [16, 1, 1, 32] both could), so that patch is declined.
TEST(RuleEngineSets, ATransposeAfterAReshapedTensorIsJudgedOnThePatchsShape) {
  using Form = std::pair<Ints, Ints>;  // the Reshape's target, the Transpose's permutation
  struct Case {
    const char* name;
    Form set1;
    bool committed;
  };
  const Case cases[] = {
      {"a unit axis the permutation may move", {{16, 1, 32, 1}, {3, 0, 1, 2}}, true},
      {"a permutation no other set takes", {{16, 32, 1, 1}, {2, 0, 3, 1}}, false},
  };
  // One case; an assertion that fails ends that case alone.
  const auto check = [](const Case& c) {
    const auto graph = [] {
      auto m = ModelBuilder()
                   .input("x", {{16, 2, 32, 1}})
                   .init("s", Array::from_vector(std::vector<int64_t>{16, -1, 1, 32}))
                   .node("Reshape", {"x", "s"}, {"y"}, "reshape")
                   .node("Transpose", {"y"}, {"z"}, "tp", {attr("perm", std::vector<int64_t>{1, 0, 2, 3})})
                   .node("Neg", {"z"}, {"out"}, "neg")
                   .output("out")
                   .build();
      return with_sets(m, ShapeSets{DimList{16, 2, 32, 1}, DimList{16, 1, 32, 1}});
    };
    const Form set0{{16, 2, 32, 1}, {1, 0, 3, 2}}, set1 = c.set1;
    const std::vector<RuleRow> rows = {
        {.key = "fold_reshape_transpose",
         .ops = {"Reshape", "Transpose"},
         .proc = [set0, set1](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
           if (n[0]->input(1) == "s_new") return decline("folded already");
           const bool first = std::get<int64_t>((*ir.get_shape("x"))[1]) == 2;
           const auto& [target, perm] = first ? set0 : set1;
           rules::Patch p(ir);
           p.edit(*n[0]).set_input(1, "s_new");
           p.set_const("s_new", Array::from_vector(target));
           p.set_shape("y", DimList(target.begin(), target.end()));
           rules::set_attr(p.edit(*n[1]), "perm", perm);
           return p;
         }}};
    auto untouched = graph();
    run(*untouched, {});
    auto ir = graph();
    GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
    opt.rule_groups = {rows, {}, {}};
    ASSERT_NO_THROW(opt.fuse_ops());
    if (!c.committed) {
      EXPECT_TRUE(opt.rules_fired.empty());
      ASSERT_EQ(opt.rule_declines.size(), 1u);
      EXPECT_EQ(opt.rule_declines[0].reason, "the patches of shape sets 0 and 1 differ");
      expect_as_untouched(*ir, *untouched);
      return;
    }
    EXPECT_EQ(std::get<Ints>(ir->get_attr(ir->node().Get(1), "perm")), (Ints{1, 0, 3, 2}));
    ASSERT_TRUE(ir->dynamic_diff->contains("s_new"));
    EXPECT_EQ(ir->dynamic_diff->at("s_new")[1]->to_vector<int64_t>(), set1.first);
    EXPECT_TRUE(ir->dynamic_shapes->at("y") == (ShapeSets{DimList{16, 2, 32, 1}, DimList{16, 1, 32, 1}}));
    EXPECT_TRUE(ir->dynamic_shapes->at("z") == (ShapeSets{DimList{2, 16, 1, 32}, DimList{1, 16, 1, 32}}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace vexa::test
