// Table of the element-wise kernel family. One row per operator version whose semantics
// differ; rows of one operator are ordered by version.
#include "evaluator/elementwise_kernels.h"
#include "evaluator/kernel.h"

namespace vexa::session {

namespace {

using namespace ew;

constexpr KernelEntry kElementwiseKernels[] = {
    // Unary math. Versions up to 13 differ only in the element types they list.
    {"Abs", 1, abs},
    {"Neg", 1, neg},
    {"Sign", 9, sign},
    {"Exp", 1, exp},
    {"Log", 1, log},
    {"Sqrt", 1, sqrt},
    {"Reciprocal", 1, reciprocal},
    {"Floor", 1, floor},
    {"Ceil", 1, ceil},
    {"Round", 11, round},
    {"Sin", 7, sin},
    {"Cos", 7, cos},
    {"Tan", 7, tan},
    {"Asin", 7, asin},
    {"Acos", 7, acos},
    {"Atan", 7, atan},
    {"Sinh", 9, sinh},
    {"Cosh", 9, cosh},
    {"Tanh", 1, tanh},
    {"Asinh", 9, asinh},
    {"Acosh", 9, acosh},
    {"Atanh", 9, atanh},
    {"Erf", 9, erf},
    {"IsNaN", 9, is_nan},
    {"IsInf", 10, is_inf},
    {"Not", 1, not_op},
    {"BitShift", 11, bit_shift},
    // Activations.
    {"Relu", 1, relu},  // integer inputs from 14
    {"LeakyRelu", 1, leaky_relu},
    {"Elu", 1, elu},
    {"Selu", 1, selu},
    {"Celu", 12, celu},
    {"Sigmoid", 1, sigmoid, true},
    {"HardSigmoid", 1, hard_sigmoid},
    {"HardSwish", 14, hard_swish},
    {"Softplus", 1, softplus},
    {"Softsign", 1, softsign},
    {"ThresholdedRelu", 10, thresholded_relu},
    {"Mish", 17, mish},  // not in the 1.12 operator set, kept for models of later exporters
    {"Shrink", 9, shrink},
    {"PRelu", 1, prelu},  // a 1-D slope is per channel before 7
    {"Clip", 1, clip_1},
    {"Clip", 11, clip_11},  // bounds become inputs
    // Binary arithmetic, logic and comparisons (legacy broadcast attributes before 7).
    {"Add", 1, add},
    {"Sub", 1, sub},
    {"Mul", 1, mul, true},
    {"Div", 1, div},
    {"Pow", 1, pow},  // mixed base and exponent types from 12
    {"Mod", 10, mod},
    {"And", 1, and_op},
    {"Or", 1, or_op},
    {"Xor", 1, xor_op},
    {"Equal", 1, equal},
    {"Less", 1, less},
    {"LessOrEqual", 12, less_or_equal},
    {"Greater", 1, greater},
    {"GreaterOrEqual", 12, greater_or_equal},
    // Variadic (broadcasting from 8).
    {"Max", 1, max},
    {"Min", 1, min},
    {"Sum", 1, sum},
    {"Mean", 1, mean},
    {"Where", 9, where},
    // Conversions.
    {"Cast", 1, cast},
    {"CastLike", 15, cast_like},
    {"Identity", 1, identity},
};

}  // namespace

std::span<const KernelEntry> elementwise_kernels() { return kElementwiseKernels; }

}  // namespace vexa::session
