// Matrix product geometry shared by the reference kernels and the fast path.
#pragma once

#include <vector>

#include "evaluator/nn_common.h"

namespace vexa::session::nn {

// Broadcast batches of matrices (numpy's matmul): a [..., M, K] times b [..., K, N]; a 1-D a
// is a row, a 1-D b a column, and their unit dimension is dropped from the result.
struct MatMulDims {
  Shape out;
  int64_t m = 0, k = 0, n = 0;
  std::vector<int64_t> a_index, b_index;  // matrix index of a and b for each output batch
  int64_t a_batches = 1, b_batches = 1;
};

MatMulDims matmul_dims(const KernelContext& ctx, const Shape& a, const Shape& b);

// MatMul (gemm false) and Gemm in float32 on oneDNN, split into row ranges on the pool, with
// the fused steps it can apply (bias, a residual Add, an activation or GELU); constant
// weights are reordered once for the node. False when the node is outside what it covers.
bool matmul_fast(KernelContext& ctx, bool gemm);

}  // namespace vexa::session::nn
