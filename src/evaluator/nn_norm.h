// Fast paths of the normalisations.
#pragma once

#include <vector>

#include "evaluator/kernel.h"

namespace vexa::session::nn {

// Softmax in float32 over rows of the last dimensions (opset 13: the last axis alone; before:
// every dimension from axis on); false when the node is outside that. (LogSoftmax stays on
// the reference: oneDNN's is a few units of 1e-6 off, more than the reference's own error.)
bool softmax_fast(KernelContext& ctx, bool single_axis);
// LayerNormalization in float32 with Scale and B of the normalised block's size, Y alone
// wanted; false otherwise.
bool layer_norm_fast(KernelContext& ctx);
// A ReduceMean heading the layer normalisation exporters decompose into nodes computes the
// whole chain of its fused steps (float32, over the contiguous last axis); false otherwise.
bool decomposed_layer_norm_fast(KernelContext& ctx);
// InstanceNormalization in float32 (the statistics in double, chunk by chunk on the pool),
// with the steps fused after it that it takes (GroupNorm's Reshape back into channels, a
// per-channel Mul and Add, Relu or SiLU) in the nodes' roundings; false otherwise.
bool instance_norm_fast(KernelContext& ctx);
// BatchNormalization at inference of a float32 channels-last input (per-channel statistics),
// with a Relu fused after it when one follows, in the reference's roundings; `mul` holds
// scale / sqrt(var + epsilon) per channel as the reference computes it. False otherwise.
bool batch_norm_fast(KernelContext& ctx, const std::vector<float>& mul);

}  // namespace vexa::session::nn
