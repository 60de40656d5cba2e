// How much work a node does, estimated from its op type, attributes and input shapes: the
// executor runs a node below a threshold on the calling thread alone (see session.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <onnx/onnx_pb.h>

#include "support/array.h"

namespace vexa::session {

// Units of work (about one multiply-add or one element read or written each) of `node` on
// inputs of these shapes (nullptr: an input left out); none where the shapes do not bound
// it (outputs that may outgrow the inputs, loops over sequences, sub-graphs, custom
// operators). Channels-last shapes serve as well: only element counts and the weights'
// shape are read.
std::optional<int64_t> node_work(const onnx::NodeProto& node, std::span<const Shape* const> inputs);

}  // namespace vexa::session
