// What the reduce module's Slice rules read of a Slice: its four parameter lists, when they
// are constants, and the axes brought into 0 .. rank-1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vexa/rules/common/rules_common.h"

namespace vexa::rules::reduce_detail {

// One entry per sliced axis, in the Slice's order.
struct SliceParams {
  Ints starts, ends, axes, steps;
};

// The parameters of a Slice whose starts and ends are constants and whose axes and steps are
// constants or left out (ONNX's defaults: the first axes, steps of 1). None when they are
// not, or when the lists differ in length or a step is 0; `why` then says which.
std::optional<SliceParams> slice_params(const IRGraph& ir, const onnx::NodeProto& slice, std::string& why);

// Brings negative axes into 0 .. rank-1; false when an axis lies outside -rank .. rank-1.
bool normalise_axes(Ints& axes, int64_t rank);

}  // namespace vexa::rules::reduce_detail
