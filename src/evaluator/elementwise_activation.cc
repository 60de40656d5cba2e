// Activation kernels: the rectifier family, sigmoids, soft functions, PRelu and Clip.
#include <cmath>
#include <limits>

#include "evaluator/avx2_fma.h"
#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"
#include "evaluator/nn_activation.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"

namespace vexa::session::ew {

void relu(KernelContext& ctx) {
  // +0 for every value up to 0 (-0 too); NaN stays NaN. Integer inputs from opset 14.
  if (ctx.opset() >= 14)
    unary<kFloatTypes | kSignedTypes>(ctx, []<class T>(T x) -> T { return x <= T(0) ? T(0) : x; });
  else
    unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return x <= T(0) ? T(0) : x; });
}

void leaky_relu(KernelContext& ctx) {
  const float alpha = ctx.attr_float("alpha", 0.01f);
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> T { return x < T(0) ? static_cast<T>(alpha) * x : x; });
}

void elu(KernelContext& ctx) {
  const float alpha = ctx.attr_float("alpha", 1.0f);
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> T { return x < T(0) ? static_cast<T>(alpha) * std::expm1(x) : x; });
}

void selu(KernelContext& ctx) {
  const float alpha = ctx.attr_float("alpha", 1.67326319217681884765625f);
  const float gamma = ctx.attr_float("gamma", 1.05070102214813232421875f);
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> T {
    const T g = static_cast<T>(gamma), a = static_cast<T>(alpha);
    return x > T(0) ? g * x : g * (a * std::exp(x) - a);
  });
}

void celu(KernelContext& ctx) {
  const float alpha = ctx.attr_float("alpha", 1.0f);
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> T {
    const T a = static_cast<T>(alpha);
    return std::max(T(0), x) + std::min(T(0), a * std::expm1(x / a));
  });
}

namespace {

VEXA_AVX2_FMA_BEGIN

// y = op(x) over n values, eight lanes at a time (the last few in masked lanes).
template <class Op>
void span8(const float* x, float* y, int64_t n, const Op& op) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, op(_mm256_loadu_ps(x + i)));
  if (i < n) {
    const __m256i mask =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_ps(y + i, mask, op(_mm256_maskload_ps(x + i, mask)));
  }
}

struct SigmoidOp {
  __m256 operator()(__m256 v) const { return nn::sigmoid8(v); }
};

struct HardSigmoidOp {
  float alpha, beta;
  __m256 operator()(__m256 v) const { return nn::hard_sigmoid8(v, alpha, beta); }
};

// The Sigmoid of n values, sixteen lanes at a time where the machine has AVX-512F.
void sigmoid_span(const float* x, float* y, int64_t n) {
  if (has_avx512f()) return nn::sigmoid_span16(x, y, n, false);
  span8(x, y, n, SigmoidOp{});
}

void hard_sigmoid_span(const float* x, float* y, int64_t n, float alpha, float beta) {
  span8(x, y, n, HardSigmoidOp{alpha, beta});
}

VEXA_AVX2_FMA_END

// A float32 unary kernel on a vector kernel `span` (over ranges of the values), a
// channels-last input kept so; false where the machine or the fast paths are not there.
template <class Span>
bool unary_fast(KernelContext& ctx, const Span& span) {
  if (!fast::enabled() || !has_avx2_fma() || !ctx.has_input(0) || ctx.input_dtype(0) != DType::float32) return false;
  const bool cl = ctx.input_is_cl(0);
  const Array& x = cl ? ctx.input_cl(0) : ctx.input(0);
  std::optional<Array> reused = cl ? ctx.reuse_input_cl(0) : std::nullopt;
  Array out = cl ? (reused ? *reused : Array::uninitialized(DType::float32, x.shape()))
                 : output_over(ctx, 0, DType::float32, x.shape());
  const float* px = x.data<float>();
  float* py = out.mutable_data<float>();
  parallel_for((x.size() + 7) / 8, int64_t{1} << 12,
               [&](int64_t b0, int64_t b1) { span(px + 8 * b0, py + 8 * b0, std::min(x.size(), 8 * b1) - 8 * b0); });
  fast::note_taken();
  if (cl)
    ctx.set_output_cl(0, std::move(out));
  else
    ctx.outputs = {std::move(out)};
  return true;
}

// Sigmoid on the vector kernel: within a few units in the last place of the reference's.
bool sigmoid_fast(KernelContext& ctx) { return unary_fast(ctx, sigmoid_span); }

}  // namespace

void sigmoid(KernelContext& ctx) {
  if (sigmoid_fast(ctx)) return;
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T {
    if (x >= T(0)) return T(1) / (T(1) + std::exp(-x));
    const T e = std::exp(x);
    return e / (T(1) + e);
  });
}

void hard_sigmoid(KernelContext& ctx) {
  const float alpha = ctx.attr_float("alpha", 0.2f), beta = ctx.attr_float("beta", 0.5f);
  // The vector kernel gives the reference's values.
  if (unary_fast(ctx, [=](const float* x, float* y, int64_t n) { hard_sigmoid_span(x, y, n, alpha, beta); })) return;
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> T {
    return std::max(T(0), std::min(T(1), static_cast<T>(alpha) * x + static_cast<T>(beta)));
  });
}

void hard_swish(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return x * std::max(T(0), std::min(T(1), x / T(6) + T(0.5))); });
}

// log(1 + exp(x)) without overflow for large x.
template <class T>
T softplus_of(T x) {
  return x > T(0) ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

void softplus(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return softplus_of(x); });
}

void softsign(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return x / (T(1) + std::fabs(x)); });
}

void thresholded_relu(KernelContext& ctx) {
  const float alpha = ctx.attr_float("alpha", 1.0f);
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> T { return x > static_cast<T>(alpha) ? x : T(0); });
}

void mish(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return x * std::tanh(softplus_of(x)); });
}

// Integer inputs are compared and shifted in double, then converted back.
void shrink(KernelContext& ctx) {
  const double lambd = ctx.attr_float("lambd", 0.5f), bias = ctx.attr_float("bias", 0.0f);
  unary<kNumericTypes>(ctx, [=]<class T>(T x) -> T {
    if constexpr (std::is_floating_point_v<T>) {
      const T l = static_cast<T>(lambd), b = static_cast<T>(bias);
      return x < -l ? x + b : x > l ? x - b : T(0);
    } else {
      const double v = static_cast<double>(x);
      return cast_value<T>(v < -lambd ? v + bias : v > lambd ? v - bias : 0.0);
    }
  });
}

// The slope broadcasts onto the input (numpy rules); before opset 7 a one-dimensional
// slope holds one value per channel (axis 1).
void prelu(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  Array slope = same_type_input(ctx, 1);
  if (ctx.opset() < 7 && slope.ndim() == 1 && slope.size() > 1 && x.ndim() >= 2 && slope.size() == x.dim(1)) {
    Shape s(static_cast<size_t>(x.ndim() - 1), 1);
    s[0] = slope.size();
    slope = slope.reshape(s);
  }
  const Shape* both[] = {&x.shape(), &slope.shape()};
  const std::optional<Shape> out = broadcast_shapes(both);
  if (!out || *out != x.shape())
    ctx.fail("slope of shape {} does not broadcast onto the input's shape {}", shape_str(slope.shape()),
             shape_str(x.shape()));
  visit_dtype<kFloatTypes | kSignedTypes | kUnsignedTypes | kHalfAsFloat>(x.dtype(), [&]<class T>() {
    Array r = output_over(ctx, 0, dtype_v<T>, x.shape());
    const Array xc = to_compute(x), sc = to_compute(slope);
    broadcast_binary(
        xc.data<T>(), x.shape(), sc.data<T>(), sc.shape(), r.mutable_data<T>(), x.shape(),
        [](T v, T a) { return v < T(0) ? wrap_mul(a, v) : v; }, kPool);
    ctx.outputs = {from_compute(std::move(r), x.dtype())};
  });
}

void clip_1(KernelContext& ctx) {
  const float lo = ctx.attr_float("min", std::numeric_limits<float>::lowest());
  const float hi = ctx.attr_float("max", std::numeric_limits<float>::max());
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> T { return clip_value(x, static_cast<T>(lo), static_cast<T>(hi)); });
}

// Absent bounds leave that side open; a bound must hold one value.
void clip_11(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  constexpr TypeMask kTypes = kFloatTypes | kSignedTypes | kUnsignedTypes;
  visit_dtype<kTypes | kHalfAsFloat>(x.dtype(), [&]<class T>() {
    if (ctx.opset() < 12 && !std::is_floating_point_v<T>) throw_unsupported_dtype(x.dtype());
    auto bound = [&](size_t i, T dflt) -> T {
      if (!ctx.has_input(i)) return dflt;
      const Array& b = single_value(ctx, same_type_input(ctx, i), fmt::format("input {}", i));
      return to_compute(b).template data<T>()[0];
    };
    const T lo = bound(1, std::numeric_limits<T>::lowest());
    const T hi = bound(2, std::numeric_limits<T>::max());
    Array r = output_over(ctx, 0, dtype_v<T>, x.shape());
    const Array xc = to_compute(x);
    map_elements(
        xc.data<T>(), r.mutable_data<T>(), x.size(), [=](T v) { return clip_value(v, lo, hi); }, kPool);
    ctx.outputs = {from_compute(std::move(r), x.dtype())};
  });
}

}  // namespace vexa::session::ew
