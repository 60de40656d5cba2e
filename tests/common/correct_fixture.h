// Runs the correction pass on small graphs: the change list it prints, the warnings it
// logs and the graph's outputs through the evaluator before and after.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluator/ir/ir_session.h"
#include "log_recorder.h"
#include "model_builder.h"
#include "rule_runner.h"
#include "run_graph.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/correct_ops.h"

namespace vexa::test {

struct Corrected {
  bool changed = false;
  std::vector<std::string> results;   // the printed change list, in order
  std::vector<std::string> warnings;  // warning texts (colour codes stripped)
  std::vector<std::string> lines;     // every logged line
};

inline Corrected run_correct(IRGraph& ir, QuantTab* qat_inf = nullptr, CorrectOpsOptions options = {}) {
  options.result_print = true;
  LogRecorder log;
  Corrected out;
  out.changed = correct_ops(ir, qat_inf, options);
  bool in_results = false;
  out.lines = log.lines();
  for (const std::string& line : out.lines) {
    if (line == "D correct_ops results:") {
      in_results = true;
    } else if (line == "D correct_ops done.") {
      in_results = false;
    } else if (in_results && line.rfind("D     ", 0) == 0) {
      out.results.push_back(line.substr(6));
    } else if (line.rfind("W ", 0) == 0) {
      std::string text = line.substr(2);
      // The caller's name in front (outside a release build) is not part of the message.
      if (auto at = text.find(": "); at != std::string::npos && text.find(' ') > at) text = text.substr(at + 2);
      out.warnings.push_back(text);
    }
  }
  return out;
}

// Seeded inputs for every graph input that is no constant.
inline SessionFeed random_feed(const IRGraph& ir, uint64_t seed = 7) { return test_common::seeded_feed(ir, seed); }

inline std::vector<Array> run_graph(IRGraph& ir, const SessionFeed& feed) { return Session(ir).run(feed); }

// The outputs before the pass, to compare with those after it.
struct NumericCheck {
  IRGraph& ir;
  SessionFeed feed;
  std::vector<Array> before;
  explicit NumericCheck(IRGraph& g) : ir(g), feed(random_feed(g)), before(run_graph(g, feed)) {}
  void expect_unchanged(float tol) {
    const auto after = run_graph(ir, feed);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE("output " + std::to_string(i));
      test_common::expect_outputs_close(after[i], before[i], tol, 0.0);
    }
  }
};

inline std::vector<int64_t> const_ints(const IRGraph& ir, const std::string& name) {
  const auto c = ir.get_const(name);
  EXPECT_TRUE(c.has_value()) << name << " is no constant";
  return c ? c->to_vector<int64_t>() : std::vector<int64_t>{};
}
inline std::vector<float> const_floats(const IRGraph& ir, const std::string& name) {
  const auto c = ir.get_const(name);
  EXPECT_TRUE(c.has_value()) << name << " is no constant";
  return c ? c->to_vector<float>() : std::vector<float>{};
}
inline std::vector<std::string> outputs_of(const onnx::NodeProto& n) { return {n.output().begin(), n.output().end()}; }

}  // namespace vexa::test

namespace vexa::test {

// One case of a correction step: the graph before, the change list, checks of the graph
// after and, unless `tol` is negative, the outputs compared through the evaluator.
struct StepCase {
  std::string what;
  std::function<std::unique_ptr<IRGraph>()> graph;
  std::vector<std::string> results;
  std::function<void(const IRGraph&)> after;
  float tol = 0;
  std::vector<std::string> warnings = {};
  QuantTab* qat_inf = nullptr;
};

inline std::unique_ptr<IRGraph> graph_of(const ModelBuilder& b, IRGraphOptions o = {}) {
  return std::make_unique<IRGraph>(b.build(), o);
}

inline void run_step_cases(const std::vector<StepCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = c.graph();
    std::optional<NumericCheck> numbers;
    if (c.tol >= 0) numbers.emplace(*ir);
    const auto r = run_correct(*ir, c.qat_inf);
    EXPECT_EQ(r.results, c.results);
    EXPECT_EQ(r.warnings, c.warnings);
    EXPECT_EQ(r.changed, !c.results.empty());
    if (c.after) c.after(*ir);
    if (numbers) numbers->expect_unchanged(c.tol);
  }
}

inline Array f32(std::vector<float> v, Shape s) { return Array::from_vector(v, std::move(s)); }
inline Array i64(std::vector<int64_t> v) { return Array::from_vector(v); }
inline Array i32(std::vector<int32_t> v) { return Array::from_vector(v); }
inline onnx::AttributeProto ints(const std::string& name, Ints v) { return attr(name, v); }

}  // namespace vexa::test
