// The conv rule module: its tables; the rules that fold BatchNormalization, constant and
// residual Adds, constant Muls, Pads, Slices, Reshapes and channel-alignment convolutions
// into the convolution or pooling node next to them or merge convolutions; and the rules
// that re-express other operators as convolutions or transposed convolutions.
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

// A channel-alignment Conv after a Conv (or its activation), before a Concat or Split.
RuleResult _p_fuse_align_conv_backward(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A channel-alignment Conv after a Concat or Split, before Convs.
RuleResult _p_fuse_align_conv_forward(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Two 1x1 Convs whose product is the identity.
RuleResult _p_fuse_two_1x1_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A Reshape moving height (and width) into the channels before a 1x1 Conv.
RuleResult _p_fuse_reshape_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// Reshape, Conv, Reshape stacking channels into the height and back.
RuleResult _p_fuse_reshape_conv_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// The Convs of equal attributes that read one tensor (no table lists it; nodes = [a Conv]).
RuleResult _p_fuse_parallel_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

// Resize by 2 or 4 to a ConvTranspose.
RuleResult _p_convert_resize_to_deconv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A Reshape-Transpose-Reshape pixel shuffle to a ConvTranspose.
RuleResult _p_replace_transpose_by_deconv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// DepthToSpace to a ConvTranspose.
RuleResult _p_convert_depth2space_to_deconv2d(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A full-length time-major ReverseSequence to a 1x1 Conv between Reshapes.
RuleResult _p_convert_reverse_by_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A channel Pad to a 1x1 Conv.
RuleResult _p_convert_pad_to_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A channel Slice starting off a 16-channel boundary to a 1x1 Conv.
RuleResult _p_convert_unaligned_channel_slice_2_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A Reshape-Transpose-Reshape channel shuffle to a 1x1 Conv (no table lists it).
RuleResult _p_replace_channel_shuffle_by_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A constant channel Gather to a 1x1 Conv (no table lists it).
RuleResult _p_convert_axis_gather_to_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// The space-to-depth dilated-convolution chains (two rows) and the chain with a trailing
// Transpose.
RuleResult _p_replace_tf_dilation_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_tf_dilation_conv_with_t(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

}  // namespace vexa::rules
