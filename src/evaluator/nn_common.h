// Helpers of the nn kernels: compute-type dispatch, sliding-window geometry, matrix
// products on BLAS (split across the cores).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "evaluator/kernel_util.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

enum class Soft { softmax, log_softmax, hardmax };

// Softmax, log-softmax or hardmax of every lane of an (outer, n, inner) array: lane l holds
// the n elements at stride `inner` from (l / inner) * n * inner + l % inner. Runs on the pool.
template <class C>
void soft_lanes(Soft kind, const C* px, C* py, int64_t outer, int64_t n, int64_t inner) {
  if (n == 0) return;
  parallel_for(outer * inner, std::max<int64_t>(1, 4096 / n), [&](int64_t l0, int64_t l1) {
    for (int64_t l = l0; l < l1; ++l) {
      const int64_t base = (l / inner) * n * inner + l % inner;
      const C* src = px + base;
      C* dst = py + base;
      C m = src[0];
      int64_t at = 0;
      for (int64_t i = 1; i < n; ++i)
        if (src[i * inner] > m) {
          m = src[i * inner];
          at = i;
        }
      if (kind == Soft::hardmax) {
        for (int64_t i = 0; i < n; ++i) dst[i * inner] = i == at ? C(1) : C(0);
        continue;
      }
      C sum = 0;
      for (int64_t i = 0; i < n; ++i) {
        const C e = std::exp(src[i * inner] - m);
        if (kind == Soft::softmax) dst[i * inner] = e;
        sum += e;
      }
      if (kind == Soft::softmax) {
        for (int64_t i = 0; i < n; ++i) dst[i * inner] /= sum;
      } else {
        const C ls = std::log(sum);
        for (int64_t i = 0; i < n; ++i) dst[i * inner] = src[i * inner] - m - ls;
      }
    }
  });
}

// `a` as compute type C: the same array when it already is, else a converted copy.
template <class C>
Array as_compute(const Array& a) {
  return a.dtype() == dtype_v<C> ? a : a.astype(dtype_v<C>);
}
// `a` in element type d (a converted copy when it differs).
inline Array to_dtype(Array a, DType d) { return a.dtype() == d ? a : a.astype(d); }

// Stores output i (outputs beyond the node's list are dropped).
inline void set_output(KernelContext& ctx, size_t i, Array a) {
  if (i >= ctx.num_outputs()) return;
  if (ctx.outputs.size() < ctx.num_outputs()) {
    // The last missing output goes in directly: no placeholder array to make and drop.
    if (i == ctx.outputs.size() && i + 1 == ctx.num_outputs()) {
      ctx.outputs.push_back(std::move(a));
      return;
    }
    ctx.outputs.resize(ctx.num_outputs());
  }
  ctx.outputs[i] = std::move(a);
}

// ---- sliding windows -------------------------------------------------------------------

// Geometry of a window sliding over the spatial axes of an (N, C, D1, ..., Dn) tensor.
struct Window {
  std::vector<int64_t> in, kernel, stride, dilation, pad_begin, pad_end, out;
  size_t nd() const { return in.size(); }
  int64_t extent(size_t d) const { return (kernel[d] - 1) * dilation[d] + 1; }
  bool padded() const {
    for (size_t d = 0; d < nd(); ++d)
      if (pad_begin[d] > 0 || pad_end[d] > 0) return true;
    return false;
  }
};

struct WindowOptions {
  bool dilations = true;          // the operator has a dilations attribute
  bool ceil_mode = false;         // the operator has a ceil_mode attribute
  bool pad_below_kernel = false;  // pads must be smaller than the kernel (pooling)
};

// Reads strides, dilations, pads, auto_pad and ceil_mode for `kernel` over the spatial
// dimensions `in`, checks them and computes the output dimensions.
Window window_geometry(const KernelContext& ctx, const std::vector<int64_t>& in, const std::vector<int64_t>& kernel,
                       WindowOptions opt);

// The input range [a, b) of the first spatial axis that output rows [o0, o1) read, and the
// paddings left before and after it: a sub-window over those rows alone.
struct RowRange {
  int64_t a, b, pad_l, pad_r;
};
inline RowRange rows_for(const Window& w, int64_t o0, int64_t o1) {
  const int64_t lo = o0 * w.stride[0] - w.pad_begin[0];
  const int64_t hi = (o1 - 1) * w.stride[0] - w.pad_begin[0] + w.extent(0);
  const int64_t a = std::clamp<int64_t>(lo, 0, w.in[0]), b = std::clamp<int64_t>(hi, 0, w.in[0]);
  return {a, b, a - lo, hi - b};
}

// The kernel_shape attribute (required when `from_weights` is empty), checked positive
// and against the weight dimensions when both are given.
std::vector<int64_t> kernel_shape(const KernelContext& ctx, size_t nd, const std::vector<int64_t>& from_weights);

// The n values of attribute `name`, or n copies of `dflt` when it is absent.
std::vector<int64_t> attr_ints_n(const KernelContext& ctx, std::string_view name, size_t n, int64_t dflt);

// ---- matrix products --------------------------------------------------------------------

// C = alpha * op(A) * op(B) + beta * C, row-major: large float products on the register
// kernel where the machine runs it, other float and double products on BLAS
// (large ones split across the cores), plain loops (wrapping) for integer types. beta == 0 ignores the prior
// contents of C. The values are the same at every thread count.
template <class T>
void gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc);

// C = A * B (accumulate: C += A * B) for int16 A (m x k) and B (k x n), row-major, int32 C;
// sums wrap as two's complement, exactly as the int32 reference products do.
void gemm_s16(int64_t m, int64_t n, int64_t k, const int16_t* a, int64_t lda, const int16_t* b, int64_t ldb, int32_t* c,
              int64_t ldc, bool accumulate);

}  // namespace vexa::session::nn
