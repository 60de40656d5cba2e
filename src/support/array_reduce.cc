// Reductions over axes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "support/array_math.h"
#include "support/format.h"
#include "support/scalar_ops.h"
#include "support/vec_math.h"

namespace vexa {

namespace {

int64_t prod(std::span<const int64_t> dims) {
  int64_t p = 1;
  for (int64_t d : dims) p *= d;
  return p;
}

template <class T>
inline constexpr bool is_float_like_v =
    std::is_floating_point_v<T> || std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

// f(i0 + i, o0 + o) for every element i (flat, in order) of a block of `shape`, o its
// output element; out_strides hold 0 for reduced axes.
template <class F>
void reduce_block(const Shape& shape, const std::vector<int64_t>& out_strides, int64_t i0, int64_t o0, F& f) {
  const size_t r = shape.size();
  if (r == 0) {
    f(i0, o0);
    return;
  }
  const int64_t total = prod(shape);
  const int64_t w = shape[r - 1], ws = out_strides[r - 1];
  std::vector<int64_t> idx(r, 0);
  int64_t base = o0;
  for (int64_t i = 0; i < total; i += w) {
    for (int64_t k = 0; k < w; ++k) f(i0 + i + k, base + k * ws);
    for (size_t d = r - 1; d-- > 0;) {
      base += out_strides[d];
      if (++idx[d] < shape[d]) break;
      base -= out_strides[d] * shape[d];
      idx[d] = 0;
    }
  }
}

// f(i, o) for every input element i with o its output element. The leading kept axes
// split the work: each of their positions owns one block of the input and a disjoint
// block of the output.
template <class F>
void for_each_reduced(const Shape& shape, const std::vector<int64_t>& out_strides, LoopRunner runner, F&& f) {
  if (prod(shape) == 0) return;
  size_t lead = 0;
  while (lead < shape.size() && out_strides[lead] != 0) ++lead;
  const Shape sub(shape.begin() + static_cast<std::ptrdiff_t>(lead), shape.end());
  const std::vector<int64_t> sub_strides(out_strides.begin() + static_cast<std::ptrdiff_t>(lead), out_strides.end());
  const int64_t in_block = prod(sub);
  const int64_t out_block = lead > 0 ? out_strides[lead - 1] : 0;
  runner(prod(std::span(shape).first(lead)), grain_for(in_block), [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) reduce_block(sub, sub_strides, b * in_block, b * out_block, f);
  });
}

template <class T>
void reduce_typed(const Array& in, Array& out, const std::vector<int64_t>& out_strides, int64_t count, ReduceOp op,
                  LoopRunner runner) {
  const T* x = in.data<T>();
  T* y = out.mutable_data<T>();
  const auto n_out = static_cast<size_t>(out.size());
  const auto each = [&](auto&& f) { for_each_reduced(in.shape(), out_strides, runner, f); };
  if constexpr (is_float_like_v<T>) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double init = op == ReduceOp::max || op == ReduceOp::log_sum_exp ? -inf
                        : op == ReduceOp::min                              ? inf
                        : op == ReduceOp::prod                             ? 1.0
                                                                           : 0.0;
    std::vector<double> acc(n_out, init);
    auto val = [&](int64_t i) { return static_cast<double>(cast_value<double>(x[i])); };
    switch (op) {
      case ReduceOp::sum:
      case ReduceOp::mean:
      case ReduceOp::log_sum: each([&](int64_t i, int64_t o) { acc[o] += val(i); }); break;
      case ReduceOp::sum_square:
      case ReduceOp::l2: each([&](int64_t i, int64_t o) { acc[o] += val(i) * val(i); }); break;
      case ReduceOp::l1: each([&](int64_t i, int64_t o) { acc[o] += std::fabs(val(i)); }); break;
      case ReduceOp::prod: each([&](int64_t i, int64_t o) { acc[o] *= val(i); }); break;
      case ReduceOp::max:
      case ReduceOp::min:
        each([&](int64_t i, int64_t o) {
          const double v = val(i);
          if (std::isnan(acc[o])) return;  // NaN propagates
          if (std::isnan(v) || (op == ReduceOp::max ? v > acc[o] : v < acc[o])) acc[o] = v;
        });
        break;
      case ReduceOp::log_sum_exp: {
        std::vector<double> mx(n_out, -inf);
        each([&](int64_t i, int64_t o) { mx[o] = std::max(mx[o], val(i)); });
        std::fill(acc.begin(), acc.end(), 0.0);
        each([&](int64_t i, int64_t o) {
          if (std::isfinite(mx[o])) acc[o] += std::exp(val(i) - mx[o]);
        });
        for (size_t o = 0; o < n_out; ++o) acc[o] = std::isfinite(mx[o]) ? mx[o] + std::log(acc[o]) : mx[o];
        break;
      }
    }
    for (size_t o = 0; o < n_out; ++o) {
      double v = acc[o];
      if (op == ReduceOp::mean)
        v /= static_cast<double>(count);
      else if (op == ReduceOp::l2)
        v = std::sqrt(v);
      else if (op == ReduceOp::log_sum)
        v = std::log(v);
      y[o] = cast_value<T>(v);
    }
  } else {
    // 4-bit integers compute as int.
    constexpr bool kInt4 = std::is_same_v<T, int4_t> || std::is_same_v<T, uint4_t>;
    using S = std::conditional_t<kInt4, int, T>;
    auto val = [&](int64_t i) { return static_cast<S>(x[i]); };
    if (op == ReduceOp::max || op == ReduceOp::min) {
      std::vector<S> acc(n_out, op == ReduceOp::max ? std::numeric_limits<S>::lowest() : std::numeric_limits<S>::max());
      if constexpr (std::is_same_v<T, int4_t>) std::fill(acc.begin(), acc.end(), op == ReduceOp::max ? -8 : 7);
      if constexpr (std::is_same_v<T, uint4_t>) std::fill(acc.begin(), acc.end(), op == ReduceOp::max ? 0 : 15);
      each([&](int64_t i, int64_t o) {
        acc[o] = op == ReduceOp::max ? std::max(acc[o], val(i)) : std::min(acc[o], val(i));
      });
      for (size_t o = 0; o < n_out; ++o) y[o] = cast_value<T>(acc[o]);
    } else if (op == ReduceOp::sum || op == ReduceOp::mean || op == ReduceOp::prod || op == ReduceOp::sum_square ||
               op == ReduceOp::l1) {
      std::vector<uint64_t> acc(n_out, op == ReduceOp::prod ? 1 : 0);
      each([&](int64_t i, int64_t o) {
        const auto v = static_cast<uint64_t>(static_cast<int64_t>(val(i)));
        if (op == ReduceOp::prod)
          acc[o] *= v;
        else if (op == ReduceOp::sum_square)
          acc[o] += v * v;
        else if (op == ReduceOp::l1)
          acc[o] += val(i) < S(0) ? uint64_t{0} - v : v;
        else
          acc[o] += v;
      });
      for (size_t o = 0; o < n_out; ++o) {
        uint64_t v = acc[o];
        if (op == ReduceOp::mean) {
          if constexpr (std::is_signed_v<S>) {
            const auto sv = static_cast<int64_t>(v);  // mean of in-range values cannot overflow
            v = static_cast<uint64_t>(count > 0 ? sv / count : 0);
          } else {
            v = count > 0 ? v / static_cast<uint64_t>(count) : 0;
          }
        }
        y[o] = cast_value<T>(static_cast<int64_t>(v));
      }
    } else {
      std::vector<double> acc(n_out, 0.0);
      std::vector<double> mx(n_out, -std::numeric_limits<double>::infinity());
      if (op == ReduceOp::log_sum_exp)
        each([&](int64_t i, int64_t o) { mx[o] = std::max(mx[o], static_cast<double>(val(i))); });
      each([&](int64_t i, int64_t o) {
        const auto v = static_cast<double>(val(i));
        acc[o] += op == ReduceOp::l2 ? v * v : op == ReduceOp::log_sum ? v : std::exp(v - mx[o]);
      });
      for (size_t o = 0; o < n_out; ++o) {
        const double v = op == ReduceOp::l2        ? std::sqrt(acc[o])
                         : op == ReduceOp::log_sum ? std::log(acc[o])
                                                   : mx[o] + std::log(acc[o]);
        y[o] = cast_value<T>(std::nearbyint(v));
      }
    }
  }
}

}  // namespace

Array reduce(const Array& a, ReduceOp op, const std::vector<int64_t>& axes, bool keepdims, LoopRunner runner) {
  const int64_t rank = a.ndim();
  const auto r = static_cast<size_t>(rank);
  std::vector<bool> reduced(r, axes.empty());
  for (int64_t axis : axes) {
    const int64_t ax = axis < 0 ? axis + rank : axis;
    if (ax < 0 || ax >= rank) fail("axis {} is out of bounds for array of dimension {}", axis, rank);
    if (reduced[static_cast<size_t>(ax)]) fail("duplicate value in 'axis': {}", axis);
    reduced[static_cast<size_t>(ax)] = true;
  }
  Shape out_shape;
  int64_t count = 1;
  for (size_t d = 0; d < r; ++d) {
    if (reduced[d]) count *= a.shape()[d];
    if (!reduced[d])
      out_shape.push_back(a.shape()[d]);
    else if (keepdims)
      out_shape.push_back(1);
  }
  // Strides of the output seen from the input's axes (0 on reduced axes).
  std::vector<int64_t> out_strides(r, 0);
  int64_t acc = 1;
  for (size_t d = r; d-- > 0;)
    if (!reduced[d]) {
      out_strides[d] = acc;
      acc *= a.shape()[d];
    }
  Array out(a.dtype(), out_shape);
  visit_dtype<kNumericTypes | kInt4Types>(
      a.dtype(), [&]<class T>() { reduce_typed<T>(a, out, out_strides, count, op, runner); }, "reduction");
  return out;
}

namespace {

// The extremes of x[b, e) by value and whether a NaN is among them: four eight-lane running
// minima and maxima, each lane keeping the first of equal values (v < l ? v : l), folded at
// the end. Minima and maxima are exact: any split of the elements gives the same values but
// for the sign of a zero extreme, which the caller takes from the array.
// (The eight-lane values never cross a call: their ABI does not matter. The warning comes at
// the end of the file, so it stays off for the rest of it.)
#pragma GCC diagnostic ignored "-Wpsabi"
VEXA_AVX2_CLONES
void extremes_of(const float* x, int64_t b, int64_t e, float& lo, float& hi, bool& any_nan) {
  using vmath::f32x8;
  using vmath::i32x8;
  using vmath::load_f32x8;
  lo = hi = x[b];
  any_nan = false;
  int64_t i = b;
  if (e - b >= 32) {
    const f32x8 first = vmath::splat(x[b]);
    f32x8 l[4] = {first, first, first, first}, h[4] = {first, first, first, first};
    i32x8 nan{};
    for (; i + 32 <= e; i += 32)
      for (int k = 0; k < 4; ++k) {
        const f32x8 v = load_f32x8(x + i + 8 * k);
        nan |= v != v;
        l[k] = v < l[k] ? v : l[k];
        h[k] = v > h[k] ? v : h[k];
      }
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 8; ++j) {
        lo = l[k][j] < lo ? l[k][j] : lo;
        hi = h[k][j] > hi ? h[k][j] : hi;
        any_nan |= nan[j] != 0;
      }
  }
  for (; i < e; ++i) {
    const float v = x[i];
    any_nan |= v != v;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
}

}  // namespace

Extremes min_max(const Array& a, LoopRunner runner) {
  if (a.size() == 0) fail("zero-size array to reduction operation minimum which has no identity");
  Extremes out;
  visit_dtype<kNumericTypes | kInt4Types>(
      a.dtype(),
      [&]<class T>() {
        // Float types reduce in their own type (the comparisons are exact), integers as int64.
        using S =
            std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, uint64_t>, T,
                               std::conditional_t<is_float_like_v<T>, float, int64_t>>;
        const T* x = a.data<T>();
        const int64_t n = a.size();
        // A float32 chunk is reduced at about ten elements a nanosecond: waking the pool pays
        // from a few hundred thousand on.
        const int64_t grain = grain_for(1, std::is_same_v<T, float> ? 1 << 18 : 1 << 16);
        const int64_t n_chunks = (n + grain - 1) / grain;
        std::vector<S> lo(static_cast<size_t>(n_chunks)), hi(static_cast<size_t>(n_chunks));
        std::vector<char> nan(static_cast<size_t>(n_chunks), 0);
        runner(n_chunks, 1, [&](int64_t c0, int64_t c1) {
          for (int64_t c = c0; c < c1; ++c) {
            const int64_t b = c * grain, e = std::min(n, b + grain);
            if constexpr (std::is_same_v<T, float>) {
              bool any_nan = false;
              extremes_of(x, b, e, lo[static_cast<size_t>(c)], hi[static_cast<size_t>(c)], any_nan);
              nan[static_cast<size_t>(c)] = any_nan;
              continue;
            }
            S l = cast_value<S>(x[b]), h = l;
            bool any_nan = false;
            for (int64_t i = b; i < e; ++i) {
              const S v = cast_value<S>(x[i]);
              if constexpr (std::is_floating_point_v<S>) any_nan |= v != v;
              l = v < l ? v : l;
              h = v > h ? v : h;
            }
            lo[static_cast<size_t>(c)] = l;
            hi[static_cast<size_t>(c)] = h;
            nan[static_cast<size_t>(c)] = any_nan;
          }
        });
        S l = lo[0], h = hi[0];
        bool any_nan = false;
        for (size_t c = 0; c < lo.size(); ++c) {
          any_nan |= nan[c] != 0;
          l = lo[c] < l ? lo[c] : l;
          h = hi[c] > h ? hi[c] : h;
        }
        // The lanes keep the first of equal values within a lane only: of the two zeros,
        // the first of the array counts.
        if constexpr (std::is_same_v<T, float>)
          if (!any_nan && (l == 0 || h == 0)) {
            const float* z = std::find(x, x + n, 0.0f);
            if (l == 0) l = *z;
            if (h == 0) h = *z;
          }
        out.min = any_nan ? std::nan("") : static_cast<double>(l);
        out.max = any_nan ? std::nan("") : static_cast<double>(h);
      },
      "min_max");
  return out;
}

namespace {

// The extremes before and after an activation applied in place: Relu (`relu`, as its kernel
// computes it: x > 0 ? x : 0, so -0 and NaN give +0) or numpy's clip to [lo, hi].
template <bool relu>
[[gnu::always_inline]] inline void activation_extremes_of(float* x, int64_t n, float lo, float hi, FloatExtremes& in,
                                                          FloatExtremes& out) {
  using vmath::f32x8;
  using vmath::i32x8;
  const auto act = [&](float v) { return relu ? (v > 0.0f ? v : 0.0f) : clip_value(v, lo, hi); };
  in.min = in.max = x[0];
  out.min = out.max = act(x[0]);
  in.nan = out.nan = false;
  int64_t i = 0;
  if (n >= 8) {
    const f32x8 vlo = vmath::splat(relu ? 0.0f : lo), vhi = vmath::splat(hi);
    f32x8 il = vmath::splat(in.min), ih = il, ol = vmath::splat(out.min), oh = ol;
    i32x8 inan{}, onan{};
    for (; i + 8 <= n; i += 8) {
      const f32x8 v = vmath::load_f32x8(x + i);
      inan |= v != v;
      il = v < il ? v : il;
      ih = v > ih ? v : ih;
      f32x8 c;
      if constexpr (relu) {
        c = v > vlo ? v : vlo;
      } else {
        const f32x8 m = v < vlo ? vlo : v;
        c = vhi < m ? vhi : m;
      }
      vmath::store_f32x8(x + i, c);
      onan |= c != c;
      ol = c < ol ? c : ol;
      oh = c > oh ? c : oh;
    }
    for (int j = 0; j < 8; ++j) {
      in.min = il[j] < in.min ? il[j] : in.min;
      in.max = ih[j] > in.max ? ih[j] : in.max;
      out.min = ol[j] < out.min ? ol[j] : out.min;
      out.max = oh[j] > out.max ? oh[j] : out.max;
      in.nan |= inan[j] != 0;
      out.nan |= onan[j] != 0;
    }
  }
  for (; i < n; ++i) {
    const float v = x[i], c = act(v);
    in.nan |= v != v;
    in.min = v < in.min ? v : in.min;
    in.max = v > in.max ? v : in.max;
    x[i] = c;
    out.nan |= c != c;
    out.min = c < out.min ? c : out.min;
    out.max = c > out.max ? c : out.max;
  }
}

}  // namespace

VEXA_AVX2_CLONES
FloatExtremes clip_extremes(float* x, int64_t n, float lo, float hi, FloatExtremes& before) {
  FloatExtremes after;
  activation_extremes_of<false>(x, n, lo, hi, before, after);
  return after;
}

VEXA_AVX2_CLONES
FloatExtremes relu_extremes(float* x, int64_t n, FloatExtremes& before) {
  FloatExtremes after;
  activation_extremes_of<true>(x, n, 0.0f, 0.0f, before, after);
  return after;
}

FloatExtremes float_extremes(const float* x, int64_t n) {
  FloatExtremes e;
  extremes_of(x, 0, n, e.min, e.max, e.nan);
  return e;
}

FloatExtremes float_extremes(const float* x, int64_t n, LoopRunner runner) {
  constexpr int64_t kBlock = 4096;
  const int64_t blocks = (n + kBlock - 1) / kBlock;
  if (blocks < 2) return float_extremes(x, n);
  std::vector<FloatExtremes> part(static_cast<size_t>(blocks));
  runner(blocks, grain_for(kBlock), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b)
      part[static_cast<size_t>(b)] = float_extremes(x + b * kBlock, std::min(kBlock, n - b * kBlock));
  });
  return joined_extremes(part);
}

FloatExtremes joined_extremes(const std::vector<FloatExtremes>& parts) {
  FloatExtremes e = parts.at(0);
  for (const FloatExtremes& p : parts) {
    e.min = p.min < e.min ? p.min : e.min;
    e.max = p.max > e.max ? p.max : e.max;
    e.nan |= p.nan;
  }
  return e;
}

float first_plain_zero(const Array& held, bool channels_last) {
  const float* x = held.data<float>();
  if (!channels_last || held.ndim() < 2) {
    const float* z = std::find(x, x + held.size(), 0.0f);
    if (z == x + held.size()) fail("a value with a zero extreme holds no zero");
    return *z;
  }
  const Shape& s = held.shape();
  const int64_t n = s.front(), c = s.back();
  const int64_t inner = held.size() / (n * c);
  for (int64_t b = 0; b < n; ++b)
    for (int64_t ch = 0; ch < c; ++ch) {
      const float* p = x + b * inner * c + ch;
      for (int64_t i = 0; i < inner; ++i)
        if (p[i * c] == 0) return p[i * c];
    }
  fail("a channels-last value with a zero extreme holds no zero");
}

Extremes plain_min_max(const Array& held, bool channels_last, LoopRunner runner) {
  Extremes e = min_max(held, runner);
  if (!channels_last || held.dtype() != DType::float32 || held.ndim() < 2 || (e.min != 0 && e.max != 0)) return e;
  const double zero = first_plain_zero(held, true);
  if (e.min == 0) e.min = zero;
  if (e.max == 0) e.max = zero;
  return e;
}

}  // namespace vexa
