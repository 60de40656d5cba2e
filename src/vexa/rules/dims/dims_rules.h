// The dims rule module: reductions normalised or lowered to pooling and convolution, Tile,
// 1x1 Resize and broadcasting made explicit, Gather with a kept axis, and the NHWC layout
// of TensorFlow-converted models moved to NCHW.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/rule_table/rule.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/dims/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups dims_rules();

// The averaging node of a mean over one axis of a 4-D tensor: a 1x1 Conv of weights
// 1 / k_shape[1] in the data's element type for the channel axis, else an AveragePool of
// window k_shape[2:]. k_shape is in convolution-weight layout [out, in, height, width].
// Returns the builder's result.
std::string make_avg(Graph& g, int64_t axis, const std::string& inp, const std::vector<int64_t>& k_shape,
                     const std::string& name, Outputs outputs = {}, NameList outputs_ref = {});

// The repeat counts of a chain of Tiles that multiply to `x`, none above MAX_KERNEL_SIZE:
// [x] up to MAX_KERNEL_SIZE, else the largest divisor of each running value and the last
// quotient; empty when `x` exceeds MAX_FM_SIZE or a running value has no such divisor.
std::vector<int64_t> _1x1_resize_to_tile_size(int64_t x, int64_t MAX_FM_SIZE, int64_t MAX_KERNEL_SIZE);

}  // namespace vexa::rules
