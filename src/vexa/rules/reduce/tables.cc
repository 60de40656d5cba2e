// The reduce module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

namespace {

// Position matters between rows that can match from the same node. At a Transpose, a pair that
// bypass_two_transpose declines falls to fuse_two_transpose, then to the Transpose, Reshape,
// Transpose form, and only then to the Transpose, Reshape pair. Rows with different first ops are
// not kept apart by position. The gate row starts at a Split and the mesh rows at a Transpose, yet
// they can move the same Transposes; what lets them settle is the count inside the gate rule.
// Taking 2 Transposes and adding 1 passes, while taking 1 and adding 1 is declined.
RuleTableView fuse_reduce() {
  // The order inside .ops is a contract with the proc, which reads its nodes by index:
  // _p_relocate_tp_rs_split_axis takes nodes[0] as the Transpose, nodes[1] as the Reshape and
  // nodes[2] as the Split. A row with one op may still cover a region, as the gate proc gets the
  // Split alone and walks to the other two nodes itself. Where n_pre_nodes is given it runs
  // parallel to .ops, five numbers for four Slices and a Concat. Options belong to the row and not
  // to the proc, so rows sharing a proc must each set .limit themselves. Designated initializers
  // must follow the field order of RuleRow.
  static const RuleRow rows[] = {
      // Tried first at every Transpose: consumers that undo it go before any fusion.
      {.key = "bypass_two_transpose", .ops = {"Transpose"}, .proc = _p_bypass_two_transpose},
      {.key = "bypass_two_reshape", .ops = {"Reshape"}, .proc = _p_bypass_two_reshape},
      {.key = "fuse_two_reshape", .ops = {"Reshape", "Reshape"}, .proc = _p_fuse_two_reshape},
      {.key = "fuse_two_transpose", .ops = {"Transpose", "Transpose"}, .proc = _p_fuse_two_transpose},
      // Conversion chains before the removal of equal-dtype conversions, so that a merged
      // chain of equal ends is bypassed.
      {.key = "fuse_two_dtypecast", .ops = {"uxDtypeCast", "uxDtypeCast"}, .proc = _p_fuse_two_dtypecast},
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
      {.key = "fuse_cast_into_equal", .ops = {"Cast", "Equal"}, .proc = _p_fuse_cast_into_equal},
      {.key = "fuse_transpose_reshape_transpose",
       .ops = {"Transpose", "Reshape", "Transpose"},
       .proc = _p_fuse_transpose_reshape_transpose},
      // After the three-node form, which a pair would otherwise break up.
      {.key = "fuse_reshape_transpose", .ops = {"Reshape", "Transpose"}, .proc = _p_fuse_reshape_transpose},
      {.key = "fuse_transpose_reshape", .ops = {"Transpose", "Reshape"}, .proc = _p_fuse_reshape_transpose},
      {.key = "fuse_transformer_FFN_reshape", .ops = {"Reshape", "Add"}, .proc = _p_fuse_transformer_FFN_reshape},
      {.key = "fuse_channel_shuffle_split_concat_to_gather",
       .ops = {"Split", "Concat"},
       .proc = _p_fuse_dim_shuffle_split_concat_to_gather},
      {.key = "fuse_two_concat", .ops = {"Concat", "Concat"}, .proc = _p_fuse_two_concat},
      // Before remove_redundant_scatternd, which also starts at a ScatterND pair.
      {.key = "fuse_two_scatternd",
       .ops = {"ScatterND", "ScatterND"},
       .proc = _p_fuse_two_scatternd,
       .pattern = &_pat_fuse_two_scatternd},
      {.key = "fuse_gather_add_scatternd",
       .ops = {"Gather", "Add", "ScatterND"},
       .proc = _p_fuse_to_reduction_scatternd,
       .pattern = &_pat_fuse_to_reduction_scatternd},
      // Before fuse_gather_gather_reshape: two Gathers on one axis merge first.
      {.key = "fuse_two_gather", .ops = {"Gather", "Gather"}, .proc = _p_fuse_two_gather},
      {.key = "fuse_conv_gather", .ops = {"Conv", "Gather"}, .proc = _p_fuse_conv_gather},
      {.key = "fuse_uxmatmul_gather", .ops = {"uxMatMul", "Gather"}, .proc = _p_fuse_uxmatmul_gather},
      {.key = "fuse_split_split_elements_op", .ops = {"Split"}, .proc = _p_fuse_split_split_elements_op},
      {.key = "fuse_mul_mul_add_to_mul", .ops = {"Mul", "Add"}, .proc = _p_fuse_mul_mul_add_to_mul},
      {.key = "fuse_multihead_attention_reshape_to_gather_split",
       .ops = {"Split"},
       .proc = _p_fuse_multihead_attention_reshape_to_gather_split,
       .q_equal = false},
      {.key = "replace_inner_dim_shuffle_tp_rs_to_rs_gather",
       .ops = {"Transpose", "Reshape"},
       .proc = _p_replace_inner_dim_shuffle_to_gather,
       .limit = true},
      {.key = "replace_inner_dim_shuffle_rs_tp_to_gather_rs",
       .ops = {"Reshape", "Transpose"},
       .proc = _p_replace_inner_dim_shuffle_to_gather,
       .limit = true},
      {.key = "replace_split_concat_by_reshape",
       .ops = {"Split", "Concat"},
       .proc = _p_replace_split_concat_by_reshape,
       .q_equal = false},
      {.key = "replace_parallel_slice_by_split", .ops = {"Slice"}, .proc = _p_replace_parallel_slice_by_split},
      {.key = "replace_step_pick_maxpool_to_gather", .ops = {"MaxPool"}, .proc = _p_replace_step_pick_pool_to_gather},
      {.key = "replace_step_pick_avgpool_to_gather",
       .ops = {"AveragePool"},
       .proc = _p_replace_step_pick_pool_to_gather},
      // Nodes that compute nothing (after the fusions, which would take their neighbours).
      {.key = "remove_invalid_reshape", .ops = {"Reshape"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_transpose", .ops = {"Transpose"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_cast", .ops = {"Cast"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_slice", .ops = {"Slice"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_dtypecast", .ops = {"uxDtypeCast"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_add", .ops = {"Add"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_sub", .ops = {"Sub"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_mul", .ops = {"Mul"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_expand", .ops = {"Expand"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_concat", .ops = {"Concat"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_split", .ops = {"Split"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_resize", .ops = {"Resize"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_pad", .ops = {"Pad"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_where", .ops = {"Where"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_relu", .ops = {"Relu"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_scatternd", .ops = {"ScatterND"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_bn", .ops = {"BatchNormalization"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_reducemen", .ops = {"ReduceMean"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_reducesum", .ops = {"ReduceSum"}, .proc = _p_remove_invalid_node},
      {.key = "remove_redundant_scatternd",
       .ops = {"ScatterND", "ScatterND"},
       .proc = _p_remove_redundant_scatternd,
       .pattern = &_pat_remove_redundant_scatternd},
      {.key = "remove_invalid_maxpool", .ops = {"MaxPool"}, .proc = _p_remove_invalid_node},
      {.key = "remove_invalid_avgpool", .ops = {"AveragePool"}, .proc = _p_remove_invalid_node},
      // Duplicate siblings, one row per op type (remove_parallel_uxdtypecast stands with the
      // conversion clean-up below).
      {.key = "remove_parallel_relu", .ops = {"Relu"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_maxpool", .ops = {"MaxPool"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_avgpool", .ops = {"AveragePool"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_reshape", .ops = {"Reshape"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_transpose", .ops = {"Transpose"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_slice", .ops = {"Slice"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_softmax", .ops = {"Softmax"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_uxsoftmaxv13", .ops = {"uxSoftmaxV13"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_cast", .ops = {"Cast"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_sub", .ops = {"Sub"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_leakyrelu", .ops = {"LeakyRelu"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_1x1_conv", .ops = {"Conv"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_swish", .ops = {"uxSwish"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_equal", .ops = {"Equal"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_mul", .ops = {"Mul"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_expand", .ops = {"Expand"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_split", .ops = {"Split"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_gather", .ops = {"Gather"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_scatternd", .ops = {"ScatterND"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_floor", .ops = {"Floor"}, .proc = _p_remove_parallel_node},
      {.key = "remove_parallel_concat", .ops = {"Concat"}, .proc = _p_remove_parallel_node},
      {.key = "merge_parallel_op_after_split", .ops = {"Split"}, .proc = _p_merge_parallel_op_around_split_concat},
      {.key = "merge_parallel_op_before_concat", .ops = {"Concat"}, .proc = _p_merge_parallel_op_around_split_concat},
      {.key = "merge_inner_math_op_between_split_concat",
       .ops = {"Split"},
       .proc = _p_merge_inner_math_op_in_split_concat},
      // After the fusions of two Reshapes: a Reshape with a single Reshape consumer is theirs.
      {.key = "remove_top_reshape", .ops = {"Reshape"}, .proc = _p_remove_top_reshape},
      {.key = "remove_parallel_uxdtypecast", .ops = {"uxDtypeCast"}, .proc = _p_remove_parallel_node},
      {.key = "remove_reshape_after_add", .ops = {"Add"}, .proc = _p_remove_reshape_after_add},
      {.key = "remove_reshape_after_mul", .ops = {"Mul"}, .proc = _p_remove_reshape_after_add},
      {.key = "remove_reshape_after_div", .ops = {"Div"}, .proc = _p_remove_reshape_after_add},
      {.key = "remove_reshape_before_add", .ops = {"Add"}, .proc = _p_remove_reshape_before_add},
      {.key = "remove_reshape_before_mul", .ops = {"Mul"}, .proc = _p_remove_reshape_before_add},
      {.key = "remove_mul_before_add", .ops = {"Add"}, .proc = _p_remove_mul_before_add},
      // After the merges of chained and sibling conversions, which leave a float island its
      // two casts.
      {.key = "remove_dtypecast_for_q_op", .ops = {"uxDtypeCast"}, .proc = _p_remove_dtypecast_for_q_op},
      {.key = "remove_concat_split", .ops = {"Concat", "Split"}, .proc = _p_remove_concat_split},
      {.key = "remove_concat_slice", .ops = {"Concat", "Slice"}, .proc = _p_remove_concat_slice},
      {.key = "fuse_split_concat", .ops = {"Split"}, .proc = _p_fuse_split_concat},
      {.key = "fuse_split_split", .ops = {"Split"}, .proc = _p_fuse_split_split},
      {.key = "fuse_gather_gather_reshape",
       .ops = {"Gather", "Gather", "Reshape"},
       .proc = _p_fuse_gather_gather_reshape},
      {.key = "reduce_transpose_op_around_split_sub_graph",
       .ops = {"Split"},
       .proc = _p_reduce_transpose_op_around_sub_graph,
       .limit = true},
      {.key = "reduce_reshape_op_around_concat",
       .ops = {"Concat"},
       .proc = _p_reduce_reshape_op_around_axis_op,
       .limit = true},
      {.key = "reduce_reshape_op_around_split",
       .ops = {"Split"},
       .proc = _p_reduce_reshape_op_around_axis_op,
       .limit = true},
      // Layout moves over regions: the forward mesh before the backward one at a Transpose.
      {.key = "reduce_tp_in_mesh_forward", .ops = {"Transpose"}, .proc = _p_reduce_tp_in_mesh_forward, .limit = true},
      {.key = "reduce_tp_in_mesh_backward", .ops = {"Transpose"}, .proc = _p_reduce_tp_in_mesh_backward, .limit = true},
      {.key = "relocate_tp_rs_split_axis",
       .ops = {"Transpose", "Reshape", "Split"},
       .proc = _p_relocate_tp_rs_split_axis},
      {.key = "relocate_rs_split_axis", .ops = {"Reshape", "Split"}, .proc = _p_relocate_rs_split_axis},
      // Last: the projection's Gathers are absorbed once every other rule has had its Conv.
      {.key = "absorb_gather_into_attention_conv", .ops = {"Conv"}, .proc = _p_absorb_gather_into_attention_conv},
  };
  // The rows have static storage, so they are built once, on the first call, and a view that
  // points at them stays valid after the return; a plain local array would leave it dangling. The
  // .pattern fields hold addresses, so those pattern objects must live as long as the table. The
  // array takes its length from the initializer, so a new row needs no count changed, only the
  // right place. The two relocation rows overlap on a Transpose, Reshape, Split chain: sizes {2,
  // 2, 2} reduce to equal units and can pass the three-node rule, while the two-node rule declines
  // them because it accepts only sizes of 1.
  return rows;
}

// Squeeze, Unsqueeze, Flatten, Dropout and Identity are named by no row of the fuse table, so a
// row there cannot match them under those op types; this table is where they are picked up. Expand
// differs, as it also has a removal row and a duplicate-sibling row among the fusions, and Reshape
// and Gather start rows in both tables as well. A change to one of these conversions can therefore
// alter what the fuse rows find at the same node, and the two tables should be read together when
// a rule for Reshape, Gather or Expand is added or moved.
RuleTableView cvt_reduce() {
  // Every row here names a single op, so the proc is handed one node and must look up any
  // neighbours it needs through the graph. Six op types share _p_convert_node_to_reshape, so a
  // change to that proc must hold for each of them, and a new op type can join by adding a row
  // only if the proc handles it. Those six rows leave .limit at its default, while the Reshape row
  // and both Gather rows set it. The relative order matters only for the two Gather rows, since
  // the others each start at an op type of their own.
  static const RuleRow rows[] = {
      {.key = "convert_reshape_to_transpose",
       .ops = {"Reshape"},
       .proc = _p_convert_reshape_to_transpose,
       .limit = true},
      {.key = "convert_squeeze_to_reshape", .ops = {"Squeeze"}, .proc = _p_convert_node_to_reshape},
      {.key = "convert_unsqueeze_to_reshape", .ops = {"Unsqueeze"}, .proc = _p_convert_node_to_reshape},
      {.key = "convert_flatten_to_reshape", .ops = {"Flatten"}, .proc = _p_convert_node_to_reshape},
      {.key = "convert_dropout_to_reshape", .ops = {"Dropout"}, .proc = _p_convert_node_to_reshape},
      {.key = "convert_identity_to_reshape", .ops = {"Identity"}, .proc = _p_convert_node_to_reshape},
      {.key = "convert_expand_to_reshape", .ops = {"Expand"}, .proc = _p_convert_node_to_reshape},
      // A whole axis in order is one Reshape; only other runs need the Slice.
      {.key = "convert_gather_to_reshape", .ops = {"Gather"}, .proc = _p_convert_gather_to_reshape, .limit = true},
      {.key = "convert_gather_to_slice_reshape",
       .ops = {"Gather"},
       .proc = _p_convert_gather_to_slice_reshape,
       .limit = true},
  };
  // As in the fuse table, the array must stay static because the returned view outlives this call.
  // Both functions return the same type, so the compiler cannot tell one table from the other once
  // it is returned.
  return rows;
}

}  // namespace

// This is the one function here visible outside the file; the two tables sit in an unnamed
// namespace and are reached through it. Repeated calls hand out views built from the same two
// static arrays, so the rows are not built again. The field names are what tell the groups apart:
// swapping the two calls would still compile and would silently file the fusions as conversions.
// The order written here only fills the fields and does not by itself decide which group is run
// first.
RuleGroups reduce_rules() { return {.fuse = fuse_reduce(), .convert = cvt_reduce()}; }

}  // namespace vexa::rules
