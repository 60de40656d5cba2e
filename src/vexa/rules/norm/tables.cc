// The norm module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

RuleTableView fuse_norm() {
  static const RuleRow rows[] = {
      {.key = "fuse_uxnorm_mul", .ops = {"uxNorm", "Mul"}, .proc = _p_fuse_uxnorm_mul_add},
      {.key = "fuse_uxnorm_add", .ops = {"uxNorm", "Add"}, .proc = _p_fuse_uxnorm_mul_add},
  };
  return rows;
}

RuleTableView cvt_norm() {
  static const RuleRow rows[] = {
      {.key = "convert_in_to_uxnorm", .ops = {"InstanceNormalization"}, .proc = _p_convert_in_to_uxnorm},
      {.key = "convert_layernorm_to_uxnorm", .ops = {"LayerNormalization"}, .proc = _p_convert_layernorm_to_uxnorm},
  };
  return rows;
}

}  // namespace vexa::rules
