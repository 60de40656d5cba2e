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

// An Einsum equation read against its inputs' shapes: each input's label per axis (letters
// 0..51, the dimensions of "..." from 52), the output's labels, the labels of the loop (the
// output's, then the summed ones) and each label's size (1 for a label of size-1 axes only).
struct EinsumLabels {
  std::vector<std::vector<int>> in;
  std::vector<int> out, loop;
  std::vector<int64_t> size;
};

EinsumLabels einsum_labels(const KernelContext& ctx);

// Einsum of two float32 inputs whose summed labels each pair them (every other label in the
// output), as batched products on the register kernel: each operand and the output permuted
// by one copy where their axes are out of the products' order. False for any other equation.
bool einsum_fast(KernelContext& ctx, const EinsumLabels& e);

// MatMul (gemm false) and Gemm in float32 on oneDNN, split into row ranges on the pool, with
// the fused steps it can apply (bias, a residual Add, an activation or GELU); constant
// weights are reordered once for the node. False when the node is outside what it covers.
bool matmul_fast(KernelContext& ctx, bool gemm);

}  // namespace vexa::session::nn
