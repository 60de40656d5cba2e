// Gather indices that let a rewrite move a Split or Concat across a Reshape, or replace a
// Reshape-Transpose-Reshape chain by one Reshape and one Gather.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa {

// A Gather on constant indices: along `gather_axis` with `gather_index`, on the tensor that
// enters the Reshape (`gather_before`) or the one that leaves it. No axis and no index:
// no such Gather exists (`gather_before` is then false).
struct GatherPlan {
  std::optional<int64_t> gather_axis;
  std::optional<std::vector<int64_t>> gather_index;
  bool gather_before = false;
  bool found() const { return gather_axis.has_value(); }
};

// The Gather that makes a Split of `src_shape` along `src_axis` into `split_lens` equal to
// a Split along `new_axis` of the same data reshaped to `target_shape` (for a Concat, the
// data flows from the target shape back to the source shape). Indices in ascending order
// (the identity on axis 0) mean that no Gather is needed. `op_type` is "Split" or "Concat"
// in any letter case; axes must be in range and split lengths positive, summing to the
// extent of `src_shape` at `src_axis` (ValueError). Shapes with an extent below 1 get no
// plan.
GatherPlan gen_gather_for_change_split_shape(const Shape& src_shape, const Shape& target_shape, int64_t src_axis,
                                             int64_t new_axis, const std::vector<int64_t>& split_lens,
                                             std::string_view op_type = "Split");

// The Gather that, with one Reshape, reproduces Reshape(src_shape -> rs_shape),
// Transpose(tp_perm), Reshape(-> out_shape). An empty `src_shape` or `out_shape` stands for
// a missing Reshape. After form (gather_before false): Reshape to `out_shape`, then Gather
// along an axis of `out_shape`; before form: Gather along an axis of `src_shape`, then
// Reshape. `tp_perm` must be a permutation of the axes of `rs_shape` (ValueError).
GatherPlan gen_gather_for_rs_tp_rs(const Shape& src_shape, const Shape& rs_shape, const Perm& tp_perm,
                                   const Shape& out_shape);

}  // namespace vexa
