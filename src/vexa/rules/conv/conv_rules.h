// The conv rule module: its tables and the rules that fold BatchNormalization, constant
// and residual Adds, constant Muls, Pads and Slices into the convolution or pooling node
// next to them.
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

}  // namespace vexa::rules
