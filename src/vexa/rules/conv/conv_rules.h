// The conv rule module: its tables and the rules that fold BatchNormalization, constant
// and residual Adds, constant Muls, Pads and Slices into the convolution or pooling node
// next to them; that fold channel-alignment Convs, Reshapes and parallel Convs; and that
// re-express Resize, pixel shuffle, DepthToSpace, Pad, channel Slice, channel shuffle,
// channel Gather, ReverseSequence and dilated-convolution chains as convolutions; and that
// convert convolutions into forms the compiler takes.
#pragma once

#include "vexa/rule_table/rule.h"
#include "vexa/rules/conv/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups conv_rules();

}  // namespace vexa::rules
