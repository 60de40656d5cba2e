// The reduce rule module: its tables, the rules that fuse, bypass and remove chains of
// Reshape and Transpose nodes, and the equivalence tests those rules share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vexa/rule_table/rule.h"
#include "vexa/rules/reduce/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups reduce_rules();

// The body of the two mesh rules: the region grows from the matched Transpose's output
// ("forward") or from its input (any other direction).
RuleResult _p_reduce_tp_in_mesh(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab,
                                std::string_view direction = "forward");

// ---- parallel Slices ------------------------------------------------------------------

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
