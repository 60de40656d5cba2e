// The conv module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

namespace {

RuleTableView fuse_conv() {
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
      {.key = "fuse_add_into_conv", .ops = {"Conv", "Add"}, .proc = _p_fuse_add_into_conv, .q_equal = false},
      {.key = "fuse_branch_add_into_conv", .ops = {"Add"}, .proc = _p_fuse_branch_add_into_conv},
      {.key = "fuse_mul_into_conv", .ops = {"Conv", "Mul"}, .proc = _p_fuse_mul_into_conv, .q_equal = false},
      {.key = "fuse_mul_into_conv2", .ops = {"Mul", "Conv"}, .proc = _p_fuse_mul_into_conv, .q_equal = false},
      {.key = "fuse_pad_into_maxpool", .ops = {"Pad", "MaxPool"}, .proc = _p_fuse_pad_into_maxpool},
      {.key = "fuse_pad_into_conv", .ops = {"Pad", "Conv"}, .proc = _p_fuse_pad_into_conv},
      {.key = "fuse_pad_into_avgpool", .ops = {"Pad", "AveragePool"}, .proc = _p_fuse_pad_into_conv},
      {.key = "fuse_slice_into_conv", .ops = {"Conv", "Slice"}, .proc = _p_fuse_slice_into_conv},
  };
  return rows;
}

RuleTableView cvt_conv() {
  static const RuleRow rows[] = {
      // At a Conv: the 3-D form before the grouped one, the dynamic weight last.
      {.key = "convert_deconv_to_uxconvtransposepad_conv",
       .ops = {"ConvTranspose"},
       .proc = _p_deconv_to_uxconvtransposepad_conv},
      {.key = "convert_3dconv_to_2dconv", .ops = {"Conv"}, .proc = _p_convert_3dconv_to_2dconv},
      {.key = "convert_group_conv2d_to_conv2d", .ops = {"Conv"}, .proc = _p_convert_group_conv2d_to_conv2d},
      {.key = "convert_dynamic_weight_conv_to_static_weight",
       .ops = {"Conv"},
       .proc = _p_convert_dynamic_weight_conv_to_static_weight},
  };
  return rows;
}

}  // namespace

RuleGroups conv_rules() { return {.fuse = fuse_conv(), .convert = cvt_conv()}; }

}  // namespace vexa::rules
