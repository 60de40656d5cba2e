// Whether a graph is a valid ONNX model with truthful records: the ONNX checker, strict
// shape inference, the recorded value infos against the inferred ones, and one element type
// wherever an operator binds several inputs to one type.
#pragma once

#include <string>
#include <vector>

#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

// What is wrong with `ir`, one line per fault (empty: nothing). The system's own operators
// are typed through the operator registry and checked in a domain of their own; standard
// ones through ONNX's schemas of the graph's opset. A recorded type contradicts the inferred
// one when an element type, a rank or a dimension's value differs (an unknown dimension on
// either side contradicts nothing).
std::vector<std::string> graph_faults(IRGraph& ir);

}  // namespace vexa::test
