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
// Why split_sizes_input gives none: no sizes input, or one computed or empty.
std::string split_sizes_fault(const onnx::NodeProto& split);

// A new Split of `x` in the form of the graph's opset: the sizes as the `split` attribute
// below opset 13, else as a new constant "<name>_split" at input 1.
OpResult add_split(Patch& p, const std::string& x, std::vector<std::string> outputs, int64_t axis, const Ints& sizes,
                   const std::string& name);

// Equal shapes and equal values, element by element (NaN equals nothing); false when either
// is missing.
bool same_array(const std::optional<Array>& a, const std::optional<Array>& b);
// Input i of both nodes stands for one value: the same tensor, or constants of equal shape
// and values.
bool same_input(const IRGraph& ir, const onnx::NodeProto& a, const onnx::NodeProto& b, int i);

// Merges the operators named `op_names` (of one type, on the branches of `stack_op`, a Split
// or a Concat): each group of two or more that differ only in their branch tensor becomes
// one operator on the branch tensors joined along the stack axis and a Split into the
// members' outputs, built into `p`. One patch serves every call of a firing, so the names
// one call makes are taken for the next. Returns the number of groups merged; `why` gets
// the reason of the first group dropped when it is empty.
int _merge_para_nodes(const IRGraph& ir, const onnx::NodeProto& stack_op, const std::vector<std::string>& op_names,
                      Patch& p, std::string& why);

}  // namespace vexa::rules::reduce_detail
