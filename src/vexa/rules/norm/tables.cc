// The norm module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

namespace {

// Lists the rules that replace a chain of nodes with one. Rows that share a `proc` differ only in
// pattern, so each pattern has to bind the value and node names the function looks up: "mean",
// "var", "div", "x" and "eps" for the three layer norm rows, "norm", "op" and "d" for the two
// uxNorm folds. Those folds build on each other: in uxNorm(x) * s + b the Add is declined until
// the Mul has filled the scale slot.
RuleTableView fuse_norm() {
  // `ops` repeats the operator types of the row's pattern in node order, so the two change
  // together: the tail {"px", "pm", "shift"} is Mul, Mul, Sub, and {"pm", "shift", "px"} is Mul,
  // Sub, Mul. `n_pre_nodes` runs parallel to `ops` and counts a node's distinct operands, leaving
  // out constants and the Reshape's shape: Sub(x, mean) has 2, Mul(sub, sub) has 1, Div(1, root)
  // has 1. Rows hold only the addresses of the patterns, which are defined in other source files,
  // so building the table does not read them.
  static const RuleRow rows[] = {
      // The Clip form before the bare one, which would otherwise stop at the Clip.
      {.key = "fuse_reducel2_div_to_lpnormalization",
       .ops = {"ReduceL2", "Clip", "Expand", "Div"},
       .proc = _p_fuse_reducel2_div_to_lpnormalization,
       .pattern = &_pat_fuse_reducel2_div_to_lpnormalization},
      {.key = "fuse_reducel2_div_to_lpnormalization2",
       .ops = {"ReduceL2", "Div"},
       .proc = _p_fuse_reducel2_div_to_lpnormalization,
       .pattern = &_pat_fuse_reducel2_div_to_lpnormalization2},
      {.key = "fuse_uxnorm_mul",
       .ops = {"uxNorm", "Mul"},
       .proc = _p_fuse_uxnorm_mul_add,
       .pattern = &_pat_fuse_uxnorm_mul},
      {.key = "fuse_uxnorm_add",
       .ops = {"uxNorm", "Add"},
       .proc = _p_fuse_uxnorm_mul_add,
       .pattern = &_pat_fuse_uxnorm_add},
      // Matched along the node list: the chain forks at the Sub.
      {.key = "replace_torch_layernorm",
       .ops = {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div"},
       .proc = _p_replace_torch_layernorm2,
       .pattern = &_pat_replace_torch_layernorm,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_torch_layernorm2",
       .ops = {"ReduceMean", "Sub", "Cast", "Pow", "ReduceMean", "Add", "Sqrt", "Div"},
       .proc = _p_replace_torch_layernorm2,
       .pattern = &_pat_replace_torch_layernorm2,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_torch_layernorm3",
       .ops = {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Div"},
       .proc = _p_replace_torch_layernorm2,
       .pattern = &_pat_replace_torch_layernorm3,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_mean_variance_norm",
       .ops = {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"},
       .proc = _p_replace_mean_variance_norm_,
       .pattern = &_pat_replace_mean_variance_norm,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 2, 1, 1},
       .q_equal = false},
      {.key = "replace_tf_mean_variance_norm",
       .ops = {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Reciprocal", "Mul", "Mul", "Mul", "Sub",
               "Add"},
       .proc = _p_replace_tf_mean_variance_norm_,
       .pattern = &_pat_replace_tf_mean_variance_norm,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2},
       .q_equal = false},
      {.key = "replace_tf_mean_variance_norm2",
       .ops = {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Reciprocal", "Mul", "Mul", "Sub", "Mul",
               "Add"},
       .proc = _p_replace_tf_mean_variance_norm2_,
       .pattern = &_pat_replace_tf_mean_variance_norm2,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 2, 2},
       .q_equal = false},
      // The keys and functions are crossed: replace_rms_norm is the weighted form.
      {.key = "replace_rms_norm",
       .ops = {"Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Mul"},
       .proc = _p_replace_rms_norm2,
       .pattern = &_pat_replace_rms_norm,
       .n_pre_nodes = {1, 1, 1, 1, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_rms_norm2",
       .ops = {"Mul", "ReduceMean", "Add", "Pow", "Mul"},
       .proc = _p_replace_rms_norm3,
       .pattern = &_pat_replace_rms_norm2,
       .n_pre_nodes = {1, 1, 1, 1, 2},
       .q_equal = false},
      {.key = "replace_pixel_norm",
       .ops = {"Pow", "ReduceSum", "Add", "Sqrt", "Div", "Reshape", "Mul"},
       .proc = _p_replace_pixel_norm,
       .pattern = &_pat_replace_pixel_norm,
       .n_pre_nodes = {1, 1, 1, 1, 1, 1, 2},
       .q_equal = false},
  };
  // Neither a count nor an end row goes with the array, so a new row needs no other edit here.
  return rows;
}

// These rules start from a single normalisation operator, so a row needs no pattern and its one
// entry in `ops` selects the node. The two operator types differ, so the order of the rows does
// not matter.
RuleTableView cvt_norm() {
  static const RuleRow rows[] = {
      {.key = "convert_in_to_uxnorm", .ops = {"InstanceNormalization"}, .proc = _p_convert_in_to_uxnorm},
      {.key = "convert_layernorm_to_uxnorm", .ops = {"LayerNormalization"}, .proc = _p_convert_layernorm_to_uxnorm},
  };
  return rows;
}

}  // namespace

// Repeated calls hand out the same two tables, since each is a function-local static built on
// first use.
RuleGroups norm_rules() { return {.fuse = fuse_norm(), .convert = cvt_norm()}; }

}  // namespace vexa::rules
