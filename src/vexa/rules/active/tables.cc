// The activation module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

RuleTableView fuse_active() {
  // A Clip meets a Relu before a second Clip; comparison-and-Where before the Min chains.
  static const RuleRow rows[] = {
      {.key = "fuse_relu_into_clip", .ops = {"Clip", "Relu"}, .proc = _p_fuse_relu_into_clip},
      {.key = "fuse_two_relu", .ops = {"Relu", "Relu"}, .proc = _p_fuse_two_relu},
      {.key = "fuse_greater_where_to_clip", .ops = {"Greater", "Where"}, .proc = _p_fuse_logic_where_to_clip},
      {.key = "fuse_less_where_to_clip", .ops = {"Less", "Where"}, .proc = _p_fuse_logic_where_to_clip},
      {.key = "fuse_two_clip", .ops = {"Clip", "Clip"}, .proc = _p_fuse_two_clip},
      {.key = "replace_min_relu_by_clip", .ops = {"Min", "Relu"}, .proc = _p_replace_min_relu_by_clip},
      {.key = "replace_relu_min_by_clip", .ops = {"Relu", "Min"}, .proc = _p_replace_relu_min_by_clip},
      {.key = "replace_max_min_by_clip", .ops = {"Max", "Min"}, .proc = _p_replace_max_min_by_clip},
      {.key = "replace_min_max_by_clip", .ops = {"Min", "Max"}, .proc = _p_replace_min_max_by_clip},
  };
  return rows;
}

RuleTableView cvt_active() { return {}; }

}  // namespace vexa::rules
