// The element-wise kernels, gathered by elementwise_registry.cc into the family table.
#pragma once

#include "evaluator/kernel.h"

namespace vexa::session::ew {

// elementwise_unary.cc: math
void abs(KernelContext& ctx);
void neg(KernelContext& ctx);
// Inside ew this name and its neighbours hide the C math functions, so the kernels write std::exp;
// an unqualified exp(x) there would find this declaration and not compile.
void exp(KernelContext& ctx);
void log(KernelContext& ctx);
void sqrt(KernelContext& ctx);
void reciprocal(KernelContext& ctx);
void floor(KernelContext& ctx);
void ceil(KernelContext& ctx);
void round(KernelContext& ctx);
void sign(KernelContext& ctx);
void sin(KernelContext& ctx);
void cos(KernelContext& ctx);
void tan(KernelContext& ctx);
void asin(KernelContext& ctx);
void acos(KernelContext& ctx);
void atan(KernelContext& ctx);
void sinh(KernelContext& ctx);
void cosh(KernelContext& ctx);
void tanh(KernelContext& ctx);
void asinh(KernelContext& ctx);
void acosh(KernelContext& ctx);
void atanh(KernelContext& ctx);
void erf(KernelContext& ctx);
void is_nan(KernelContext& ctx);
void is_inf(KernelContext& ctx);
void not_op(KernelContext& ctx);
// Takes two inputs, value and shift count, so it runs through the binary helper although it sits
// among the unary kernels.
void bit_shift(KernelContext& ctx);

// elementwise_activation.cc
void relu(KernelContext& ctx);
void leaky_relu(KernelContext& ctx);
void elu(KernelContext& ctx);
void selu(KernelContext& ctx);
void celu(KernelContext& ctx);
void sigmoid(KernelContext& ctx);
void hard_sigmoid(KernelContext& ctx);
void hard_swish(KernelContext& ctx);
void softplus(KernelContext& ctx);
void softsign(KernelContext& ctx);
void thresholded_relu(KernelContext& ctx);
void mish(KernelContext& ctx);
void shrink(KernelContext& ctx);
void prelu(KernelContext& ctx);
void clip_1(KernelContext& ctx);   // bounds as attributes
void clip_11(KernelContext& ctx);  // bounds as optional inputs

// elementwise_binary.cc
void add(KernelContext& ctx);
void sub(KernelContext& ctx);
void mul(KernelContext& ctx);
void div(KernelContext& ctx);
// The base fixes the result type. With an int32 base, 2 to the -1 gives 0 and 9 to the 0.5 gives
// 3.
void pow(KernelContext& ctx);
// For integers -7 and 3, fmod = 0 gives 2 (remainder -1, then plus 3) and fmod = 1 gives -1.
void mod(KernelContext& ctx);
// The _op suffix is needed here and on or_op, xor_op and not_op: `and`, `or`, `xor` and `not` are
// operator tokens in C++ and cannot name functions.
void and_op(KernelContext& ctx);
void or_op(KernelContext& ctx);
void xor_op(KernelContext& ctx);
void equal(KernelContext& ctx);
void less(KernelContext& ctx);
void less_or_equal(KernelContext& ctx);
void greater(KernelContext& ctx);
void greater_or_equal(KernelContext& ctx);
void max(KernelContext& ctx);
void min(KernelContext& ctx);
void sum(KernelContext& ctx);
void mean(KernelContext& ctx);
// Input 0 is the condition, 1 the value where it holds, 2 the value elsewhere; all three broadcast
// together.
void where(KernelContext& ctx);

// elementwise_cast.cc
void cast(KernelContext& ctx);
void cast_like(KernelContext& ctx);
void identity(KernelContext& ctx);

}  // namespace vexa::session::ew
