// Layer normalisation over the trailing dimensions of an array: the evaluator's
// LayerNormalization and the system's own normalisation operators compute it here.
#pragma once

#include <cstdint>

#include "support/array.h"

namespace vexa::session {

// Per-row statistics, float32, of x's leading dimensions followed by 1s.
struct LayerNormStats {
  Array mean;     // 0 when not centred
  Array inv_std;  // 1 / sqrt(variance + eps)
};

struct LayerNormOptions {
  double eps = 1e-5;
  // Subtract the row's mean; false normalises by the root mean square.
  bool centre = true;
  // The variance and the reciprocal deviation taken in float32 (ONNX's stash type 1), not in
  // the element type (float64 data keep double precision only without it).
  bool float_stash = true;
  LayerNormStats* stats = nullptr;  // filled when given
};

// Each row of x over its dimensions from `axis` on (negative counts from the end): the mean
// and the biased variance summed in double, y = (x - mean) * (1 / sqrt(variance + eps)),
// then times `scale` and plus `bias` (either may be null; each broadcasts over the row's
// block as numpy broadcasts it, or fails naming both shapes). Floats only; float16 and
// bfloat16 compute in float32. y has x's shape and element type. Rows run on the pool.
Array layer_norm(const Array& x, int64_t axis, const Array* scale, const Array* bias,
                 const LayerNormOptions& options = {});

// The normalisation as exporters decompose it into nodes, over rows of `cols` contiguous
// float32 values: every step rounds to float32 as its node does (the two means sum in
// double), y = (x - mean) / sqrt(mean((x - mean)^2) + eps), then times `scale` and plus
// `bias` (`cols` values each; either may be null). Rows run on the pool.
void layer_norm_steps(const float* x, int64_t rows, int64_t cols, float eps, const float* scale, const float* bias,
                      float* y);

}  // namespace vexa::session
