// uxSDPAttention: scaled dot-product attention on operands laid out [N, C, 1, W]. For every
// entry a of dimension 0, with Q, K and V flattened to [depth, query positions], [depth, key
// positions] and [value depth, key positions]: S = K^T Q, times `scale`, plus the optional
// mask, softmax over the key axis, and O = V P.
//
// Every product and softmax works on blocks of query columns, which are independent of one
// another: a block of S is the block of Q's columns times K^T, its softmax runs down the key
// axis (rows of the block, eight columns to a vector), and V times that block of P gives the
// block of O. The blocks of all entries are shared out on the pool.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "evaluator/avx2_fma.h"
#include "evaluator/nn_activation.h"
#include "evaluator/nn_common.h"
#include "evaluator/parallel.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/intermediates.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using op_ext_detail::input_at;
using op_ext_detail::node_what;
using op_ext_detail::quant_intermediate;
using op_ext_detail::shape_at;

namespace {

// The operands per entry of dimension 0: Q [ab, dk, n], K [ab, dk, m], V [ab, c, m], and the
// mask [m0, m1, m3] broadcast over the scores [ab, m, n].
struct Geometry {
  int64_t ab = 0, dk = 0, n = 0, m = 0, c = 0;
  bool has_mask = false;
  int64_t m0 = 1, m1 = 1, m3 = 1;
};

Geometry geometry(const onnx::NodeProto& node, const std::vector<Array>& inputs) {
  const Array& q = input_at(node, inputs, 0);
  const Array& k = input_at(node, inputs, 1);
  const Array& v = input_at(node, inputs, 2);
  const std::string what = node_what(node);
  if (q.ndim() < 2) fail("{}: the query of shape {} has fewer than two axes", what, shape_str(q.shape()));
  if (v.ndim() < 2) fail("{}: the value of shape {} has fewer than two axes", what, shape_str(v.shape()));
  Geometry g;
  g.ab = q.dim(0);
  g.dk = q.dim(1);
  g.c = v.dim(1);
  if (g.ab * g.dk == 0 || g.ab * g.c == 0)
    fail("{}: the query of shape {} and the value of shape {} leave no [{}, {}, ...] groups to attend over", what,
         shape_str(q.shape()), shape_str(v.shape()), g.ab, g.dk);
  g.n = q.size() / (g.ab * g.dk);
  if (k.size() % (g.ab * g.dk) != 0)
    fail("{}: the key of shape {} does not regroup as [{}, {}, key positions]", what, shape_str(k.shape()), g.ab, g.dk);
  if (v.size() % (g.ab * g.c) != 0)
    fail("{}: the value of shape {} does not regroup as [{}, {}, key positions]", what, shape_str(v.shape()), g.ab,
         g.c);
  g.m = k.size() / (g.ab * g.dk);
  if (v.size() / (g.ab * g.c) != g.m)
    fail("{}: the key of shape {} holds {} positions, the value of shape {} {}", what, shape_str(k.shape()), g.m,
         shape_str(v.shape()), v.size() / (g.ab * g.c));
  if (g.m == 0) fail("{}: the key of shape {} holds no positions to weigh", what, shape_str(k.shape()));
  // Only a fourth input is the mask; further inputs take no part.
  if (inputs.size() != 4) return g;
  const Array& mask = inputs[3];
  if (mask.ndim() < 4) fail("{}: the mask of shape {} is not 4-D", what, shape_str(mask.shape()));
  g.has_mask = true;
  g.m0 = mask.dim(0);
  g.m1 = mask.dim(1);
  g.m3 = mask.dim(3);
  if (g.m0 * g.m1 * g.m3 != mask.size())
    fail("{}: the mask of shape {} does not regroup as [{}, {}, {}]", what, shape_str(mask.shape()), g.m0, g.m1, g.m3);
  if ((g.m0 != 1 && g.m0 != g.ab) || (g.m1 != 1 && g.m1 != g.m) || (g.m3 != 1 && g.m3 != g.n))
    fail("{}: the mask of shape {} (as [{}, {}, {}]) does not broadcast over the scores [{}, {}, {}]", what,
         shape_str(mask.shape()), g.m0, g.m1, g.m3, g.ab, g.m, g.n);
  return g;
}

// One block of query columns [i0, i0 + w) of one entry, the pointers at the block's first
// column; every matrix is row-major with rows of `ld` = n elements.
template <class T>
struct Block {
  int64_t w;
  T* a;        // the masked scores, or nullptr without a mask
  T* p;        // the softmax weights
  T* buf;      // 2 w scratch values
  int64_t ld;  // n
};

// The softmax down the key axis (m rows) of x * f (x: `ld`-strided rows of w columns) into b.p.
template <class T>
void softmax_columns(const T* x, T f, int64_t m, const Block<T>& b) {
  T* top = b.buf;
  T* sum = b.buf + b.w;
  std::fill(top, top + b.w, -std::numeric_limits<T>::infinity());
  std::fill(sum, sum + b.w, T(0));
  for (int64_t j = 0; j < m; ++j) {
    const T* row = x + j * b.ld;
    for (int64_t i = 0; i < b.w; ++i) top[i] = std::max(top[i], row[i] * f);
  }
  for (int64_t j = 0; j < m; ++j) {
    const T* row = x + j * b.ld;
    T* out = b.p + j * b.ld;
    for (int64_t i = 0; i < b.w; ++i) {
      const T e = std::exp(row[i] * f - top[i]);
      out[i] = e;
      sum[i] += e;
    }
  }
  for (int64_t i = 0; i < b.w; ++i) sum[i] = T(1) / sum[i];
  for (int64_t j = 0; j < m; ++j) {
    T* out = b.p + j * b.ld;
    for (int64_t i = 0; i < b.w; ++i) out[i] *= sum[i];
  }
}

VEXA_AVX2_FMA_BEGIN

// The same for float, eight columns at a time (the block's width is a multiple of 8 but for
// the entry's last block, whose remainder goes the scalar way).
void softmax_columns_avx2(const float* x, float f, int64_t m, const Block<float>& b) {
  const int64_t full = b.w / 8 * 8;
  const __m256 vf = _mm256_set1_ps(f);
  for (int64_t i = 0; i < full; i += 8) {
    __m256 top = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t j = 0; j < m; ++j) top = _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + j * b.ld + i), vf), top);
    __m256 sum = _mm256_setzero_ps();
    for (int64_t j = 0; j < m; ++j) {
      const __m256 e = session::nn::exp_nonpositive(_mm256_fmsub_ps(_mm256_loadu_ps(x + j * b.ld + i), vf, top));
      _mm256_storeu_ps(b.p + j * b.ld + i, e);
      sum = _mm256_add_ps(sum, e);
    }
    const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), sum);
    for (int64_t j = 0; j < m; ++j) {
      float* out = b.p + j * b.ld + i;
      _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_loadu_ps(out), inv));
    }
  }
  if (full == b.w) return;
  Block<float> rest = b;
  rest.w = b.w - full;
  rest.p = b.p + full;
  softmax_columns(x + full, f, m, rest);
}

VEXA_AVX2_FMA_END

template <class T>
void softmax_block(const T* x, T f, int64_t m, const Block<T>& b) {
  if constexpr (std::is_same_v<T, float>) {
    if (session::has_avx2_fma()) return softmax_columns_avx2(x, f, m, b);
  }
  softmax_columns(x, f, m, b);
}

// S = K^T Q, the scaled and masked scores, the weights and O = V P for every block; the
// arrays are the whole [ab, m, n] and [ab, c, n] results.
template <class T>
void attend(const Geometry& g, double scale, const Array& q, const Array& k, const Array& v, const Array* mask,
            Array& s, Array* a, Array& p, Array& o) {
  const int64_t n = g.n, m = g.m;
  // Blocks of a multiple of eight columns, about kBlocks over all entries. They hang on the
  // shape alone: the columns of a block past its last eight take the scalar softmax, and a
  // block's products may round otherwise on another width.
  constexpr int64_t kBlocks = 32;
  const int64_t want = std::max<int64_t>(1, (kBlocks + g.ab - 1) / g.ab);
  const int64_t blocks = std::clamp<int64_t>(want, 1, std::max<int64_t>(1, n / 8));
  const int64_t width = std::max<int64_t>(8, ((n + blocks - 1) / blocks + 7) / 8 * 8);
  const int64_t per_entry = std::max<int64_t>(1, (n + width - 1) / width);
  const T f = static_cast<T>(scale);
  const T* pq = q.data<T>();
  const T* pk = k.data<T>();
  const T* pv = v.data<T>();
  const T* pm = mask ? mask->data<T>() : nullptr;
  T* ps = s.mutable_data<T>();
  T* pa = a ? a->mutable_data<T>() : nullptr;
  T* pp = p.mutable_data<T>();
  T* po = o.mutable_data<T>();
  // Strides of the mask's regrouped axes; 0 where it broadcasts.
  const int64_t s0 = g.m0 == 1 ? 0 : g.m1 * g.m3, s1 = g.m1 == 1 ? 0 : g.m3, s3 = g.m3 == 1 ? 0 : 1;
  session::parallel_for(g.ab * per_entry, 1, [&](int64_t t0, int64_t t1) {
    std::vector<T> buf(static_cast<size_t>(2 * width));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t e = t / per_entry, i0 = (t % per_entry) * width, w = std::min(width, n - i0);
      if (w <= 0) continue;
      const int64_t at = e * m * n + i0;
      session::nn::gemm<T>(true, false, m, w, g.dk, T(1), pk + e * g.dk * m, m, pq + e * g.dk * n + i0, n, T(0),
                           ps + at, n);
      Block<T> b{w, pa ? pa + at : nullptr, pp + at, buf.data(), n};
      const T* x = ps + at;
      T factor = f;
      if (pm) {
        // scale * S + mask, then the softmax of that as it stands.
        const T* mrow = pm + (g.m0 == 1 ? 0 : e) * s0;
        for (int64_t j = 0; j < m; ++j) {
          const T* src = ps + at + j * n;
          const T* mk = mrow + j * s1 + i0 * s3;
          T* dst = b.a + j * n;
          for (int64_t i = 0; i < w; ++i) dst[i] = src[i] * f + mk[i * s3];
        }
        x = b.a;
        factor = T(1);
      }
      softmax_block<T>(x, factor, m, b);
      session::nn::gemm<T>(false, false, g.c, w, m, T(1), pv + e * g.c * m, m, pp + at, n, T(0), po + e * g.c * n + i0,
                           n);
    }
  });
}

// ---- the staged form: each internal tensor whole, fake-quantised before the next step ----

Array as_type(const Array& x, DType t) { return x.dtype() == t ? x : x.astype(t); }

// a_e times b_e for every entry e: [ab, rows, inner] (transposed: [ab, inner, rows]) by
// [ab, inner, cols], in t (computed in its compute type).
Array entry_products(bool trans_a, const Array& a, const Array& b, int64_t ab, int64_t rows, int64_t inner,
                     int64_t cols, DType t) {
  const DType ct = compute_dtype(t);
  Array out = visit_dtype<kFloatCompute>(t, [&]<class T>() {
    const Array ac = as_type(a, ct), bc = as_type(b, ct);
    Array o = Array::uninitialized(ct, {ab, rows, cols});
    const T* pa = ac.data<T>();
    const T* pb = bc.data<T>();
    T* po = o.mutable_data<T>();
    for (int64_t e = 0; e < ab; ++e)
      session::nn::gemm<T>(trans_a, false, rows, cols, inner, T(1), pa + e * rows * inner, trans_a ? rows : inner,
                           pb + e * inner * cols, cols, T(0), po + e * rows * cols, cols);
    return o;
  });
  return as_type(out, t);
}

// The softmax of x [ab, m, n] over axis 1, in x's type.
Array softmax_keys(const Array& x) {
  const int64_t ab = x.dim(0), m = x.dim(1), n = x.dim(2);
  const DType ct = compute_dtype(x.dtype());
  Array out = visit_dtype<kFloatCompute>(x.dtype(), [&]<class T>() {
    const Array xc = as_type(x, ct);
    Array p = Array::uninitialized(ct, x.shape());
    const T* px = xc.data<T>();
    T* pp = p.mutable_data<T>();
    constexpr int64_t kWidth = 64;  // query columns per item
    const int64_t per_entry = (n + kWidth - 1) / kWidth;
    session::parallel_for(ab * per_entry, 1, [&](int64_t t0, int64_t t1) {
      std::vector<T> buf(static_cast<size_t>(2 * kWidth));
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t e = t / per_entry, i0 = (t % per_entry) * kWidth, w = std::min(kWidth, n - i0);
        const int64_t at = e * m * n + i0;
        softmax_block<T>(px + at, T(1), m, Block<T>{w, nullptr, pp + at, buf.data(), n});
      }
    });
    return p;
  });
  return as_type(out, x.dtype());
}

// The kernel step by step: S = K^T Q, S * scale (+ the mask, kept in the scores' type), the
// softmax, O = V P. Each of the three internal tensors goes through quant_intermediate as it
// is made, so a fake-quantised one (float32) is what the next step reads.
Array attend_staged(const IRGraph& ir, const onnx::NodeProto& node, const Geometry& g, double scale,
                    const std::vector<Array>& inputs, OrderedMap<std::string, Array>* inters,
                    const QuantTab* quant_tab) {
  const Array& q = inputs[0];
  Array s = entry_products(true, inputs[1], q, g.ab, g.m, g.dk, g.n, promote_types(inputs[1].dtype(), q.dtype()));
  s = quant_intermediate(ir, node, "q_matmul", s, inters, quant_tab);
  Array x = multiply(s, op_ext_detail::number_like(scale, s));
  if (g.has_mask) {
    x = as_type(add(x, inputs[3].reshape({g.m0, g.m1, g.m3})), x.dtype());
    x = quant_intermediate(ir, node, "q_add", x, inters, quant_tab);
  }
  Array p = quant_intermediate(ir, node, "q_softmax", softmax_keys(x), inters, quant_tab);
  return entry_products(false, inputs[2], p, g.ab, g.c, g.m, g.n, promote_types(inputs[2].dtype(), p.dtype()));
}

}  // namespace

ShapeInferResult uxSDPAttention_shape_infer(IRGraph&, const onnx::NodeProto& node,
                                            const std::vector<DimList>& in_shapes,
                                            const std::vector<std::optional<DType>>& in_dtypes) {
  const DimList& q = shape_at(node, in_shapes, 0);
  const DimList& v = shape_at(node, in_shapes, 2);
  if (q.empty()) fail("{}: the query has no axes", node_what(node));
  if (v.size() < 2) fail("{}: the value of shape {} has fewer than two axes", node_what(node), dims_str(v));
  if (in_dtypes.empty()) fail("{}: no input element types given", node_what(node));
  DimList out = {q[0], v[1]};
  out.insert(out.end(), q.begin() + std::min<ptrdiff_t>(2, static_cast<ptrdiff_t>(q.size())), q.end());
  return ShapeInferResult{{out}, {in_dtypes[0]}};
}

std::vector<Array> uxSDPAttention_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                        OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
  return uxSDPAttention_infer(ir, node, inputs, &inters, quant_tab);
}

std::vector<Array> uxSDPAttention_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                        OrderedMap<std::string, Array>* inters, const QuantTab* quant_tab) {
  const Geometry g = geometry(node, inputs);
  const Array& q_in = inputs[0];
  const DType result = promote_types(promote_types(inputs[1].dtype(), q_in.dtype()), inputs[2].dtype());
  if (!in_mask(kFloatCompute, result)) throw_unsupported_dtype(result, node_what(node));
  const DType ct = compute_dtype(result);
  const double scale = ir.get_attr_float(node, "scale");
  Shape out_shape = {g.ab, g.c};
  out_shape.insert(out_shape.end(), q_in.shape().begin() + 2, q_in.shape().end());
  // With a record of an internal tensor the tensors are made whole, one step after another.
  const bool fake = g.has_mask
                        ? op_ext_detail::fakes_intermediate(ir, node, {"q_matmul", "q_add", "q_softmax"}, quant_tab)
                        : op_ext_detail::fakes_intermediate(ir, node, {"q_matmul", "q_softmax"}, quant_tab);
  const auto as_ct = [&](const Array& x) { return as_type(x, ct); };
  const auto as_result = [&](const Array& x) { return as_type(x, result); };
  return op_ext_detail::naming_node(node, [&] {
    if (fake)
      return std::vector<Array>{attend_staged(ir, node, g, scale, inputs, inters, quant_tab).reshape(out_shape)};
    return visit_dtype<kFloatCompute>(
        result,
        [&]<class T>() -> std::vector<Array> {
          const Array q = as_ct(q_in), k = as_ct(inputs[1]), v = as_ct(inputs[2]);
          const std::optional<Array> mask = g.has_mask ? std::optional<Array>(as_ct(inputs[3])) : std::nullopt;
          Array s = Array::uninitialized(ct, {g.ab, g.m, g.n});
          std::optional<Array> a;
          if (mask) a = Array::uninitialized(ct, {g.ab, g.m, g.n});
          Array p = Array::uninitialized(ct, {g.ab, g.m, g.n});
          Array o = Array::uninitialized(ct, {g.ab, g.c, g.n});
          attend<T>(g, scale, q, k, v, mask ? &*mask : nullptr, s, a ? &*a : nullptr, p, o);
          if (inters) {
            quant_intermediate(ir, node, "q_matmul", as_result(s), inters, nullptr);
            if (a) quant_intermediate(ir, node, "q_add", as_result(*a), inters, nullptr);
            quant_intermediate(ir, node, "q_softmax", as_result(p), inters, nullptr);
          }
          return {as_result(o).reshape(out_shape)};
        },
        node_what(node));
  });
}

}  // namespace vexa::kernels
