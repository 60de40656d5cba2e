// Reading an ONNX model file; the system's model header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <onnx/onnx_pb.h>

namespace vexa {

// Parses the ONNX model at `path`; a missing, truncated or non-ONNX file throws ValueError
// naming the path, a model whose graph declares no outputs ValueError naming the path, a model
// that check_inference_input refuses ValueError naming what is wrong,
// and a model on which ONNX's own checks crash or pass their limits in the child process of
// guarded_onnx_check_file ValueError saying so.
onnx::ModelProto read_onnx_model(const std::string& path);

// The bytes a number of protobuf type `type` takes on the wire when its width is fixed (4 or
// 8); 0 for a varint and every other type.
size_t wire_fixed_width(google::protobuf::FieldDescriptor::Type type);

// The files in `folder` that the external data of the model's initializers (sub-graphs
// included) name, each once, in first-use order.
std::vector<std::string> external_data_files(const onnx::ModelProto& model, const std::string& folder);

// The file that the external data location `location` of the tensor `tensor` names beside
// the model file `model_path` (empty: in the working folder), its ".." taken as written: the
// location must name a path below the model's folder, relative to it or absolute (the folder
// as its path names it, or with its links resolved). The file it names, links resolved, must
// then lie in that folder (its links resolved) or in the folder of the model file's own real
// path (a model hub's snapshot of links into its blob folder). ValueError when the location
// is empty, holds a NUL byte, as written leaves the folder (through ".." or an absolute path
// elsewhere) or resolves out of both folders, naming it.
std::string external_data_path(const std::string& location, const std::string& model_path, const std::string& tensor);

// A model over a copy of `graph` with the header of every model the system assembles:
// IR version 8, producer "qz", one default-domain opset import of version `opset`.
onnx::ModelProto model_with_header(onnx::GraphProto graph, int64_t opset);

}  // namespace vexa
