// The norm rule module: its tables, the one builder of every uxNorm node, and the rules that
// turn LayerNormalization and InstanceNormalization into uxNorm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/rule_table/rule.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::rules {

// The module's tables.
RuleGroups norm_rules();

// A normalisation of `i_name` (shape `i_shape`) over `axes` as one uxNorm on the 4-D layout
// [outer, normalised, 1, rest] (axes [1]), with at most a Transpose and a Reshape before it
// and a Reshape and a Transpose after it, added to the patch; the last node writes `o_name`
// and the uxNorm is named `name`. The constants of `scale_bias` (weight, bias; the patch's
// values where it writes them) take that layout through rewrite_const: under their own
// names when the replaced node is their only reader, else as copies the uxNorm reads. On
// "t3" a layer-mode uxNorm names its intermediates in q_xu, q_recip and q_y.
void _make_tp_rs_uxnorm(Patch& p, const std::string& name, const std::string& i_name, const std::string& o_name,
                        const std::vector<int64_t>& i_shape, const std::vector<int64_t>& axes, double eps,
                        const std::vector<std::string>& scale_bias, const std::string& mode);

// Layer normalisation written out (ReduceMean, Sub, [Cast], Pow or Mul, ReduceMean, Add,
// Sqrt, Div, then an optional scale Mul and bias Add) as uxNorm (three rows).
RuleResult _p_replace_torch_layernorm2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Div(x, ReduceL2(x)), with or without a Clip and an Expand between, as LpNormalization.
RuleResult _p_fuse_reducel2_div_to_lpnormalization(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// uxNorm followed by a Mul (into its scale) or an Add (into its bias).
RuleResult _p_fuse_uxnorm_mul_add(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// Mean-variance normalisation over axis 1 with scale and bias, written out as elementary
// operators (nine nodes, or TensorFlow's twelve in two orders), as uxNorm "mean_var".
RuleResult _p_replace_mean_variance_norm_(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_tf_mean_variance_norm_(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_tf_mean_variance_norm2_(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// RMS normalisation over the last axis: with a weight (Pow, ReduceMean, Add, Sqrt, Div, Mul,
// Mul) and without (Mul, ReduceMean, Add, Pow -0.5, Mul), as uxNorm "rms".
RuleResult _p_replace_rms_norm2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_rms_norm3(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Pixel normalisation over the last axes (Pow, ReduceSum, Add, Sqrt, Div, Reshape, Mul) as
// uxNorm "pixel".
RuleResult _p_replace_pixel_norm(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// LayerNormalization with constant scale and bias -> uxNorm over axis .. rank-1.
RuleResult _p_convert_layernorm_to_uxnorm(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// InstanceNormalization with constant scale and bias -> uxNorm over the spatial axes.
RuleResult _p_convert_in_to_uxnorm(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

}  // namespace vexa::rules
