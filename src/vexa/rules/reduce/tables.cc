// The reduce module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

namespace {

RuleTableView fuse_reduce() {
  static const RuleRow rows[] = {
      // Tried first at every Transpose: consumers that undo it go before any fusion.
      {.key = "bypass_two_transpose", .ops = {"Transpose"}, .proc = _p_bypass_two_transpose},
      {.key = "bypass_two_reshape", .ops = {"Reshape"}, .proc = _p_bypass_two_reshape},
      {.key = "fuse_two_reshape", .ops = {"Reshape", "Reshape"}, .proc = _p_fuse_two_reshape},
      {.key = "fuse_two_transpose", .ops = {"Transpose", "Transpose"}, .proc = _p_fuse_two_transpose},
      // Space-to-depth blocks: the four-Slice form before the six-Slice one, both before the
      // two-Slice merge that would take their Slices apart.
      {.key = "fuse_focus_slice",
       .ops = {"Slice", "Slice", "Slice", "Slice", "Concat"},
       .proc = _p_fuse_focus_slice,
       .n_pre_nodes = {1, 1, 1, 1, 4}},
      {.key = "fuse_focus_slice2",
       .ops = {"Slice", "Slice", "Slice", "Slice", "Slice", "Slice", "Concat"},
       .proc = _p_fuse_focus_slice2,
       .n_pre_nodes = {1, 1, 1, 1, 1, 1, 4}},
      {.key = "fuse_two_slice", .ops = {"Slice", "Slice"}, .proc = _p_fuse_two_slice},
      {.key = "fuse_transpose_reshape_transpose",
       .ops = {"Transpose", "Reshape", "Transpose"},
       .proc = _p_fuse_transpose_reshape_transpose},
      // After the three-node form, which a pair would otherwise break up.
      {.key = "fuse_reshape_transpose", .ops = {"Reshape", "Transpose"}, .proc = _p_fuse_reshape_transpose},
      {.key = "fuse_transpose_reshape", .ops = {"Transpose", "Reshape"}, .proc = _p_fuse_reshape_transpose},
      {.key = "fuse_two_concat", .ops = {"Concat", "Concat"}, .proc = _p_fuse_two_concat},
      {.key = "replace_split_concat_by_reshape",
       .ops = {"Split", "Concat"},
       .proc = _p_replace_split_concat_by_reshape,
       .q_equal = false},
      {.key = "replace_parallel_slice_by_split", .ops = {"Slice"}, .proc = _p_replace_parallel_slice_by_split},
      // After the fusions of two Reshapes: a Reshape with a single Reshape consumer is theirs.
      {.key = "remove_top_reshape", .ops = {"Reshape"}, .proc = _p_remove_top_reshape},
      // Conversion clean-up: chains first, so that a merged chain of equal ends is bypassed.
      {.key = "fuse_two_dtypecast", .ops = {"uxDtypeCast", "uxDtypeCast"}, .proc = _p_fuse_two_dtypecast},
      {.key = "remove_parallel_uxdtypecast", .ops = {"uxDtypeCast"}, .proc = _p_remove_parallel_node},
      {.key = "remove_invalid_dtypecast", .ops = {"uxDtypeCast"}, .proc = _p_remove_invalid_node},
      {.key = "remove_concat_split", .ops = {"Concat", "Split"}, .proc = _p_remove_concat_split},
      {.key = "remove_concat_slice", .ops = {"Concat", "Slice"}, .proc = _p_remove_concat_slice},
      {.key = "fuse_split_concat", .ops = {"Split"}, .proc = _p_fuse_split_concat},
      {.key = "fuse_split_split", .ops = {"Split"}, .proc = _p_fuse_split_split},
  };
  return rows;
}

}  // namespace

RuleGroups reduce_rules() { return {.fuse = fuse_reduce()}; }

}  // namespace vexa::rules
