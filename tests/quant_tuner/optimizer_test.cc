// The optimiser's sweeps: the rule table, the sweep limit and its message, the run log.
#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "tuner_kit.h"

namespace vexa {
namespace {

using namespace test;

// Compared whole, both with the error that is thrown and with recorded log lines, so one changed
// character in the optimiser's message fails the sweep test.
constexpr std::string_view kLimit = "Exceed the max loop number, vexa model may be invalid!";
constexpr std::string_view kRelu[] = {"Relu"};

// x -> Relu "r1" -> a -> Relu "r2" -> b
std::unique_ptr<IRGraph> two_relus() {
  // The second Relu has an empty name, so the run log has to list it by its output, b.
  return test::ModelBuilder()
      .input("x", {1, 4})
      .node("Relu", {"x"}, {"a"}, "r1")
      .node("Relu", {"a"}, {"b"}, "")
      .output("b", {1, 4})
      .ir();
}

QuantTab relu_tab() { return tab_of({{"x", Range{{-1}, {1}}}, {"a", Range{{0}, {1}}}, {"b", Range{{0}, {1}}}}); }

// A rule on Relu that reports a change in its first `n` calls (every call when n < 0).
struct Counting {
  // Shared, because the rule's lambda is copied along with its entry: all copies advance one
  // count, and a test can reset it from outside between runs.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::vector<RulerEntry> ruler(int n) const {
    auto c = calls;
    // The rule touches no record; its result alone drives the sweeps. The post-increment makes
    // exactly the first n calls true: with n = 2 the counts 0 and 1 pass and 2 does not. A
    // negative n short-circuits and leaves the count alone.
    return {{"test_rule", kRelu,
             [c, n](const IRGraph&, const onnx::NodeProto&, QuantTab&, Forbid&) { return n < 0 || (*c)++ < n; }}};
  }
};

// Restores the build's release flag.
struct ReleaseFlag {
  // The member initialiser runs before the constructor's body, so this reads the flag before it is
  // overwritten.
  bool saved = VEXALog::release();
  explicit ReleaseFlag(bool release) { VEXALog::set_release(release); }
  ~ReleaseFlag() { VEXALog::set_release(saved); }
};

std::vector<std::string> limit_lines(const test::LogRecorder& log) {
  std::vector<std::string> out;
  for (const std::string& m : log.messages())
    if (m == kLimit) out.push_back(m);
  return out;
}

TEST(QuantOptimizer, DefaultRulerIsTheNineRules) {
  std::vector<std::string_view> keys;
  for (const RulerEntry& e : default_ruler()) keys.push_back(e.key);
  // Order is compared as well as content, so moving a rule within the table fails here.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"adjust_concat_split", "adjust_no_change_node", "adjust_relu",
                                                 "adjust_tanh_sigmoid", "adjust_avgpool", "adjust_hardswish",
                                                 "adjust_lstm", "adjust_where_softmax", "adjust_compared"}));
  // Equal data pointers show that the entry refers to the shared operator list itself and not to a
  // copy.
  EXPECT_EQ(default_ruler()[1].ops.data(), no_change_node.data());
  EXPECT_EQ(no_change_node.size(), 21u);
}

TEST(QuantOptimizer, SweepCountsAndTheLimit) {
  struct Case {
    std::string name;
    int changes;  // calls reporting a change; < 0: every call
    int calls;    // rule calls the run makes (two Relus a sweep)
    bool limit;   // the message is drawn
  };
  // Two Relus a sweep and at most four sweeps give at most 8 calls. With 6 changes, sweeps one to
  // three use them up and the fourth sees none, so the run has settled within the limit and draws
  // no message.
  const std::vector<Case> cases = {
      {"nothing changes: one sweep", 0, 2, false},
      {"a change in the first sweep: two sweeps", 1, 4, false},
      {"settles in the fourth sweep: no message", 6, 8, false},
      {"a rule that always changes: four sweeps", -1, 8, true},
  };
  for (const bool release : {true, false}) {
    ReleaseFlag flag(release);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (release ? " (release)" : ""));
      const auto ir = two_relus();
      QuantTab tab = relu_tab();
      Counting rule;
      int calls = 0;
      std::vector<RulerEntry> ruler = rule.ruler(c.changes);
      // Taken out before the entry's proc is replaced; a wrapper that looked up ruler[0].proc when
      // called would call itself without end. The outer count is needed because the rule's own
      // count stands still for a negative n.
      RangeRule inner = ruler[0].proc;
      ruler[0].proc = [&calls, inner](const IRGraph& g, const onnx::NodeProto& n, QuantTab& t, Forbid& f) {
        ++calls;
        return inner(g, n, t, f);
      };
      test::LogRecorder log(test::LogRecorder::kWarnings);
      const QuantOptimizer opt(*ir, ruler);
      // At the limit a non-release build throws the message, while a release build returns the
      // table. The log has to hold the message once in both.
      if (c.limit && !release) {
        EXPECT_EQ(test_common::error_of([&] { opt.run(tab, false); }), kLimit);
      } else {
        EXPECT_EQ(&opt.run(tab, false), &tab);
      }
      EXPECT_EQ(calls, c.calls);
      EXPECT_EQ(limit_lines(log).size(), c.limit ? 1u : 0u);
    }
  }
}

TEST(QuantOptimizer, RunLogNamesTheChangedNodes) {
  const auto ir = two_relus();
  Counting rule;
  for (const bool enable_log : {true, false}) {
    SCOPED_TRACE(enable_log);
    QuantTab tab = relu_tab();
    *rule.calls = 0;
    test::LogRecorder log(7);  // debug lines too
    // Both Relus report a change in the first sweep and neither does in the second, so each is
    // listed once.
    QuantOptimizer(*ir, rule.ruler(2)).run(tab, enable_log);
    // The names come sorted, b before r1, although r1 runs first.
    const std::vector<std::string> expect = {"quant_tuner ...", "quant_tuner results:", "    test_rule: ['b', 'r1']",
                                             "quant_tuner done.", ""};
    if (enable_log)
      EXPECT_EQ(log.messages(), expect);
    else
      EXPECT_TRUE(log.messages().empty());
  }
}

TEST(QuantOptimizer, DefaultRulesLeaveTheGraphAndSettle) {
  // Relu r2 pulls a to b's range; the second run changes nothing.
  const auto ir = two_relus();
  QuantTab tab = tab_of({{"x", Range{{-1}, {1}}}, {"a", Range{{0}, {2}}}, {"b", Range{{0}, {1.5}}}});
  const std::string before = ir->model.SerializeAsString();
  QuantOptimizer(*ir).run(tab, false);
  EXPECT_EQ(range_of(tab, "a").max, Doubles{1.5});
  // A copy taken between the runs, so the comparison covers whole records and not just the range
  // of a.
  const QuantTab settled = tab;
  QuantOptimizer(*ir).run(tab, false);
  EXPECT_EQ(tab, settled);
  EXPECT_EQ(ir->model.SerializeAsString(), before);
}

}  // namespace
}  // namespace vexa
