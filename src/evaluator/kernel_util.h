// Helpers every kernel family shares: the output-size cap with its checked allocation,
// axis normalisation, integer and single-value inputs and dimension products; element
// functions (wrapping integer arithmetic, NaN-aware max/min, rounding, clipping) come from
// support/scalar_ops.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "evaluator/kernel.h"
#include "support/scalar_ops.h"

namespace vexa::session {

// Largest output a kernel allocates when the model's data decide its size.
inline constexpr int64_t kMaxOutputBytes = int64_t{1} << 32;

// A shape decided by model data: dimensions non-negative, size and bytes within bounds;
// `what` names the tensor in the error.
void check_output(const KernelContext& ctx, DType dtype, const Shape& shape, std::string_view what = "output");
// A zero-filled array of a checked shape.
Array new_output(const KernelContext& ctx, DType dtype, const Shape& shape, std::string_view what = "output");

// `axis` in [-rank, rank) made non-negative; anything else fails naming `what`.
int64_t norm_axis(const KernelContext& ctx, int64_t axis, int64_t rank, std::string_view what = "axis");
// Normalised axes in the given order; a repeated axis fails.
std::vector<int64_t> norm_axes(const KernelContext& ctx, const std::vector<int64_t>& axes, int64_t rank);

// Elements of an integer input (any integer type) as int64; fails on other types.
std::vector<int64_t> int_values(const KernelContext& ctx, const Array& a, std::string_view what);
std::vector<int64_t> int_input(const KernelContext& ctx, size_t i, std::string_view what);
// `a` when it holds exactly one element (rank 0 or one element); fails naming `what`.
const Array& single_value(const KernelContext& ctx, const Array& a, std::string_view what);
// The single element of input i: of an integer type / of any numeric type.
int64_t int_scalar(const KernelContext& ctx, size_t i, std::string_view what);
double num_scalar(const KernelContext& ctx, size_t i, std::string_view what);

// Product of shape[begin, end).
int64_t prod(const Shape& shape, size_t begin, size_t end);

}  // namespace vexa::session
