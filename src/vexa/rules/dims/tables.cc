// The dims module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/dims/dims_rules.h"

namespace vexa::rules {

namespace {

// Pairs operator types with the procedures that convert them, and hands the list to the rule
// engine as the module's convert group. Each row holds a key, one op type and a procedure, and its
// position is its priority among rows of the same op type. The leading rows nearly all share
// _p_unsqueeze_to_4d, which reads the op type from the node itself, so they differ only in key and
// op. The other conversions follow, and come second wherever both kinds name one op type. Since
// cvt_dims() has internal linkage, dims_rules() is the way to reach the table from outside.
RuleTableView cvt_dims() {
  // Static storage builds the rows once, on the first call, and keeps them until the program ends;
  // an automatic array would leave the returned view referring to dead memory. A new op type that
  // carries an axis needs more than a row here, because rewrite_attrs() must also renumber that
  // axis. For example, mode AB1C turns [2, 3, 5] into [2, 3, 1, 5], so axis 2 has to become axis
  // 3, or the node would work on the inserted unit axis. An op type without a raising row gets no
  // raise from this table, even where choose() lists it, as with ReduceProd.
  static const RuleRow rows[] = {
      {.key = "unsqueeze_to_4d_conv", .ops = {"Conv"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_deconv", .ops = {"ConvTranspose"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_avgpool", .ops = {"AveragePool"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_maxpool", .ops = {"MaxPool"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_global_avgpool", .ops = {"GlobalAveragePool"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_global_maxpool", .ops = {"GlobalMaxPool"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_relu", .ops = {"Relu"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_clip", .ops = {"Clip"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_leakyrelu", .ops = {"LeakyRelu"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_elu", .ops = {"Elu"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_sigmoid", .ops = {"Sigmoid"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_softmax", .ops = {"Softmax"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_uxsoftmaxv13", .ops = {"uxSoftmaxV13"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_logsoftmax", .ops = {"LogSoftmax"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_softplus", .ops = {"Softplus"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_mul", .ops = {"Mul"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_cast", .ops = {"Cast"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_not", .ops = {"Not"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_add", .ops = {"Add"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_sub", .ops = {"Sub"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_div", .ops = {"Div"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_greater", .ops = {"Greater"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_less", .ops = {"Less"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_equal", .ops = {"Equal"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_greater_equal", .ops = {"GreaterOrEqual"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_less_equal", .ops = {"LessOrEqual"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_exp", .ops = {"Exp"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_log", .ops = {"Log"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_sqrt", .ops = {"Sqrt"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_pow", .ops = {"Pow"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_tanh", .ops = {"Tanh"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_atan", .ops = {"Atan"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_sin", .ops = {"Sin"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_cos", .ops = {"Cos"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_reciprocal", .ops = {"Reciprocal"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_floor", .ops = {"Floor"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_split", .ops = {"Split"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_concat", .ops = {"Concat"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_transpose", .ops = {"Transpose"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_uxlayernorm", .ops = {"uxLayerNorm"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_uxMeanvarnorm", .ops = {"uxMeanVarianceNormalization"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_reducemean", .ops = {"ReduceMean"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_matmul", .ops = {"MatMul"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_slice", .ops = {"Slice"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_uxgelu", .ops = {"uxGelu"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_pad", .ops = {"Pad"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_expand", .ops = {"Expand"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_reducemax", .ops = {"ReduceMax"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_reducemin", .ops = {"ReduceMin"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_reducesum", .ops = {"ReduceSum"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_reducel2", .ops = {"ReduceL2"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_argmax", .ops = {"ArgMax"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_argmin", .ops = {"ArgMin"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_bn", .ops = {"BatchNormalization"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_in", .ops = {"InstanceNormalization"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_swish", .ops = {"uxSwish"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_mish", .ops = {"uxMish"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_uxdtypecast", .ops = {"uxDtypeCast"}, .proc = _p_unsqueeze_to_4d},
      // (`unsqueeze_to_4d_equal` stands once, above.)
      {.key = "unsqueeze_to_4d_where", .ops = {"Where"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_resize", .ops = {"Resize"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_reshape_with_elementwise_op", .ops = {"Reshape"}, .proc = _p_unsqueeze_to_4d_reshape_with_elementwise_op},
      {.key = "unsqueeze_to_4d_erf", .ops = {"Erf"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_scatternd", .ops = {"ScatterND"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_gather", .ops = {"Gather"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_gatherelements", .ops = {"GatherElements"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_topk", .ops = {"TopK"}, .proc = _p_unsqueeze_to_4d},
      {.key = "unsqueeze_to_4d_lpnormalization", .ops = {"LpNormalization"}, .proc = _p_unsqueeze_to_4d},
      // After the rank raising of the same op types: a node of rank 1 to 3 is raised first.
      {.key = "input_align_4D_mul", .ops = {"Mul"}, .proc = _p_input_align_4D},
      {.key = "input_align_4D_add", .ops = {"Add"}, .proc = _p_input_align_4D},
      {.key = "input_align_4D_sub", .ops = {"Sub"}, .proc = _p_input_align_4D},
      {.key = "input_align_4D_div", .ops = {"Div"}, .proc = _p_input_align_4D},
      {.key = "convert_reduce_L2_to_pow_sum_pow", .ops = {"ReduceL2"}, .proc = _p_convert_reduce_L2_to_pow_sum_pow},
      {.key = "convert_tile_to_expand", .ops = {"Tile"}, .proc = _p_convert_tile_to_expand},
      {.key = "convert_tf_nhwc_to_nchw", .ops = {"Transpose"}, .proc = _p_convert_tf_nhwc_to_nchw},
      {.key = "convert_keepdims_to_1_reducemean", .ops = {"ReduceMean"}, .proc = _p_convert_keepdims_to_1},
      {.key = "convert_keepdims_to_1_reducemax", .ops = {"ReduceMax"}, .proc = _p_convert_keepdims_to_1},
      {.key = "convert_keepdims_to_1_reducemin", .ops = {"ReduceMin"}, .proc = _p_convert_keepdims_to_1},
      {.key = "convert_keepdims_to_1_reducesum", .ops = {"ReduceSum"}, .proc = _p_convert_keepdims_to_1},
      {.key = "convert_keepdims_to_1_argmin", .ops = {"ArgMin"}, .proc = _p_convert_keepdims_to_1},
      {.key = "convert_keepdims_to_1_argmax", .ops = {"ArgMax"}, .proc = _p_convert_keepdims_to_1},
      // Last at a Gather: after the rank rules have brought it to 4-D.
      {.key = "keepdims_gather", .ops = {"Gather"}, .proc = _p_keepdims},
  };
  // The array carries its own length, so a new row needs no count updated, but its place matters.
  // A ReduceL2 on [2, 3, 5] meets the raise first: choose() picks AB1C and the node then reads [2,
  // 3, 1, 5]. On a rank-4 input the raise declines with input-rank, which leaves the node to
  // convert_reduce_L2_to_pow_sum_pow. The keepdims rows rest on the same order: the raise itself
  // sets keepdims to 1 and reshapes the output back, so those rows matter for reductions that the
  // raise has declined.
  return rows;
}

}  // namespace

// Names the convert group alone, so whatever else RuleGroups holds keeps its default. Repeated
// calls build nothing anew, because each one returns a view of the same static rows. A listed row
// is no promise of a rewrite: the procedure inspects the matched node and returns either a patch
// or a decline with a reason. A Mul whose output is of rank 4, is a scalar or has no recorded
// shape is declined by the raise, for instance, and stays as it was unless another row takes it.
RuleGroups dims_rules() { return {.convert = cvt_dims()}; }

}  // namespace vexa::rules
