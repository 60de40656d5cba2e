// The matmul rule module: MatMul and Gemm to uxMatMul, Transposes folded into matrix
// products, attention blocks fused into uxSDPAttention, and uxMatMul lowered to Mul or a 1x1
// Conv.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

// The module's tables.
RuleGroups matmul_rules();

// ---- conversions (convert stage) -------------------------------------------------------
RuleResult _p_convert_matmul_to_uxmatmul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_gemm_by_uxmatmul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_matmul_to_matmul_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_uxmatmul_to_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- Transpose folding (fuse stage) ----------------------------------------------------
RuleResult _p_fuse_transpose_matmul_transpose(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_transpose_transpose_matmul_transpose(const IRGraph& ir, const MatchedNodes& nodes,
                                                        QuantTab& quant_tab);
RuleResult _p_fuse_uxmatmul_transpose2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- attention (fuse stage) -------------------------------------------------------------
// On the generations v2, t3, t4 and f2: MatMul, [Add mask], [Mul | Div scale], Softmax,
// MatMul, and the same over uxMatMul and uxSoftmaxV13, to uxSDPAttention; on every one, a
// one-value Mul on its query or key folded into its scale.
RuleResult _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa(const IRGraph& ir, const MatchedNodes& nodes,
                                                         QuantTab& quant_tab);
RuleResult _p_fuse_uxmatmul_add_mul_uxsoftmaxv13_uxmatmul_to_sdpa(const IRGraph& ir, const MatchedNodes& nodes,
                                                                  QuantTab& quant_tab);
RuleResult _p_fuse_mul_into_sdpa(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- hardware stage ----------------------------------------------------------------------
RuleResult _p_convert_uxmatmul_to_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

}  // namespace vexa::rules
