// ONNX shape inference that keeps the model's node messages in place.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

namespace vexa {

// Runs ONNX shape inference (default options) on `model`: the inferred value infos and graph
// input/output types land in `model`, at every sub-graph level; node messages keep their
// identity. Returns false (and leaves `model` unchanged) when the inference fails, with the
// library's message in `error` when given. Does not silence the error stream. `flat`: the
// caller knows that no node has a sub-graph (the nodes are not scanned for one).
bool onnx_infer_shapes(onnx::ModelProto& model, std::string* error = nullptr, bool flat = false);

// Wraps, once per process, the ONNX inference functions that read past a crafted weight
// (the convolutions) with a rank check, so such a node fails inference instead of crashing.
// onnx_infer_shapes calls it; code that runs ONNX's inference itself calls it first.
void guard_library_inference();

// The ONNX model checker; a rejection throws ValueError with the checker's message.
void run_checker(const onnx::ModelProto& model);

}  // namespace vexa
