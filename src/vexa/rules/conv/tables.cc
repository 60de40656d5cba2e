// The conv module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

namespace {

// Rows that fold a neighbour into a Conv, ConvTranspose or pool, or replace a whole chain of
// nodes. Several rows can fit the same node, so their place in the list decides which rule gets
// the first try, and moving one can change the result. Some procedures serve more than one row:
// the four BatchNormalization rows run the same one with the two nodes in either order, and Pad
// before Conv shares its procedure with Pad before AveragePool. A change to such a procedure has
// to hold for each op sequence listed with it.
RuleTableView fuse_conv() {
  // Fields that a row leaves out keep the defaults of RuleRow. Designated initializers must follow
  // the order in which the struct declares its members, so pattern comes before q_equal. A pattern
  // is given by address, which is valid even if the pattern object, defined elsewhere, has not
  // been initialized yet.
  static const RuleRow rows[] = {
      // At a Conv: BatchNormalization first, then Add, Mul and Slice.
      {.key = "fuse_bn_into_conv",
       .ops = {"Conv", "BatchNormalization"},
       .proc = _p_fuse_bn_into_conv,
       .q_equal = false},
      {.key = "fuse_pre_bn_into_conv",
       .ops = {"BatchNormalization", "Conv"},
       .proc = _p_fuse_bn_into_conv,
       .q_equal = false},
      {.key = "fuse_bn_into_deconv",
       .ops = {"ConvTranspose", "BatchNormalization"},
       .proc = _p_fuse_bn_into_conv,
       .q_equal = false},
      {.key = "fuse_pre_bn_into_deconv",
       .ops = {"BatchNormalization", "ConvTranspose"},
       .proc = _p_fuse_bn_into_conv,
       .q_equal = false},
      {.key = "fuse_add_into_conv",
       .ops = {"Conv", "Add"},
       .proc = _p_fuse_add_into_conv,
       .pattern = &_pat_fuse_add_into_conv,
       .q_equal = false},
      {.key = "fuse_branch_add_into_conv",
       .ops = {"Add"},
       .proc = _p_fuse_branch_add_into_conv,
       .pattern = &_pat_fuse_branch_add_into_conv},
      {.key = "fuse_mul_into_conv",
       .ops = {"Conv", "Mul"},
       .proc = _p_fuse_mul_into_conv,
       .pattern = &_pat_fuse_mul_into_conv,
       .q_equal = false},
      {.key = "fuse_mul_into_conv2",
       .ops = {"Mul", "Conv"},
       .proc = _p_fuse_mul_into_conv,
       .pattern = &_pat_fuse_mul_into_conv2,
       .q_equal = false},
      {.key = "fuse_pad_into_maxpool", .ops = {"Pad", "MaxPool"}, .proc = _p_fuse_pad_into_maxpool},
      // At a Conv: the backward alignment fold before the forward one.
      {.key = "fuse_align_conv_backward", .ops = {"Conv"}, .proc = _p_fuse_align_conv_backward},
      {.key = "fuse_align_conv_forward",
       .ops = {"Conv"},
       .proc = _p_fuse_align_conv_forward,
       .pattern = &_pat_fuse_align_conv_forward},
      {.key = "fuse_two_1x1_conv",
       .ops = {"Conv", "Conv"},
       .proc = _p_fuse_two_1x1_conv,
       .pattern = &_pat_fuse_two_1x1_conv},
      {.key = "fuse_reshape_into_conv",
       .ops = {"Reshape", "Conv"},
       .proc = _p_fuse_reshape_into_conv,
       .pattern = &_pat_fuse_reshape_into_conv},
      {.key = "fuse_pad_into_conv", .ops = {"Pad", "Conv"}, .proc = _p_fuse_pad_into_conv},
      {.key = "fuse_pad_into_avgpool", .ops = {"Pad", "AveragePool"}, .proc = _p_fuse_pad_into_conv},
      {.key = "fuse_slice_into_conv", .ops = {"Conv", "Slice"}, .proc = _p_fuse_slice_into_conv},
      {.key = "fuse_reshape_conv_reshape",
       .ops = {"Reshape", "Conv", "Reshape"},
       .proc = _p_fuse_reshape_conv_reshape,
       .pattern = &_pat_fuse_reshape_conv_reshape},
      {.key = "replace_transpose_by_deconv",
       .ops = {"Reshape", "Transpose", "Reshape"},
       .proc = _p_replace_transpose_by_deconv},
      // The nine-node chains before the ten-node one, which they match too.
      {.key = "replace_tf_dilation_conv",
       .ops = {"Pad", "Transpose", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose",
               "Slice"},
       .proc = _p_replace_tf_dilation_conv},
      {.key = "replace_tf_dilation_conv2",
       .ops = {"Pad", "Reshape", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose",
               "Slice"},
       .proc = _p_replace_tf_dilation_conv},
      {.key = "replace_tf_dilation_conv_transpose",
       .ops = {"Pad", "Transpose", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose",
               "Slice", "Transpose"},
       .proc = _p_replace_tf_dilation_conv_with_t},
  };
  // The array is static, so it is built on the first call and lives until the program ends. A view
  // into an ordinary local array would dangle after this return.
  return rows;
}

// Rows that turn one operator into another form or split it into smaller ones. All but
// tiling_group_conv_act name a single op, so the op sequence hardly tells them apart: at a Conv or
// a MaxPool many rows apply, and the order plus each rule's own conditions decide. A new row
// therefore belongs before the rules it should win against and after those it should yield to.
RuleTableView cvt_conv() {
  // A key need not match its procedure's name: convert_global_avgpool_to_conv runs
  // _p_convert_global_avgpool_to_conv2, and tiling_deconv_channelin borrows both procedure and
  // pattern from the Conv row above it. When tracing a rule, follow the proc field and not the
  // key. The ReverseSequence, Pad and Slice rows lead to the rules that build 0/1 weights; of
  // these only the Slice row sets q_equal to false.
  static const RuleRow rows[] = {
      {.key = "convert_resize_to_deconv", .ops = {"Resize"}, .proc = _p_convert_resize_to_deconv, .q_equal = false},
      {.key = "convert_reverse_by_conv", .ops = {"ReverseSequence"}, .proc = _p_convert_reverse_by_conv},
      // At a GlobalAveragePool: the 4-D cascade first; a 5-D one is made 4-D further down
      // and meets it on the next walk.
      {.key = "convert_global_avgpool_to_conv",
       .ops = {"GlobalAveragePool"},
       .proc = _p_convert_global_avgpool_to_conv2,
       .q_equal = false},
      // At an AveragePool: whole-map windows become global before the depthwise forms.
      {.key = "convert_avgpool_to_global", .ops = {"AveragePool"}, .proc = _p_convert_avgpool_to_global},
      {.key = "convert_avgpool_to_conv", .ops = {"AveragePool"}, .proc = _p_convert_avgpool_to_conv},
      // At a Conv: large pads leave first, then long kernel sides, one axis per firing; the
      // 3-D form before the grouped one, the dynamic weight last.
      {.key = "convert_conv_to_pad_conv",
       .ops = {"Conv"},
       .proc = _p_convert_conv_to_pad_conv,
       .pattern = &_pat_convert_conv_to_pad_conv},
      {.key = "seperate_large_kernel_conv",
       .ops = {"Conv"},
       .proc = _p_seperate_large_kernel_conv,
       .pattern = &_pat_seperate_large_kernel_conv},
      {.key = "convert_deconv_to_uxconvtransposepad_conv",
       .ops = {"ConvTranspose"},
       .proc = _p_deconv_to_uxconvtransposepad_conv},
      {.key = "convert_3d_avgpool_to_3d_conv", .ops = {"AveragePool"}, .proc = _p_convert_3d_avgpool_to_3d_conv},
      {.key = "convert_3dconv_to_2dconv", .ops = {"Conv"}, .proc = _p_convert_3dconv_to_2dconv},
      {.key = "convert_3d_global_avgpool_to_2d_global_avgpool",
       .ops = {"GlobalAveragePool"},
       .proc = _p_convert_3d_global_avgpool_to_2d_global_avgpool},
      {.key = "convert_group_conv2d_to_conv2d", .ops = {"Conv"}, .proc = _p_convert_group_conv2d_to_conv2d},
      {.key = "convert_depth2space_to_deconv2d", .ops = {"DepthToSpace"}, .proc = _p_convert_depth2space_to_deconv2d},
      {.key = "convert_pad_to_conv", .ops = {"Pad"}, .proc = _p_convert_pad_to_conv},
      // At a MaxPool: whole-map windows become global (then tiled) before the kernel and
      // stride splits.
      {.key = "convert_maxpool_to_global_maxpool", .ops = {"MaxPool"}, .proc = _p_convert_maxpool_to_global_maxpool},
      {.key = "tiling_global_maxpool", .ops = {"GlobalMaxPool"}, .proc = _p_tiling_global_maxpool},
      {.key = "tiling_depthwise_conv",
       .ops = {"Conv"},
       .proc = _p_tiling_depthwise_conv,
       .pattern = &_pat_tiling_depthwise_conv},
      {.key = "tiling_group_conv_act",
       .ops = {"Conv", "uxSwish", "Conv"},
       .proc = _p_tiling_group_conv_act,
       .pattern = &_pat_tiling_group_conv_act},
      {.key = "tiling_maxpool", .ops = {"MaxPool"}, .proc = _p_tiling_maxpool},
      {.key = "convert_maxpool_to_maxpool_conv", .ops = {"MaxPool"}, .proc = _p_convert_maxpool_to_maxpool_conv},
      {.key = "convert_maxpool_to_maxpool_tile", .ops = {"MaxPool"}, .proc = _p_convert_maxpool_to_maxpool_tile},
      {.key = "tiling_conv_channelin",
       .ops = {"Conv"},
       .proc = _p_tiling_conv_channelin,
       .pattern = &_pat_tiling_conv_channelin,
       .q_equal = false},
      {.key = "tiling_deconv_channelin",
       .ops = {"ConvTranspose"},
       .proc = _p_tiling_conv_channelin,
       .pattern = &_pat_tiling_conv_channelin,
       .q_equal = false},
      {.key = "convert_unaligned_channel_slice_2_conv",
       .ops = {"Slice"},
       .proc = _p_convert_unaligned_channel_slice_2_conv,
       .n_pre_nodes = {1},
       .q_equal = false},
      // Strides above 7: folded into channels where they divide, else split in two.
      {.key = "minimize_conv_stride",
       .ops = {"Conv"},
       .proc = _p_minimize_conv_stride,
       .pattern = &_pat_minimize_conv_stride},
      {.key = "convert_large_stride_conv_to_two_conv",
       .ops = {"Conv"},
       .proc = _p_convert_large_stride_conv_to_two_conv,
       .pattern = &_pat_convert_large_stride_conv_to_two_conv},
      {.key = "convert_dynamic_weight_conv_to_static_weight",
       .ops = {"Conv"},
       .proc = _p_convert_dynamic_weight_conv_to_static_weight},
  };
  // As in fuse_conv, the view refers to static storage, so repeated calls hand out the same rows
  // and build nothing anew.
  return rows;
}

}  // namespace

// The two tables stay separate fields, so the order of rows is fixed within each table, but
// nothing here ranks a fusing rule against a converting one. That matters where both have a row
// for the same op: a Pad in front of a Conv can be folded by fuse_pad_into_conv or become a Conv
// itself through convert_pad_to_conv.
RuleGroups conv_rules() { return {.fuse = fuse_conv(), .convert = cvt_conv()}; }

}  // namespace vexa::rules
