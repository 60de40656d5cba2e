// Helpers of the tensor kernels: index-mapped copies, taking a slice, stacking, element
// moves by item size. The strided copy, transpose, concat and slice are the support
// library's (support/array_math.h), run on the thread pool (kPool).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "evaluator/broadcast.h"
#include "evaluator/kernel_util.h"
#include "support/array_math.h"

namespace vexa::session::tensor {

// Drops produced values beyond the node's outputs (a node may leave trailing ones out).
inline void fit_outputs(KernelContext& ctx) {
  if (ctx.outputs.size() > ctx.num_outputs()) ctx.outputs.resize(ctx.num_outputs());
}

// out[i] = in[sum_d maps[d][i_d] * stride_d] over every index i of out's shape, or `fill`
// (one element of in's type) where any maps[d][i_d] is -1.
void mapped_copy(const Array& in, Array& out, const std::vector<std::vector<int64_t>>& maps, const Array& fill);
// One element of `dtype` holding `v`.
Array scalar_of(DType dtype, double v);
// Slice `index` of `in` along `axis`, the axis removed.
Array take(const Array& in, int64_t axis, int64_t index);
// Arrays of one shape and type stacked along a new leading axis.
Array stack(const KernelContext& ctx, const std::vector<Array>& parts, std::string_view what);

// Element i of `a` reinterpreted as the same-sized unsigned type U.
template <class U>
inline const U* raw_as(const Array& a) {
  return static_cast<const U*>(a.raw());
}
template <class U>
inline U* mutable_raw_as(Array& a) {
  return static_cast<U*>(a.mutable_raw());
}

// Comparison key of an element type: float for the half types, the type itself otherwise.
template <class T>
using key_t = std::conditional_t<std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>, float,
                                 std::conditional_t<std::is_same_v<T, int4_t> || std::is_same_v<T, uint4_t>, int, T>>;
template <class T>
inline key_t<T> key(T v) {
  if constexpr (std::is_same_v<key_t<T>, T>)
    return v;
  else
    return static_cast<key_t<T>>(v);
}

}  // namespace vexa::session::tensor
