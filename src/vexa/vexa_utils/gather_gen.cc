/*
 * Finds constant Gather indices by numbering elements in row-major order, moving the numbers as
 * the data would move and reading them off flat. The Split/Concat planner cuts both shapes into a
 * common finer shape, inserts the split factor on each side and lets regroup_index move it. The
 * Transpose planner drops axes of extent 1 and permutes just the block that moves. Both accept a
 * plan only where a single axis longer than 1 covers that block, since one Gather reorders one
 * axis; otherwise the plan comes back empty.
 */
#include "vexa/vexa_utils/gather_gen.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <string>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {

namespace {

bool contains(const AxisList& axes, int64_t a) { return std::find(axes.begin(), axes.end(), a) != axes.end(); }

size_t position_of(const AxisList& axes, int64_t a) {
  return static_cast<size_t>(std::find(axes.begin(), axes.end(), a) - axes.begin());
}

int64_t prefix_product(const Shape& shape, size_t n) { return dims_product(Shape(shape.begin(), shape.begin() + n)); }

// Row-major numbers of a block of `shape`, its axes permuted by `perm` (output axis t is
// input axis perm[t]), read row-major: numpy's arange(n).reshape(shape).transpose(perm).ravel().
std::vector<int64_t> transposed_iota(const Shape& shape, const Perm& perm) {
  // For shape {2, 3} and perm {1, 0} the result is 0, 3, 1, 4, 2, 5: entry i is the input position
  // whose value lands at output position i.
  Array block(DType::int64, shape);
  std::span<int64_t> v = block.mutable_values<int64_t>();
  std::iota(v.begin(), v.end(), int64_t{0});
  return transpose(block, perm).to_vector<int64_t>();
}

// numpy: arange(N).reshape(full_shape), split along `split_axis` into slabs of `lens`, each
// slab reshaped row-major to `group_shape` (its -1 entry inferred), joined along
// `cat_axis`, flattened.
std::vector<int64_t> regroup_index(const Shape& full_shape, size_t split_axis, const std::vector<int64_t>& lens,
                                   const Shape& group_shape, size_t cat_axis) {
  // Example: full_shape {3, 2} split on axis 0 into {1, 2} gives the slabs 0 1 and 2 3 4 5; with
  // group_shape {2, -1} they become 2x1 and 2x2, and joined on axis 1 they read 0, 2, 3, 1, 4, 5.
  const int64_t outer = prefix_product(full_shape, split_axis);
  const int64_t extent = full_shape[split_axis];
  const int64_t inner =
      dims_product(Shape(full_shape.begin() + static_cast<ptrdiff_t>(split_axis) + 1, full_shape.end()));
  // Slabs that cover the axis exactly make the result a permutation of 0..N-1, which the final
  // choice between two plans relies on.
  if (std::accumulate(lens.begin(), lens.end(), int64_t{0}) != extent)
    fail("gather index: slabs {} do not fill the extent {}", lens, extent);
  if (cat_axis >= group_shape.size() || group_shape[cat_axis] != -1)
    fail("gather index: the group shape {} is not open on axis {}", group_shape, cat_axis);

  Shape fixed = group_shape;
  // The open entry counts as 1 here, so `others` is the product of the known extents and count /
  // others yields the open one.
  fixed[cat_axis] = 1;
  const int64_t others = dims_product(fixed);
  const int64_t outer2 = prefix_product(group_shape, cat_axis);
  const int64_t inner2 =
      dims_product(Shape(group_shape.begin() + static_cast<ptrdiff_t>(cat_axis) + 1, group_shape.end()));

  std::vector<std::vector<int64_t>> slabs;
  std::vector<int64_t> slab_extent;
  int64_t begin = 0;
  for (int64_t len : lens) {
    std::vector<int64_t> slab;
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t c = begin; c < begin + len; ++c)
        for (int64_t i = 0; i < inner; ++i) slab.push_back((o * extent + c) * inner + i);
    begin += len;
    const auto count = static_cast<int64_t>(slab.size());
    if (others <= 0 || count % others != 0)
      fail("gather index: a slab of {} elements does not fit the group shape {}", count, group_shape);
    slab_extent.push_back(count / others);
    slabs.push_back(std::move(slab));
  }

  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(dims_product(full_shape)));
  // Joining interleaves the slabs: for each combination of the axes before cat_axis, each slab
  // adds one run of its own extent times the axes behind.
  for (int64_t o = 0; o < outer2; ++o)
    for (size_t k = 0; k < slabs.size(); ++k) {
      const int64_t run = slab_extent[k] * inner2;
      out.insert(out.end(), slabs[k].begin() + o * run, slabs[k].begin() + (o + 1) * run);
    }
  return out;
}

void check_perm(const Perm& perm, const Shape& shape) {
  std::vector<bool> seen(shape.size(), false);
  bool ok = perm.size() == shape.size();
  for (int64_t p : perm) {
    // ok is assigned afresh each turn, so without this stop a later valid entry would hide an
    // earlier failure.
    if (!ok) break;
    ok = p >= 0 && p < static_cast<int64_t>(shape.size()) && !seen[static_cast<size_t>(p)];
    if (ok) seen[static_cast<size_t>(p)] = true;
  }
  if (!ok) fail("gen_gather_for_rs_tp_rs: {} is not a permutation of the axes of {}", perm, shape);
}

}  // namespace

GatherPlan gen_gather_for_change_split_shape(const Shape& src_shape, const Shape& target_shape, int64_t src_axis,
                                             int64_t new_axis, const std::vector<int64_t>& split_lens,
                                             std::string_view op_type) {
  std::string op(op_type);
  std::transform(op.begin(), op.end(), op.begin(), [](unsigned char c) { return std::tolower(c); });
  if (op != "split" && op != "concat") fail("gen_gather_for_change_split_shape: unsupported op type '{}'", op_type);
  const bool is_split = op == "split";
  if (src_axis < 0 || src_axis >= static_cast<int64_t>(src_shape.size()))
    fail("gen_gather_for_change_split_shape: axis {} out of range for {}", src_axis, src_shape);
  if (new_axis < 0 || new_axis >= static_cast<int64_t>(target_shape.size()))
    fail("gen_gather_for_change_split_shape: axis {} out of range for {}", new_axis, target_shape);
  for (int64_t len : split_lens)
    if (len <= 0) fail("gen_gather_for_change_split_shape: split lengths {} must be positive", split_lens);
  // Unknown or empty extents: no plan.
  const auto positive = [](const Shape& s) { return std::all_of(s.begin(), s.end(), [](int64_t d) { return d > 0; }); };
  // This stands before the sum check, so an unknown source extent such as -1 ends in an empty plan
  // and not in an error.
  if (!positive(src_shape) || !positive(target_shape)) return {};
  // The pieces must cover the axis; otherwise the unit shapes below could still agree and
  // an identity plan would be sized by an extent the pieces never had.
  int64_t total = 0;
  for (int64_t len : split_lens)
    if (__builtin_add_overflow(total, len, &total))
      fail("gen_gather_for_change_split_shape: split lengths {} overflow", split_lens);
  if (total != src_shape[static_cast<size_t>(src_axis)])
    fail("gen_gather_for_change_split_shape: split lengths {} do not sum to the extent {} of {} at axis {}", split_lens,
         src_shape[static_cast<size_t>(src_axis)], src_shape, src_axis);

  // The list can't be empty here, as its sum equals a positive extent. Lengths {2, 4} give gcd 2,
  // coprime {1, 2} and cop_sum 3: the axis is seen as 3 units of 2.
  const int64_t gcd = find_gcd(split_lens);
  std::vector<int64_t> coprime;
  for (int64_t len : split_lens) coprime.push_back(len / gcd);
  const int64_t cop_sum = std::accumulate(coprime.begin(), coprime.end(), int64_t{0});
  const auto s_axis = static_cast<size_t>(src_axis);
  const auto t_axis = static_cast<size_t>(new_axis);

  Shape gcd_src_shape = src_shape;
  gcd_src_shape[s_axis] = gcd;
  // The new axis must hold the same 3 units: an extent of 24 leaves 8, while 8 isn't divisible and
  // has no plan.
  if (target_shape[t_axis] % cop_sum != 0) return {};
  Shape gcd_target_shape = target_shape;
  gcd_target_shape[t_axis] = target_shape[t_axis] / cop_sum;

  // With src_shape {4, 6} on axis 1 and target_shape {24}, the shapes without the factor 3 are {4,
  // 2} and {8}; {4, 2} fits both as common shape.
  const Shape mlc_shape = get_least_common_shape(gcd_src_shape, gcd_target_shape);
  if (mlc_shape.empty()) return {};

  // Where the unit axis starts inside mlc_shape, for each side.
  auto start_in_mlc = [&](const Shape& unit_shape, size_t axis) -> std::optional<int64_t> {
    // An axis is located by the product of the extents before it: in {4, 2} the source axis has 4
    // before it and starts at 1, the target axis starts at 0. Where extents of 1 let several
    // positions match, the lowest is taken.
    const int64_t want = prefix_product(unit_shape, axis);
    for (size_t i = 0; i <= mlc_shape.size(); ++i)
      if (prefix_product(mlc_shape, i) == want) return static_cast<int64_t>(i);
    return std::nullopt;
  };
  const auto src_sp = start_in_mlc(gcd_src_shape, s_axis);
  const auto tar_sp = start_in_mlc(gcd_target_shape, t_axis);
  if (!src_sp || !tar_sp) return {};
  const int64_t src_sp_idx = *src_sp;
  const int64_t tar_sp_idx = *tar_sp;
  if (src_sp_idx == tar_sp_idx) {
    std::vector<int64_t> identity(static_cast<size_t>(src_shape[0]));
    std::iota(identity.begin(), identity.end(), int64_t{0});
    return {0, std::move(identity), true};
  }

  // The factor goes back in at its position on each side: {4, 3, 2} in source order, {3, 4, 2} in
  // target order.
  Shape mlc_ins_src = mlc_shape;
  mlc_ins_src.insert(mlc_ins_src.begin() + src_sp_idx, cop_sum);
  Shape mlc_ins_tar = mlc_shape;
  mlc_ins_tar.insert(mlc_ins_tar.begin() + tar_sp_idx, cop_sum);
  AxisList need_include_axes;
  for (int64_t p = std::min(src_sp_idx, tar_sp_idx); p <= std::max(src_sp_idx, tar_sp_idx); ++p)
    need_include_axes.push_back(p);

  std::vector<GatherPlan> valid;
  for (const auto& [before, shape] : {std::pair<bool, const Shape&>{true, src_shape}, {false, target_shape}}) {
    for (const IndependentPart& part : seperate_independent_part_for_reshape(shape, mlc_ins_src)) {
      const AxisList& out_axes = part.out_axes;
      if (!contains(out_axes, src_sp_idx) || !contains(out_axes, tar_sp_idx) || !is_subset(out_axes, need_include_axes))
        continue;
      Shape part_shape;
      for (int64_t a : part.in_axes) part_shape.push_back(shape[static_cast<size_t>(a)]);
      const Non1Shape non_1 = get_non_1_shape(part_shape);
      if (non_1.non_1_shape.size() != 1) continue;

      // For a Split the data are in source order and must end in target order; a Concat
      // the reverse.
      const Shape& from = is_split ? mlc_ins_src : mlc_ins_tar;
      const Shape& to = is_split ? mlc_ins_tar : mlc_ins_src;
      const int64_t from_sp = is_split ? src_sp_idx : tar_sp_idx;
      const int64_t to_sp = is_split ? tar_sp_idx : src_sp_idx;
      Shape full_shape;
      Shape group_shape;
      for (int64_t p : out_axes) {
        full_shape.push_back(from[static_cast<size_t>(p)]);
        // The axis that receives the factor stays open because each slab brings its own number of
        // units, 1 and 2 in the example.
        group_shape.push_back(p == to_sp ? -1 : to[static_cast<size_t>(p)]);
      }
      std::vector<int64_t> index =
          regroup_index(full_shape, position_of(out_axes, from_sp), coprime, group_shape, position_of(out_axes, to_sp));
      // count_1[0] is used as the number of 1s ahead of the long axis: a part with extents {1, 24}
      // picks its second axis.
      const int64_t gather_axis = part.in_axes[static_cast<size_t>(non_1.count_1[0])];
      // For a Concat the target shape is the one that enters the Reshape, so the flag turns round.
      valid.push_back({gather_axis, std::move(index), is_split ? before : !before});
    }
  }

  if (valid.empty()) return {};
  if (valid.size() == 1) return valid[0];
  const auto max_of = [](const GatherPlan& g) {
    return *std::max_element(g.gather_index->begin(), g.gather_index->end());
  };
  // Each index is a permutation, so its maximum is the axis length minus 1 and the shorter Gather
  // wins; a tie goes to the second.
  return max_of(valid[0]) < max_of(valid[1]) ? valid[0] : valid[1];
}

GatherPlan gen_gather_for_rs_tp_rs(const Shape& src_shape, const Shape& rs_shape, const Perm& tp_perm,
                                   const Shape& out_shape) {
  check_perm(tp_perm, rs_shape);
  const Perm perm = get_non_1_tp(rs_shape, tp_perm);
  const Non1Shape src = get_non_1_shape(src_shape);
  const Non1Shape rs = get_non_1_shape(rs_shape);
  const Non1Shape out = get_non_1_shape(out_shape);

  std::vector<size_t> moved;
  for (size_t k = 0; k < perm.size(); ++k)
    if (perm[k] != static_cast<int64_t>(k)) moved.push_back(k);
  // When only axes of extent 1 change places, the element order stays the same and no Gather is
  // planned.
  if (moved.empty()) return {};

  Shape tp_out_shape;
  for (int64_t p : perm) tp_out_shape.push_back(rs.non_1_shape[static_cast<size_t>(p)]);
  AxisList tp_axis;
  // The range has no gaps: perm {2, 1, 0} moves axes 0 and 2, but axis 1 between them belongs to
  // the block too.
  for (size_t k = moved.front(); k <= moved.back(); ++k) tp_axis.push_back(static_cast<int64_t>(k));

  // The block [lo, hi] of the non-1 Transpose input, permuted as the Transpose does.
  auto block_index = [&](const AxisList& span) {
    // For rs_shape {2, 3, 4} and tp_perm {0, 2, 1} the block is axes 1 to 2: inner_shape {3, 4},
    // inner_perm {2, 1} less 1 = {1, 0}, index 0, 4, 8, 1, 5, 9 and so on to 11.
    const auto lo = static_cast<size_t>(*std::min_element(span.begin(), span.end()));
    const auto hi = static_cast<size_t>(*std::max_element(span.begin(), span.end()));
    const Shape inner_shape(rs.non_1_shape.begin() + lo, rs.non_1_shape.begin() + hi + 1);
    Perm inner_perm(perm.begin() + lo, perm.begin() + hi + 1);
    for (int64_t& p : inner_perm) p -= static_cast<int64_t>(lo);  // the span maps onto itself
    return transposed_iota(inner_shape, inner_perm);
  };
  auto full_axis = [](int64_t a, const std::vector<int64_t>& count_1) {
    // Adds the 1s passed on the way: in {1, 2, 1, 12} the long axis 1 becomes 1 + (1 + 1) = 3 in
    // the full shape.
    return a + std::accumulate(count_1.begin(), count_1.begin() + a + 1, int64_t{0});
  };

  GatherPlan plan;
  // The after form has priority. With out_shape {2, 12} the permuted extents 4 and 3 merge into
  // axis 1, where the Gather then works.
  if (!out.non_1_shape.empty()) {
    for (const IndependentPart& part : seperate_independent_part_for_reshape(tp_out_shape, out.non_1_shape)) {
      if (!is_subset(part.in_axes, tp_axis) || part.out_axes.size() != 1) continue;
      plan.gather_axis = full_axis(part.out_axes[0], out.count_1);
      plan.gather_index = block_index(part.in_axes);
      break;
    }
  }
  // The before form is the fallback: here one axis of src_shape has to split into the block.
  if ((!plan.gather_index || plan.gather_index->empty()) && !src.non_1_shape.empty()) {
    for (const IndependentPart& part : seperate_independent_part_for_reshape(src.non_1_shape, rs.non_1_shape)) {
      if (!is_subset(part.out_axes, tp_axis) || part.in_axes.size() != 1) continue;
      plan.gather_axis = full_axis(part.in_axes[0], src.count_1);
      plan.gather_index = block_index(part.out_axes);
      plan.gather_before = true;
      break;
    }
  }
  return plan;
}

}  // namespace vexa
