// The reduce rule module: its tables, the rules that fuse, bypass and remove chains of
// Reshape and Transpose nodes, and the equivalence tests those rules share.
#pragma once

#include <cstdint>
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

// uxDtypeCast clean-up (rows fuse_two_dtypecast, remove_parallel_uxdtypecast).
RuleResult _p_fuse_two_dtypecast(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_remove_parallel_node(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- nodes that compute nothing, casts, shape operators to Reshape --------------------

// A node whose output carries one of its inputs (rows remove_invalid_<op>); the conv
// module's global pooling rules call it directly on a 1 x 1 pooling.
RuleResult _p_remove_invalid_node(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A float island of one operator between two uxDtypeCasts (row remove_dtypecast_for_q_op).
RuleResult _p_remove_dtypecast_for_q_op(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// [Cast, Equal] with a boolean side of the Cast (row fuse_cast_into_equal).
RuleResult _p_fuse_cast_into_equal(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Convert rows: Squeeze, Unsqueeze, Flatten, Dropout, Identity and Expand to Reshape; a
// Gather to Reshape, or to Slice and Reshape; a 4-D Reshape of unit axes to Transpose.
RuleResult _p_convert_node_to_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_gather_to_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_gather_to_slice_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_reshape_to_transpose(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// In no table: a Transpose of unit axes to Reshape, a Tile along one axis and a Resize of a
// 1 x 1 image to Concat (nodes = [the node]).
RuleResult _p_convert_transpose_to_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_tile_to_concat(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_resize_to_concat(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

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
