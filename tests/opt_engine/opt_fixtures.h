// Small graphs and helpers of the optimizer tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa::test {

// x [1, 4] -> ops[0] -> t0 -> ops[1] -> ... -> y, nodes named n0, n1, ...
inline std::unique_ptr<IRGraph> chain(const std::vector<std::string>& ops, IRGraphOptions o = {}) {
  install_op_extension_hooks();
  ModelBuilder b;
  b.input("x", {{1, 4}});
  std::string prev = "x";
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string out = i + 1 == ops.size() ? "y" : "t" + std::to_string(i);
    b.node(ops[i], {prev}, {out}, "n" + std::to_string(i));
    prev = out;
  }
  b.output("y", {{1, 4}});
  return std::make_unique<IRGraph>(b.build(), std::move(o));
}

// The failures that `run` reports, instead of failing the test.
inline std::vector<std::string> failures_of(const std::function<void()>& run) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
  return out;
}

inline bool mentions(const std::vector<std::string>& failures, const std::string& text) {
  for (const auto& f : failures)
    if (f.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vexa::test
