// Shape and permutation algebra shared by the rewrite rules: size-1 dimensions, equivalent
// permutations, independent dimension groups across a Reshape, broadcast merging.
// Shapes are lists of integers, outermost first; a permutation is a Transpose `perm`
// (output axis k takes input axis perm[k]). Every function is pure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/array.h"

namespace vexa {

using AxisList = std::vector<int64_t>;
using Perm = std::vector<int64_t>;

// One independent part of a Reshape: consecutive input axes and consecutive output axes
// whose extents have equal products.
struct IndependentPart {
  AxisList in_axes;
  AxisList out_axes;
  friend bool operator==(const IndependentPart&, const IndependentPart&) = default;
};
// The parts of a Reshape in axis order.
using ShapeMap = std::vector<IndependentPart>;

// Product of the extents (1 for none); throws ValueError when it overflows 64 bits.
int64_t dims_product(const Shape& shape);

// ---- size-1 dimensions ----------------------------------------------------------------

// Equal once the size-1 entries are dropped ([1, 3, 1, 4] and [3, 4, 1]).
bool squeeze_same(const Shape& shape1, const Shape& shape2);

// The non-1 entries and the counts of 1s around them: count_1[k] is the number of 1s
// right before non_1_shape[k], the last entry the number of trailing 1s.
// [1, 3, 1, 1, 4, 1] -> ([3, 4], [1, 2, 1]).
struct Non1Shape {
  Shape non_1_shape;
  std::vector<int64_t> count_1;
};
Non1Shape get_non_1_shape(const Shape& shape);

// `perm` restricted to the non-1 axes, renumbered by rank: the permutation the Transpose
// applies to the non-1 dimensions. An entry outside [0, rank) throws ValueError.
Perm get_non_1_tp(const Shape& shape, const Perm& perm);

// ---- equivalent permutations ----------------------------------------------------------

// A Reshape of equal rank that only moves size-1 dimensions, as a Transpose permutation;
// empty when the Reshape is not of that kind.
Perm get_equivalent_perm_for_reshape(const Shape& in_shape, const Shape& out_shape);

// Every permutation equal to `perm` on a tensor with size-1 axes (k! of them for k size-1
// axes, `perm` among them). The input shape is `in_shape`, or derived from `out_shape`
// when `in_shape` is absent or empty; empty result when neither is given. `perm` must be a
// permutation of the input's axes, and k may not exceed kMaxSwappableAxes (ValueError).
inline constexpr int64_t kMaxSwappableAxes = 9;
std::vector<Perm> get_equivalent_perm_for_tp(const Perm& perm, const std::optional<Shape>& in_shape = std::nullopt,
                                             const std::optional<Shape>& out_shape = std::nullopt);

// The same permutations as one pattern: `perm` with each entry that names a size-1 input
// axis set to -1; they are the permutations equal to the pattern at every other entry. The
// shapes and errors are those above, without the limit on size-1 axes; none when neither
// shape is given.
std::optional<Perm> equivalent_perm_pattern(const Perm& perm, const std::optional<Shape>& in_shape = std::nullopt,
                                            const std::optional<Shape>& out_shape = std::nullopt);

// ---- reshape dimension groups ---------------------------------------------------------

// The independent parts of a row-major Reshape from `in` to `out`, each as short as
// possible. Unequal element counts: "Can not reshape from [..] to [..]"; an empty `in` and
// shapes whose parts cannot be formed (zero extents) are refused the same way.
ShapeMap seperate_independent_part_for_reshape(const Shape& in, const Shape& out);

// Whether input axis `axis_in` (negative counts from the end) passes the Reshape whole,
// and at which output position. An axis out of range throws ValueError.
std::pair<bool, std::optional<int64_t>> reshape_unchanged_on_axis(const Shape& in, const Shape& out, int64_t axis_in);

// The coarsest shape from which both shapes follow by merging neighbouring dimensions;
// [1] when `src_shape` has one element; empty when there is none.
Shape get_least_common_shape(const Shape& src_shape, const Shape& target_shape);

// The shape map from `shape1` to `shape2`; with `ignore_one`, size-1 axes are dropped
// from the parts (a part may then hold empty lists).
ShapeMap calc_shape_map(const Shape& shape1, const Shape& shape2, bool ignore_one = false);

// The group holding input axis `axis_in` (the last group when none holds it): flag true
// with its axes when it is a plain merge or a plain split, else (false, [], []).
struct MergeSplit {
  bool ok = false;
  AxisList in_axes;
  AxisList out_axes;
};
MergeSplit merge_split_dim_in_reshape(const Shape& in, const Shape& out, int64_t axis_in);

// ---- broadcasting ---------------------------------------------------------------------

// Right-aligned broadcast test; an empty shape on either side gives false.
bool can_broadcast_to(const Shape& from_shape, const Shape& to_shape);

// Two shapes of equal rank that broadcast against each other, with neighbouring positions
// that broadcast alike merged into one dimension. Incompatible shapes: "The two input
// shape [..] and [..] can not be broadcast!"; different ranks: ValueError.
std::pair<Shape, Shape> squeeze_broadcast_dims(const Shape& shape_1, const Shape& shape_2);

// ---- small helpers --------------------------------------------------------------------

// Greatest common divisor as a left fold over `list` (one entry: that entry); empty
// list: ValueError.
int64_t find_gcd(const std::vector<int64_t>& list);

// Every element of `set_b` is in `set_a` (order and repetition ignored).
template <class A, class B>
bool is_subset(const A& set_a, const B& set_b) {
  for (const auto& x : set_b)
    if (std::find(std::begin(set_a), std::end(set_a), x) == std::end(set_a)) return false;
  return true;
}

}  // namespace vexa
