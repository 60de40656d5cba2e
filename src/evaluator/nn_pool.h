// Pooling geometry shared by the reference kernels and the fast path.
#pragma once

#include "evaluator/nn_common.h"

namespace vexa::session::nn {

// The window of MaxPool, AveragePool or LpPool over an input of logical shape x (rank 3 to
// 5), its output size checked.
Window pool_window(const KernelContext& ctx, const Shape& x, DType dtype, bool dilations, bool ceil_mode);

enum class PoolKind { max, average };

// MaxPool and AveragePool in float32 over channels-last values, split into row ranges on the
// pool; a plain input into a plain output (a one-node layer's) on the plain layout where that
// is faster, with no conversions. Both give the reference's values bit for bit. False when the
// node is outside what they cover (indices wanted, other types).
bool pool_fast(KernelContext& ctx, PoolKind kind);
// GlobalAveragePool and GlobalMaxPool in float32 over a channels-last input.
bool global_pool_fast(KernelContext& ctx, bool max);

}  // namespace vexa::session::nn
