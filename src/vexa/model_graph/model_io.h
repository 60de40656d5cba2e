// Reading an ONNX model file.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

namespace vexa {

// Parses the ONNX model at `path`; a missing, truncated or non-ONNX file throws ValueError
// naming the path.
onnx::ModelProto read_onnx_model(const std::string& path);

}  // namespace vexa
