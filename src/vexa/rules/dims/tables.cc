// The dims module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/dims/dims_rules.h"

namespace vexa::rules {

namespace {

RuleTableView cvt_dims() {
  static const RuleRow rows[] = {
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
  return rows;
}

}  // namespace

RuleGroups dims_rules() { return {.convert = cvt_dims()}; }

}  // namespace vexa::rules
