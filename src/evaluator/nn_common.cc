#include "evaluator/nn_common.h"

#include <algorithm>
#include <climits>

#include "evaluator/blas.h"
#include "evaluator/nn_gemm.h"

namespace vexa::session::nn {

// ---- sliding windows -------------------------------------------------------------------

namespace {

// Attribute values that size loops and buffers stay far from overflow.
constexpr int64_t kMaxGeometry = int64_t{1} << 31;

}  // namespace

std::vector<int64_t> attr_ints_n(const KernelContext& ctx, std::string_view name, size_t n, int64_t dflt) {
  if (!ctx.has_attr(name)) return std::vector<int64_t>(n, dflt);
  std::vector<int64_t> v = ctx.attr_ints(name);
  if (v.size() != n) ctx.fail("{} has {} values, expected {}", name, v.size(), n);
  for (int64_t x : v)
    if (x < -kMaxGeometry || x > kMaxGeometry) ctx.fail("{} value {} is out of range", name, x);
  return v;
}

std::vector<int64_t> kernel_shape(const KernelContext& ctx, size_t nd, const std::vector<int64_t>& from_weights) {
  std::vector<int64_t> k;
  if (ctx.has_attr("kernel_shape")) {
    k = attr_ints_n(ctx, "kernel_shape", nd, 1);
    if (!from_weights.empty() && k != from_weights)
      ctx.fail("kernel_shape {} does not match the weights' spatial shape {}", shape_str(k), shape_str(from_weights));
  } else {
    if (from_weights.empty()) ctx.fail("kernel_shape is required");
    k = from_weights;
  }
  for (int64_t x : k)
    if (x <= 0) ctx.fail("kernel_shape {} must be positive", shape_str(k));
  return k;
}

Window window_geometry(const KernelContext& ctx, const std::vector<int64_t>& in, const std::vector<int64_t>& kernel,
                       WindowOptions opt) {
  const size_t nd = in.size();
  Window w;
  w.in = in;
  w.kernel = kernel;
  w.stride = attr_ints_n(ctx, "strides", nd, 1);
  w.dilation = opt.dilations ? attr_ints_n(ctx, "dilations", nd, 1) : std::vector<int64_t>(nd, 1);
  for (size_t d = 0; d < nd; ++d) {
    if (w.stride[d] <= 0) ctx.fail("strides {} must be positive", shape_str(w.stride));
    if (w.dilation[d] <= 0) ctx.fail("dilations {} must be positive", shape_str(w.dilation));
  }
  const bool ceil = opt.ceil_mode && ctx.attr_int("ceil_mode", 0) != 0;
  const std::string auto_pad = ctx.attr_string("auto_pad", "NOTSET");
  w.pad_begin.assign(nd, 0);
  w.pad_end.assign(nd, 0);
  w.out.assign(nd, 0);

  if (auto_pad == "NOTSET") {
    const std::vector<int64_t> pads = attr_ints_n(ctx, "pads", 2 * nd, 0);
    for (size_t d = 0; d < nd; ++d) {
      w.pad_begin[d] = pads[d];
      w.pad_end[d] = pads[nd + d];
      if (w.pad_begin[d] < 0 || w.pad_end[d] < 0) ctx.fail("pads {} must not be negative", shape_str(pads));
      if (opt.pad_below_kernel && (w.pad_begin[d] >= kernel[d] || w.pad_end[d] >= kernel[d]))
        ctx.fail("pads {} must be smaller than kernel_shape {}", shape_str(pads), shape_str(kernel));
      const int64_t span = in[d] + w.pad_begin[d] + w.pad_end[d] - w.extent(d);
      if (span < 0)
        ctx.fail("kernel extent {} exceeds the padded input size {} on spatial axis {}", w.extent(d),
                 in[d] + w.pad_begin[d] + w.pad_end[d], d);
      w.out[d] = (ceil ? (span + w.stride[d] - 1) / w.stride[d] : span / w.stride[d]) + 1;
      // The last window must start inside the input or its leading padding.
      if (ceil && (w.out[d] - 1) * w.stride[d] >= in[d] + w.pad_begin[d]) --w.out[d];
    }
  } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    for (size_t d = 0; d < nd; ++d) {
      w.out[d] = (in[d] + w.stride[d] - 1) / w.stride[d];
      const int64_t total = std::max<int64_t>(0, (w.out[d] - 1) * w.stride[d] + w.extent(d) - in[d]);
      const int64_t small = total / 2;
      w.pad_begin[d] = auto_pad == "SAME_UPPER" ? small : total - small;
      w.pad_end[d] = total - w.pad_begin[d];
    }
  } else if (auto_pad == "VALID") {
    for (size_t d = 0; d < nd; ++d) {
      if (in[d] < w.extent(d))
        ctx.fail("kernel extent {} exceeds the input size {} on spatial axis {}", w.extent(d), in[d], d);
      w.out[d] = (in[d] - w.extent(d)) / w.stride[d] + 1;
    }
  } else {
    ctx.fail("unknown auto_pad '{}'", auto_pad);
  }
  return w;
}

// ---- matrix products --------------------------------------------------------------------

namespace {

int blas_int(int64_t v) {
  if (v < 0 || v > INT_MAX) fail("matrix dimension {} exceeds the BLAS range", v);
  return static_cast<int>(v);
}

template <class T>
bool trivial_product(int64_t m, int64_t n, int64_t k, T beta, T* c, int64_t ldc) {
  if (m == 0 || n == 0) return true;
  if (k != 0) return false;
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == T(0) ? T(0) : wrap_mul(beta, c[i * ldc + j]);
  return true;
}

template <class T>
void int_gemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
              int64_t ldb, T beta, T* c, int64_t ldc) {
  if (trivial_product(m, n, k, beta, c, ldc)) return;
  for (int64_t i = 0; i < m; ++i) {
    T* ci = c + i * ldc;
    for (int64_t j = 0; j < n; ++j) ci[j] = beta == T(0) ? T(0) : wrap_mul(beta, ci[j]);
    for (int64_t p = 0; p < k; ++p) {
      const T av = wrap_mul(alpha, ta ? a[p * lda + i] : a[i * lda + p]);
      if (tb) {
        for (int64_t j = 0; j < n; ++j) ci[j] = wrap_add(ci[j], wrap_mul(av, b[j * ldb + p]));
      } else {
        const T* bp = b + p * ldb;
        for (int64_t j = 0; j < n; ++j) ci[j] = wrap_add(ci[j], wrap_mul(av, bp[j]));
      }
    }
  }
}

// Products below this many multiply-adds run as one call; larger ones in tiles of at least
// that much work and kTileLen rows or columns, at most kMaxTiles of them (four rounds on
// fifteen threads, eight on eight).
constexpr int64_t kTileWork = int64_t{1} << 18, kTileLen = 64, kMaxTiles = 60;
constexpr int64_t kPackedRows = 128;

// BLAS products split into tiles of C (rows or columns, whichever is longer) that run on
// the pool, each a single-threaded BLAS call: BLAS's own threads would compete with ours.
// The tiles hang on the shape alone: a BLAS call may round otherwise on another tile shape
// (its small-matrix and blocked kernels sum in different orders), so that a split by the
// thread count would change the values with it.
template <class T>
void blas_gemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b,
               int64_t ldb, T beta, T* c, int64_t ldc) {
  if (trivial_product(m, n, k, beta, c, ldc)) return;
  const int lda_i = blas_int(lda), ldb_i = blas_int(ldb), ldc_i = blas_int(ldc), k_i = blas_int(k);
  blas_int(m);
  blas_int(n);
  const bool by_cols = n >= m;
  const int64_t len = by_cols ? n : m;
  // In double: no overflow on any shape.
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const int64_t by_work = static_cast<int64_t>(std::min(work / kTileWork, static_cast<double>(kMaxTiles)));
  const int64_t tiles = std::clamp<int64_t>(by_work, 1, std::max<int64_t>(1, len / kTileLen));
  parallel_for(tiles, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t lo = len * t / tiles, hi = len * (t + 1) / tiles;
      if (hi == lo) continue;
      if (by_cols) {
        blas::gemm(ta, tb, static_cast<int>(m), static_cast<int>(hi - lo), k_i, alpha, a, lda_i,
                   tb ? b + lo * ldb : b + lo, ldb_i, beta, c + lo, ldc_i);
      } else {
        blas::gemm(ta, tb, static_cast<int>(hi - lo), static_cast<int>(n), k_i, alpha, ta ? a + lo : a + lo * lda,
                   lda_i, b, ldb_i, beta, c + lo * ldc, ldc_i);
      }
    }
  });
}

// Float products large enough to share out run on the register kernel, on the fast path and
// off it alike: its right operand is packed once for every thread, and its split follows the
// thread count with the same bits. A transposed left operand is turned into rows first;
// alpha and beta are applied to the finished product. Products of fewer than kPackedRows rows
// stay on BLAS, where packing the right operand would outweigh them (a bidirectional LSTM's
// input projections of 64 steps: 220 -> 266 us a layer at 15 threads).
bool packed_gemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                 const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (!gemm_available() || work < static_cast<double>(kTileWork) || n < 8 || k < 8 || m < kPackedRows) return false;
  Array rows;
  if (ta) {
    rows = transposed_rows(a, lda, m, k);
    a = rows.data<float>();
    lda = k;
  }
  const PackedMatrix packed = pack_matrix(b, k, n, tb ? 1 : ldb, tb ? ldb : 1, false);
  if (alpha == 1.0f && beta == 0.0f) {
    gemm(a, lda, m, packed, GemmEpilogue{}, c, ldc);
    return true;
  }
  Array product = Array::uninitialized(DType::float32, {m, n});
  float* pp = product.mutable_data<float>();
  gemm(a, lda, m, packed, GemmEpilogue{}, pp, n);
  parallel_for(m, grain_for(n), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i)
      for (int64_t j = 0; j < n; ++j)
        c[i * ldc + j] = alpha * pp[i * n + j] + (beta == 0.0f ? 0.0f : beta * c[i * ldc + j]);
  });
  return true;
}

}  // namespace

template <>
void gemm<float>(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                 const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (!packed_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc))
    blas_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

template <>
void gemm<double>(bool ta, bool tb, int64_t m, int64_t n, int64_t k, double alpha, const double* a, int64_t lda,
                  const double* b, int64_t ldb, double beta, double* c, int64_t ldc) {
  blas_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

#define VEXA_INT_GEMM(T)                                                                                        \
  template <>                                                                                                   \
  void gemm<T>(bool ta, bool tb, int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, const T* b, \
               int64_t ldb, T beta, T* c, int64_t ldc) {                                                        \
    int_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);                                             \
  }
VEXA_INT_GEMM(int32_t)
VEXA_INT_GEMM(int64_t)
VEXA_INT_GEMM(uint32_t)
VEXA_INT_GEMM(uint64_t)
#undef VEXA_INT_GEMM

}  // namespace vexa::session::nn
