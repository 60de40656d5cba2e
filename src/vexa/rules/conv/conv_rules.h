// The conv rule module: its tables, the rules that fold BatchNormalization, constant and
// residual Adds, constant Muls, Pads and Slices into the convolution or pooling node next
// to them, and the conversions of convolutions into forms the compiler takes.
#pragma once

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

// The module's tables.
RuleGroups conv_rules();

// BatchNormalization after or before a Conv or ConvTranspose (four rows).
RuleResult _p_fuse_bn_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Conv(x) + c, c one value or one per output channel.
RuleResult _p_fuse_add_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Conv(x) + x (nodes = [Add]).
RuleResult _p_fuse_branch_add_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Conv(x) * c and Conv(x * c) (two rows).
RuleResult _p_fuse_mul_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Pad before a MaxPool.
RuleResult _p_fuse_pad_into_maxpool(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Zero Pad before a Conv or an AveragePool (two rows).
RuleResult _p_fuse_pad_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Slice of a Conv's output along height and width.
RuleResult _p_fuse_slice_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// ConvTranspose with a stride outside 1, 2, 4, 8 (lite, v2): uxConvTransposePad + Conv.
RuleResult _p_deconv_to_uxconvtransposepad_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// 3-D Conv (plain or depthwise): a 2-D Conv between two Reshapes, depth folded into channels.
RuleResult _p_convert_3dconv_to_2dconv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Grouped Conv with unaligned per-group channels: a dense Conv with a block-diagonal weight.
RuleResult _p_convert_group_conv2d_to_conv2d(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Conv of a constant by a computed weight: the computed tensor convolved with a constant.
RuleResult _p_convert_dynamic_weight_conv_to_static_weight(const IRGraph& ir, const MatchedNodes& nodes,
                                                           QuantTab& quant_tab);

}  // namespace vexa::rules
