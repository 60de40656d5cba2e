// The pointwise module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/pointwise/pointwise_rules.h"

namespace vexa::rules {

namespace {

RuleTableView fuse_pointwise() {
  // At a Mul: a second Mul, then an Add (batch normalisation), then the shrink.
  static const RuleRow rows[] = {
      {.key = "fuse_two_add",
       .ops = {"Add", "Add"},
       .proc = _p_fuse_two_pointwise,
       .pattern = &_pat_fuse_two_add,
       .q_equal = false},
      {.key = "fuse_two_mul",
       .ops = {"Mul", "Mul"},
       .proc = _p_fuse_two_pointwise,
       .pattern = &_pat_fuse_two_mul,
       .q_equal = false},
      {.key = "replace_mul_add_by_bn",
       .ops = {"Mul", "Add"},
       .proc = _p_replace_mul_add_by_bn,
       .pattern = &_pat_replace_mul_add_by_bn,
       .q_equal = false},
      {.key = "fuse_add_into_bn",
       .ops = {"BatchNormalization", "Add"},
       .proc = _p_fuse_add_into_bn,
       .pattern = &_pat_fuse_add_into_bn,
       .q_equal = false},
      {.key = "fuse_mul_into_bn",
       .ops = {"BatchNormalization", "Mul"},
       .proc = _p_fuse_add_into_bn,
       .pattern = &_pat_fuse_mul_into_bn,
       .q_equal = false},
      {.key = "shrink_mul_const", .ops = {"Mul"}, .proc = _p_shrink_pointwise_op_const},
      {.key = "shrink_add_const", .ops = {"Add"}, .proc = _p_shrink_pointwise_op_const},
  };
  return rows;
}

// At a Div: the Mul by a reciprocal before the Expand form; at a Sub: the Add of a negated
// constant, then the ones-Conv, then the Expand form.
RuleTableView cvt_pointwise() {
  static const RuleRow rows[] = {
      {.key = "convert_reciprocal_to_div", .ops = {"Reciprocal"}, .proc = _p_convert_reciprocal_to_div},
      {.key = "convert_div_to_mul", .ops = {"Div"}, .proc = _p_convert_div_to_mul},
      {.key = "convert_neg_to_mul", .ops = {"Neg"}, .proc = _p_convert_neg_to_mul},
      {.key = "convert_sub_to_add", .ops = {"Sub"}, .proc = _p_convert_sub_to_add},
      {.key = "convert_sum_to_add", .ops = {"Sum"}, .proc = _p_convert_sum_to_add},
      {.key = "convert_sub_to_conv_sub", .ops = {"Sub"}, .proc = _p_convert_sub_to_conv_sub},
      {.key = "convert_div_to_expand_div", .ops = {"Div"}, .proc = _p_convert_mul_to_expand_mul},
      {.key = "convert_sub_to_expand_sub", .ops = {"Sub"}, .proc = _p_convert_mul_to_expand_mul},
  };
  return rows;
}

}  // namespace

RuleGroups pointwise_rules() { return {.fuse = fuse_pointwise(), .convert = cvt_pointwise()}; }

}  // namespace vexa::rules
