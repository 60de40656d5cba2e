// The weight equaliser's driver.
#include "vexa/weight_balancer/weight_balancer.h"

#include "vexa/vexa_log/progress.h"

namespace vexa {

int Weight_Balancer::_run() {
  // The pairs are searched once, before the first round. Scaling replaces constants by name and
  // leaves the nodes alone, so the node pointers held here stay usable in later rounds.
  const std::vector<EqualizationPair> pairs = find_pairs();
  ProgressBar bar("I Layerwise Equalization", iterations, 100);
  for (int64_t it = 0; it < iterations; ++it) {
    // The previous round's factors changed the upstream outputs, so statistics that feed the key
    // values are gathered again first.
    if (including_act) get_layer_range();
    for (const EqualizationPair& pair : pairs) {
      std::vector<Array> up, down;
      for (const onnx::NodeProto* n : pair.upstream_ops)
        up.push_back(key_value_from_upstream(*n, including_bias, including_act, bias_multiplier, act_multiplier));
      for (const onnx::NodeProto* n : pair.downstream_ops) down.push_back(key_value_from_downstream(*n));
      // Both sides are measured before either is scaled. With peaks of 1 upstream and 4 downstream
      // the factor is sqrt(4 / 1) = 2, and both sides end at 2.
      const Array scale = calculate_scale(reduce_by_axis(up, ReduceMethod::ABSOLUTE_MAX),
                                          reduce_by_axis(down, ReduceMethod::ABSOLUTE_MAX), value_threshold);
      for (const onnx::NodeProto* n : pair.upstream_ops) scale_to_upstream(*n, scale);
      for (const onnx::NodeProto* n : pair.downstream_ops) scale_to_downstream(*n, scale);
    }
    bar.update();
  }
  return 0;
}

}  // namespace vexa
