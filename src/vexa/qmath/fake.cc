// Fake quantisation of a tensor for the host simulation, and the symmetric simulation of
// a matrix-product input.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "evaluator/avx2_fma.h"
#include "support/array_math.h"
#include "support/files.h"
#include "support/npy.h"
#include "support/scalar_ops.h"
#include "support/thread_pool.h"
#include "support/vec_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/op_extensions/kernels.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/small_utils.h"

// The one-pass folded normalisation works on eight float lanes, which never cross a
// function boundary of this file: the ABI note on 32-byte vectors does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vexa {

namespace {

using qmath_detail::dequantise_array;
using qmath_detail::f32_values;
using qmath_detail::quantise_array;

bool dump_requested() {
  const char* v = std::getenv("DUMP_Q");
  return v && std::string_view(v) == "1";
}

void dump(const std::optional<std::string>& path, const Array& a) {
  if (path) save_npy(*path, a);
}

Array f32_list(const QuantRecord& par, std::string_view key, double a = 1.0) {
  return f32_values(get_reals(par, key), a);
}

// The tensor as float32 (the array itself when it is float32 already).
Array as_f32(const Array& t) { return t.dtype() == DType::float32 ? t : t.astype(DType::float32); }

// The code array in the record's integer type (int4 codes are stored as int8). Codes
// saturate at the type's limits: the float32 top of int32 is 2^31, one above its last code.
Array codes_as(const Array& q, std::string_view dtype, int64_t d_min, int64_t d_max) {
  const DType d = dtype == "int4" ? DType::int8 : dtype_from_name(dtype);
  Array out(d, q.shape());
  const float* pq = q.data<float>();
  visit_dtype(d, [&]<class T>() {
    if constexpr (std::is_integral_v<T>) {
      T* po = out.mutable_data<T>();
      for (int64_t i = 0; i < q.size(); ++i) {
        const double v = pq[i];
        po[i] = std::isnan(v) ? T(0) : static_cast<T>(std::clamp(v, double(d_min), double(d_max)));
      }
    }
  });
  return out;
}

// numpy.broadcast_to(a, to).copy().
Array broadcast_copy(const Array& a, const Shape& to) {
  const Shape* shapes[] = {&a.shape(), &to};
  const std::optional<Shape> b = broadcast_shapes(shapes);
  if (!b || *b != to)
    fail("operands could not be broadcast together with remapped shapes: {} to {}", shape_str(a.shape()),
         shape_str(to));
  const std::vector<int64_t> as = strides_of(a.shape());
  std::vector<int64_t> st(to.size(), 0);
  const size_t off = to.size() - a.shape().size();
  for (size_t i = 0; i < a.shape().size(); ++i) st[off + i] = a.shape()[i] == 1 ? 0 : as[i];
  Array out = Array::uninitialized(a.dtype(), to);
  strided_copy(a, 0, st, out);
  return out;
}

// Input mean/std folded in: per channel (third axis from the end) rint(x * M / 2^S) + O,
// rounded again and clipped. The products take numpy's types (float32 for float32, 16-bit
// floats and small integers); the quotient and its rounding are in double.
Array fuse_mean_std_codes(const Array& tensor, const QuantRecord& par, int64_t d_min, int64_t d_max) {
  const std::vector<double> m = get_reals(par, qkey::qmode_multipliers), o = get_reals(par, qkey::qmode_offsets);
  const std::vector<int64_t> s = get_ints(par, qkey::qmode_shifts);
  if (m.size() != s.size() || m.size() != o.size())
    fail("quant_tab['{}'] has {} multipliers, {} shifts and {} offsets", record_label(par), m.size(), s.size(),
         o.size());
  Shape shape_(tensor.ndim() > 3 ? static_cast<size_t>(tensor.ndim() - 3) : 0, 1);
  shape_.insert(shape_.end(), {-1, 1, 1});
  // 2^S formed exactly, also for the shift -1 of a factor just below 2^15.
  Array d(DType::float64, {static_cast<int64_t>(s.size())});
  for (size_t c = 0; c < s.size(); ++c) d.mutable_data<double>()[c] = std::ldexp(1.0, static_cast<int>(s[c]));
  const Array p = multiply(tensor, f32_values(m).reshape(shape_));
  const Array r = round_half_even(divide(p.astype(DType::float64), d.reshape(shape_))).astype(DType::float32);
  return clip(round_half_even(add(r, f32_values(o).reshape(shape_))), static_cast<double>(d_min),
              static_cast<double>(d_max));
}

// One channel's run of the folded normalisation: the codes rint(rint(x * m * 2^-S) + o)
// clipped to [lo, hi], de-quantised. `step` is the distance between two of the run's
// values in `x` (1: contiguous; the channel count: channels-last data).
struct FoldedChannel {
  float m, inv, o, lo, hi, zp, scale;
};

[[gnu::always_inline]] inline float folded_value(float x, const FoldedChannel& p) {
  const float r = round_half_even(x * p.m * p.inv);
  const float q = clip_value(round_half_even(r + p.o), p.lo, p.hi);
  return (q - p.zp) * p.scale;
}

[[gnu::always_inline]] inline vmath::f32x8 folded8(vmath::f32x8 v, const FoldedChannel& p) {
  using vmath::f32x8;
  using vmath::round_half_even;
  const f32x8 lo = f32x8{} + p.lo, hi = f32x8{} + p.hi;
  const f32x8 r = round_half_even(v * p.m * p.inv);
  f32x8 q = round_half_even(r + p.o);
  q = q < lo ? lo : q;  // NaN passes
  q = hi < q ? hi : q;
  return (q - p.zp) * p.scale;
}

VEXA_AVX2_CLONES void fuse_mean_std_run(const float* x, float* y, int64_t n, int64_t step, FoldedChannel p) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    vmath::f32x8 v;
    if (step == 1) {
      v = vmath::load_f32x8(x + i);
    } else {
      const float* s = x + i * step;
      v = vmath::f32x8{s[0], s[step], s[2 * step], s[3 * step], s[4 * step], s[5 * step], s[6 * step], s[7 * step]};
    }
    vmath::store_f32x8(y + i, folded8(v, p));
  }
  for (; i < n; ++i) y[i] = folded_value(x[i * step], p);
}

// Three channels laid out last, `n` pixels: eight pixels parted into their planes at a time.
VEXA_AVX2_CLONES void fuse_mean_std_run3(const float* x, float* y0, float* y1, float* y2, int64_t n, FoldedChannel p0,
                                         FoldedChannel p1, FoldedChannel p2) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    vmath::f32x8 a, b, c;
    vmath::deinterleave3(x + i * 3, a, b, c);
    vmath::store_f32x8(y0 + i, folded8(a, p0));
    vmath::store_f32x8(y1 + i, folded8(b, p1));
    vmath::store_f32x8(y2 + i, folded8(c, p2));
  }
  for (; i < n; ++i) {
    y0[i] = folded_value(x[i * 3], p0);
    y1[i] = folded_value(x[i * 3 + 1], p1);
    y2[i] = folded_value(x[i * 3 + 2], p2);
  }
}

// The folded normalisation of `p` over nchw-shaped data `x` (channels last when `channels_last`),
// written to `y` in the tensor's own order (nchw). Each channel plane (each sample's pixels of
// three channels laid out last) goes in runs of whole blocks of eight on the thread pool: every
// value takes the same branch of its run as in one run over the plane.
void folded_run(const float* x, float* y, const Shape& shape, bool channels_last, const FoldedScalar& p) {
  constexpr int64_t kBlock = 1024;
  const auto n = static_cast<int64_t>(p.m.size());
  const int64_t channels = shape[shape.size() - 3];
  const int64_t inner = shape[shape.size() - 2] * shape[shape.size() - 1];
  const int64_t total = shape_size(shape);
  if (inner <= 0 || total == 0) return;
  auto channel = [&](int64_t k) {
    const auto c = static_cast<size_t>(n == 1 ? 0 : k % channels);
    return FoldedChannel{p.m[c], p.inv[c], p.o[c], p.lo, p.hi, p.zero_point, p.scale};
  };
  const int64_t per_plane = (inner + kBlock - 1) / kBlock;
  if (channels_last && channels == 3) {
    parallel_for(total / (3 * inner) * per_plane, grain_for(6 * kBlock), [&](int64_t u0, int64_t u1) {
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t b = u / per_plane, begin = u % per_plane * kBlock, len = std::min(kBlock, inner - begin);
        float* yb = y + b * 3 * inner + begin;
        fuse_mean_std_run3(x + (b * inner + begin) * 3, yb, yb + inner, yb + 2 * inner, len, channel(0), channel(1),
                           channel(2));
      }
    });
    return;
  }
  parallel_for(total / inner * per_plane, grain_for(2 * kBlock), [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t k = u / per_plane, begin = u % per_plane * kBlock, len = std::min(kBlock, inner - begin);
      float* yk = y + k * inner + begin;
      if (channels_last) {
        // Sample b's channel c starts at b * channels * inner + c and steps by the channel count.
        const int64_t b = k / channels;
        fuse_mean_std_run(x + b * channels * inner + k % channels + begin * channels, yk, len, channels, channel(k));
      } else {
        fuse_mean_std_run(x + k * inner + begin, yk, len, 1, channel(k));
      }
    }
  });
}

// The folded parameters of a record's multipliers, shifts and offsets with one scale and zero
// point; none when their counts differ or a shift is out of reach.
std::optional<FoldedScalar> fold_parameters(const QuantRecord& par, float scale, float zp, int64_t d_min,
                                            int64_t d_max) {
  const std::vector<double> m = get_reals(par, qkey::qmode_multipliers), o = get_reals(par, qkey::qmode_offsets);
  const std::vector<int64_t> s = get_ints(par, qkey::qmode_shifts);
  if (m.empty() || m.size() != s.size() || m.size() != o.size()) return std::nullopt;
  FoldedScalar f;
  f.m.resize(m.size());
  f.o.resize(o.size());
  f.inv.resize(s.size());
  for (size_t c = 0; c < m.size(); ++c) {
    if (s[c] <= -64 || s[c] >= 64) return std::nullopt;
    f.m[c] = static_cast<float>(m[c]);
    f.o[c] = static_cast<float>(o[c]);
    f.inv[c] = std::ldexp(1.0f, -static_cast<int>(s[c]));
  }
  f.lo = static_cast<float>(d_min);
  f.hi = static_cast<float>(d_max);
  f.zero_point = zp;
  f.scale = scale;
  return f;
}

// Whether the folded parameters apply to a tensor of this type and shape.
bool folded_fits(DType dtype, const Shape& shape, const FoldedScalar& p) {
  if (dtype != DType::float32 || shape.size() < 3) return false;
  const auto n = static_cast<int64_t>(p.m.size());
  return n == 1 || n == shape[shape.size() - 3];
}

// fuse_mean_std_codes then de-quantisation, in one pass over a float32 tensor of rank 3 or
// more with one scale and zero point, written into `dst` when given (the tensor itself or an
// array of its shape); none when the tensor or the parameters take another form. Per element
// the same values in float32: a float32 product p over 2^S (|S| < 64) is exact in double, and
// p * 2^-S is exact in float32 unless it falls below the normal range, where both round to a
// zero of p's sign; rounding the exact quotient in double or in float32 gives one integer,
// held exactly in either (from 2^23 on the quotient is an integer already).
std::optional<Array> fuse_mean_std_fake(const Array& tensor, const QuantRecord& par, const ScaleZpLayout& laid,
                                        int64_t d_min, int64_t d_max, Array* dst = nullptr) {
  if (tensor.dtype() != DType::float32 || tensor.ndim() < 3 || laid.scale.size() != 1 || laid.zp.size() != 1)
    return std::nullopt;
  const std::optional<FoldedScalar> p = fold_parameters(par, laid.scale.astype(DType::float32).data<float>()[0],
                                                        laid.zp.astype(DType::float32).data<float>()[0], d_min, d_max);
  if (!p || !folded_fits(tensor.dtype(), tensor.shape(), *p)) return std::nullopt;
  Array out = dst ? *dst : Array::uninitialized(DType::float32, tensor.shape());
  folded_run(tensor.data<float>(), out.mutable_data<float>(), tensor.shape(), false, *p);
  return out;
}

// The record's scale and zero point when each is a list of one number, as f32_values makes
// them: the scale in float32, times `a` in float32.
std::optional<std::pair<float, float>> single_scale_zp(const QuantRecord& par, bool via_qmode, double a) {
  const std::optional<double> s = find_single_number(par, via_qmode ? qkey::qmode_scale : qkey::scale);
  const std::optional<double> z = find_single_number(par, via_qmode ? qkey::qmode_zero_point : qkey::zero_point);
  if (!s || !z) return std::nullopt;
  float scale = static_cast<float>(*s);
  if (a != 1.0) scale *= static_cast<float>(a);
  return std::pair{scale, static_cast<float>(*z)};
}

// The kernel library's one-scale fake kernel from the float32 `src` into `out` (of its
// shape; `src` itself or apart), in runs of whole blocks of 64 values shared out on the
// thread pool: per element the same operations, whatever the runs.
void fake_scalar_into(const Array& src, Array& out, const FakeScalar& p) {
  constexpr int64_t kBlock = 64;
  const int64_t n = src.size();
  if (n == 0) return;
  auto run = [&](int64_t b0, int64_t b1) {
    const int64_t begin = b0 * kBlock, end = std::min(n, b1 * kBlock);
    const Shape shape{end - begin};
    const size_t at = static_cast<size_t>(begin) * sizeof(float);
    const Array in(DType::float32, shape, src.buffer(), src.offset() + at);
    Array to(DType::float32, shape, out.buffer(), out.offset() + at);
    nativeops2::fake_into(in, p.scale, p.zero_point, p.d_min, p.d_max, to);
  };
  parallel_for((n + kBlock - 1) / kBlock, grain_for(4 * kBlock), run);
}

// An element-wise rounding kernel from the float32 `src` into `out` (which may be `src`) by
// runs on the thread pool: the values of one call over the whole tensor.
void round_by_runs(void (*round)(const Array&, Array&), const Array& src, Array& out) {
  constexpr int64_t kBlock = 1024;
  const int64_t n = src.size();
  out.mutable_raw();
  parallel_for((n + kBlock - 1) / kBlock, grain_for(4 * kBlock), [&](int64_t b0, int64_t b1) {
    const int64_t begin = b0 * kBlock, end = std::min(n, b1 * kBlock);
    const Shape shape{end - begin};
    const size_t at = static_cast<size_t>(begin) * sizeof(float);
    const Array in(DType::float32, shape, src.buffer(), src.offset() + at);
    Array to(DType::float32, shape, out.buffer(), out.offset() + at);
    round(in, to);
  });
}

Array apply_scalar(const Array& tensor, const FakeScalar& p) {
  const Array src = as_f32(tensor);
  Array out = Array::uninitialized(DType::float32, src.shape());
  fake_scalar_into(src, out, p);
  return out;
}

// numpy's min and max of the values as doubles: NaN wins.
std::pair<double, double> value_range(const Array& t) {
  double lo = 0, hi = 0;
  visit_dtype(t.dtype(), [&]<class T>() {
    const T* p = t.data<T>();
    lo = hi = cast_value<double>(p[0]);
    for (int64_t i = 0; i < t.size(); ++i) {
      const double x = cast_value<double>(p[i]);
      if (std::isnan(x)) {
        lo = hi = x;
        return;
      }
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  });
  return {lo, hi};
}

// The extremes of the n > 0 floats at x as value_range reads them in order: a zero extreme
// takes the sign of the first zero.
FloatExtremes extremes_in_order(const float* x, int64_t n) {
  FloatExtremes e = float_extremes(x, n);
  if (!e.nan && (e.min == 0 || e.max == 0)) {
    const float* z = std::find(x, x + n, 0.0f);
    if (z != x + n) {
      if (e.min == 0) e.min = *z;
      if (e.max == 0) e.max = *z;
    }
  }
  return e;
}

#if defined(__x86_64__)
// The float16 rounding of the n > 0 floats at x into y (which may be x) in one pass, with
// their extremes before rounding as extremes_in_order gives them. The conversion is the
// kernel library's on such machines (to nearest, ties to even, with its one-value form for
// the tail): the same bits. With `left`, a value that rounds to zero is left as it is (and
// `left` set).
__attribute__((target("avx,f16c"))) FloatExtremes fp16_round_extremes_f16c(const float* x, float* y, int64_t n,
                                                                           bool* left = nullptr) {
  float lo = x[0], hi = x[0], zero = 0.0f;
  bool nan = false, zero_seen = false;
  int64_t i = 0;
  if (n >= 8) {
    __m256 l = _mm256_set1_ps(lo), h = l, unordered = _mm256_setzero_ps();
    const __m256 zeros = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
      l = _mm256_min_ps(v, l);  // v < l ? v : l
      h = _mm256_max_ps(v, h);  // v > h ? v : h
      if (!zero_seen)
        if (const int m = _mm256_movemask_ps(_mm256_cmp_ps(v, zeros, _CMP_EQ_OQ))) {
          zero = x[i + __builtin_ctz(static_cast<unsigned>(m))];
          zero_seen = true;
        }
      const __m256 r = _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
      _mm256_storeu_ps(y + i, r);
      if (left)  // values rounded to zero are rare: put back lane by lane
        if (const int m = _mm256_movemask_ps(
                _mm256_and_ps(_mm256_cmp_ps(r, zeros, _CMP_EQ_OQ), _mm256_cmp_ps(v, zeros, _CMP_NEQ_OQ)))) {
          *left = true;
          alignas(32) float vs[8];  // y may be x
          _mm256_store_ps(vs, v);
          for (int k = 0; k < 8; ++k)
            if (m & (1 << k)) y[i + k] = vs[k];
        }
    }
    alignas(32) float ls[8], hs[8];
    _mm256_store_ps(ls, l);
    _mm256_store_ps(hs, h);
    for (int k = 0; k < 8; ++k) {
      lo = ls[k] < lo ? ls[k] : lo;
      hi = hs[k] > hi ? hs[k] : hi;
    }
    nan = _mm256_movemask_ps(unordered) != 0;
  }
  for (; i < n; ++i) {
    const float v = x[i];
    nan |= v != v;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    if (!zero_seen && v == 0.0f) {
      zero = v;
      zero_seen = true;
    }
    const float r = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtps_ph(_mm_set_ss(v), _MM_FROUND_TO_NEAREST_INT)));
    if (left && r == 0.0f && v != 0.0f)
      *left = true;
    else
      y[i] = r;
  }
  // A zero extreme takes the sign of the first zero, as a scan in order finds it.
  if (!nan && lo == 0) lo = zero;
  if (!nan && hi == 0) hi = zero;
  return {lo, hi, nan};
}
#endif

// The float16 rounding from the non-empty float32 `src` into `out` (which may be `src`) by
// blocks on the thread pool, each block's extremes read as it is rounded: the extremes of
// `src` as value_range gives them when no NaN is among them, and the NaN flag.
FloatExtremes fp16_round_with_extremes(const Array& src, Array& out) {
  constexpr int64_t kBlock = 8192;
  const int64_t n = src.size();
  out.mutable_raw();
  const int64_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<FloatExtremes> part(static_cast<size_t>(blocks));
#if defined(__x86_64__)
  // The one pass over a tensor's own storage (a layer's output, just made); into fresh
  // storage (a constant's copy) the two steps, with which the proposal's peak stays lower.
  const bool f16c = session::has_f16c() && src.raw() == out.raw();
#else
  const bool f16c = false;
#endif
  parallel_for(blocks, grain_for(2 * kBlock), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t begin = b * kBlock, len = std::min(kBlock, n - begin);
      const size_t at = static_cast<size_t>(begin) * sizeof(float);
      const Array in(DType::float32, {len}, src.buffer(), src.offset() + at);
      Array to(DType::float32, {len}, out.buffer(), out.offset() + at);
#if defined(__x86_64__)
      if (f16c) {
        part[static_cast<size_t>(b)] = fp16_round_extremes_f16c(in.data<float>(), to.mutable_data<float>(), len);
        continue;
      }
#endif
      part[static_cast<size_t>(b)] = extremes_in_order(in.data<float>(), len);
      nativeops2::fake_fp16_into(in, to);
    }
  });
  return joined_extremes(part);
}

// fake_tensor; `target`, when given, is `tensor` itself and may take the result in its own
// storage: a float32 tensor no other array holds, writable, whose result keeps its type and
// shape. A float32 record then gives it back with no copy. `seen`, when given, takes the
// extremes a float16 rounding of a non-empty tensor met.
std::optional<Array> fake_impl(const Array& tensor, Array* target, const QuantRecord* par, const onnx::NodeProto* node,
                               const IRGraph* ir, double a, bool can_dump, std::optional<bool> dump_switch,
                               std::optional<FloatExtremes>* seen = nullptr) {
  const bool alone = target && tensor.dtype() == DType::float32 && tensor.writable_alone();
  Array* own = alone ? target : nullptr;  // where an element-wise result may go
  const std::string* name = nullptr;
  if (par && !par->empty() && has_key(*par, qkey::name)) name = &get_text(*par, qkey::name);
  std::optional<std::string> dump_path;
  if (can_dump && name && !name->empty() && dump_switch.value_or(dump_requested())) dump_path = _get_dump_q_path(*name);
  if (!par) return tensor;
  static const std::string none = "None";
  const std::string& shown = name ? *name : none;
  const Value* qmode = find_key(*par, qkey::qmode);
  auto qmode_is = [&](std::string_view v) { return qmode && qmode->is_text() && qmode->as_text() == v; };

  if (qmode_is(qval::use_mean_std)) {
    auto first = [&](std::string_view key) {
      const std::vector<double> v = get_reals(*par, key);
      if (v.empty()) fail("quant_tab['{}']['{}'] is empty", shown, key);
      return cast_value<int32_t>(v[0]);  // truncated toward zero
    };
    const int32_t mean = first(qkey::qmode_mean);
    const int32_t std = first(qkey::qmode_std);
    dump(dump_path, tensor);
    Array out = own ? *own : Array::uninitialized(DType::float32, tensor.shape());
    float* po = out.mutable_data<float>();
    visit_dtype(tensor.dtype(), [&]<class T>() {
      const T* p = tensor.data<T>();
      for (int64_t i = 0; i < tensor.size(); ++i) {
        // int32 difference (wrapping as numpy's), divided in double.
        const auto d =
            static_cast<int32_t>(static_cast<uint32_t>(cast_value<int32_t>(p[i])) - static_cast<uint32_t>(mean));
        po[i] = static_cast<float>(static_cast<double>(d) / static_cast<double>(std));
      }
    });
    return out;
  }

  const bool via_qmode = has_key(*par, qkey::qmode_dtype);
  const std::string& dtype = get_text(*par, via_qmode ? qkey::qmode_dtype : qkey::dtype);
  if (dtype == "float32") {
    dump(dump_path, tensor);
    return target && tensor.dtype() == DType::float32 ? tensor : tensor.astype(DType::float32);
  }
  if (dtype == "float16" || dtype == "bfloat16" || dtype == "tfloat32") {
    // The range is the tensor's before rounding (its storage may take the result), read only
    // for the warning: a float32 tensor's blocks give their extremes as they are rounded (the
    // range of one with a NaN is NaN, which does not warn).
    const bool ranged = dtype == "float16" && tensor.size() > 0;
    std::optional<std::pair<double, double>> range;
    Array r;
    if (tensor.dtype() == DType::float32) {
      r = own ? *own : Array::uninitialized(DType::float32, tensor.shape());
      if (ranged) {
        const FloatExtremes e = fp16_round_with_extremes(tensor, r);
        if (!e.nan) range = std::pair<double, double>(e.min, e.max);
        if (seen) *seen = e;
      } else {
        round_by_runs(dtype == "float16"    ? &nativeops2::fake_fp16_into
                      : dtype == "bfloat16" ? &nativeops2::fake_bfp16_into
                                            : &nativeops2::fake_tfp32_into,
                      tensor, r);
      }
    } else {
      if (ranged) {
        range = value_range(tensor);
        if (seen)
          *seen = std::isnan(range->first)
                      ? FloatExtremes{.nan = true}
                      : FloatExtremes{static_cast<float>(range->first), static_cast<float>(range->second), false};
      }
      if (own) {
        r = *own;
        auto* round = dtype == "float16"    ? &nativeops2::fake_fp16_in_place
                      : dtype == "bfloat16" ? &nativeops2::fake_bfp16_in_place
                                            : &nativeops2::fake_tfp32_in_place;
        round(r);
      } else {
        r = dtype == "float16"    ? nativeops2::fake_fp16(tensor)
            : dtype == "bfloat16" ? nativeops2::fake_bfp16(tensor)
                                  : nativeops2::fake_tfp32(tensor);
      }
    }
    dump(dump_path, r);
    // A run that watches (`seen`) says once what float16 left, in place of a line per tensor.
    if (range && !seen) {
      auto num = [&](double v) {
        return tensor.dtype() == DType::float32 ? float32_repr(static_cast<float>(v)) : float_repr(v);
      };
      const auto [lo, hi] = *range;
      if (std::isinf(lo) || std::isinf(hi))
        VEXALog::w(fmt::format("The range [{}, {}] of '{}' is out of the float16!", num(lo), num(hi), shown));
    }
    return r;
  }
  if (!is_quant_dtype(dtype)) return std::nullopt;

  if (is_empty_list(*par, qkey::scale) || is_empty_list(*par, qkey::zero_point)) {
    VEXALog::w(fmt::format("'{}' (dtype={}) missing scale/zero_point in quant_tab!", shown, dtype));
    return tensor;
  }
  const bool fuse = qmode_is(qval::fuse_mean_std);
  // One scale and zero point of a tensor no node places (a layer's activation): the kernel
  // takes the two numbers as they are, there is no layout to adjust.
  if (!node && !dump_path && !fuse)
    if (const std::optional<FakeScalar> one = fake_scalar(*par, a)) {
      if (!own) return apply_scalar(tensor, *one);
      Array out = *own;
      fake_scalar_into(out, out, *one);
      return out;
    }
  const Array scale = f32_list(*par, via_qmode ? qkey::qmode_scale : qkey::scale, a);
  const Array zp = f32_list(*par, via_qmode ? qkey::qmode_zero_point : qkey::zero_point);
  const ScaleZpLayout laid = _adjust_scale_zp(scale, zp, *par, shown, &tensor, node, ir);
  const auto [d_min, d_max] = get_dtype_min_max(dtype);

  if (laid.use_nativeops && !dump_path && !fuse) {
    Array zp_b = laid.zp;
    if (zp_b.shape() != laid.scale.shape()) zp_b = broadcast_copy(laid.zp, laid.scale.shape());
    // One scale and zero point for every element (a weight quantised per tensor): the same
    // kernel by runs on the thread pool.
    if (laid.scale.size() == 1 && zp_b.size() == 1 && laid.scale.ndim() <= tensor.ndim()) {
      const FakeScalar one{as_f32(laid.scale).data<float>()[0], as_f32(zp_b).data<float>()[0], d_min, d_max};
      if (!own) return apply_scalar(tensor, one);
      Array out = *own;
      fake_scalar_into(out, out, one);
      return out;
    }
    if (!own) return nativeops2::fake(as_f32(tensor), laid.scale, zp_b, d_min, d_max);
    Array out = *own;
    nativeops2::fake_in_place(out, laid.scale, zp_b, d_min, d_max);
    return out;
  }
  if (fuse && !dump_path) {
    if (std::optional<Array> out = fuse_mean_std_fake(tensor, *par, laid, d_min, d_max, own)) return out;
    // Integers of up to 16 bits (image bytes) are exact in float32, and their products with
    // the float32 multipliers are float32 as well: the one pass over a float32 copy, in that
    // copy, instead of the array path's temporaries in float32 and double.
    const DType t = tensor.dtype();
    if (t == DType::uint8 || t == DType::int8 || t == DType::uint16 || t == DType::int16) {
      Array f = tensor.astype(DType::float32);
      if (std::optional<Array> out = fuse_mean_std_fake(f, *par, laid, d_min, d_max, &f)) return out;
    }
  }
  const Array q = fuse ? fuse_mean_std_codes(tensor, *par, d_min, d_max)
                       : quantise_array(as_f32(tensor), laid.scale, laid.zp, static_cast<double>(d_min),
                                        static_cast<double>(d_max));
  if (dump_path) dump(dump_path, codes_as(q, dtype, d_min, d_max));
  return dequantise_array(q, laid.scale, laid.zp);
}

}  // namespace

std::string _get_dump_q_path(std::string_view name) {
  make_folders("dump_q/simulator", "the tensor dump folder of DUMP_Q=1");
  return "dump_q/simulator/" + tensor_file_stem(name) + ".npy";
}

std::optional<FakeScalar> fake_scalar(const QuantRecord& par, double a) {
  if (par.empty()) return std::nullopt;
  if (const Value* qmode = find_key(par, qkey::qmode);
      qmode && qmode->is_text() && (qmode->as_text() == qval::use_mean_std || qmode->as_text() == qval::fuse_mean_std))
    return std::nullopt;
  const bool via_qmode = has_key(par, qkey::qmode_dtype);
  const Value* dtype = find_key(par, via_qmode ? qkey::qmode_dtype : qkey::dtype);
  if (!dtype || !dtype->is_text() || !is_quant_dtype(dtype->as_text())) return std::nullopt;
  const Value* qmethod = find_key(par, qkey::qmethod);
  if (!qmethod || !qmethod->is_text() || qmethod->as_text() == qval::channel) return std::nullopt;
  const auto one = single_scale_zp(par, via_qmode, a);
  if (!one) return std::nullopt;
  const auto [d_min, d_max] = get_dtype_min_max(dtype->as_text());
  return FakeScalar{one->first, one->second, d_min, d_max};
}

void fake_scalar_in_place(Array& tensor, const FakeScalar& p) {
  if (tensor.dtype() == DType::float32 && tensor.writable_alone())
    fake_scalar_into(tensor, tensor, p);
  else
    tensor = apply_scalar(tensor, p);
}

void fake_scalar_over(Array& tensor, const FakeScalar& p) {
  if (tensor.dtype() != DType::float32 || tensor.readonly())
    fail("fake quantisation over a tensor's own storage needs a writable float32 tensor, not {}{}",
         dtype_name(tensor.dtype()), tensor.readonly() ? " (read-only)" : "");
  fake_scalar_into(tensor, tensor, p);
}

void fake_scalar_to(const Array& src, Array& out, const FakeScalar& p) {
  if (src.dtype() != DType::float32 || out.dtype() != DType::float32 || out.readonly() || src.shape() != out.shape())
    fail("fake quantisation into another array needs float32 arrays of one shape, writable, not {} {} into {} {}{}",
         dtype_name(src.dtype()), shape_str(src.shape()), dtype_name(out.dtype()), shape_str(out.shape()),
         out.readonly() ? " (read-only)" : "");
  fake_scalar_into(src, out, p);
}

void fake_scalar_runs_to(const Array& src, Array& out, const FakeScalar& p,
                         std::span<const std::pair<int64_t, int64_t>> runs) {
  if (src.dtype() != DType::float32 || out.dtype() != DType::float32 || out.readonly() || src.shape() != out.shape())
    fail(
        "fake quantisation of runs into another array needs float32 arrays of one shape, writable, not {} {} into {} "
        "{}{}",
        dtype_name(src.dtype()), shape_str(src.shape()), dtype_name(out.dtype()), shape_str(out.shape()),
        out.readonly() ? " (read-only)" : "");
  if (runs.empty()) return;
  int64_t n = 0;
  for (const auto& [begin, end] : runs) n += end - begin;
  const auto count = static_cast<int64_t>(runs.size());
  parallel_for(count, grain_for(std::max<int64_t>(1, n / count)), [&](int64_t r0, int64_t r1) {
    nativeops2::fake_runs_into(src, p.scale, p.zero_point, p.d_min, p.d_max, out,
                               runs.subspan(static_cast<size_t>(r0), static_cast<size_t>(r1 - r0)));
  });
}

bool Float16ByRuns::takes(const QuantRecord& par) {
#if defined(__x86_64__)
  if (par.empty() || !session::has_f16c() || text_is(par, qkey::qmode, qval::use_mean_std)) return false;
  const Value* dtype = find_key(par, has_key(par, qkey::qmode_dtype) ? qkey::qmode_dtype : qkey::dtype);
  return dtype && dtype->is_text() && dtype->as_text() == "float16";
#else
  return false;
#endif
}

void Float16ByRuns::run(Array& run) {
#if defined(__x86_64__)
  if (run.size() == 0) return;
  float* x = run.mutable_data<float>();
  bool left = false;
  const FloatExtremes e = fp16_round_extremes_f16c(x, x, run.size(), &left);
  const float lo = e.min, hi = e.max;
  if (e.nan) nan_.store(true, std::memory_order_relaxed);
  if (left) left_.store(true, std::memory_order_relaxed);
  for (float l = lo_.load(std::memory_order_relaxed); lo < l && !lo_.compare_exchange_weak(l, lo);) {
  }
  for (float h = hi_.load(std::memory_order_relaxed); hi > h && !hi_.compare_exchange_weak(h, hi);) {
  }
#else
  fail("the float16 rounding by runs needs the F16C conversions");
#endif
}

void Float16ByRuns::finish(Array& value, bool channels_last) const {
#if defined(__x86_64__)
  if (value.size() == 0) return;
  float lo = lo_.load(), hi = hi_.load();
  if (!nan_.load() && (std::isinf(lo) || std::isinf(hi))) {
    // A zero extreme takes the sign of the first zero in plain order: the values left as
    // they were keep the zeros those of the value before rounding.
    if (lo == 0 || hi == 0) {
      const float* p = value.data<float>();
      const int64_t c = channels_last ? value.shape().back() : 1;
      const int64_t images = channels_last ? value.shape().front() : 1;
      const int64_t pixels = value.size() / std::max<int64_t>(1, images * c);
      float zero = 0.0f;
      bool found = false;
      for (int64_t n = 0; n < images && !found; ++n)
        for (int64_t ch = 0; ch < c && !found; ++ch)
          for (int64_t q = 0; q < pixels && !found; ++q)
            if (const float v = p[(n * pixels + q) * c + ch]; v == 0.0f) {
              zero = v;
              found = true;
            }
      if (lo == 0) lo = zero;
      if (hi == 0) hi = zero;
    }
    // The warning fake_tensor gives for a value of these extremes.
    Array extremes = Array::uninitialized(DType::float32, {2});
    extremes.mutable_data<float>()[0] = lo;
    extremes.mutable_data<float>()[1] = hi;
    (void)fake_tensor(extremes, par_);
  }
  if (left_.load()) {
    float* x = value.mutable_data<float>();
    (void)fp16_round_extremes_f16c(x, x, value.size());
  }
#else
  (void)value;
  (void)channels_last;
#endif
}

std::optional<FoldedScalar> folded_scalar(const QuantRecord& par) {
  if (par.empty() || !text_is(par, qkey::qmode, qval::fuse_mean_std)) return std::nullopt;
  try {
    const bool via_qmode = has_key(par, qkey::qmode_dtype);
    const Value* dtype = find_key(par, via_qmode ? qkey::qmode_dtype : qkey::dtype);
    if (!dtype || !dtype->is_text() || !is_quant_dtype(dtype->as_text())) return std::nullopt;
    const Value* qmethod = find_key(par, qkey::qmethod);
    if (!qmethod || !qmethod->is_text() || qmethod->as_text() == qval::channel) return std::nullopt;
    if (is_empty_list(par, qkey::scale) || is_empty_list(par, qkey::zero_point)) return std::nullopt;
    const auto one = single_scale_zp(par, via_qmode, 1.0);
    if (!one) return std::nullopt;
    const auto [d_min, d_max] = get_dtype_min_max(dtype->as_text());
    return fold_parameters(par, one->first, one->second, d_min, d_max);
  } catch (const std::exception&) {
    return std::nullopt;  // fake_tensor reports what is wrong with the record
  }
}

bool folded_scalar_in_place(Array& tensor, const FoldedScalar& p) {
  if (!folded_fits(tensor.dtype(), tensor.shape(), p)) return false;
  const bool alone = tensor.writable_alone();
  Array out = alone ? tensor : Array::uninitialized(DType::float32, tensor.shape());
  folded_run(tensor.data<float>(), out.mutable_data<float>(), tensor.shape(), false, p);
  tensor = std::move(out);
  return true;
}

std::optional<Array> folded_scalar_from(const void* data, const Shape& shape, bool channels_last,
                                        const FoldedScalar& p) {
  if ((channels_last && shape.size() != 4) || !folded_fits(DType::float32, shape, p)) return std::nullopt;
  Array out = Array::uninitialized(DType::float32, shape);
  folded_run(static_cast<const float*>(data), out.mutable_data<float>(), shape, channels_last, p);
  return out;
}

std::optional<Array> fake_tensor(const Array& tensor, const QuantRecord* par, const onnx::NodeProto* node,
                                 const IRGraph* ir, double a, bool can_dump, std::optional<bool> dump) {
  return fake_impl(tensor, nullptr, par, node, ir, a, can_dump, dump);
}

bool fake_tensor_in_place(Array& tensor, const QuantRecord* par, const onnx::NodeProto* node, const IRGraph* ir,
                          double a, bool can_dump, std::optional<bool> dump) {
  std::optional<Array> r = fake_impl(tensor, &tensor, par, node, ir, a, can_dump, dump);
  if (!r) return false;
  tensor = std::move(*r);
  return true;
}

bool fake_tensor_in_place(Array& tensor, const QuantRecord* par, std::optional<FloatExtremes>& seen, const IRGraph* ir,
                          bool can_dump, std::optional<bool> dump) {
  std::optional<Array> r = fake_impl(tensor, &tensor, par, nullptr, ir, 1.0, can_dump, dump, &seen);
  if (!r) return false;
  tensor = std::move(*r);
  return true;
}

Array simu_symmetric(const Array& q_tensor, const IRGraph& ir, const QuantRecord* par,
                     const std::function<std::string()>& node0_name) {
  if (!par || par->empty() || !text_is(*par, qkey::qmode, qval::symmetric)) return q_tensor;
  const std::string node0 = node0_name();
  if (node0 != get_text(*par, qkey::qmode_op_name)) return q_tensor;
  // A private copy, nested conversion entries included: the record never sees "sym" values.
  QuantRecord par_new = *par;
  set_text(par_new, qkey::qtype, qval::sym);
  cal_scale_zp(ir, par_new);
  std::optional<Array> r = fake_tensor(q_tensor, &par_new);
  if (!r) fail("The record of '{}' has no format to simulate", record_label(par_new));
  return *r;
}

namespace {

// The kernels' internal tensors (uxSDPAttention's, uxNorm's on "t3") pass through their
// records as the layer outputs do. Installed with this file, which every caller of
// fake_tensor links: the kernels' library does not link this one.
Array fake_intermediate(const Array& value, const QuantRecord& par) {
  std::optional<Array> out = fake_tensor(value, &par);
  if (!out)
    fail("The quantisation record of the internal tensor '{}' names a format that cannot be simulated",
         has_key(par, qkey::name) ? get_text(par, qkey::name) : std::string("None"));
  return std::move(*out);
}

[[maybe_unused]] const bool kIntermediateFakeInstalled = (kernels::set_intermediate_fake(&fake_intermediate), true);

}  // namespace

}  // namespace vexa
