// Small graphs and helpers of the optimizer tests.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/vexa_log/logger.h"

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

// The settings that decide whether faults are looked for: VEXA_STRICT_PASSES (nullptr:
// unset) and the shipped build's flag, both restored at the end of the scope.
class StrictSetting {
 public:
  StrictSetting(const char* strict_env, bool release) {
    if (const char* env = std::getenv("VEXA_STRICT_PASSES")) saved_env_ = env;
    if (strict_env)
      setenv("VEXA_STRICT_PASSES", strict_env, 1);
    else
      unsetenv("VEXA_STRICT_PASSES");
    VEXALog::set_release(release);
  }
  ~StrictSetting() {
    VEXALog::set_release(was_release_);
    if (saved_env_)
      setenv("VEXA_STRICT_PASSES", saved_env_->c_str(), 1);
    else
      unsetenv("VEXA_STRICT_PASSES");
  }
  StrictSetting(const StrictSetting&) = delete;
  StrictSetting& operator=(const StrictSetting&) = delete;

 private:
  const bool was_release_ = VEXALog::release();
  std::optional<std::string> saved_env_;
};

}  // namespace vexa::test
