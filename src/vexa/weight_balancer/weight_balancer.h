// Cross-layer weight equalisation: pairs of consecutive convolutions rescaled per channel,
// the upstream output channels multiplied and the downstream input channels divided by one
// factor each, so that both sides' per-channel weight ranges meet at sqrt(u * d).
// Nothing in a build constructs it; a caller sets it up over a graph and calls run().
#pragma once

#include "vexa/weight_balancer/equalization.h"

namespace vexa {

class Weight_Balancer : public ChannelBalancer {
 public:
  Weight_Balancer(IRGraph& ir, const QuantParam& param, QuantTab& quant_tab)
      : ChannelBalancer(ir, param, quant_tab, 2) {}

  bool including_bias = false;
  bool including_act = false;  // every iteration starts with the statistics pass
  double bias_multiplier = 0.5;
  double act_multiplier = 0.5;
  double value_threshold = 0.5;

  // Multiplies output channel c of `op` (weight and bias) by factor c.
  void scale_to_upstream(const onnx::NodeProto& op, const Array& scale_factor) {
    scale_output_channels(op, scale_factor, ScaleOp::multiply);
  }
  // Divides input channel c of `op` by factor c.
  void scale_to_downstream(const onnx::NodeProto& op, const Array& scale_factor) {
    scale_input_channels(op, scale_factor, ScaleOp::divide);
  }

  // Pair search, then `iterations` rounds over the pairs under "I Layerwise Equalization".
  int _run() override;
};

}  // namespace vexa
