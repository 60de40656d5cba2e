// The rules that stand in no table, as rows of their own: the op chain each is called with
// (its tests call it directly on these nodes).
#include "direct_rows.h"

#include "vexa/rules/active/active_rules.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/rules/matmul/matmul_rules.h"
#include "vexa/rules/norm/norm_rules.h"
#include "vexa/rules/pointwise/pointwise_rules.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/swap/swap_rules.h"

namespace vexa::fuzz {

using namespace vexa::rules;

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid for its callers. An entry pairs a module name with a RuleRow
// filled by designated initializers: fields left out keep their defaults, and those named must
// follow the struct's order of declaration. Where n_pre_nodes is given it holds one producer count
// for each op, because build in gen.cc indexes it by the op's position. For
// replace_torch_layernorm_direct the seven ops pair with {1, 2, 1, 1, 1, 1, 2}, so its Sub and its
// Div read two producers and the others one.
std::span<const DirectRow> direct_rows() {
  // clang-format off
  static const DirectRow rows[] = {
      {"dims", {.key = "broadcast_mul_expand", .ops = {"Mul"}, .proc = _p_broadcast_mul_expand}},
      {"norm", {.key = "convert_1x1_mean_variance_norm_by_layernorm", .ops = {"uxMeanVarianceNormalization"}, .proc = _p_convert_1x1_mean_variance_norm_by_layernorm}},
      {"dims", {.key = "convert_1x1_resize_to_tile", .ops = {"Resize"}, .proc = _p_convert_1x1_resize_to_tile}},
      {"conv", {.key = "convert_axis_gather_to_conv", .ops = {"Gather"}, .proc = _p_convert_axis_gather_to_conv}},
      {"dims", {.key = "convert_concat_to_conv_concat", .ops = {"Concat"}, .proc = _p_convert_concat_to_conv_concat}},
      {"active", {.key = "convert_convert_softmax_to_uxsoftmaxv13_equal", .ops = {"Softmax"}, .proc = _p_convert_convert_softmax_to_uxsoftmaxv13_equal}},
      {"pointwise", {.key = "convert_expand_to_mul", .ops = {"Expand"}, .proc = _p_convert_expand_to_mul}},
      {"matmul", {.key = "convert_gemm_by_conv", .ops = {"Gemm"}, .proc = _p_convert_gemm_by_conv}},
      {"conv", {.key = "convert_global_avgpool_to_conv", .ops = {"GlobalAveragePool"}, .proc = _p_convert_global_avgpool_to_conv}},
      {"norm", {.key = "convert_in_to_ln", .ops = {"InstanceNormalization"}, .proc = _p_convert_in_to_ln}},
      {"norm", {.key = "convert_layernorm_to_reshape_layernorm", .ops = {"uxLayerNorm"}, .proc = _p_convert_layernorm_to_reshape_layernorm}},
      {"norm", {.key = "convert_layernorm_to_uxlayernorm", .ops = {"LayerNormalization"}, .proc = _p_convert_layernorm_to_uxlayernorm}},
      {"matmul", {.key = "convert_matmul_to_gemm", .ops = {"MatMul"}, .proc = _p_convert_matmul_to_gemm}},
      {"pointwise", {.key = "convert_mul_to_channel_pixel_mul", .ops = {"Mul"}, .proc = _p_convert_mul_to_channel_pixel_mul}},
      {"active", {.key = "convert_prelu_to_leakyrelu", .ops = {"PRelu"}, .proc = _p_convert_prelu_to_leakyrelu}},
      {"dims", {.key = "convert_reduce_mean_to_avgpool", .ops = {"ReduceMean"}, .proc = _p_convert_reduce_mean_to_avgpool}},
      {"dims", {.key = "convert_reduce_sum_to_conv", .ops = {"ReduceSum"}, .proc = _p_convert_reduce_sum_to_conv}},
      {"reduce", {.key = "convert_resize_to_concat", .ops = {"Resize"}, .proc = _p_convert_resize_to_concat}},
      {"matmul", {.key = "convert_rs_uxmatmul_rs_to_conv", .ops = {"Reshape", "uxMatMul", "Reshape"}, .proc = _p_convert_rs_uxmatmul_rs_to_conv}},
      {"active", {.key = "convert_softmax_axis_to_1", .ops = {"Softmax"}, .proc = _p_convert_softmax_axis_to_1}},
      {"dims", {.key = "convert_split_to_conv_split", .ops = {"Split"}, .proc = _p_convert_split_to_conv_split}},
      {"reduce", {.key = "convert_tile_to_concat", .ops = {"Tile"}, .proc = _p_convert_tile_to_concat}},
      {"reduce", {.key = "convert_transpose_to_reshape", .ops = {"Transpose"}, .proc = _p_convert_transpose_to_reshape}},
      {"pointwise", {.key = "convert_where_to_sub_mul", .ops = {"Where"}, .proc = _p_convert_where_to_sub_mul}},
      {"reduce", {.key = "fuse_reshape_transpose_avoid_batch", .ops = {"Reshape", "Transpose"}, .proc = _p_fuse_reshape_transpose_avoid_batch}},
      {"reduce", {.key = "fuse_squeeze_into_reshape", .ops = {"Reshape", "Squeeze"}, .proc = _p_fuse_squeeze_into_reshape}},
      {"reduce", {.key = "fuse_transpose_reshape_avoid_batch", .ops = {"Transpose", "Reshape"}, .proc = _p_fuse_transpose_reshape_avoid_batch}},
      {"matmul", {.key = "fuse_uxmatmul_transpose", .ops = {"uxMatMul", "Transpose"}, .proc = _p_fuse_uxmatmul_transpose}},
      {"reduce", {.key = "remove_reshape_before_concat", .ops = {"Concat"}, .proc = _p_remove_reshape_before_concat, .pattern = &_pat_remove_reshape_before_concat}},
      {"conv", {.key = "replace_channel_shuffle_by_conv", .ops = {"Reshape", "Transpose", "Reshape"}, .proc = _p_replace_channel_shuffle_by_conv}},
      {"norm", {.key = "replace_mean_variance_norm", .ops = {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"}, .proc = _p_replace_mean_variance_norm, .n_pre_nodes = {1, 2, 1, 1, 1, 1, 2, 1, 1}}},
      {"norm", {.key = "replace_rms_norm_direct", .ops = {"Pow", "ReduceMean", "Add", "Sqrt", "Reciprocal", "Mul", "Mul"}, .proc = _p_replace_rms_norm, .n_pre_nodes = {1, 1, 1, 1, 1, 2, 1}}},
      {"norm", {.key = "replace_torch_layernorm_direct", .ops = {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div"}, .proc = _p_replace_torch_layernorm, .n_pre_nodes = {1, 2, 1, 1, 1, 1, 2}}},
      {"active", {.key = "split_per_element_prelu", .ops = {"PRelu"}, .proc = _p_split_per_element_prelu}},
      {"dims", {.key = "squeeze_to_4d_transpose", .ops = {"Transpose"}, .proc = _p_squeeze_to_4d_transpose}},
      {"swap", {.key = "swap_add_matmul", .ops = {"Add", "MatMul"}, .proc = _p_swap_add_matmul}},
      {"reduce", {.key = "temp_fuse_parallel_branch_const_add_transpose", .ops = {"Add", "Transpose"}, .proc = _p_temp_fuse_parallel_branch_const_add_transpose}},
  };
  // clang-format on
  return rows;
}

}  // namespace vexa::fuzz
