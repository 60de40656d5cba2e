// How far a rewrite's float outputs may lie from the original's: a first-order bound on the
// rounding error of the original graph, value by value, from what each node computes.
//
// Every float value v of the graph gets a bound E_v (float64, v's shape) on |computed - exact|,
// where "exact" is the same graph in real arithmetic on the same feed. Graph inputs and
// constants are exact (E = 0). A node's bound is the error it carries forward from its inputs
// plus the rounding it adds itself, with u the unit round-off of the value's element type
// (2^-24 float32, 2^-11 float16, 2^-8 bfloat16), and for a sum of n terms the relative rounding
// g_n = min(n u / (1 - n u), 10 sqrt(n) u + n u^2): the worst case, or for sums longer than
// 100 terms Higham and Mary's probabilistic bound (SIAM J. Sci. Comput. 41, 2019), which fails
// with probability below 2 n exp(-50) for independent roundings of mean zero. Sums of float16
// and bfloat16 values take float32's u (the kernels accumulate in float32), plus 2 u of the
// value's type for partial sums a rewrite may round to it:
//   - moves, copies and selections (Transpose, Reshape, Slice, Gather, Concat, Pad, MaxPool,
//     ReduceMax, Where, nearest Resize, Relu, Clip, Abs, ...): the selected inputs' bounds, no
//     rounding of their own; a float cast adds u |y| when it narrows;
//   - Add, Sub, Mul, Div, Sum, Mean: the exact first-order propagation (|b| E_a + |a| E_b for
//     a product) plus u |y| (Add, Sub, Mul and Div, and narrowing casts, plus half the spacing
//     of the type's subnormals: a product or quotient may underflow among them); an Add that
//     alone reads a Conv's output also g_(n+1) |other operand|: the evaluator runs the two
//     fused, its sums started from that operand;
//   - sums: Conv, ConvTranspose, MatMul, Gemm, Einsum, uxMatMul, the average pools and the
//     summing reductions, computed f over the inputs' magnitudes A = f(|x|, |w|, |b|) (the sum
//     of the terms' magnitudes): (f(|x| + E_x, |w| + E_w, ...) - A) + g_n A, n the
//     length of each sum. A rewrite that splits, reorders or vectorises a sum moves its value
//     within that;
//   - Softmax and LogSoftmax: E_i + sum_j y_j E_j over the axis (the first-order response)
//     plus g_n, the kernel's steps and the exponentials' argument error u |x_i - max x|,
//     relative to y (absolute for LogSoftmax);
//   - the normalisations (LayerNormalization, InstanceNormalization, MeanVarianceNormalization,
//     BatchNormalization, uxLayerNorm, uxNorm, uxRMSNorm, uxMeanVarianceNormalization): the
//     propagated error as below plus the two-pass algorithm's rounding, widened by
//     E[x^2] / Var[x] times double's rounding so that the one-pass form E[x^2] - E[x]^2
//     summed in double stays inside it;
//   - uxSDPAttention: its steps' first-order errors (the scores' sums and the inputs' errors
//     through them, the scale, the exponentials' arguments, each a relative error of its
//     weight through the exponential, then the weighted sum of the values);
//   - any other node (the element functions, the recurrent and attention operators, the
//     system's own activations): the propagated error measured by perturbing each input by
//     +-E (and by E under two seeded sign patterns) scaled down to first order, twice over
//     for operators that mix elements, plus 8 u |y| (4 u |y| per step and term for the
//     recurrent ones).
// Discontinuous functions (Floor, Round, Sign, comparisons, casts to integers) are taken as
// exact: seeded feeds lie away from their jumps.
//
// A rewrite is compared with the original within E_original + E_rewritten (each graph lies
// within its own bound of the one exact value), which is 0, bit equality, wherever both make
// a value only by moving, copying and selecting data. (A rewrite that only moves data around
// a Conv or a MatMul gets their bound, not bit equality: the evaluator's kernels sum in an
// order that follows the layouts around them, e.g. a Conv whose output stays channels-last.)
// A non-finite value must come out identical, unless the bounds of the node's inputs leave
// it open: run with each input at either end of its bound (its zeros +0 at one end, -0 at
// the other: the sign of a zero is no value a rewrite keeps), the node gives another value
// there (1 / (0 +- E), an overflow within reach). An open element, and a finite value that an
// open one reaches, has no bound. VEXA_ERROR_MODEL_TRACE=1 prints each node's bound.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "evaluator/ir/ir_session.h"
#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

// E of every graph output of `ir` (ir.outputs order) on `feed`, float64 in the output's shape
// (an integer or bool output gets zeros). `values` receives the graph's outputs as computed.
// `rounded`: constants a rewrite computed (folded from others), which carry the rounding of
// their element type, u |c|, in place of 0; `carried`: constants that carry the given bound
// (in their shape) in place of either.
std::vector<Array> rounding_bounds(IRGraph& ir, const SessionFeed& feed, std::vector<Array>* values = nullptr,
                                   const std::vector<std::string>& rounded = {},
                                   const std::map<std::string, Array>& carried = {});

// The bound of one rounding of the exact value x to t: u |x| plus half the spacing of t's
// subnormals (fl(x) = x (1 + d) + e, |d| <= u, |e| <= that half, e nonzero only where x lies
// among the subnormals).
double rounding_of(double x, DType t);

// Every element of `got` within `bound` of `want` (same shape and element type; integers and
// bool exactly; a zero bound: bit for bit); NaN equals NaN only with `nan_equal`, infinities
// must match; an element without a bound (infinite or the largest double) takes any value.
void expect_within_bound(const Array& got, const Array& want, const Array& bound, bool nan_equal = false);
// The same comparison without a test: the first element outside the bound (or the element
// type or shape that differs), none when every element is within it.
std::optional<std::string> first_outside_bound(const Array& got, const Array& want, const Array& bound,
                                               bool nan_equal = false);

}  // namespace vexa::test
