// Cross-layer activation equalisation: pairs of convolutions joined through pass-through
// operators; channels of the tensor between them whose peak activation on the calibration
// dataset stands at least three times above the typical channel level are divided by that
// ratio on the upstream side and multiplied by it on the downstream side. Nothing in a
// build constructs it; a caller sets it up over a graph and calls run().
#pragma once

#include <optional>

#include "vexa/weight_balancer/equalization.h"

namespace vexa {

// The factors of one pair from its per-channel peaks: the ratio of each peak to the mean of
// the peaks within three standard deviations of their mean, where that ratio is 3 or more,
// else 1. None when no peak lies within the band or their mean is 0 (no finite factors).
std::optional<Array> outlier_scale(const Array& peaks);

class Act_Balancer : public ChannelBalancer {
 public:
  Act_Balancer(IRGraph& ir, const QuantParam& param, QuantTab& quant_tab) : ChannelBalancer(ir, param, quant_tab, 1) {}

  // Divides output channel c of `op` (weight and bias) by factor c.
  void scale_to_upstream(const onnx::NodeProto& op, const Array& scale_factor) {
    scale_output_channels(op, scale_factor, ScaleOp::divide);
  }
  // Multiplies input channel c of `op` by factor c.
  void scale_to_downstream(const onnx::NodeProto& op, const Array& scale_factor) {
    scale_input_channels(op, scale_factor, ScaleOp::multiply);
  }

  // Pair search, then `iterations` rounds of statistics and rescaling under "I Act Balancer".
  int _run() override;
};

}  // namespace vexa
