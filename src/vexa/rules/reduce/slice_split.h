// What the reduce module's Slice and Split rules share: a Slice's four parameter lists when
// they are constants, axes brought into 0 .. rank-1, a Split's sizes and a new Split.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The sizes of a Split in the input form (opset 13 on): its input 1, a constant with at
// least one element; none for the attribute form, an absent input or a computed one.
std::optional<Ints> split_sizes_input(const IRGraph& ir, const onnx::NodeProto& split);

// A new Split of `x` in the form of the graph's opset: the sizes as the `split` attribute
// below opset 13, else as a new constant "<name>_split" at input 1.
OpResult add_split(Patch& p, const std::string& x, std::vector<std::string> outputs, int64_t axis, const Ints& sizes,
                   const std::string& name);

}  // namespace vexa::rules::reduce_detail
