// A small graph runner for the tensor-kernel tests: binds inputs and initializers, runs
// the nodes in order through the kernel tables and runs sub-graphs with outer-scope names
// visible.
#pragma once

#include <onnx/onnx_pb.h>

#include <map>
#include <string>
#include <vector>

#include "platform/session/kernel.h"

namespace vexa::session::testing {

// The kernel for op_type at `opset` (the row with the largest since <= opset), or null.
KernelFn find_kernel(const std::string& op_type, int opset);

// Runs `graph` with `inputs` bound to its non-initializer inputs in order; returns its
// outputs in order.
std::vector<Array> run_graph(const onnx::GraphProto& graph, int opset, const std::vector<Array>& inputs);

// Op types of the graph's nodes and of every nested sub-graph.
std::vector<std::string> op_types(const onnx::GraphProto& graph);

// Runs one node of the default domain with the given inputs (nullptr: absent).
std::vector<Array> run_node(const onnx::NodeProto& node, int opset, const std::vector<const Array*>& inputs);

}  // namespace vexa::session::testing
