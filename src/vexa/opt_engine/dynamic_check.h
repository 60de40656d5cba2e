// The refusal of nodes that would make the graph dynamic: inputs an operator uses as a
// shape, index, count, bound or quantisation parameter must be constants, and a few op
// types are refused whatever their inputs.
#pragma once

#include <onnx/onnx_pb.h>

namespace vexa {

class IRGraph;

// Reports the refusal as the system's error (logged, then ValueError) naming the node and,
// where one is at fault, the first input that is no constant; returns when the node passes.
void _dynamic_check(const IRGraph& ir, const onnx::NodeProto& node);

}  // namespace vexa
