// Reading an ONNX model file; the system's model header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vexa {

// Parses the ONNX model at `path`; a missing, truncated or non-ONNX file throws ValueError
// naming the path, a model that check_inference_input refuses ValueError naming what is wrong,
// and a model on which ONNX's own checks crash or pass their limits in the child process of
// guarded_onnx_check_file ValueError saying so.
onnx::ModelProto read_onnx_model(const std::string& path);

// The files in `folder` that the external data of the model's initializers (sub-graphs
// included) name, each once, in first-use order.
std::vector<std::string> external_data_files(const onnx::ModelProto& model, const std::string& folder);

// The file that the external data location `location` of the tensor `tensor` names in
// `folder` (the model's folder; empty: the working folder), as it resolves: links followed,
// ".." taken as the file system takes it. A relative or absolute location that resolves
// inside the folder is taken; ValueError when the location is empty, holds a NUL byte or
// resolves outside the folder (through "..", an absolute path or a link), naming it.
std::string external_data_path(const std::string& location, const std::string& folder, const std::string& tensor);

// A model over a copy of `graph` with the header of every model the system assembles:
// IR version 8, producer "qz", one default-domain opset import of version `opset`.
onnx::ModelProto model_with_header(onnx::GraphProto graph, int64_t opset);

}  // namespace vexa
