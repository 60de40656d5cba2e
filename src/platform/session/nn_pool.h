// Pooling geometry shared by the reference kernels and the fast path.
#pragma once

#include "platform/session/nn_common.h"

namespace vexa::session::nn {

// The window of MaxPool, AveragePool or LpPool over an input of logical shape x (rank 3 to
// 5), its output size checked.
Window pool_window(const KernelContext& ctx, const Shape& x, DType dtype, bool dilations, bool ceil_mode);

enum class PoolKind { max, average };

// MaxPool and AveragePool in float32 on oneDNN, channels-last, split into row ranges on the
// pool; false when the node is outside what it covers (indices wanted, other types, an
// average over a ceil-mode window that counts padding).
bool pool_fast(KernelContext& ctx, PoolKind kind);
// GlobalAveragePool and GlobalMaxPool in float32 over a channels-last input.
bool global_pool_fast(KernelContext& ctx, bool max);

}  // namespace vexa::session::nn
