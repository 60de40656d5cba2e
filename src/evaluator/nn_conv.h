// Geometry of the convolutions shared by the reference kernels and the fast path.
#pragma once

#include <vector>

#include "evaluator/nn_common.h"

namespace vexa::session::nn {

inline constexpr size_t kMaxSpatial = 8;

struct ConvDims {
  int64_t n = 0, c = 0, m = 0, group = 1, cg = 0, mg = 0;
  Window w;  // for ConvTranspose: `in` is the output, `out` the input
};

// Batch, channels, groups and window of Conv over X (N, C, ...) with weights W.
ConvDims conv_dims(const KernelContext& ctx, const Shape& x, const Shape& w);
// The same for ConvTranspose (output_shape, output_padding and auto_pad applied).
ConvDims conv_transpose_dims(const KernelContext& ctx, const Shape& x, const Shape& w);
// (N, M, spatial...).
Shape out_shape(const ConvDims& d, const std::vector<int64_t>& sp);
void check_bias(const KernelContext& ctx, const Array& b, int64_t m);

// Conv and ConvTranspose in float32 on oneDNN, channels-last (see layout.h), with the
// fused steps it can apply; false when the node is outside what it covers.
bool conv_fast(KernelContext& ctx, bool transpose);

}  // namespace vexa::session::nn
