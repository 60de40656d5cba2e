// The activation rule module: Min, Max and Relu chains and comparison-and-Where clamps as
// one Clip, chained Relu and Clip merged, and the framework decompositions of PRelu,
// HardSwish, Swish, GELU, Softplus and Mish as one node; decomposed and masked softmax, the
// softmax axis, and the gated linear unit.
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

// ---- softmax, attention masks and the gated linear unit (the axis moves in no table) ------
RuleResult _p_replace_torch_softmax(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_mxnet_softmax(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_softmax_to_uxsoftmaxv13(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_convert_softmax_to_uxsoftmaxv13_equal(const IRGraph& ir, const MatchedNodes& nodes,
                                                            QuantTab& quant_tab);
RuleResult _p_convert_softmax_axis_to_1(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_uxsoftmaxmask_axis_to_1(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_reshape_uxsoftmaxmask_transpose(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_where_softmax_to_uxsoftmaxmask(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_bool_op_to_uxsoftmaxmask(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_conv_add_to_where_for_softmax(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_split_sigmoid_mul_to_glu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_standardize_4d_glu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// The Clip of a Min and a Relu, or of a Min and a Max, in either chain order (the Min first
// here); the chain order follows from which node reads the other's output.
RuleResult convert_min_relu_to_clip(const IRGraph& ir, const onnx::NodeProto& min, const onnx::NodeProto& relu);
RuleResult convert_min_max_to_clip(const IRGraph& ir, const onnx::NodeProto& min, const onnx::NodeProto& max);

}  // namespace vexa::rules
