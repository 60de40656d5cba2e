// The ONNX opset upgrade: nodes written for an older opset are rewritten into the forms of
// the target opset (attributes that became inputs, the opset-11 Resize, the softmax axis
// meaning of opset 13, renamed and re-attributed operators, If branches), and the model
// declares the target opset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vexa {

class IRGraph;

// Off: Softmax-family nodes keep their standard op types and the system's own
// uxSoftmaxV13, uxLogSoftmaxV13 and uxHardSwish turn back into the standard operators.
inline constexpr bool USE_UX_SOFTMAX_V13 = false;

// The highest default-domain opset the installed onnx library knows.
int64_t max_onnx_opset();

// Converts every node of `ir` from ir.opset to `opset`, declares `opset` in the model
// (custom-domain imports kept) and sets ir.opset. True when a converter changed something;
// the graph is then rebuilt. A target above max_onnx_opset() is refused, naming both.
bool opset_convert(IRGraph& ir, int64_t opset = 12);

// ---- converters -----------------------------------------------------------------------
// Each acts only when ir.opset lies below the opset in which its op's form changed and
// the target `opset` reaches it; `node_name` is the stem of the constants it creates.

struct SoftmaxConversion {
  bool changed = false;
  std::vector<onnx::NodeProto> nodes_add;  // for the driver to insert after its walk
};
SoftmaxConversion _convert_softmax(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_remove_ux(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
// Replaces an Upsample or an opset-10 Resize by a new node, or by two where the old nearest
// rounding needs both floor and ceil: `node` is gone afterwards.
bool _convert_resize(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_pad(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_clip(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_split(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_slice(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_reducesum(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_squeeze(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_dropout(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_topk(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_bn(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_scatter(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_roialign(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);
bool _convert_if(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset);

}  // namespace vexa
