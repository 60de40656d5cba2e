// The conv rule module: its tables; the rules that fold BatchNormalization, constant and
// residual Adds, constant Muls, Pads and Slices into the convolution or pooling node next
// to them; that fold channel-alignment Convs, Reshapes and parallel Convs; that re-express
// Resize, pixel shuffle, DepthToSpace, Pad, channel Slice, channel shuffle, channel Gather,
// ReverseSequence and dilated-convolution chains as convolutions; that convert convolutions
// into forms the compiler takes; and that bring pooling and convolutions within the NPU's
// limits. The rule functions are declared from the sources (rule_decls.h); below, the
// module's other functions that tests and callers reach.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vexa/rules/common/helpers.h"
#include "vexa/rules/common/rule.h"
#include "vexa/rules/conv/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups conv_rules();

// ---- global pooling ---------------------------------------------------------------------

// The cascade over one extent `i` with windows of at most `kernel_size` (stride = window):
// (windows, total pad before each), full windows first, the remaining extent last.
std::pair<Ints, Ints> _tile_global_pool_to_conv(int64_t i, int64_t kernel_size);
// GlobalAveragePool(nodes[0]) as the cascade of convert_global_avgpool_to_conv; the older
// conversion, in no table, hands it the maps above 343.
RuleResult _global_avgpool_cascade(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx);

// The older conversion's tile sizes of one extent up to 343: (first, second, third window,
// end pad); (0, 0, 0, 0) above 343.
std::array<int64_t, 4> _global_avgpool_to_conv_tile(int64_t x);
// A divisor-seeking plan of one global max pooling extent (nothing calls it): (windows,
// pads); empty above `max_fm_size`; a pad above `max_pad_size` is an error.
std::pair<Ints, Ints> _global_maxpooling_to_tile(int64_t x, int64_t max_fm_size, int64_t max_kernel_size,
                                                 int64_t max_pad_size);

// ---- local pooling ----------------------------------------------------------------------

// The ceil-mode windows of an AveragePool end at the padded end of its height (width):
// (extent + both pads - kernel) is a multiple of the stride.
bool h_divisible(const Shape& in_shape, const Ints& kernel_shape, const Ints& pads, const Ints& strides);
bool w_divisible(const Shape& in_shape, const Ints& kernel_shape, const Ints& pads, const Ints& strides);

// ---- convolutions beyond the NPU's limits ----------------------------------------------

// Whether one filter of CI x KH x KW weights of `dtype_bytes` exceeds the weight buffer of
// the NPU generation, and the input-channel counts of the parts it splits into.
std::pair<bool, Ints> _judge_filter_limit(int64_t CI, int64_t KH, int64_t KW, int64_t dtype_bytes,
                                          const TargetCaps& caps, std::string_view sperate_type = "auto");
// The same for the generation spelt `npu_target`; a text that names none warns and splits
// nothing.
std::pair<bool, Ints> _judge_filter_limit(int64_t CI, int64_t KH, int64_t KW, int64_t dtype_bytes,
                                          std::string_view npu_target, std::string_view sperate_type = "auto");

}  // namespace vexa::rules
