// Operator-type lists the graph, the toolbox, the node builder and the rules share; the
// list parameters that moved from an attribute to an input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <onnx/onnx_pb.h>

namespace vexa {

inline constexpr std::string_view REDUCE_OPS[] = {"ReduceSum",       "ReduceMean",     "ReduceMax", "ReduceMin",
                                                  "ReduceProd",      "ReduceL1",       "ReduceL2",  "ReduceLogSum",
                                                  "ReduceLogSumExp", "ReduceSumSquare"};
inline constexpr std::string_view ELEMENTWISE_ALU_OPS[] = {"Add", "Sub", "Mul", "Div"};
inline constexpr std::string_view ACTIVATION_OPS[] = {
    "Relu",     "LeakyRelu",   "Sigmoid",  "Tanh",     "Clip",      "PRelu",       "Erf",   "HardSigmoid",
    "Elu",      "Selu",        "Softplus", "Softsign", "HardSwish", "Mish",        "Swish", "Gelu",
    "HardMish", "uxHardSwish", "uxMish",   "uxSwish",  "uxGelu",    "uxActivation"};

// Op types whose output keeps the value range of their input (the quantisation view).
inline constexpr std::string_view NO_CHANGE_NODE[] = {
    "Dropout",    "MaxPool",  "GlobalMaxPool", "Reshape",      "Flatten",
    "Resize",     "Pad",      "Slice",         "ScatterND",    "GatherND",
    "Transpose",  "Squeeze",  "Unsqueeze",     "SpaceToDepth", "DepthToSpace",
    "MaxRoiPool", "Identity", "Gather",        "Tile",         "uxConvTransposePad",
    "Expand"};
// Op types a Reshape or Transpose may be moved across (the swap rules' view; their table
// must list exactly these).
inline constexpr std::string_view SWAP_OPS[] = {"Reshape",
                                                "Add",
                                                "Sub",
                                                "Mul",
                                                "Div",
                                                "PRelu",
                                                "BatchNormalization",
                                                "Softmax",
                                                "uxSoftmaxV13",
                                                "LogSoftmax",
                                                "LpNormalization",
                                                "Pad",
                                                "Gather",
                                                "Slice",
                                                "uxDtypeCast",
                                                "Cast",
                                                "Relu",
                                                "Clip",
                                                "LeakyRelu",
                                                "uxGelu",
                                                "uxMish",
                                                "uxSwish",
                                                "Sigmoid",
                                                "Elu",
                                                "Exp",
                                                "Tanh",
                                                "Log",
                                                "uxGlu",
                                                "uxNorm",
                                                "Transpose",
                                                "Concat"};
// Two-input op types whose inputs may trade places.
inline constexpr std::string_view COMMUTATIVE_OPS[] = {
    "Add", "Mul", "Max", "Min", "Sum", "Mean", "And", "Or", "Xor", "Equal", "BitwiseAnd", "BitwiseOr", "BitwiseXor"};

// True when `op` is one of `list`.
bool in_ops(std::span<const std::string_view> list, std::string_view op);

// ---- attributes that became inputs --------------------------------------------------------

// A list parameter that moved from an attribute to input `input` with opset `since`.
struct ParamInput {
  std::string_view param;
  int input;
  int64_t since;
};
// The one such parameter of `op_type` (axes of the reductions, Squeeze and Unsqueeze,
// split of Split, pads of Pad); none for other op types.
std::optional<ParamInput> param_input(std::string_view op_type);
// True when a node of `op_type` takes that parameter as an input at `opset`.
bool param_is_input(std::string_view op_type, int64_t opset);

}  // namespace vexa
