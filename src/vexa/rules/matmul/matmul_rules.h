// The matmul rule module: MatMul and Gemm to uxMatMul, Transposes folded into matrix
// products, and uxMatMul lowered to Mul or a 1x1 Conv.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

using namespace legacy;  // the form before patches, until this module moves off it

// The module's tables.
RuleGroups matmul_rules();

// ---- conversions (convert stage) -------------------------------------------------------
RuleResult _p_convert_matmul_to_uxmatmul(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_gemm_by_uxmatmul(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_matmul_to_matmul_reshape(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_uxmatmul_to_mul(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- Transpose folding (fuse stage) ----------------------------------------------------
RuleResult _p_fuse_transpose_matmul_transpose(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_transpose_transpose_matmul_transpose(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_uxmatmul_transpose2(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- hardware stage ----------------------------------------------------------------------
RuleResult _p_convert_uxmatmul_to_conv(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

namespace matmul_detail {

// The node's `perm` (the reversed axes when absent and the rank is known); empty when
// neither is known.
std::vector<int64_t> perm_of(const IRGraph& ir, const onnx::NodeProto& node);

}  // namespace matmul_detail

}  // namespace vexa::rules
