// Array maths as numpy does it, for the evaluator's kernels, the rules' constant folds,
// the quantiser and the simulator: broadcast arithmetic, clip, the two roundings,
// reductions over axes, and the layout operations (transpose, concat, slice) over the one
// strided copy. Every call returns a new contiguous array and leaves its inputs alone.
//
// Element types follow numpy: a binary operation runs in promote_types of its operands;
// float16 and bfloat16 compute in float32 and round back once. Loops run serially unless
// a LoopRunner (a thread pool's loop) is passed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/array.h"
#include "support/loops.h"

namespace vexa {

// numpy's promote_types: bool below the integers below the floats; two integers meet in
// the smallest type holding both (uint64 and a signed type: float64); an integer and a
// float in the smallest float holding the integer exactly (float16 holds 8-bit integers,
// float32 16-bit ones); bfloat16 behaves as float16 does and meets float16 in float32.
// int4 and uint4 do not take part in arithmetic.
DType promote_types(DType a, DType b);

// ---- broadcast arithmetic --------------------------------------------------------------
// Shapes broadcast as numpy's; shapes that do not fail naming both. Integers wrap.

Array add(const Array& a, const Array& b, LoopRunner runner = kSerial);       // bool: logical or
Array subtract(const Array& a, const Array& b, LoopRunner runner = kSerial);  // bool: refused
Array multiply(const Array& a, const Array& b, LoopRunner runner = kSerial);  // bool: logical and
// True division: integer and bool operands divide as float64.
Array divide(const Array& a, const Array& b, LoopRunner runner = kSerial);
// numpy's //: the quotient floored; an integer zero divisor gives 0.
Array floor_divide(const Array& a, const Array& b, LoopRunner runner = kSerial);
// numpy's maximum and minimum: a NaN operand wins.
Array maximum(const Array& a, const Array& b, LoopRunner runner = kSerial);
Array minimum(const Array& a, const Array& b, LoopRunner runner = kSerial);

// ---- element functions -----------------------------------------------------------------

// `a` limited to [lo, hi] in its own element type (a bound is converted to it, saturating);
// an absent bound leaves that side open; NaN stays NaN.
Array clip(const Array& a, std::optional<double> lo, std::optional<double> hi, LoopRunner runner = kSerial);
// Floats rounded to integral values in their own type: halves to the even neighbour
// (numpy's round and rint), or away from zero (C's round). Integers come back as copies.
Array round_half_even(const Array& a, LoopRunner runner = kSerial);
Array round_half_away(const Array& a, LoopRunner runner = kSerial);

// The flat position of the first element of `a` that the integer or bool type `to` does not
// hold exactly (a float that is not a whole number, NaN and infinities included, or a value
// beyond the type's range; for bool anything but 0 and 1); none when every element is held,
// so that a.astype(to) keeps every value.
std::optional<int64_t> first_value_not_held(const Array& a, DType to);

// numpy's sqrt: floats in their own type (correctly rounded), integers and bool as float64.
Array sqrt(const Array& a, LoopRunner runner = kSerial);

// ---- reductions ------------------------------------------------------------------------

enum class ReduceOp { sum, mean, max, min, prod, sum_square, l1, l2, log_sum, log_sum_exp };

// `op` over `axes` (empty: every axis; negative counts from the end; a repeated or
// out-of-range axis fails), the reduced axes dropped or, with keepdims, kept as 1. The
// result keeps a's element type (numpy's dtype=a.dtype): floats accumulate in double,
// integers in wrapping 64-bit arithmetic, an integer mean truncates toward zero and the
// logarithmic forms of integers round half to even. max and min propagate NaN; over an
// empty extent they give the lowest / highest value of the type (infinities for floats).
// bool arrays are refused.
Array reduce(const Array& a, ReduceOp op, const std::vector<int64_t>& axes = {}, bool keepdims = false,
             LoopRunner runner = kSerial);
inline Array reduce_sum(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false) {
  return reduce(a, ReduceOp::sum, axes, keepdims);
}
inline Array reduce_mean(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false) {
  return reduce(a, ReduceOp::mean, axes, keepdims);
}
inline Array reduce_max(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false) {
  return reduce(a, ReduceOp::max, axes, keepdims);
}
inline Array reduce_min(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false) {
  return reduce(a, ReduceOp::min, axes, keepdims);
}

// The smallest and the largest element as doubles in one pass (numpy's a.min() and
// a.max()): a NaN element makes both NaN. An empty array has no extremes and fails; bool
// arrays are refused.
struct Extremes {
  double min = 0;
  double max = 0;
};
Extremes min_max(const Array& a, LoopRunner runner = kSerial);
// min_max of the plain form of a value held channels-last ((N, D..., C), the same elements in
// another order) when `channels_last`, else of the value itself: the same extremes, but for
// the sign of a zero extreme, which is that of the first zero in plain order.
Extremes plain_min_max(const Array& held, bool channels_last, LoopRunner runner = kSerial);
// The first zero (of either sign) of a float32 value in plain order, held channels-last or
// not; the value holds one.
float first_plain_zero(const Array& held, bool channels_last);

// The extremes of the n > 0 floats at x and whether a NaN is among them, a zero extreme of
// either sign: the pieces min_max folds, for loops that reduce a value block by block.
struct FloatExtremes {
  float min = 0, max = 0;
  bool nan = false;
};
FloatExtremes float_extremes(const float* x, int64_t n);
// The same by blocks through `runner`: the same NaN flag and extremes, but for the sign of a
// zero extreme, which may be another zero's.
FloatExtremes float_extremes(const float* x, int64_t n, LoopRunner runner);
// The extremes of consecutive blocks (at least one) joined in order: an extreme equal to an
// earlier block's does not replace it; NaN when any block has one.
FloatExtremes joined_extremes(const std::vector<FloatExtremes>& parts);
// Clips the n > 0 floats at x in place as numpy's clip (clip_value) and gives their extremes
// before (`before`) and after, in one pass.
FloatExtremes clip_extremes(float* x, int64_t n, float lo, float hi, FloatExtremes& before);
// The same for Relu as its kernel computes it (x > 0 ? x : 0: -0 and NaN give +0).
FloatExtremes relu_extremes(float* x, int64_t n, FloatExtremes& before);

// ---- layout ----------------------------------------------------------------------------

// Element strides of a contiguous array of `shape` (C order).
std::vector<int64_t> strides_of(const Shape& shape);

// The one strided copy: fills the contiguous `out` with in[offset + sum_d i_d * strides[d]]
// over every index i of out's shape. Offset and strides are in elements and may be zero or
// negative; the caller guarantees that every address lies inside `in`. Transposes, slices,
// broadcasts and tiles are such copies.
void strided_copy(const Array& in, int64_t offset, const std::vector<int64_t>& strides, Array& out,
                  LoopRunner runner = kSerial);

// numpy.ascontiguousarray(a.transpose(perm)); an empty perm reverses the axes; anything but
// a permutation of the axes fails.
Array transpose(const Array& a, const std::vector<int64_t>& perm = {}, LoopRunner runner = kSerial);

// numpy.concatenate(parts, axis): one element type, one rank (at least 1), equal extents
// outside `axis` (negative counts from the end).
Array concat(const std::vector<Array>& parts, int64_t axis, LoopRunner runner = kSerial);

// a[start:end:step] along each of `axes` (empty: 0, 1, ...; negative counts from the end),
// as Python slices: negative starts and ends count from the end, both are clamped to the
// extent; `steps` empty means 1 everywhere, a zero step fails. ONNX Slice reads the same.
Array slice(const Array& a, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
            const std::vector<int64_t>& axes = {}, const std::vector<int64_t>& steps = {}, LoopRunner runner = kSerial);

// numpy.take(a, indices, axis) for a list of indices: entry j along `axis` is entry
// indices[j] of `a` (negative ones count from the end); an index out of range fails.
Array take(const Array& a, const std::vector<int64_t>& indices, int64_t axis);

}  // namespace vexa
