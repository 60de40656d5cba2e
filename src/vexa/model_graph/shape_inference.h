// ONNX shape inference that keeps the model's node messages in place.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

namespace vexa {

// Refuses (ValueError naming what is wrong) a model from outside that this ONNX library's
// shape inference or checker cannot take safely, or that leaves it open which declaration
// they take, at every sub-graph depth: an operator set imported twice for one domain; a name
// declared twice in one graph (graph inputs, initializers, node outputs; an initializer may
// also be a graph input); a node input that no graph input, initializer or node output of
// its graph or one around it declares; a declared dimension (graph inputs, outputs, value
// infos, tensors) that is negative or beyond 2^31 - 1, a declared rank beyond 64 or element
// count beyond 2^60 - 1; a tensor (initializer, sparse initializer, Constant value, any
// attribute tensor) whose data do not hold exactly its elements (data stored outside the
// model are read elsewhere; a weight with no data at all, held apart or stood in for at load,
// passes); a declared rank that an operator whose inference reads the dimensions unchecked
// does not take; a node with fewer outputs than its inference takes for granted, an ai.onnx.ml
// node without an input it requires, a node without an attribute its operator requires; an
// attribute out of the range its inference divides by or loops over (the convolutions' and
// pools' strides, dilations, kernel_shape and pads, group, DepthToSpace's blocksize, ...),
// an axis outside its input, a shape operand longer than 64 or a split size below 1 (see
// guard_library_inference); and raw data of no whole number of elements (check_raw_data).
// Checks the model's own structure only; every other model passes. The readers of model
// files call it; the graph's own edits pass through states it refuses (a producer the
// clean-up is yet to drop), which the guarded inference takes.
void check_inference_input(const onnx::ModelProto& model);

// Refuses (ValueError) an initializer of `g` or its sub-graphs whose raw data is not a whole
// number of elements: the library's inference reads it into a buffer of as many elements as
// fit, past its end. check_inference_input and onnx_infer_shapes call it.
void check_raw_data(const onnx::GraphProto& g);

// Runs ONNX shape inference (default options) on `model`: the inferred value infos and graph
// input/output types land in `model`, at every sub-graph level; node messages keep their
// identity. Returns false (and leaves `model` unchanged) when the inference fails or
// check_raw_data refuses the model, with the message in `error` when given. Does not silence
// the error stream. `flat`: the caller knows that no node has a sub-graph (the nodes are not
// scanned for one).
bool onnx_infer_shapes(onnx::ModelProto& model, std::string* error = nullptr, bool flat = false);
// onnx_infer_shapes, and when it fails, once more without the recorded graph output shapes
// (a second failure keeps the model as it is): the graph's own inference of a model.
void onnx_infer_shapes_retrying(onnx::ModelProto& model, bool flat = false);

// Wraps, once per process, the ONNX inference functions that read past an input of a rank
// they do not expect (the convolutions' weight, the first recurrent versions' X, ...),
// divide by a node's number of outputs (Split) or by an attribute (strides, ...) with that
// check, so such a node fails inference instead of crashing, whatever the model's structure
// and wherever the rank comes from; and every inference function sees the data of an input
// only when it holds exactly its elements (a weight held apart holds none in the model: to
// the inference it is a value of its type). onnx_infer_shapes calls it; code that runs
// ONNX's inference itself calls it first.
void guard_library_inference();

// The ONNX model checker; a rejection throws ValueError with the checker's message.
void run_checker(const onnx::ModelProto& model);

}  // namespace vexa
