// The activation rule module: Min, Max and Relu chains and comparison-and-Where clamps as
// one Clip, chained Relu and Clip merged, and the framework decompositions of PRelu,
// HardSwish, Swish, GELU, Softplus and Mish as one node.
#pragma once

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

// The module's tables.
RuleGroups active_rules();

// ---- clamps -----------------------------------------------------------------------------
RuleResult _p_fuse_relu_into_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_relu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_two_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_logic_where_to_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_min_relu_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_relu_min_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_max_min_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_min_max_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- PRelu and LeakyRelu (the last two in no table) ---------------------------------------
RuleResult _p_replace_tf_prelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_abs_to_leakyrelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_prelu_to_leakyrelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_split_per_element_prelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ---- Swish, HardSwish, GELU, Softplus and Mish -------------------------------------------
RuleResult _p_fuse_hardsigmoid_mul_to_hardswish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_hardswish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_uxswish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_uxswish2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_gelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_gelu2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_torch_tanh_gelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_exp_add_log_by_softplus(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_softplus_tanh_mul_by_uxmish(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

}  // namespace vexa::rules
