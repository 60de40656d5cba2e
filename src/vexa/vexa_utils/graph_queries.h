// Read-only graph queries of the rewrite rules: op types around a node, the channel
// alignment unit of the target.
#pragma once

#include <cstdint>
#include <string>

#include <onnx/onnx_pb.h>

#include "support/ordered_map.h"

namespace vexa {

class IRGraph;

// Op type -> number of distinct producers and consumers of `node` of that type; producer
// types first, in the order met.
OrderedMap<std::string, int64_t> get_op_type_around_node(const IRGraph& ir, const onnx::NodeProto& node);

// The channel alignment unit: 8 on "lite", else 16; halved for "fp16" and "int16".
int64_t align_sub_c(const IRGraph& ir);

}  // namespace vexa
