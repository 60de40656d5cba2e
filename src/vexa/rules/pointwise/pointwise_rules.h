// The pointwise rule module: division, negation, subtraction and sums as Mul and Add, a
// constant Mul and Add as BatchNormalization, and channel or spatial broadcasts of Sub and
// Div operands made explicit.
#pragma once

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

// The module's tables.
RuleGroups pointwise_rules();

// ---- division, negation, subtraction, sums (convert stage) -------------------------------
RuleResult _p_convert_reciprocal_to_div(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_div_to_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_neg_to_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_sub_to_add(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_sum_to_add(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- constants merged, batch normalisation (fuse stage) ----------------------------------
RuleResult _p_fuse_two_pointwise(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_mul_add_by_bn(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_add_into_bn(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_shrink_pointwise_op_const(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// In no table: Where as Cast, Sub, Mul (and Add).
RuleResult _p_convert_where_to_sub_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- explicit broadcasts (convert stage; the last three in no table) -----------------------
RuleResult _p_convert_sub_to_conv_sub(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_mul_to_expand_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_expand_to_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_pre_reshape_for_parallel_math_op(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_mul_to_channel_pixel_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

}  // namespace vexa::rules
