// The reduce rule module: its tables, the rules that fuse, bypass and remove chains of
// Reshape and Transpose nodes, and the equivalence tests those rules share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

// The module's tables.
RuleGroups reduce_rules();

// ---- rules ----------------------------------------------------------------------------

RuleResult _p_bypass_two_transpose(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_bypass_two_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_transpose(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_transpose_reshape_transpose(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_top_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Reshape and Transpose in either order (rows fuse_reshape_transpose, fuse_transpose_reshape).
RuleResult _p_fuse_reshape_transpose(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// In no table: the batch-1 layout of the middle tensor of [Reshape, Transpose] and of
// [Transpose, Reshape].
RuleResult _p_fuse_reshape_transpose_avoid_batch(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_transpose_reshape_avoid_batch(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// In no table: Reshape followed by a Squeeze (nodes = [Reshape, Squeeze]).
RuleResult _p_fuse_squeeze_into_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// uxDtypeCast clean-up (rows fuse_two_dtypecast, remove_parallel_uxdtypecast,
// remove_invalid_dtypecast).
RuleResult _p_fuse_two_dtypecast(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Duplicate siblings of one tensor (the 22 remove_parallel_ rows, uxDtypeCast's among them).
RuleResult _p_remove_parallel_node(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_invalid_node(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- Slices ---------------------------------------------------------------------------

// Space-to-depth blocks (rows fuse_focus_slice, fuse_focus_slice2) and chained Slices
// (fuse_two_slice).
RuleResult _p_fuse_focus_slice(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_focus_slice2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_slice(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// Split and Concat pairs (rows fuse_split_split, fuse_two_concat, fuse_split_concat) and
// parallel Slices to Splits (row replace_parallel_slice_by_split).
RuleResult _p_fuse_split_split(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_concat(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_split_concat(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_parallel_slice_by_split(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// In no table: a constant Add and one Transpose on every branch of a fan-out
// (nodes = [Add, Transpose]).
RuleResult _p_temp_fuse_parallel_branch_const_add_transpose(const IRGraph& ir, const MatchedNodes& nodes,
                                                            QuantTab& quant_tab);
// One op on the branches of Splits (rows merge_inner_math_op_between_split_concat,
// fuse_split_split_elements_op).
RuleResult _p_merge_inner_math_op_in_split_concat(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_split_split_elements_op(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Split and Concat that only regroup, a Split or a Slice that undoes a Concat (rows
// replace_split_concat_by_reshape, remove_concat_split, remove_concat_slice).
RuleResult _p_replace_split_concat_by_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_concat_split(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_concat_slice(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// One parallel Slice of a tensor along an axis: its start and (exclusive) end there.
struct SliceCandidate {
  int64_t start = 0, end = 0;
  const onnx::NodeProto* slice = nullptr;
};
// The key candidates are sorted by: the start.
int64_t slice_sort_key(const SliceCandidate& entry);
// Sorts by the key, stably: entries of equal start keep their order.
void sort_slice_candidates(std::vector<SliceCandidate>& entries);
// The longest chain of candidates, as ascending positions: the first member starts at
// `start` (at or after it with `allow_discontinuity`), each next one at the previous one's
// end (at or after it); of several longest chains the lexicographically smallest; empty when
// no entry can begin one.
std::vector<int64_t> find_max_length_gourp(std::span<const SliceCandidate> candidate, int64_t start,
                                           bool allow_discontinuity = false);

// ---- Reshape and Transpose equivalence ------------------------------------------------
// Shapes are known sizes; a symbolic dimension is passed as any value other than 1.

// A Reshape of equal rank that only moves size-1 axes (it acts as a Transpose).
bool reshape_to_transpose(const std::vector<int64_t>& i_shape, const std::vector<int64_t>& o_shape);
// A Transpose that moves size-1 axes only (it acts as a Reshape).
bool transpose_to_reshape(const std::vector<int64_t>& perm, const std::vector<int64_t>& i_shape);
// For a 4-D Reshape on the channel-aligned layout: the axes of `o_shape` that take the roles
// of N, C (positions 0, 1) and of the spatial axes (2, 3) of `i_shape`; empty when the
// Reshape is no such layout bypass. `align` is the channel alignment unit (align_sub_c).
std::vector<int64_t> bypass_reshape_perm2(const std::vector<int64_t>& i_shape, const std::vector<int64_t>& o_shape,
                                          int64_t align);
// A copy without the elements equal to 1.
std::vector<int64_t> _list_pop_1(const std::vector<int64_t>& l);

}  // namespace vexa::rules
