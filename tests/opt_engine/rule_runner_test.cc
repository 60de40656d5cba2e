// The rule-module test runner on a table of test rules: good rules pass, and a rule that
// changes the numbers, one that never settles and one that fires where it must not are caught.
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
RuleResult fuse_two_relu(const IRGraph& ir, const MatchedNodes& n, QuantTab&) {
  Patch p(ir);
  p.op("Relu", {n[0]->input(0)}, {.outputs = n[1]->output(), .name = n[1]->name() + "_fuse"});
  p.remove(n);
  return p;
}

// Abs -> Neg: wrong on purpose.
RuleResult abs_to_neg(const IRGraph& ir, const MatchedNodes& n, QuantTab&) {
  Patch p(ir);
  p.op("Neg", {n[0]->input(0)}, {.outputs = n[0]->output(), .name = n[0]->name() + "_neg"});
  p.remove(n);
  return p;
}

onnx::ModelProto model_of(const std::vector<std::string>& ops) { return chain(ops)->model; }

std::vector<std::string> failures_of(const std::vector<RuleCase>& cases, const RuleGroups& tables) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run_rule_cases(cases, tables);
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
  return out;
}

bool mentions(const std::vector<std::string>& failures, const std::string& text) {
  for (const auto& f : failures)
    if (f.find(text) != std::string::npos) return true;
  return false;
}

TEST(RuleRunner, ACaseTableOfGoodRulesPasses) {
  const std::vector<RuleRow> fuse = {{.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = fuse_two_relu}};
  const std::vector<RuleCase> cases = {
      {.name = "two Relus fuse",
       .model = model_of({"Relu", "Relu"}),
       .op_counts = {{"Relu", 1}},
       .fired = {"fuse_two_relu"}},
      {.name = "four Relus fuse to one",
       .model = model_of({"Relu", "Relu", "Relu", "Relu"}),
       .rows = {"fuse_two_relu"},
       .op_counts = {{"Relu", 1}}},
      {.name = "no pair", .model = model_of({"Relu", "Abs"}), .fires = false},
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
                                             [](const IRGraph& ir, const MatchedNodes& n, QuantTab&) {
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
