// The activation module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

namespace {

// Lists the activation rules in two static tables, one for fusing chains and one for converting
// single nodes, and hands both out through active_rules. A row ties a key and a sequence of op
// types to the function that checks and rewrites the match, so adding a rule means adding a row
// here. Position matters: where two rows fit the same nodes, the earlier is tried first and a
// later one gets its turn only if that one declines. Several rows may share a function, as the
// four that turn a convolution-built mask into a Where do, differing only in the ops they list.
RuleTableView fuse_active() {
  // A Clip meets a Relu before a second Clip; comparison-and-Where before the Min chains.
  static const RuleRow rows[] = {
      {.key = "fuse_relu_into_clip", .ops = {"Clip", "Relu"}, .proc = _p_fuse_relu_into_clip},
      {.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = _p_fuse_two_relu},
      {.key = "fuse_where_softmax_to_uxsoftmaxmask",
       .ops = {"Where", "Softmax"},
       .proc = _p_fuse_where_softmax_to_uxsoftmaxmask},
      {.key = "fuse_where_softmax_v13_to_uxsoftmaxmask",
       .ops = {"Where", "uxSoftmaxV13"},
       .proc = _p_fuse_where_softmax_to_uxsoftmaxmask},
      {.key = "fuse_bool_op_to_uxsoftmaxmask", .ops = {"uxSoftmaxMask"}, .proc = _p_fuse_bool_op_to_uxsoftmaxmask},
      {.key = "fuse_reshape_uxsoftmaxmask_transpose",
       .ops = {"Reshape", "uxSoftmaxMask", "Transpose"},
       .proc = _p_fuse_reshape_uxsoftmaxmask_transpose},
      // Convolution-built masks become the Where that the rows above fuse on the next walk.
      {.key = "fuse_conv_add_to_where_for_softmax",
       .ops = {"Add", "Softmax"},
       .proc = _p_fuse_conv_add_to_where_for_softmax},
      {.key = "fuse_conv_add_to_where_for_uxsoftmaxv13",
       .ops = {"Add", "uxSoftmaxV13"},
       .proc = _p_fuse_conv_add_to_where_for_softmax},
      {.key = "fuse_conv_add_to_where_for_transpose_softmax",
       .ops = {"Add", "Transpose", "Softmax"},
       .proc = _p_fuse_conv_add_to_where_for_softmax},
      {.key = "fuse_conv_add_to_where_for_transpose_uxsoftmaxv13",
       .ops = {"Add", "Transpose", "uxSoftmaxV13"},
       .proc = _p_fuse_conv_add_to_where_for_softmax},
      {.key = "fuse_split_sigmoid_mul_to_glu",
       .ops = {"Split", "Sigmoid", "Mul"},
       .proc = _p_fuse_split_sigmoid_mul_to_glu,
       .n_pre_nodes = {1, 1, 2}},
      {.key = "fuse_greater_where_to_clip", .ops = {"Greater", "Where"}, .proc = _p_fuse_logic_where_to_clip},
      {.key = "fuse_less_where_to_clip", .ops = {"Less", "Where"}, .proc = _p_fuse_logic_where_to_clip},
      {.key = "fuse_two_clip", .ops = {"Clip", "Clip"}, .proc = _p_fuse_two_clip},
      {.key = "replace_min_relu_by_clip", .ops = {"Min", "Relu"}, .proc = _p_replace_min_relu_by_clip},
      {.key = "replace_relu_min_by_clip", .ops = {"Relu", "Min"}, .proc = _p_replace_relu_min_by_clip},
      {.key = "replace_max_min_by_clip", .ops = {"Max", "Min"}, .proc = _p_replace_max_min_by_clip},
      {.key = "replace_min_max_by_clip", .ops = {"Min", "Max"}, .proc = _p_replace_min_max_by_clip},
      // The chain with the maximum subtracted first: at opset 13 it declines, and the bare
      // chain's row then takes the last three nodes.
      {.key = "replace_torch_softmax",
       .ops = {"ReduceMax", "Sub", "Exp", "ReduceSum", "Div"},
       .proc = _p_replace_torch_softmax,
       .n_pre_nodes = {1, 2, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_mxnet_softmax",
       .ops = {"Exp", "ReduceSum", "Div"},
       .proc = _p_replace_mxnet_softmax,
       .n_pre_nodes = {1, 1, 2},
       .q_equal = false},
      {.key = "replace_tf_prelu",
       .ops = {"Mul", "Relu", "Mul", "Relu", "Add"},
       .proc = _p_replace_tf_prelu,
       .n_pre_nodes = {1, 1, 1, 1, 2},
       .q_equal = false},
      {.key = "fuse_hardsigmoid_mul_to_hardswish",
       .ops = {"HardSigmoid", "Mul"},
       .proc = _p_fuse_hardsigmoid_mul_to_hardswish,
       .q_equal = false},
      {.key = "replace_torch_hardswish",
       .ops = {"Add", "Clip", "Mul", "Mul"},
       .proc = _p_replace_torch_hardswish,
       .n_pre_nodes = {1, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_torch_hardswish2",
       .ops = {"Add", "Clip", "Mul", "Mul"},
       .proc = _p_replace_torch_hardswish,
       .n_pre_nodes = {1, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_uxswish",
       .ops = {"Sigmoid", "Mul"},
       .proc = _p_replace_uxswish,
       .n_pre_nodes = {1, 2},
       .q_equal = false},
      {.key = "replace_uxswish2",
       .ops = {"Add", "Sigmoid", "Mul"},
       .proc = _p_replace_uxswish2,
       .n_pre_nodes = {1, 1, 2},
       .q_equal = false},
      {.key = "replace_torch_gelu",
       .ops = {"Div", "Erf", "Add", "Mul", "Mul"},
       .proc = _p_replace_torch_gelu,
       .n_pre_nodes = {1, 1, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_torch_gelu2",
       .ops = {"Mul", "Pow", "Mul", "Add", "Mul", "Tanh", "Add", "Mul"},
       .proc = _p_replace_torch_gelu2,
       .n_pre_nodes = {1, 1, 1, 2, 1, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_torch_gelu3",
       .ops = {"Mul", "Div", "Erf", "Add", "Mul"},
       .proc = _p_replace_torch_gelu,
       .n_pre_nodes = {1, 1, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_torch_tanh_gelu",
       .ops = {"Mul", "Mul", "Mul", "Add", "Mul", "Tanh", "Add", "Mul", "Mul"},
       .proc = _p_replace_torch_tanh_gelu,
       .n_pre_nodes = {1, 2, 1, 2, 1, 1, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_exp_add_log_by_softplus",
       .ops = {"Exp", "Add", "Log"},
       .proc = _p_replace_exp_add_log_by_softplus,
       .q_equal = false},
      {.key = "replace_softplus_tanh_mul_by_uxmish",
       .ops = {"Softplus", "Tanh", "Mul"},
       .proc = _p_replace_softplus_tanh_mul_by_uxmish,
       .q_equal = false},
  };
  // Where a row gives n_pre_nodes, it holds one number per entry of ops, in the same order, so the
  // two lists have to be edited together. The numbers tell apart rows whose ops are identical:
  // both HardSwish rows list Add, Clip, Mul, Mul, but {1, 1, 1, 2} means the last Mul reads two
  // computed values, x and the scaled Clip, while {1, 1, 2, 1} means the first Mul joins x with
  // the Clip and the last one only scales by a constant. From replace_torch_softmax to the end,
  // each row also sets q_equal to false; the rows before it leave the default.
  return rows;
}

// These rows each start from a single node and change its form rather than shorten a chain. The
// Softmax row declines below opset 13, so both Softmax and uxSoftmaxV13 can be present in a graph,
// which is why the mask fusions above have a row for each of the two types.
RuleTableView cvt_active() {
  // Designated initialisers have to follow the order in which RuleRow declares its fields, and a
  // field left out, such as n_pre_nodes here, takes its default.
  static const RuleRow rows[] = {
      {.key = "convert_softmax_to_uxsoftmaxv13", .ops = {"Softmax"}, .proc = _p_convert_softmax_to_uxsoftmaxv13},
      {.key = "convert_abs_to_leakyrelu", .ops = {"Abs"}, .proc = _p_convert_abs_to_leakyrelu},
      {.key = "standardize_4d_glu", .ops = {"uxGlu"}, .proc = _p_standardize_4d_glu},
  };
  // The array is static, so it is built once, on the first call, and lives until the program ends;
  // the returned object may therefore refer to its rows after this function has finished. A plain
  // local array would not allow that.
  return rows;
}

}  // namespace

// The one function here visible outside the file. Fusions and conversions stay in separate groups,
// so a row's place in one table sets no order against the rows of the other.
RuleGroups active_rules() { return {.fuse = fuse_active(), .convert = cvt_active()}; }

}  // namespace vexa::rules
