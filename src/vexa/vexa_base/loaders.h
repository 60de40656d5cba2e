// Helpers of the framework loaders that are tested on their own.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

#include "support/value.h"
#include "vexa/qmath/quant_tab.h"

namespace vexa {

// The PyTorch loader's placeholder bypass: the first node of type "adaptive_avg_pool2d"
// goes, and every node that read its output reads its input 0 instead. A placeholder
// without an input 0, one that writes a graph output and one whose further outputs are read
// stay. True when a node was removed.
bool bypass_pytorch_placeholder(onnx::GraphProto& graph);

// The absolute, lexically normal form of a path (against the current directory), with
// forward slashes and no trailing separator.
std::string absolute_normal_path(const std::string& path);

}  // namespace vexa
