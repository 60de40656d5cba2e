// The reduce rule module: its tables, the rules that fuse, bypass and remove chains of
// Reshape and Transpose nodes, and the equivalence tests those rules share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/rules/common/rule.h"
#include "vexa/rules/reduce/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups reduce_rules();

// The body of the two mesh rules: the region grows from the matched Transpose's output
// ("forward") or from its input (any other direction).
RuleResult _p_reduce_tp_in_mesh(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx,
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
// Reshape is no such layout bypass, with `why` saying which role finds no axis. `align` is
// the channel alignment unit (align_sub_c).
std::vector<int64_t> bypass_reshape_perm2(const std::vector<int64_t>& i_shape, const std::vector<int64_t>& o_shape,
                                          int64_t align, std::string& why);
// A copy without the elements equal to 1.
std::vector<int64_t> _list_pop_1(const std::vector<int64_t>& l);

// ---- Reshape propagation across Concat and Split --------------------------------------

// A shape with open extents ("?"), written "1,?,4,5": the form the branches of a Concat or
// Split take, the open extent lying on its axis and filled by each branch from its own
// element count.
struct ShapeTemplate {
  std::vector<std::optional<int64_t>> dims;  // none: open

  // Decimal extents or "?" between commas (a sign and blanks around a number are taken);
  // anything else is a ValueError.
  static ShapeTemplate parse(std::string_view text);
  static ShapeTemplate of(const Shape& shape);
  // `shape` with extent `axis` open.
  static ShapeTemplate open_at(const Shape& shape, size_t axis);
  std::string str() const;
  // The first open extent.
  std::optional<size_t> open_axis() const;
  bool has_open() const { return open_axis().has_value(); }
  friend bool operator==(const ShapeTemplate&, const ShapeTemplate&) = default;
};

// The template with each open extent the element count of `src` floor-divided by the product
// of the fixed extents (0 for a zero divisor); the caller checks that it holds src's elements.
Shape fill_undifined_shape(const Shape& src, const ShapeTemplate& shape);
// `shape` equals the template everywhere but at its first open extent (a second open
// extent matches nothing); a template of that length without an open extent is a ValueError.
bool _is_same_shape(const Shape& shape, const ShapeTemplate& shape_str);
// The reshaping from `in` to `out` leaves the data as they are (reshape_is_bypass), an open
// extent on one side filled from the other's element count; false when both sides hold one.
bool _is_bypass_shape(const IRGraph& ir, const ShapeTemplate& in, const ShapeTemplate& out);

// How the rewrite treats one branch of the axis op: a constant reshaped, a Reshape inserted,
// the neighbouring Reshape merged, or the branch mounted on a tensor that holds its data in
// the new shape already ("mount:<tensor>", the name taken whole, colons included).
struct ProcessTag {
  enum class Kind { const_input, insert_rs, merge_rs, mount };
  Kind kind = Kind::insert_rs;
  std::string mount;

  static ProcessTag parse(std::string_view text);
  std::string str() const;
  friend bool operator==(const ProcessTag&, const ProcessTag&) = default;
};

// The Reshapes around the axis op that the classification counted.
struct ReshapeCounts {
  int64_t origin_rs_num = 0, origin_rs_bypass_num = 0;  // there now
  int64_t rm_rs_num = 0, rm_rs_bypass_num = 0;          // removed by the rewrite
  int64_t ins_rs_num = 0, ins_rs_bypass_num = 0;        // added by it
  int64_t merge_bypass_changed = 0;                     // per merged Reshape: bypass after minus bypass before
  friend bool operator==(const ReshapeCounts&, const ReshapeCounts&) = default;
};

struct ProcessTypes {
  // Fewer time-costing Reshapes after the rewrite, or as many and fewer Reshapes in all.
  bool valid = false;
  int64_t time_cost_rs_change_num = 0;
  std::vector<ProcessTag> in_p_type;   // one per input (a Split's lengths excepted)
  std::vector<ProcessTag> out_p_type;  // one per output
  ReshapeCounts counts;
};

// The branches of the Concat or Split `nod` classified for the candidate form `shape_str`;
// `before` is the candidate's Gather placement (before the regrouping Reshape).
ProcessTypes _get_process_type(const IRGraph& ir, const onnx::NodeProto& nod, const ShapeTemplate& shape_str,
                               bool before);

}  // namespace vexa::rules
