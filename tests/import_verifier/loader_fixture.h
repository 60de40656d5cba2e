// Engines with the reference check on, and the comparison of a loaded model's reference
// outputs with the converted graph's.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/vexa_utils/compare.h"

namespace vexa::test {

class CheckedEngine : public ::testing::Test {
 protected:
  // The load check's data files go into the test's own folder.
  void SetUp() override {
    ASSERT_EQ(engine.config(make_args()), 0);
    engine.check_dir = dir.path();
  }
  InEmptyWorkingFolder cwd;  // first: the engine runs inside it
  VEXABase engine{"", "debug"};
  TempDir dir;
};

// The converted graph run on the engine's check inputs.
inline std::vector<Array> graph_outputs(VEXABase& engine) { return Session(*engine.ir).run(*engine.input_feed); }

// The cosine of each reference output with the graph's output at its position (a graph may
// have more outputs: a quantised output's scale and zero point).
inline std::vector<double> reference_cosines(VEXABase& engine) {
  const std::vector<Array> ours = graph_outputs(engine);
  EXPECT_GE(ours.size(), engine.ori_outputs->size());
  std::vector<double> out;
  for (size_t i = 0; i < ours.size() && i < engine.ori_outputs->size(); ++i)
    out.push_back(cosine_similarity((*engine.ori_outputs)[i].astype(DType::float32).to_vector<float>(),
                                    ours[i].astype(DType::float32).to_vector<float>()));
  return out;
}

// The largest difference of any reference output from the graph's, in units of that
// output's range.
inline double worst_relative_difference(VEXABase& engine) {
  const std::vector<Array> ours = graph_outputs(engine);
  EXPECT_EQ(ours.size(), engine.ori_outputs->size());
  double worst = 0;
  for (size_t i = 0; i < ours.size() && i < engine.ori_outputs->size(); ++i) {
    const std::vector<float> want = (*engine.ori_outputs)[i].astype(DType::float32).to_vector<float>();
    const std::vector<float> got = ours[i].astype(DType::float32).to_vector<float>();
    EXPECT_EQ(want.size(), got.size()) << "output " << i;
    if (want.size() != got.size()) return 1e9;
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double range = std::max<double>(*hi - *lo, 1e-6);
    for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::abs(double(got[k]) - want[k]) / range);
  }
  return worst;
}

}  // namespace vexa::test
