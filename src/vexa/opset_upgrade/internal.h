// Helpers shared by the converters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vexa {
class IRGraph;
}

namespace vexa::opset_detail {

// The converter's window: the graph was written below `changed_in` and the target reaches it.
inline bool crosses(int64_t source, int64_t target, int64_t changed_in) {
  return source < changed_in && target >= changed_in;
}

// Relinks input `idx` (output `idx`) of `node` to `name`, keeping the graph's tensor records
// in step so that nodes inserted afterwards find their place.
void relink_input(IRGraph& ir, onnx::NodeProto& node, int idx, const std::string& name);
void relink_output(IRGraph& ir, onnx::NodeProto& node, int idx, const std::string& name);

// Input `idx` set to `name`, the list first padded with empty names.
void put_input(onnx::NodeProto& node, int idx, const std::string& name);

// The rank of `name` where shape inference leaves it unknown (a Reshape to a computed shape,
// the nodes after it), from the ranks of the inputs of the nodes that make it; none where no
// walk up the graph finds it.
std::optional<int64_t> known_rank(const IRGraph& ir, const std::string& name);

}  // namespace vexa::opset_detail
