// What the equalisation tests share: small convolution graphs, a dataset of .npy samples
// for any input shape, and the float outputs of a graph before and after a rescaling.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "evaluator/ir/ir_session.h"
#include "quantizer_kit.h"
#include "support/array_math.h"
#include "vexa/act_balancer/act_balancer.h"
#include "vexa/weight_balancer/weight_balancer.h"

namespace vexa::test {

inline std::vector<int64_t> dims_of(const Shape& s) { return {s.begin(), s.end()}; }

// `n` samples of `shape` for the input "x" (.npy, second file of each line), normalised by
// nothing: the settings of a float run over them.
struct NpyDataset {
  TempDir dir;
  QuantParam param;
  NpyDataset(const Shape& shape, int n, uint32_t seed = 1) {
    const std::string list = write_dataset(dir, "eq", n, 4, 4, shape, seed);
    Map x = input_record(1, dims_of(shape), 0.0, 1.0);
    param = int8_param(inputs_meta(list, Map{{"x", x}}));
  }
};

// The graph outputs for `feed`, in output order.
inline std::vector<Array> outputs_of(IRGraph& ir, const SessionFeed& feed) { return Session(ir).run(feed); }

inline SessionFeed feed_of(const Shape& shape, uint32_t seed) {
  SessionFeed f;
  f.insert_or_assign("x", random_array(shape, seed, -2.0f, 3.0f));
  return f;
}

// Element-wise agreement within float32 rounding of values of the outputs' magnitude.
inline void expect_same_outputs(const std::vector<Array>& want, const std::vector<Array>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto w = want[i].to_vector<double>(), g = got[i].to_vector<double>();
    ASSERT_EQ(w.size(), g.size());
    double scale = 0;
    for (double v : w) scale = std::max(scale, std::fabs(v));
    for (size_t j = 0; j < w.size(); ++j) ASSERT_NEAR(g[j], w[j], 2e-5 * (1 + scale)) << "output " << i << " at " << j;
  }
}

// Every constant of the graph, by name, as copies.
inline std::vector<std::pair<std::string, Array>> constants_of(const IRGraph& ir) {
  std::vector<std::pair<std::string, Array>> out;
  for (const std::string& c : ir.consts) out.emplace_back(c, ir.get_const(c)->copy());
  return out;
}

inline bool same_constants(const IRGraph& ir, const std::vector<std::pair<std::string, Array>>& before) {
  for (const auto& [name, a] : before)
    if (!ir.get_const(name)->equals(a)) return false;
  return true;
}

// The names of a pair's sides, "A,B;C".
inline std::string pair_text(const EqualizationPair& p) {
  std::string s;
  for (size_t i = 0; i < p.upstream_ops.size(); ++i) s += (i ? "," : "") + p.upstream_ops[i]->name();
  s += ";";
  for (size_t i = 0; i < p.downstream_ops.size(); ++i) s += (i ? "," : "") + p.downstream_ops[i]->name();
  return s;
}

inline std::vector<std::string> pair_texts(const std::vector<EqualizationPair>& pairs) {
  std::vector<std::string> out;
  for (const EqualizationPair& p : pairs) out.push_back(pair_text(p));
  return out;
}

}  // namespace vexa::test
