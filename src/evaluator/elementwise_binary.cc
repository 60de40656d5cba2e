// Binary arithmetic kernels: Add, Sub, Mul, Div (the other binary and variadic kernels stand
// in elementwise_pow.cc, elementwise_compare.cc and elementwise_variadic.cc).
#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"

namespace vexa::session::ew {

namespace {

// A float32 sum of two inputs of one shape with the evaluator's step on it: each block summed
// and stepped while in cache. False for anything else (nothing done).
bool add_with_step(KernelContext& ctx) {
  if (!ctx.has_output_step() || !ctx.has_input(0) || !ctx.has_input(1) || ctx.input_dtype(0) != DType::float32 ||
      ctx.input_dtype(1) != DType::float32 || ctx.input_shape(0) != ctx.input_shape(1))
    return false;
  const Array& a = ctx.input(0);
  const Array& b = ctx.input(1);
  Array out = output_over(ctx, 0, DType::float32, a.shape());  // before any other handle to the inputs
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  float* py = out.mutable_data<float>();
  const int64_t total = out.size();
  constexpr int64_t kBlock = 2048;  // 8 KB: in the first-level cache from the sum to the step
  // The output may be an input's buffer: element k is written after it is read (ivdep).
  parallel_for((total + kBlock - 1) / kBlock, grain_for(8 * kBlock), [&](int64_t b0, int64_t b1) {
    for (int64_t blk = b0; blk < b1; ++blk) {
      const int64_t begin = blk * kBlock, end = std::min(total, begin + kBlock);
#pragma GCC ivdep
      for (int64_t i = begin; i < end; ++i) py[i] = pa[i] + pb[i];
      ctx.output_step(out, begin, end - begin);
    }
  });
  ctx.output_step_done = true;
  ctx.outputs = {std::move(out)};
  return true;
}

}  // namespace

void add(KernelContext& ctx) {
  if (add_with_step(ctx)) return;
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T { return wrap_add(a, b); });
}
void sub(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T { return wrap_sub(a, b); });
}
namespace {

// A float32 product over a channels-last input, kept channels-last: of two inputs of one
// shape both held so, or of one held so by a per-channel operand (N or 1, C, 1, ...), whose
// values lie in the same order in either layout (a squeeze-and-excitation scale). False for
// anything else, which the plain kernel then takes.
bool mul_channels_last(KernelContext& ctx) {
  if (!fast::enabled() || !ctx.has_input(0) || !ctx.has_input(1)) return false;
  if (ctx.input_dtype(0) != DType::float32 || ctx.input_dtype(1) != DType::float32) return false;
  // The larger input held channels-last (a per-channel scale may be held so too).
  const Shape s0 = ctx.input_shape(0), s1 = ctx.input_shape(1);
  const size_t big = shape_size(s1) > shape_size(s0) || (s1 == s0 && !ctx.input_is_cl(0)) ? 1 : 0, other = 1 - big;
  if (!ctx.input_is_cl(big)) return false;
  const Shape& shape = big == 0 ? s0 : s1;
  const Shape& small = big == 0 ? s1 : s0;
  const Array& x = ctx.input_cl(big);
  const int64_t n = shape[0], c = shape[1], pixels = x.size() / std::max<int64_t>(n * c, 1);
  const bool same = small == shape && ctx.input_is_cl(other);
  bool per_channel = small.size() == shape.size() && (small[0] == n || small[0] == 1) && small[1] == c;
  for (size_t d = 2; per_channel && d < small.size(); ++d) per_channel = small[d] == 1;
  if (!same && !per_channel) return false;
  const Array& s = ctx.input_is_cl(other) ? ctx.input_cl(other) : ctx.input(other);
  std::optional<Array> reused = ctx.reuse_input_cl(big);
  Array out = reused ? *reused : Array::uninitialized(DType::float32, x.shape());
  const float* px = x.data<float>();
  const float* ps = s.data<float>();
  float* py = out.mutable_data<float>();
  // The output may be an input's buffer: element k is written after it is read (ivdep).
  if (same) {
    parallel_for(x.size(), int64_t{1} << 15, [&](int64_t i0, int64_t i1) {
#pragma GCC ivdep
      for (int64_t i = i0; i < i1; ++i) py[i] = px[i] * ps[i];
    });
  } else {
    const int64_t s_step = small[0] == 1 ? 0 : c;
    parallel_for(n * pixels, grain_for(c), [&](int64_t q0, int64_t q1) {
      for (int64_t q = q0; q < q1; ++q) {
        const float* sc = ps + q / pixels * s_step;
        const float* xq = px + q * c;
        float* yq = py + q * c;
        if (big == 0) {
#pragma GCC ivdep
          for (int64_t k = 0; k < c; ++k) yq[k] = xq[k] * sc[k];
        } else {
#pragma GCC ivdep
          for (int64_t k = 0; k < c; ++k) yq[k] = sc[k] * xq[k];
        }
      }
    });
  }
  fast::note_taken();
  ctx.set_output_cl(0, std::move(out));
  return true;
}

}  // namespace

void mul(KernelContext& ctx) {
  if (mul_channels_last(ctx)) return;
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T { return wrap_mul(a, b); });
}

// Integers divide truncating toward zero; a zero divisor gives 0 and the one overflowing
// quotient (lowest / -1) wraps.
void div(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T {
    if constexpr (std::is_floating_point_v<T>) {
      return a / b;
    } else {
      if (b == T(0)) return T(0);
      if constexpr (std::is_signed_v<T>)
        if (b == T(-1)) return wrap_neg(a);
      return static_cast<T>(a / b);
    }
  });
}

}  // namespace vexa::session::ew
