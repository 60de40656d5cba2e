// The rule-module test runner on a table of test rules: good rules pass, and a rule that
// changes the numbers, one that never settles, one that fires where it must not, one that
// leaves an invalid graph and a must-not-fire case that never reaches its rule are caught.
#include <functional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "../common/rule_runner.h"
#include "opt_fixtures.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::test {
namespace {

using test_common::RuleCase;
using test_common::run_rule_cases;

using rules::Patch;

// Relu(Relu(x)) -> Relu(x)
RuleResult fuse_two_relu(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  Patch p(ir);
  p.op("Relu", {n[0]->input(0)}, {.outputs = n[1]->output(), .name = n[1]->name() + "_fuse"});
  p.remove(n);
  return p;
}

// Abs -> Neg: wrong on purpose.
RuleResult abs_to_neg(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  Patch p(ir);
  p.op("Neg", {n[0]->input(0)}, {.outputs = n[0]->output(), .name = n[0]->name() + "_neg"});
  p.remove(n);
  return p;
}

// Relu(Relu(x)) -> Relu(x), recording a wrong shape of the same size for its output.
RuleResult fuse_two_relu_misshaped(const IRGraph& ir, const MatchedNodes& n, const RuleContext& cx) {
  QuantTab& tab = cx.quant_tab;
  RuleResult r = fuse_two_relu(ir, n, rule_context(ir, tab));
  r.patch().set_shape(n[1]->output(0), {2, 2});
  return r;
}

// Conv(x, w) -> Conv(x, w, 0), the zero bias float32 whatever the data.
RuleResult zero_bias_f32(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  if (n[0]->input_size() > 2) return decline("the Conv has a bias");
  Patch p(ir);
  const int64_t channels = ir.get_const(n[0]->input(1))->dim(0);
  p.edit(*n[0]).add_input(p.add_const("bias", "", Array(DType::float32, Shape{channels})));
  return p;
}

RuleResult keep_sigmoid(const IRGraph&, const MatchedNodes&, const RuleContext&) { return decline("nothing to gain"); }

onnx::ModelProto model_of(const std::vector<std::string>& ops) { return chain(ops)->model; }

// x [1, 2, 3, 3] of `dtype` -> 1x1 Conv without a bias -> y.
onnx::ModelProto conv_of(DType dtype) {
  ModelBuilder b;
  b.input("x", {{1, 2, 3, 3}}, dtype).init("w", Array(DType::float32, Shape{2, 2, 1, 1}).astype(dtype));
  b.node("Conv", {"x", "w"}, {"y"}, "conv").output("y", {{1, 2, 3, 3}}, dtype);
  return b.build();
}

using test::failures_of;
std::vector<std::string> failures_of(const std::vector<RuleCase>& cases, const RuleGroups& tables) {
  return failures_of([&] { run_rule_cases(cases, tables); });
}

TEST(RuleRunner, ACaseTableOfGoodRulesPasses) {
  const std::vector<RuleRow> fuse = {{.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = fuse_two_relu},
                                     {.key = "keep_sigmoid", .ops = {"Sigmoid"}, .proc = keep_sigmoid}};
  const std::vector<RuleCase> cases = {
      {.name = "two Relus fuse",
       .model = model_of({"Relu", "Relu"}),
       .op_counts = {{"Relu", 1}},
       .fired = {"fuse_two_relu"}},
      {.name = "four Relus fuse to one",
       .model = model_of({"Relu", "Relu", "Relu", "Relu"}),
       .rows = {"fuse_two_relu"},
       .op_counts = {{"Relu", 1}}},
      {.name = "a Sigmoid stays",
       .model = model_of({"Relu", "Sigmoid"}),
       .fires = false,
       .rows = {"keep_sigmoid"},
       .reason = "nothing to gain"},
  };
  run_rule_cases(cases, {fuse, {}, {}});

  // The same good rule against expectations it does not meet: an op count, the fired keys.
  const RuleCase miscounted{
      .name = "count", .model = model_of({"Relu", "Relu"}), .rows = {"fuse_two_relu"}, .op_counts = {{"Relu", 2}}};
  EXPECT_TRUE(mentions(failures_of({miscounted}, {fuse, {}, {}}), "count of Relu"));
  // A fire case that names no row.
  const RuleCase unnamed{.name = "unnamed", .model = model_of({"Relu", "Relu"}), .op_counts = {{"Relu", 1}}};
  EXPECT_TRUE(mentions(failures_of({unnamed}, {fuse, {}, {}}), "names the rows"));
  const RuleCase other_key{.name = "keys", .model = model_of({"Relu", "Relu"}), .fired = {"fuse_other"}};
  EXPECT_TRUE(mentions(failures_of({other_key}, {fuse, {}, {}}), "fuse_other"));
}

TEST(RuleRunner, CatchesWrongNumbersAFiringNoFireCaseAndNoConvergence) {
  const std::vector<RuleRow> wrong = {{.key = "abs_to_neg", .ops = {"Abs"}, .proc = abs_to_neg}};
  EXPECT_TRUE(mentions(failures_of({{.name = "abs", .model = model_of({"Abs"})}}, {wrong, {}, {}}), "element"));
  EXPECT_TRUE(mentions(failures_of({{.name = "abs", .model = model_of({"Abs"}), .fires = false}}, {wrong, {}, {}}),
                       "abs_to_neg"));
  // Renaming a Relu each time never settles within one run's limit, so the second run fires too.
  const std::vector<RuleRow> endless = {{.key = "renew",
                                         .ops = {"Relu"},
                                         .proc =
                                             [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
                                               Patch p(ir);
                                               p.remove(*n[0]);
                                               p.add(*n[0]);
                                               return RuleResult(std::move(p));
                                             },
                                         .limit = true}};
  EXPECT_TRUE(mentions(failures_of({{.name = "renew", .model = model_of({"Relu"})}}, {endless, {}, {}}),
                       "a second run still fires"));
}

}  // namespace
}  // namespace vexa::test

namespace vexa::test {
namespace {

TEST(RuleRunner, CatchesAGraphThatIsNoValidModel) {
  // The evaluator does not read recorded shapes: only the comparison with the inferred ones
  // sees this one.
  const std::vector<RuleRow> misshaped = {
      {.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = fuse_two_relu_misshaped}};
  const auto shape_failures =
      failures_of({{.name = "misshaped", .model = model_of({"Relu", "Relu", "Neg"}), .rows = {"fuse_two_relu"}}},
                  {misshaped, {}, {}});
  EXPECT_TRUE(mentions(shape_failures, "'t1' is recorded as float32 [2, 2] but infers as float32 [1, 4]"))
      << ::testing::PrintToString(shape_failures);

  // The evaluator runs a float16 Conv with a float32 bias: only the element-type check sees it.
  const std::vector<RuleRow> biased = {{.key = "zero_bias", .ops = {"Conv"}, .proc = zero_bias_f32}};
  run_rule_cases(std::vector<RuleCase>{{.name = "float32", .model = conv_of(DType::float32), .rows = {"zero_bias"}}},
                 {biased, {}, {}});
  const auto type_failures =
      failures_of({{.name = "float16", .model = conv_of(DType::float16), .rows = {"zero_bias"}}}, {biased, {}, {}});
  EXPECT_TRUE(mentions(type_failures, "Conv 'conv': 'x' is float16 and 'bias' is float32, both bound to T"))
      << ::testing::PrintToString(type_failures);
}

// The system's own operators are typed through their registry: a wrong recorded shape shows.
TEST(RuleRunner, TheSystemsOwnOperatorsAreCheckedThroughTheirRegistry) {
  install_op_extension_hooks();
  const auto swish = [](const Dims& recorded, Elem x_elem) {
    ModelBuilder b;
    b.input("x", {{1, 4}}, x_elem).node("uxSwish", {"x"}, {"s"}, "sw").node("Relu", {"s"}, {"y"}, "relu");
    b.value_info("s", recorded, x_elem).output("y", {{1, 4}}, x_elem);
    return b.build();
  };
  IRGraph good(swish({{1, 4}}, kF));
  EXPECT_TRUE(graph_faults(good).empty()) << ::testing::PrintToString(graph_faults(good));
  IRGraph misshaped(swish({{2, 2}}, kF));
  EXPECT_TRUE(mentions(graph_faults(misshaped),
                       "'s' of uxSwish 'sw' is recorded as float32 [2, 2] but infers as "
                       "float32 [1, 4]"))
      << ::testing::PrintToString(graph_faults(misshaped));
}

TEST(RuleRunner, AMustNotFireCaseNamesARowThatMatchedAndDeclined) {
  const std::vector<RuleRow> fuse = {{.key = "keep_sigmoid", .ops = {"Sigmoid"}, .proc = keep_sigmoid}};
  const RuleGroups tables{fuse, {}, {}};
  // A typo in the row's op chain: the rule is never tried, and nothing fires as wanted.
  const std::vector<RuleRow> typo = {{.key = "keep_sigmoid", .ops = {"Sigmod"}, .proc = keep_sigmoid}};
  EXPECT_TRUE(mentions(
      failures_of({{.name = "typo", .model = model_of({"Relu", "Sigmoid"}), .fires = false, .rows = {"keep_sigmoid"}}},
                  {typo, {}, {}}),
      "the row 'keep_sigmoid' never declined"));
  EXPECT_TRUE(mentions(failures_of({{.name = "reason",
                                     .model = model_of({"Sigmoid"}),
                                     .fires = false,
                                     .rows = {"keep_sigmoid"},
                                     .reason = "the shapes differ"}},
                                   tables),
                       "gives the reason 'the shapes differ'"));
  EXPECT_TRUE(mentions(
      failures_of({{.name = "row", .model = model_of({"Sigmoid"}), .fires = false, .rows = {"keep_sigmod"}}}, tables),
      "no row 'keep_sigmod' in the tables"));
  EXPECT_TRUE(mentions(failures_of({{.name = "unnamed", .model = model_of({"Sigmoid"}), .fires = false}}, tables),
                       "names the rows that decline"));
}

TEST(RuleRunner, ARuleCalledDirectlyDeclinesWithItsReason) {
  const StrictSetting strict("1", false);  // a quiet decline is a fault only where faults are looked for
  expect_rule_declines(model_of({"Sigmoid"}), keep_sigmoid, {"n0"}, {.reason = "nothing to gain"});
  EXPECT_TRUE(mentions(failures_of([] {
                         expect_rule_declines(model_of({"Relu", "Relu"}), fuse_two_relu, {"n0", "n1"});
                       }),
                       "the rule fired"));
  EXPECT_TRUE(mentions(
      failures_of([] { expect_rule_declines(model_of({"Sigmoid"}), keep_sigmoid, {"n0"}, {.reason = "a shape"}); }),
      "does not hold 'a shape'"));
  const RuleProc quiet = [](const IRGraph& ir, auto&, auto&) -> RuleResult { return Patch(ir); };
  EXPECT_TRUE(mentions(failures_of([&] { expect_rule_declines(model_of({"Sigmoid"}), quiet, {"n0"}); }),
                       "the rule declined without a reason"));
}

// Neg(Neg(x)) -> Identity(x) on the match of its row's pattern.
RuleResult neg_neg(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const rules::Match& m = cx.match();
  Patch p(ir);
  p.op("Identity", {m.value("x")}, {.outputs = m.node("b").output(), .name = m.node("b").name() + "_id"});
  p.remove(m.nodes());
  return p;
}

// x [1, 4] -> Neg a -> t -> Neg b -> y, and z [1, 4] beside.
onnx::ModelProto two_negs() {
  ModelBuilder b;
  b.input("x", {1, 4}).input("z", {1, 4});
  b.node("Neg", {"x"}, {"t"}, "a").node("Neg", {"t"}, {"y"}, "b").node("Relu", {"z"}, {"w"}, "r");
  return b.output("y").output("w").build();
}

// From a row's pattern and a fire case the kit derives one near miss per condition, each
// declining with that condition's id; a tie the pattern leaves out is tried on the values,
// which catches the rule that rewrites without it. A must-not-fire case pins an id.
TEST(RuleRunner, NearMissesFromTheRowsPatternAndCasesPinningAnId) {
  static const rules::Pattern tied = {{"a", "Neg", {"x"}}, {"b", "Neg", {"a"}}};
  static const rules::Pattern untied = {{"a", "Neg", {"x"}, rules::Readers::inside}, {"b", "Neg", {"_"}}};
  const std::vector<RuleRow> good = {{.key = "neg_neg", .ops = {"Neg", "Neg"}, .proc = neg_neg, .pattern = &tied}};
  const std::vector<RuleCase> fires = {{.name = "two Negs", .model = two_negs(), .fired = {"neg_neg"}}};
  EXPECT_EQ(expect_near_misses(fires, {good, {}, {}}), 3u);  // tie:a, readers:a, graph_output:a
  run_rule_cases(fires, {good, {}, {}});

  const std::vector<RuleRow> bad = {{.key = "neg_neg", .ops = {"Neg", "Neg"}, .proc = neg_neg, .pattern = &untied}};
  const std::vector<std::string> failures = failures_of([&] { expect_near_misses(fires, {bad, {}, {}}); });
  EXPECT_TRUE(mentions(failures, "'b' input 0 reads 't_near_miss' for 't' (no condition)"));
  EXPECT_TRUE(mentions(failures, "element"));

  // A must-not-fire case pins the condition: the right one passes, another one fails.
  ModelBuilder b;
  b.input("x", {1, 4}).input("z", {1, 4}).init("k", floats({1, 2, 3, 4}), false);
  b.node("Add", {"x", "z"}, {"t"}, "s").node("Neg", {"t"}, {"u"}, "a").node("Neg", {"u"}, {"y"}, "b");
  const onnx::ModelProto reads_t = b.output("y").build();
  static const rules::Pattern from_const = {{"a", "Neg", {rules::Const::any()}}, {"b", "Neg", {"a"}}};
  const std::vector<RuleRow> consts = {
      {.key = "neg_neg", .ops = {"Neg", "Neg"}, .proc = neg_neg, .pattern = &from_const}};
  RuleCase pinned{.name = "computed", .model = reads_t, .fires = false, .rows = {"neg_neg"}, .declines = "const:a.0"};
  run_rule_cases(std::vector<RuleCase>{pinned}, {consts, {}, {}});
  pinned.declines = "tie:a";
  EXPECT_TRUE(mentions(failures_of({pinned}, {consts, {}, {}}), "gives the condition 'tie:a'"));
}

// Concat(Relu(x), Relu(x), ...) -> Concat(r, r, ...) on one Relu: the copies bound as a list.
RuleResult one_relu(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const rules::Match& m = cx.match();
  const std::vector<const onnx::NodeProto*> relus = m.nodes("r");
  Patch p(ir);
  onnx::NodeProto cat = m.node("c");
  for (int i = 0; i < cat.input_size(); ++i) cat.set_input(i, relus[0]->output(0));
  p.remove(m.node("c"));
  for (size_t k = 1; k < relus.size(); ++k) p.remove(*relus[k]);
  p.add(std::move(cat));
  return p;
}

// The near misses of the conditions on readers, copies and values: each declines with its id.
TEST(RuleRunner, NearMissesOfReadersCopiesAndValues) {
  static const rules::Pattern pat = {
      {"c", "Concat", {"*r"}, {rules::Down::readers(1)}},
      {"r", "Relu", {"x"}, {rules::Val::dtype_float("x")}},
  };
  const RuleRow row{.key = "one_relu", .ops = {"Concat"}, .proc = one_relu, .pattern = &pat};
  ModelBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"a"}, "r0").node("Relu", {"x"}, {"b"}, "r1").node("Relu", {"x"}, {"c"}, "r2");
  b.node("Concat", {"a", "b", "c"}, {"y"}, "cat", {attr("axis", int64_t{1})}).node("Neg", {"y"}, {"o"}, "neg");
  const RuleCase fire{.name = "three Relus", .model = b.output("o").build(), .fired = {"one_relu"}};
  run_rule_cases(std::vector<RuleCase>{fire}, {std::vector<RuleRow>{row}, {}, {}});
  std::vector<std::string> names, ids;
  for (const NearMiss& v : near_misses(row, fire.model, fire.options, names))
    if (!v.condition.empty()) ids.push_back(v.condition);
  EXPECT_EQ(ids, (std::vector<std::string>{"each:r", "readers:c", "tie:x", "readers:r", "graph_output:r", "dtype:x"}));
  EXPECT_GT(expect_near_misses(std::vector<RuleCase>{fire}, {std::vector<RuleRow>{row}, {}, {}}), ids.size());
  // Without the tie over the copies the rule rewrites a Concat of Relus of two tensors.
  static const rules::Pattern untied = {{"c", "Concat", {"*r"}, {rules::Down::readers(1)}}, {"r", "Relu", {"_"}}};
  const RuleRow loose{.key = "one_relu", .ops = {"Concat"}, .proc = one_relu, .pattern = &untied};
  EXPECT_FALSE(failures_of([&] {
                 expect_near_misses(std::vector<RuleCase>{fire}, {std::vector<RuleRow>{loose}, {}, {}});
               }).empty());
}

}  // namespace
}  // namespace vexa::test
