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
// The MaxPool fused after a Concat along the channels of channels-last float32 inputs (their
// data in `parts`, `channels` each; `cat` the concatenation's logical shape): each input pooled
// straight into its channels of the output, bit for bit the values of the two nodes. False
// (nothing done) when the group is not such a pair or the MaxPool's attributes are at fault.
bool max_pool_of_concat(KernelContext& ctx, const Shape& cat, const std::vector<const float*>& parts,
                        const std::vector<int64_t>& channels);
// GlobalAveragePool and GlobalMaxPool in float32 over a channels-last input.
bool global_pool_fast(KernelContext& ctx, bool max);

}  // namespace vexa::session::nn
