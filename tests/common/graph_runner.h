// Runs one node through the evaluator for the kernel table tests.
#pragma once

#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"

namespace vexa::test {

// Runs `node` (default domain) as a one-node model at `opset` through the evaluator: its
// non-empty inputs are the model's inputs, fed from `inputs` by position (an input the node
// leaves unnamed takes no value), its non-empty outputs the model's outputs.
std::vector<Array> run_node(const onnx::NodeProto& node, int opset, const std::vector<Array>& inputs);

// Calls the node's kernel directly, without a session (sub-graphs cannot run).
std::vector<Array> call_kernel(const onnx::NodeProto& node, int opset, const std::vector<const Array*>& inputs);

}  // namespace vexa::test
