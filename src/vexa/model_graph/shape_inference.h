// ONNX shape inference that keeps the model's node messages in place.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

namespace vexa {

// Runs ONNX shape inference (default options) on a copy of `model` and, on success, moves
// the inferred value infos and graph input/output types into `model`, at every sub-graph
// level; node messages keep their identity. Returns false (and leaves `model` unchanged)
// when the inference fails, with the library's message in `error` when given. Does not
// silence the error stream.
bool onnx_infer_shapes(onnx::ModelProto& model, std::string* error = nullptr);

// The ONNX model checker; a rejection throws ValueError with the checker's message.
void run_checker(const onnx::ModelProto& model);

}  // namespace vexa
