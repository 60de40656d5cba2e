// The matmul module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

namespace {

// Row order is behaviour here. Among the rows that start at a uxMatMul, the attention fusion comes
// before the operand exchange, and both come before the rows that absorb a Mul or Add. Several
// rows share one proc and differ in ops and pattern, as the Mul and Add rows behind a uxMatMul do,
// so a change to such a proc reaches each of its rows.
RuleTableView fuse_matmul() {
  // The rows are static so that they outlive the call that hands out a view of them. They hold
  // only the addresses of the patterns, which are defined in other source files. The labels beside
  // paired patterns are read back by the procs: _p_fuse_transpose_matmul_transpose takes "a" to
  // mean the Transpose feeds input 0 and any other label to mean input 1, so renaming a label here
  // changes which operand is rewired.
  static const RuleRow rows[] = {
      {.key = "fuse_mul_into_gemm",
       .ops = {"Mul", "Gemm"},
       .proc = _p_fuse_mul_into_gemm,
       .pattern = &_pat_fuse_mul_into_gemm,
       .q_equal = false},
      {.key = "fuse_mul_into_matmul",
       .ops = {"MatMul", "Mul"},
       .proc = _p_fuse_mul_into_gemm,
       .pattern = &_pat_fuse_mul_into_matmul,
       .q_equal = false},
      {.key = "fuse_transpose_into_gemm",
       .ops = {"Transpose", "Reshape", "Gemm"},
       .proc = _p_fuse_transpose_into_gemm,
       .pattern = &_pat_fuse_transpose_into_gemm},
      {.key = "fuse_add_into_gemm",
       .ops = {"Gemm", "Add"},
       .proc = _p_fuse_add_into_gemm,
       .pattern = &_pat_fuse_add_into_gemm,
       .q_equal = false},
      {.key = "fuse_transpose_transpose_matmul_transpose",
       .ops = {"Transpose", "MatMul", "Transpose"},
       .proc = _p_fuse_transpose_transpose_matmul_transpose,
       .patterns = {{"two", &_pat_fuse_transpose_transpose_matmul_transpose_two},
                    {"one", &_pat_fuse_transpose_transpose_matmul_transpose_one}}},
      {.key = "fuse_matmul_softmax_matmul_to_sdpa",
       .ops = {"MatMul"},
       .proc = _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa,
       .q_equal = false},
      {.key = "fuse_uxmatmul_add_mul_uxsoftmaxv13_uxmatmul_to_sdpa",
       .ops = {"uxMatMul"},
       .proc = _p_fuse_uxmatmul_add_mul_uxsoftmaxv13_uxmatmul_to_sdpa,
       .q_equal = false},
      {.key = "fuse_transpose_matmul_transpose",
       .ops = {"MatMul", "Transpose"},
       .proc = _p_fuse_transpose_matmul_transpose,
       .patterns = {{"a", &_pat_fuse_transpose_matmul_transpose_a}, {"b", &_pat_fuse_transpose_matmul_transpose_b}}},
      {.key = "fuse_uxmatmul_transpose", .ops = {"uxMatMul"}, .proc = _p_fuse_uxmatmul_transpose2},
      {.key = "fuse_mul_into_sdpa", .ops = {"Mul"}, .proc = _p_fuse_mul_into_sdpa, .pattern = &_pat_fuse_mul_into_sdpa},
      // A Mul or Add behind a uxMatMul becomes its C, a multiplicative C then folds into
      // the constant operand, and a Mul in front goes last.
      {.key = "fuse_uxmatmul_mul",
       .ops = {"uxMatMul", "Mul"},
       .proc = _p_fuse_uxmatmul_mul,
       .pattern = &_pat_fuse_uxmatmul_mul},
      {.key = "fuse_uxmatmul_add",
       .ops = {"uxMatMul", "Add"},
       .proc = _p_fuse_uxmatmul_mul,
       .pattern = &_pat_fuse_uxmatmul_add},
      {.key = "fuse_uxmatmul_const_scale_mul",
       .ops = {"uxMatMul"},
       .proc = _p_fuse_uxmatmul_const_mul,
       .pattern = &_pat_fuse_uxmatmul_const_scale_mul},
      {.key = "fuse_mul_uxmatmul",
       .ops = {"Mul", "uxMatMul"},
       .proc = _p_fuse_mul_uxmatmul,
       .patterns = {{"a", &_pat_fuse_mul_uxmatmul_a}, {"b", &_pat_fuse_mul_uxmatmul_b}}},
      {.key = "cross_matmul_fuse_const_mul_into_conv",
       .ops = {"MatMul"},
       .proc = _p_cross_matmul_fuse_const_mul_into_prev_conv},
      {.key = "replace_gemm_reshape_gather_to_gemm_reshape",
       .ops = {"Gemm", "Reshape", "Gather"},
       .proc = _p_replace_gemm_reshape_gather_to_gemm_reshape,
       .pattern = &_pat_replace_gemm_reshape_gather_to_gemm_reshape,
       .q_equal = false},
      {.key = "merge_conv_channel_inner_perm",
       .ops = {"Conv", "Reshape", "Transpose"},
       .proc = _p_merge_weight_inner_perm,
       .pattern = &_pat_merge_conv_channel_inner_perm},
      {.key = "merge_uxmatmul_inner_perm",
       .ops = {"uxMatMul", "Reshape", "Transpose"},
       .proc = _p_merge_weight_inner_perm,
       .patterns = {{"b", &_pat_merge_uxmatmul_inner_perm_b}, {"a", &_pat_merge_uxmatmul_inner_perm_a}}},
  };
  return rows;
}

// Each row names a single op type and no pattern, so its proc has to examine the node and its
// surroundings itself. Rows can feed one another: a uxMatMul made by an earlier conversion can
// later become a Mul, provided K is 1 and it has no third input.
RuleTableView cvt_matmul() {
  static const RuleRow rows[] = {
      {.key = "convert_gemm_by_uxmatmul", .ops = {"Gemm"}, .proc = _p_convert_gemm_by_uxmatmul},
      // Tried first at a MatMul: the reshape form below only sees MatMuls it declines.
      {.key = "convert_matmul_to_uxmatmul", .ops = {"MatMul"}, .proc = _p_convert_matmul_to_uxmatmul},
      {.key = "convert_matmul_to_matmul_reshape",
       .ops = {"MatMul"},
       .proc = _p_convert_matmul_to_matmul_reshape,
       .limit = true},
      {.key = "convert_reducesum_to_einsum", .ops = {"ReduceSum"}, .proc = _p_convert_accumulate_op_to_einsum},
      {.key = "convert_reducemean_to_einsum", .ops = {"ReduceMean"}, .proc = _p_convert_accumulate_op_to_einsum},
      {.key = "convert_cumsum_to_einsum", .ops = {"CumSum"}, .proc = _p_convert_accumulate_op_to_einsum},
      {.key = "convert_uxmatmul_to_mul", .ops = {"uxMatMul"}, .proc = _p_convert_uxmatmul_to_mul},
      // One, two, three or more inputs: at most one of the three takes an Einsum.
      {.key = "convert_1in_einsum", .ops = {"Einsum"}, .proc = _p_convert_1in_einsum},
      {.key = "convert_2in_einsum_to_uxmatmul", .ops = {"Einsum"}, .proc = _p_convert_einsum_to_uxmatmul},
      {.key = "convert_Nin_einsum", .ops = {"Einsum"}, .proc = _p_convert_Nin_einsum},
      {.key = "gatherelements_to_conv", .ops = {"GatherElements"}, .proc = _p_gatherelements_to_einsum},
  };
  return rows;
}

// Kept as a group of its own, apart from the Mul lowering, although the two can accept the same
// node. A constant float A of [1, 1, 1, 16] with a float B of the same type and no C meets the
// shape and type tests of both, and whichever fires first removes the uxMatMul.
RuleTableView hw_matmul() {
  static const RuleRow rows[] = {
      {.key = "convert_uxmatmul_to_conv", .ops = {"uxMatMul"}, .proc = _p_convert_uxmatmul_to_conv},
  };
  return rows;
}

}  // namespace

// Designated initialisers must follow the order in which RuleGroups declares its fields. Repeated
// calls build no new rows, as each table is initialised once, on first use.
RuleGroups matmul_rules() { return {.fuse = fuse_matmul(), .convert = cvt_matmul(), .hardware = hw_matmul()}; }

}  // namespace vexa::rules
