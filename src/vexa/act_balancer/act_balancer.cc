// The activation equaliser's factor rule and driver.
#include "vexa/act_balancer/act_balancer.h"

#include <cmath>

#include "support/array_math.h"
#include "support/error.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

// Equal peaks give a variance and a band of 0, and as the comparison is strict, no peak is kept
// and there are no factors. Fifteen peaks of 1 and one of 33 have mean 3 and deviation about 7.7,
// so the band is about 23.2: the 33 falls out, the filtered mean is 1, and the factors are 33 for
// that channel and 1 for the others.
std::optional<Array> outlier_scale(const Array& peaks) {
  const std::vector<float> out = peaks.to_vector<float>();
  if (out.empty()) return std::nullopt;
  const auto n = static_cast<double>(out.size());
  double mean = 0;
  for (float v : out) mean += v;
  mean /= n;
  double var = 0;
  for (float v : out) var += (v - mean) * (v - mean);
  const double band = 3 * std::sqrt(var / n);
  double filtered = 0;
  int64_t kept = 0;
  for (float v : out)
    if (std::fabs(v - mean) < band) filtered += v, ++kept;
  if (kept == 0) return std::nullopt;
  const auto filtered_mean = static_cast<float>(filtered / static_cast<double>(kept));
  if (!(filtered_mean != 0) || !std::isfinite(filtered_mean)) return std::nullopt;
  std::vector<float> scale(out.size());
  for (size_t c = 0; c < out.size(); ++c) {
    const float r = out[c] / filtered_mean;
    if (!std::isfinite(r)) return std::nullopt;
    scale[c] = r < 3.0f ? 1.0f : r;
  }
  return Array::from_vector(scale);
}

int Act_Balancer::_run() {
  const std::vector<EqualizationPair> pairs = find_pairs();
  ProgressBar bar("I Act Balancer", iterations, 100);
  for (int64_t it = 0; it < iterations; ++it) {
    // Taken anew each round, since the round before rescaled the weights the activations come
    // from.
    get_layer_range();
    for (const EqualizationPair& pair : pairs) {
      const onnx::NodeProto& first = *pair.upstream_ops[0];
      auto a = act.find(first.output(0));
      if (a == act.end()) fail("No activation statistics of '{}', the output of {}", first.output(0), first.name());
      const std::optional<Array> scale = outlier_scale(reduce_max(a->second, {1}));
      if (!scale) continue;
      // Both sides must take the same factors: the division upstream is undone by the
      // multiplication downstream.
      for (const onnx::NodeProto* n : pair.upstream_ops) scale_to_upstream(*n, *scale);
      for (const onnx::NodeProto* n : pair.downstream_ops) scale_to_downstream(*n, *scale);
    }
    bar.update();
  }
  return 0;
}

}  // namespace vexa
