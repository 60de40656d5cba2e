// The rule engine over small tables of test rules: walk and firing order, fixed point,
// restarts, the guards, the loop limit, the pass list and quantisation records.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <source_location>
#include <type_traits>

#include <google/protobuf/util/message_differencer.h>

#include "../common/error_of.h"
#include "opt_fixtures.h"
#include "support/interrupt.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::test {
namespace {

using rules::Patch;

// op(op(x)) -> op(x)
RuleResult fuse_two(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  Patch p(ir);
  p.op(n[0]->op_type(), {n[0]->input(0)}, {.outputs = n[1]->output(), .name = n[1]->name() + "_fuse"});
  p.remove(n);
  return p;
}

// op(x) -> Relu(x)
RuleResult to_relu(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  Patch p(ir);
  p.op("Relu", {n[0]->input(0)}, {.outputs = n[0]->output(), .name = n[0]->name() + "_2relu"});
  p.remove(n);
  return p;
}

// op(x) -> Relu(x), once per node.
RuleResult rename_once(const IRGraph& ir, const MatchedNodes& n, const RuleContext& cx) {
  QuantTab& tab = cx.quant_tab;
  if (n[0]->name().ends_with("_2relu")) return decline("renamed already");
  return to_relu(ir, n, rule_context(ir, tab));
}

// Replaces the node by an equal one: fires on every walk.
RuleResult renew(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  Patch p(ir);
  p.remove(*n[0]);
  p.add(*n[0]);
  return p;
}

// The only consumer reads the dropped node's input instead.
RuleResult drop(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  Patch p(ir);
  if (!p.bypass(*n[0])) return decline("no bypass");
  p.remove(*n[0]);
  return p;
}

struct Probe {
  std::vector<int> visits;  // table index of every walk (the probe runs at node 0)
  RuleRow row(int table) {
    return {.key = "probe" + std::to_string(table), .ops = {"Neg"}, .proc = [this, table](auto&, auto&, auto&) {
              visits.push_back(table);
              return decline("a probe");
            }};
  }
};

struct Tables {
  std::vector<RuleRow> fuse, convert, hardware;
  RuleGroups groups() const { return {fuse, convert, hardware}; }
};

void run(IRGraph& ir, const Tables& t, QuantTab* tab = nullptr, FuseOptions o = {}, GraphOptimizer** out = nullptr) {
  static thread_local std::unique_ptr<GraphOptimizer> keep;
  keep = std::make_unique<GraphOptimizer>(ir, nullptr, nullptr, nullptr);
  keep->rule_groups = t.groups();
  if (tab)
    keep->fuse_ops(*tab, o);
  else
    keep->fuse_ops(o);
  if (out) *out = keep.get();
}

TEST(RuleEngine, TablesRunToTheirFixedPointAndConvertOrHardwareFiringsRestartTheFuseTable) {
  struct Case {
    std::string name;
    std::vector<std::string> ops;
    std::vector<int> visits;
    std::vector<std::string> result;
  };
  const Case cases[] = {
      {"nothing fires", {"Neg", "Abs"}, {0, 1, 2}, {"Neg", "Abs"}},
      {"fuse only: two walks fire, the third is clean",
       {"Neg", "Relu", "Relu", "Relu", "Relu"},
       {0, 0, 0, 1, 2},
       {"Neg", "Relu"}},
      {"convert fires once", {"Neg", "Sigmoid", "Relu"}, {0, 1, 1, 0, 0, 1, 2}, {"Neg", "Relu"}},
      {"hardware fires once", {"Neg", "Tanh", "Relu"}, {0, 1, 2, 2, 0, 0, 1, 2}, {"Neg", "Relu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    Tables t;
    t.fuse = {{.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = fuse_two}, probe.row(0)};
    t.convert = {{.key = "sigmoid_to_relu", .ops = {"Sigmoid"}, .proc = to_relu}, probe.row(1)};
    t.hardware = {{.key = "tanh_to_relu", .ops = {"Tanh"}, .proc = to_relu}, probe.row(2)};
    auto ir = chain(c.ops);
    run(*ir, t);
    EXPECT_EQ(probe.visits, c.visits);
    EXPECT_EQ(op_types(*ir), c.result);
    EXPECT_EQ(ir->outputs, std::vector<std::string>{"y"});
  }
}

TEST(RuleEngine, TheFirstRowThatFiresEndsTheTryingAtANodeAndTheWalkResumesAfterTheRewrite) {
  Tables t;
  t.fuse = {{.key = "drop_abs", .ops = {"Abs"}, .proc = drop},
            {.key = "fuse_two", .ops = {"Relu", "Relu"}, .proc = fuse_two},
            {.key = "relu_to_relu", .ops = {"Relu"}, .proc = rename_once}};
  auto ir = chain({"Relu", "Relu", "Abs", "Relu"});
  GraphOptimizer* opt = nullptr;
  run(*ir, t, nullptr, {}, &opt);
  // Walk 1: the pair fuses (the single-node row after it is not tried there), the Abs goes,
  // the last Relu is renamed. Walk 2: the two Relus left fuse. Walk 3 renames the fused one.
  EXPECT_EQ(opt->rules_fired,
            (std::vector<std::string>{"fuse_two", "drop_abs", "relu_to_relu", "fuse_two", "relu_to_relu"}));
  EXPECT_EQ(op_types(*ir), std::vector<std::string>{"Relu"});
}

TEST(RuleEngine, ChainPatternsFollowSingleConsumersAndPositionPatternsFollowTheNodeList) {
  // x -> Exp -> e; ReduceSum(e) -> s; Div(e, s) -> y: Exp has two consumers.
  install_op_extension_hooks();
  auto softmax = [] {
    return ModelBuilder()
        .input("x", {{1, 4}})
        .init("axes", Array::from_vector(std::vector<int64_t>{1}))
        .node("Exp", {"x"}, {"e"}, "exp")
        .node("ReduceSum", {"e", "axes"}, {"s"}, "sum")
        .node("Div", {"e", "s"}, {"y"}, "div")
        .output("y", {{1, 4}})
        .build();
  };
  struct Case {
    std::string name;
    std::vector<int> n_pre_nodes;
    bool fires;
  };
  const Case cases[] = {
      {"chain form: Exp has two consumers", {}, false},
      {"position form, counts match", {1, 1, 7}, true},
      {"position form, a count differs", {1, 2, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = std::make_unique<IRGraph>(softmax());
    int calls = 0;
    Tables t;
    t.fuse = {{.key = "softmax",
               .ops = {"Exp", "ReduceSum", "Div"},
               .proc =
                   [&](const IRGraph& g, const MatchedNodes& n, const RuleContext&) {
                     ++calls;
                     EXPECT_EQ(n.size(), 3u);
                     Patch p(g);
                     p.op("Softmax", {n[0]->input(0)},
                          {.outputs = n[2]->output(), .name = "softmax", .attrs = {{"axis", 1}}});
                     p.remove(n);
                     return RuleResult(std::move(p));
                   },
               .n_pre_nodes = c.n_pre_nodes}};
    run(*ir, t);
    EXPECT_EQ(calls, c.fires ? 1 : 0);
    const std::vector<std::string> want =
        c.fires ? std::vector<std::string>{"Softmax"} : std::vector<std::string>{"Exp", "ReduceSum", "Div"};
    EXPECT_EQ(op_types(*ir), want);
  }
}

TEST(RuleEngine, ANonLastElementFeedingAGraphOutputNeverMatches) {
  install_op_extension_hooks();
  auto m = ModelBuilder()
               .input("x", {{1, 4}})
               .node("Relu", {"x"}, {"a"}, "r0")
               .node("Relu", {"a"}, {"y"}, "r1")
               .output("a", {{1, 4}})
               .output("y", {{1, 4}})
               .build();
  auto ir = std::make_unique<IRGraph>(m);
  Tables t;
  t.fuse = {{.key = "fuse_two", .ops = {"Relu", "Relu"}, .proc = fuse_two}};
  run(*ir, t);
  EXPECT_EQ(op_types(*ir), (std::vector<std::string>{"Relu", "Relu"}));
}

TEST(RuleEngine, GuardsPassListTargetQuantisationAndStopList) {
  struct Case {
    std::string name;
    RuleRow row;
    std::optional<std::vector<std::string>> passes;
    std::string npu_target = "lite";
    int64_t opt_level = 3;
    bool quantised = false;
    bool stop_listed = false;
    bool fires;
    std::string declined = {};  // the reason the engine records for refusing the match
  };
  const RuleRow plain{.key = "relu_to_relu", .ops = {"Relu"}, .proc = rename_once};
  RuleRow excl = plain;
  excl.excl_npu = {NpuTarget::t3, NpuTarget::w1};
  RuleRow strict = plain;
  strict.q_equal = false;
  const Case cases[] = {
      {"no guard", plain, std::nullopt, "lite", 3, false, false, true},
      {"listed in the pass list", plain, std::vector<std::string>{"relu_to_relu"}, "lite", 3, false, false, true},
      {"left out of the pass list", plain, std::vector<std::string>{"other"}, "lite", 3, false, false, false},
      {"an empty pass list", plain, std::vector<std::string>{}, "lite", 3, false, false, false},
      {"target excluded", excl, std::nullopt, "t3", 3, false, false, false},
      {"target not excluded", excl, std::nullopt, "t4", 3, false, false, true},
      {"q_equal false on an int8 match below level 3", strict, std::nullopt, "lite", 2, true, false, false,
       "the match is quantised, and the row keeps quantised nodes as they are below optimisation level 3"},
      {"q_equal false at level 3", strict, std::nullopt, "lite", 3, true, false, true},
      {"q_equal false on a float match", strict, std::nullopt, "lite", 2, false, false, true},
      {"q_equal absent below level 3", plain, std::nullopt, "lite", 2, true, false, true},
      {"stop-listed node", plain, std::nullopt, "lite", 3, false, true, false,
       "'n0' is on the list of nodes not to convert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraphOptions o;
    o.settings.npu_target = *parse_enum<NpuTarget>(std::string_view(c.npu_target));
    o.settings.opt_level = c.opt_level;
    auto ir = chain({"Relu"}, o);
    if (c.stop_listed) ir->op_convert_stop = {"n0"};
    QuantTab tab;
    tab["x"] = QuantRecord{{"dtype", c.quantised ? "int8" : "float16"}};
    Tables t;
    // "other" names a row of the table that matches nowhere here.
    t.fuse = {c.row, {.key = "other", .ops = {"Neg"}, .proc = rename_once}};
    GraphOptimizer* opt = nullptr;
    run(*ir, t, &tab, {.passes = c.passes}, &opt);
    EXPECT_EQ(opt->rules_fired.size(), c.fires ? 1u : 0u);
    EXPECT_EQ(ir->node().Get(0).name(), c.fires ? "n0_2relu" : "n0");
    if (c.fires) continue;  // a fired rename declines on its own later
    std::string declined;
    for (const RuleDecline& d : opt->rule_declines)
      if (d.rule == c.row.key) declined = d.reason;
    EXPECT_EQ(declined, c.declined);
  }
}

// A key that no table holds: an error before the graph is touched where faults are looked
// for (the tests set VEXA_STRICT_PASSES=1, source builds), a warning naming it in the shipped
// build, where the listed rules that exist still run.
TEST(RuleEngine, APassListNamingARuleNoTableHoldsIsRefused) {
  struct Setting {
    const char* strict_env;  // nullptr: unset
    bool release;
  };
  struct Case {
    std::string name;
    Setting setting;
    std::vector<std::string> passes;
    std::string error;    // empty: the run goes on
    std::string warning;  // a warning line holding this, or none when empty
    bool fires;
  };
  const std::string refused = "The pass list names the rule 'relu_to_rleu', which no rule table holds!";
  const Case cases[] = {
      {"tests: an error", {"1", true}, {"relu_to_relu", "relu_to_rleu"}, refused, "", false},
      {"a source build: an error", {nullptr, false}, {"relu_to_rleu"}, refused, "", false},
      {"the shipped build: a warning",
       {nullptr, true},
       {"relu_to_rleu", "relu_to_relu"},
       "",
       refused + " It is skipped.",
       true},
      {"the correction stage's own key", {"1", true}, {"correct_ops", "relu_to_relu"}, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = chain({"Relu"});
    const std::string before = ir->model.SerializeAsString();
    Tables t;
    t.fuse = {{.key = "relu_to_relu", .ops = {"Relu"}, .proc = rename_once}};
    LogRecorder log;
    GraphOptimizer* opt = nullptr;
    std::string error;
    {
      const StrictSetting setting(c.setting.strict_env, c.setting.release);
      error = error_of([&] { run(*ir, t, nullptr, {.passes = c.passes}, &opt); });
    }
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(ir->model.SerializeAsString(), before);
      continue;
    }
    ASSERT_EQ(error, "<no error>");
    EXPECT_EQ(opt->rules_fired.size(), c.fires ? 1u : 0u);
    bool warned = false;
    for (const std::string& line : log.lines())
      warned = warned || (line.starts_with("W ") && !c.warning.empty() && line.find(c.warning) != std::string::npos);
    EXPECT_EQ(warned, !c.warning.empty());
  }
}

TEST(RuleEngine, ALimitRuleStopsAfterElevenFiringsOnTheSameNodesWithAnErrorLine) {
  LogRecorder log;
  Tables t;
  t.fuse = {{.key = "renew_relu", .ops = {"Relu"}, .proc = renew, .limit = true}};
  auto ir = chain({"Relu"});
  GraphOptimizer* opt = nullptr;
  run(*ir, t, nullptr, {}, &opt);
  EXPECT_EQ(opt->rules_fired.size(), 11u);
  int errors = 0;
  for (const auto& l : log.lines())
    errors += l.find(
                  "The 'renew_relu' rule on the 'n0' node may fall into an infinite loop!\n"
                  "            Please report this problem, Thank you!") != std::string::npos;
  EXPECT_EQ(errors, 1);
  ASSERT_FALSE(opt->rule_declines.empty());
  EXPECT_EQ(opt->rule_declines.back().reason, "the loop guard stops it after 11 firings on these nodes");
}

// Rules that undo each other stop with an error naming them, also where the loop guard
// does not apply (no limit) or cannot see it (each firing gives the nodes new names).
TEST(RuleEngine, RulesThatUndoEachOtherStopWithAnErrorNamingThem) {
  const auto to = [](std::string op, std::string suffix) {
    return [op, suffix](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
      Patch p(ir);
      p.op(op, {n[0]->input(0)}, {.outputs = n[0]->output(), .name = n[0]->name() + suffix});
      p.remove(n);
      return p;
    };
  };
  struct Case {
    std::string name;
    Tables tables;
    std::string rules;
  };
  Case cases[] = {{"a rule renewing its node under its name", {}, "'renew_relu'"},
                  {"two rules undoing each other under new names", {}, "'abs_to_relu', 'relu_to_abs'"}};
  cases[0].tables.fuse = {{.key = "renew_relu", .ops = {"Relu"}, .proc = renew}};
  cases[1].tables.fuse = {{.key = "relu_to_abs", .ops = {"Relu"}, .proc = to("Abs", "_a")}};
  cases[1].tables.convert = {{.key = "abs_to_relu", .ops = {"Abs"}, .proc = to("Relu", "_r")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = chain({"Relu"});
    const std::string error = error_of([&] { run(*ir, c.tables); });
    EXPECT_NE(error.find("The rules fired 10101 times on a graph that started with 1 node without reaching a fixed "
                         "point: the last 64 firings were of " +
                         c.rules),
              std::string::npos)
        << error;
  }
}

// In the shipped build a decline with an empty reason is kept with a stand-in one.
TEST(RuleEngine, DeclineReasonsAreKeptWithTheRuleAndTheNode) {
  Tables t;
  t.fuse = {{.key = "picky", .ops = {"Relu"}, .proc = [](auto&, auto&, auto&) { return decline("no {}", "reason"); }},
            {.key = "quiet", .ops = {"Relu"}, .proc = [](auto&, auto&, auto&) { return decline(std::string()); }}};
  auto ir = chain({"Relu", "Abs"});
  GraphOptimizer* opt = nullptr;
  const StrictSetting shipped(nullptr, true);
  run(*ir, t, nullptr, {}, &opt);
  // Both rows matched at the Relu and declined; the Abs matched neither.
  ASSERT_EQ(opt->rule_declines.size(), 2u);
  EXPECT_EQ(opt->rule_declines[0].rule, "picky");
  EXPECT_EQ(opt->rule_declines[0].node, "n0");
  EXPECT_EQ(opt->rule_declines[0].reason, "no reason");
  EXPECT_EQ(opt->rule_declines[1].rule, "quiet");
  EXPECT_EQ(opt->rule_declines[1].node, "n0");
  EXPECT_EQ(opt->rule_declines[1].reason, "no reason given");
}

// A row's pattern is matched after its chain: when it fails the row declines with the
// match's reason and condition and its rule is not called; when it holds the rule reads the
// bound nodes from its context. A rule's own condition id is kept beside its reason too.
TEST(RuleEngine, ARowsPatternIsMatchedBeforeItsRuleAndItsConditionKept) {
  // Relu(x) -> Abs: the Abs reads the Relu; the Relu reads x, no constant.
  static const rules::Pattern reads_const = {{"r", "Relu", {rules::Const::any()}}, {"a", "Abs", {"r"}}};
  static const rules::Pattern reads_x = {{"r", "Relu", {"x"}}, {"a", "Abs", {"r"}}};
  int called = 0;
  const RuleProc fuse = [&](const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) -> RuleResult {
    ++called;
    const onnx::NodeProto& abs = cx.match().node("a");
    Patch p(ir);
    p.op("Relu", {cx.match().value("x")}, {.outputs = abs.output(), .name = abs.name()});
    p.remove(cx.match().nodes());
    return p;
  };
  struct Case {
    std::string name;
    const rules::Pattern* pattern;
    RuleProc proc;
    bool fires;
    std::string condition, reason;
  };
  const Case cases[] = {
      {"the pattern holds: the rule fires on its match", &reads_x, fuse, true},
      {"the pattern fails: the rule is not called", &reads_const, fuse, false, "const:r.0", "the computed 'x'"},
      {"the rule's own condition", &reads_x,
       [&](const IRGraph&, const MatchedNodes&, const RuleContext&) {
         ++called;
         return decline(Cond("rank"), "the data is of rank {}", 2);
       },
       false, "rank", "the data is of rank 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    called = 0;
    auto ir = chain({"Relu", "Abs"});
    Tables t;
    t.fuse = {{.key = "relu_abs", .ops = {"Relu", "Abs"}, .proc = c.proc, .pattern = c.pattern}};
    GraphOptimizer* opt = nullptr;
    run(*ir, t, nullptr, {}, &opt);
    EXPECT_EQ(opt->rules_fired.size(), c.fires ? 1u : 0u);
    EXPECT_EQ(called, c.pattern == &reads_const ? 0 : 1);
    if (c.fires) {
      EXPECT_EQ(op_types(*ir), std::vector<std::string>{"Relu"});
      continue;
    }
    ASSERT_EQ(opt->rule_declines.size(), 1u);
    EXPECT_EQ(opt->rule_declines[0].rule, "relu_abs");
    EXPECT_EQ(opt->rule_declines[0].node, "n0");
    EXPECT_EQ(opt->rule_declines[0].condition, c.condition);
    EXPECT_NE(opt->rule_declines[0].reason.find(c.reason), std::string::npos) << opt->rule_declines[0].reason;
  }
}

// A result without a reason, an empty patch or an empty reason (there is no default
// result), hides why the rule did not fire: an error naming the rule, the node and the
// rule's line where faults are looked for (the tests, source builds), a decline with a
// stand-in reason in the shipped build.
TEST(RuleEngine, ADeclineWithoutAReasonIsAnErrorWhereFaultsAreLookedFor) {
  static_assert(!std::is_default_constructible_v<RuleResult>);
  struct Case {
    std::string name;
    const char* strict_env;  // nullptr: unset
    bool release;
    RuleProc proc;
    std::string error;      // the error's detail; empty: none
    std::string kept = {};  // the reason kept when there is no error
  };
  const int line = __LINE__ + 1;
  const RuleProc empty_patch = [](const IRGraph& ir, auto&, auto&) -> RuleResult { return Patch(ir); };
  const RuleProc empty_reason = [](auto&, auto&, auto&) { return decline(std::string()); };
  const RuleProc empty_format = [](auto&, auto&, auto&) { return decline("{}", ""); };
  const RuleProc with_reason = [](auto&, auto&, auto&) { return decline("not here"); };
  const std::string at = fmt::format("at {}:", std::source_location::current().file_name());
  const std::string patch_error = fmt::format("a patch that changes nothing, returned {}{}", at, line);
  const std::string reason_error = fmt::format("an empty reason, given {}{}", at, line + 1);
  const Case cases[] = {
      {"tests: an empty patch", "1", true, empty_patch, patch_error},
      {"tests: an empty reason", "1", true, empty_reason, reason_error},
      {"tests: an empty formatted reason", "1", true, empty_format,
       fmt::format("an empty reason, given {}{}", at, line + 2)},
      {"a source build: an empty patch", nullptr, false, empty_patch, patch_error},
      {"a source build: an empty reason", nullptr, false, empty_reason, reason_error},
      {"the shipped build: an empty patch", nullptr, true, empty_patch, "", "the patch changes nothing"},
      {"the shipped build: an empty reason", nullptr, true, empty_reason, "", "no reason given"},
      {"tests: a reason", "1", true, with_reason, "", "not here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = chain({"Neg", "Relu"});
    const std::string before = ir->model.SerializeAsString();
    Tables t;
    t.fuse = {{.key = "look_at_relu", .ops = {"Relu"}, .proc = c.proc}};
    GraphOptimizer* opt = nullptr;
    std::string error;
    {
      const StrictSetting setting(c.strict_env, c.release);
      error = error_of([&] { run(*ir, t, nullptr, {}, &opt); });
    }
    EXPECT_EQ(ir->model.SerializeAsString(), before);
    if (!c.error.empty()) {
      EXPECT_NE(
          error.find("The rule 'look_at_relu' declined at the 'n1' node without giving a reason: " + c.error + "!"),
          std::string::npos)
          << error;
      continue;
    }
    ASSERT_EQ(error, "<no error>");
    ASSERT_EQ(opt->rule_declines.size(), 1u);
    EXPECT_EQ(opt->rule_declines[0].node, "n1");
    EXPECT_EQ(opt->rule_declines[0].reason, c.kept);
  }
}

TEST(RuleEngine, EveryDeclineReachesTheDebugLogOncePerRun) {
  LogRecorder log;
  Tables t;
  t.fuse = {{.key = "picky",
             .ops = {"Relu"},
             .proc = [](auto&, const MatchedNodes& n, auto&) { return decline("'{}' is picked on", n[0]->name()); }},
            {.key = "quiet", .ops = {"Relu"}, .proc = [](auto&, auto&, auto&) { return decline(std::string()); }},
            {.key = "drop_abs", .ops = {"Abs"}, .proc = drop}};
  // The Abs goes in the first walk, so the second walk tries both rows at both Relus again.
  auto ir = chain({"Relu", "Abs", "Relu"});
  GraphOptimizer* opt = nullptr;
  const StrictSetting shipped(nullptr, true);  // "quiet" gives an empty reason
  run(*ir, t, nullptr, {}, &opt);
  // Every decline of both walks is kept; the log says each once.
  EXPECT_EQ(opt->rule_declines.size(), 8u);
  std::vector<std::string> declines;
  for (const std::string& l : log.lines())
    if (l.find(" declined at ") != std::string::npos) declines.push_back(l);
  EXPECT_EQ(declines,
            (std::vector<std::string>{
                "D     picky declined at 'n0': 'n0' is picked on", "D     quiet declined at 'n0': no reason given",
                "D     picky declined at 'n2': 'n2' is picked on", "D     quiet declined at 'n2': no reason given"}));
}

TEST(RuleEngine, FiringsAreLoggedAndThePassListPrintsEachFiredKeyOnce) {
  LogRecorder log;
  Tables t;
  t.fuse = {{.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = fuse_two},
            {.key = "drop_abs", .ops = {"Abs"}, .proc = drop}};
  auto ir = chain({"Relu", "Relu", "Abs", "Abs", "Relu", "Relu"});
  run(*ir, t, nullptr, {.passes_print = true, .passes_ops_corrected = true});
  EXPECT_TRUE(log.has("D fuse_ops results:"));
  EXPECT_TRUE(log.has("D     fuse_two_relu: remove node = ['n0', 'n1'], add node = ['n1_fuse']"));
  // Removal-only firings of one key gather on one line, written when another key fires.
  EXPECT_TRUE(log.has("D     drop_abs: remove node = ['n2', 'n3']"));
  EXPECT_TRUE(log.has(
      "I You can pass the following list as the parameter of optimize_onnx, and then modify the list to "
      "achieve pass control!\npasses_enable = [\n    'correct_ops',\n    'fuse_two_relu',\n    'drop_abs',\n]\n"));
}

// The lines of each bar a run drew on standard error, each drawn as "\r<text>" and ended by
// a newline.
std::vector<std::vector<std::string>> bars_drawn(const std::string& err) {
  std::vector<std::vector<std::string>> bars(1);
  std::string text;
  for (const char c : err + "\n") {
    if (c != '\r' && c != '\n') {
      text += c;
      continue;
    }
    if (!text.empty()) bars.back().push_back(text);
    text.clear();
    if (c == '\n' && !bars.back().empty()) bars.emplace_back();
  }
  bars.pop_back();
  return bars;
}

TEST(RuleEngine, TheProgressBarDrawsEachValueOnceAndEndsEveryTableAtTheFull) {
  Tables t;
  t.fuse = {{.key = "drop_abs", .ops = {"Abs"}, .proc = drop}};
  std::vector<std::string> ops;
  for (int i = 0; i < 150; ++i) ops.insert(ops.end(), {"Relu", "Abs"});
  auto ir = chain(ops);
  testing::internal::CaptureStderr();
  run(*ir, t);
  // Bars of the three tables.
  const std::vector<std::vector<std::string>> bars = bars_drawn(testing::internal::GetCapturedStderr());
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_GT(bars[0].size(), 10u);  // the fuse table fires 150 times along the list
  for (const auto& lines : bars) {
    EXPECT_NE(lines.back().find("100/100"), std::string::npos) << lines.back();
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]);
  }
  EXPECT_EQ(op_types(*ir), std::vector<std::string>(150, "Relu"));
}

TEST(RuleEngine, TheProgressBarNeverGoesBack) {
  // The first walk drops the Abs nodes along the chain; the second fuses the two Relus it
  // left at the top, which is no step back for the bar.
  Tables t;
  t.fuse = {{.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = fuse_two},
            {.key = "drop_abs", .ops = {"Abs"}, .proc = drop}};
  std::vector<std::string> ops = {"Relu", "Abs", "Relu"};
  ops.insert(ops.end(), 20, "Abs");
  auto ir = chain(ops);
  testing::internal::CaptureStderr();
  run(*ir, t);
  const std::vector<std::vector<std::string>> bars = bars_drawn(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(bars.empty());
  EXPECT_GT(bars[0].size(), 5u);
  for (const auto& lines : bars) {
    int64_t shown = -1;
    for (const std::string& line : lines) {
      const size_t pct = line.find("%|");
      ASSERT_NE(pct, std::string::npos) << line;
      const int64_t value = std::stoll(line.substr(line.rfind(' ', pct) + 1, pct));
      EXPECT_GE(value, shown) << line;
      shown = value;
    }
  }
  EXPECT_EQ(op_types(*ir), std::vector<std::string>{"Relu"});
}

TEST(RuleEngine, RecordsAreCarriedToTheTensorsOfARewrite) {
  // Flatten(x) -> y becomes Reshape(Transpose(x)) -> y: the new tensor between them takes
  // the record of y across the Reshape.
  Tables t;
  t.fuse = {{.key = "split_flatten",
             .ops = {"Flatten"},
             .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
               Patch p(ir);
               const auto tp = p.op("Transpose", {n[0]->input(0)}, {.name = "tp", .attrs = {{"perm", {0, 1}}}});
               p.op("Reshape", {tp, {1, 4}}, {.outputs = n[0]->output(), .name = "rs"});
               p.remove(n);
               return RuleResult(std::move(p));
             }}};
  auto ir = chain({"Flatten"});
  QuantTab tab;
  tab["x"] = QuantRecord{{"name", "x"},      {"dtype", "int8"},     {"min", List{-1.0}},
                         {"max", List{1.0}}, {"scale", List{0.01}}, {"zero_point", List{int64_t{0}}}};
  tab["y"] = QuantRecord{{"name", "y"},      {"dtype", "int8"},     {"min", List{-2.0}},
                         {"max", List{2.0}}, {"scale", List{0.02}}, {"zero_point", List{int64_t{0}}}};
  run(*ir, t, &tab);
  ASSERT_EQ(op_types(*ir), (std::vector<std::string>{"Transpose", "Reshape"}));
  const std::string mid = ir->node().Get(0).output(0);
  ASSERT_TRUE(tab.contains(mid));
  const QuantRecord& r = tab.at(mid);
  EXPECT_EQ(r.at("name"), Value(mid));
  EXPECT_EQ(r.at("dtype"), Value("int8"));
  EXPECT_EQ(r.at("min"), Value(List{-2.0}));
  EXPECT_EQ(r.at("max"), Value(List{2.0}));
  EXPECT_EQ(r.at("scale"), Value(List{}));
  // Backwards across a pass-through node the output's range wins, over an existing record too.
  EXPECT_EQ(tab.at("x").at("min"), Value(List{-2.0}));
}

// ---- a patch reaching the graph ----------------------------------------------------------

// x -> Clip(x, lo, hi) -> c -> Relu -> y, with lo and hi constants.
std::unique_ptr<IRGraph> clip_relu() {
  install_op_extension_hooks();
  return std::make_unique<IRGraph>(ModelBuilder()
                                       .input("x", {{1, 4}})
                                       .init("lo", Array::scalar(-1.0f))
                                       .init("hi", Array::scalar(1.0f))
                                       .node("Clip", {"x", "lo", "hi"}, {"c"}, "clip")
                                       .node("Relu", {"c"}, {"y"}, "relu")
                                       .output("y", {{1, 4}})
                                       .build());
}

TEST(ApplyPatch, EditsRewiresRecordsAndMarksReachTheGraphInTheirOrder) {
  auto ir = clip_relu();
  const onnx::NodeProto& clip = *find_node(*ir, "clip");
  const onnx::NodeProto& relu = *find_node(*ir, "relu");
  QuantTab tab{{"x", QuantRecord{{"name", Value("x")}, {"min", Value(List{-1.0})}, {"max", Value(List{1.0})}}}};
  Patch p(*ir);
  // The Clip loses its upper bound and writes the Relu's output; the Relu goes.
  onnx::NodeProto& e = p.edit(clip);
  e.mutable_input()->RemoveLast();
  e.set_output(0, "y");
  rules::set_attr(e, "note", "kept");
  p.set_const(p.rewrite_input(clip, 1, Array::scalar(0.0f), "_relu"), Array::scalar(0.0f));
  p.remove(relu);
  p.copy_record("y", "x");
  p.clear_range("x");
  p.stop_convert("clip");
  p.need_op_extensions();
  EXPECT_TRUE(ir->get_const("lo")->equals(Array::scalar(-1.0f)));  // nothing before the engine applies it
  const MatchedNodes matched = {&clip, &relu};
  const PatchApplied done = apply_patch(*ir, p, {.quant_tab = &tab, .matched = &matched, .rule = "k"});
  EXPECT_EQ(done.names_rm, std::vector<std::string>{"relu"});
  ASSERT_EQ(op_types(*ir), std::vector<std::string>{"Clip"});
  const onnx::NodeProto& now = ir->node().Get(0);
  EXPECT_EQ(inputs_of(now), (Names{"x", "lo"}));
  EXPECT_EQ(now.output(0), "y");
  EXPECT_EQ(ir->get_attr_str(now, "note"), "kept");
  EXPECT_TRUE(ir->get_const("lo")->equals(Array::scalar(0.0f)));  // its only reader: in place
  EXPECT_EQ(ir->pre_nodes("y").front(), &now);                    // the records know the renames
  EXPECT_TRUE(ir->next_nodes("hi").empty());
  EXPECT_EQ(tab.at("y").at("name"), Value("y"));
  EXPECT_EQ(tab.at("x").at("min"), Value(List{}));
  EXPECT_EQ(ir->op_convert_stop, std::vector<std::string>{"clip"});
  EXPECT_TRUE(ir->has_op_extensions);
}

TEST(ApplyPatch, AnEditRenamesANodeAndAnEditDroppingAReadOutputOrARefusedRewireNamesTheRule) {
  {
    auto ir = clip_relu();
    Patch p(*ir);
    p.edit(*find_node(*ir, "clip")).set_name("other");
    apply_patch(*ir, p, {.rule = "renamer"});
    EXPECT_EQ(ir->node().Get(0).name(), "other");
    EXPECT_TRUE(ir->has_node_name("other"));
    EXPECT_FALSE(ir->has_node_name("clip"));
  }
  {
    auto ir = clip_relu();
    Patch p(*ir);
    p.edit(*find_node(*ir, "clip")).mutable_output()->RemoveLast();  // the Relu reads it
    EXPECT_EQ(test_common::error_of([&] { apply_patch(*ir, p, {.rule = "dropper"}); }),
              "The rule 'dropper' edits 'clip' into another output count: a new node must stand in for it!");
  }
  {
    auto ir = clip_relu();
    Patch p(*ir);
    // The graph output y would move to c, which the edit made below writes no more.
    ASSERT_TRUE(p.replace_value("y", "c"));
    p.edit(*find_node(*ir, "clip")).set_output(0, "c2");
    EXPECT_EQ(test_common::error_of([&] { apply_patch(*ir, p, {.rule = "rewirer"}); }),
              "The rule 'rewirer' rewires the readers of 'y' to 'c', which the graph refuses!");
  }
  auto ir = clip_relu();
  Patch p(*ir);
  EXPECT_FALSE(p.replace_value("y", "x"));  // a graph input has no producer to take the name
  EXPECT_TRUE(p.empty());
}

std::atomic<bool> stop_asked{false};
bool asked() { return stop_asked; }

// A Ctrl-C asked for in the middle of one long firing (a rule making a name per input of a
// node of very many) ends the firing there: the rule goes no further, no patch is applied
// and the graph is as it was.
TEST(RuleEngine, AStopEndsALongFiringBeforeItsPatchIsApplied) {
  constexpr int kNames = 2000000;  // seconds of work unstopped
  int made = 0;
  const RuleProc long_firing = [&](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
    Patch p(ir);
    for (made = 0; made < kNames; ++made) {
      if (made == 100) stop_asked = true;
      p.fresh("t" + std::to_string(made));
    }
    p.op("Relu", {n[0]->input(0)}, {.outputs = n[0]->output()});
    p.remove(*n[0]);
    return p;
  };
  Tables t;
  t.fuse = {{.key = "long_firing", .ops = {"Neg"}, .proc = long_firing}};
  auto ir = chain({"Neg", "Abs"});
  const onnx::ModelProto before = ir->model;
  set_interrupt_poll(&asked);
  stop_asked = false;
  {
    const InterruptScope scope;
    EXPECT_THROW(run(*ir, t), Interrupted);
  }
  set_interrupt_poll(nullptr);
  stop_asked = false;
  EXPECT_GE(made, 100);
  EXPECT_LT(made, kNames);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ir->model, before));
}

// x [1, 1] -> Relu p0, p1, p2; Neg(p1) -> q; cat = Concat of `width` inputs on axis 1, the j-th
// reading x, p0, w (a constant), p1, p0 for j % 5 = 0..4: names read many times by the one
// node, some by other nodes too.
std::unique_ptr<IRGraph> wide_concat(int width) {
  static const char* const kReads[] = {"x", "p0", "w", "p1", "p0"};
  Names reads;
  for (int j = 0; j < width; ++j) reads.push_back(kReads[j % 5]);
  ModelBuilder b;
  b.input("x", {{1, 1}}).init("w", Array::from_vector(std::vector<float>{2}, {1, 1}));
  for (const char* p : {"p0", "p1", "p2"}) b.node("Relu", {"x"}, {p}, p);
  return std::make_unique<IRGraph>(b.node("Neg", {"p1"}, {"q"}, "neg")
                                       .node("Concat", reads, {"z"}, "cat", {attr("axis", int64_t{1})})
                                       .output("z", {{1, width}})
                                       .output("q", {{1, 1}})
                                       .build());
}

// The records and the name index of `ir` are those of a graph built afresh from its model:
// producers, readers in list order (once per input), positions, readers of constants.
void expect_as_built_afresh(IRGraph& ir) {
  IRGraph fresh{onnx::ModelProto(ir.model)};
  ASSERT_EQ(node_names(ir.node()), node_names(fresh.node()));
  for (int i = 0; i < ir.node().size(); ++i) EXPECT_EQ(ir.index(ir.node().Get(i)), i);
  std::set<std::string> names;
  for (const IRGraph* g : {&ir, &fresh})
    for (const auto& [name, op] : g->operands) names.insert(name);
  names.insert(fresh.consts.begin(), fresh.consts.end());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto record = [&](const IRGraph& g) -> std::pair<std::string, Names> {
      const auto it = g.operands.find(name);
      if (it == g.operands.end()) return {};
      return {it->second.input ? it->second.input->name() : "", reader_names(it->second)};
    };
    EXPECT_EQ(record(ir), record(fresh));
    EXPECT_EQ(ir.const_readers(name), fresh.const_readers(name));
    EXPECT_EQ(ir.is_invalid(name), fresh.is_invalid(name));
  }
}

// Edits and rewires of many inputs of one node, at widths below and above the few inputs a
// node is scanned for: the node reads what the patch says, and the graph's records and index
// are those of a graph built afresh.
TEST(ApplyPatch, RewiringManyInputsOfOneNodeLeavesTheGraphAsBuiltAfresh) {
  const auto renamed = [](std::map<std::string, std::string> to) {
    return [to](Names in) {
      for (std::string& n : in)
        if (auto it = to.find(n); it != to.end()) n = it->second;
      return in;
    };
  };
  const auto edit_reads = [](std::string from, std::string to) {
    return [from, to](Patch& p, const onnx::NodeProto& cat) {
      for (int j = 0; j < cat.input_size(); ++j)
        if (cat.input(j) == from) p.edit(cat).set_input(j, to);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Patch&, const onnx::NodeProto&)> make;
    std::function<Names(Names)> want;  // the Concat's inputs from those before
  };
  const std::vector<Case> cases = {
      {"edit: each read of p0 reads p2", edit_reads("p0", "p2"), renamed({{"p0", "p2"}})},
      {"edit: every input reads x",
       [](Patch& p, const onnx::NodeProto& cat) {
         for (int j = 0; j < cat.input_size(); ++j) p.edit(cat).set_input(j, "x");
       },
       [](Names in) { return Names(in.size(), "x"); }},
      {"edit: every other input reads a new Relu",
       [](Patch& p, const onnx::NodeProto& cat) {
         p.op("Relu", {"p2"}, {.outputs = "r", .name = "r"});
         for (int j = 0; j < cat.input_size(); j += 2) p.edit(cat).set_input(j, "r");
       },
       [](Names in) {
         for (size_t j = 0; j < in.size(); j += 2) in[j] = "r";
         return in;
       }},
      {"edit: three inputs dropped from the end, two appended",
       [](Patch& p, const onnx::NodeProto& cat) {
         onnx::NodeProto& e = p.edit(cat);
         for (int k = 0; k < 3; ++k) e.mutable_input()->RemoveLast();
         e.add_input("p2");
         e.add_input("x");
       },
       [](Names in) {
         in.resize(in.size() - 3);
         in.insert(in.end(), {"p2", "x"});
         return in;
       }},
      {"rewire: p0 and p2 to x",
       [](Patch& p, const onnx::NodeProto&) {
         p.replace_value("p0", "x");
         p.replace_value("p2", "x");
       },
       renamed({{"p0", "x"}, {"p2", "x"}})},
      {"rewire: p0 to p2, then p2 to p1, the two Relus removed",
       [](Patch& p, const onnx::NodeProto&) {
         p.replace_value("p0", "p2");
         p.replace_value("p2", "p1");
         p.remove(*find_node(p.ir(), "p0"));
         p.remove(*find_node(p.ir(), "p2"));
       },
       renamed({{"p0", "p1"}, {"p2", "p1"}})},
      {"rewire: the constant to p2", [](Patch& p, const onnx::NodeProto&) { p.replace_value("w", "p2"); },
       renamed({{"w", "p2"}})},
      {"edit and rewire: each read of p0 reads x, p1 (read by the Neg too) rewired to p2",
       [&](Patch& p, const onnx::NodeProto& cat) {
         edit_reads("p0", "x")(p, cat);
         p.replace_value("p1", "p2");
       },
       renamed({{"p0", "x"}, {"p1", "p2"}})},
      {"the Concat replaced by one reading p2 for p0",
       [](Patch& p, const onnx::NodeProto& cat) {
         onnx::NodeProto copy = cat;
         for (std::string& in : *copy.mutable_input())
           if (in == "p0") in = "p2";
         p.remove(cat);
         p.add(copy);
       },
       renamed({{"p0", "p2"}})},
  };
  for (const int width : {5, 40}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << width << " inputs");
      auto ir = wide_concat(width);
      const onnx::NodeProto& cat = *find_node(*ir, "cat");
      const Names before = inputs_of(cat);
      Patch p(*ir);
      c.make(p, cat);
      apply_patch(*ir, p, {.rule = "wide"});
      EXPECT_EQ(inputs_of(*find_node(*ir, "cat")), c.want(before));
      expect_as_built_afresh(*ir);
    }
  }
}

}  // namespace
}  // namespace vexa::test
