/*
 * Counts a node's neighbours by op type and picks the channel unit, reading the graph only.
 */
#include "vexa/vexa_utils/graph_queries.h"

#include "vexa/model_graph/ir_graph.h"

namespace vexa {

OrderedMap<std::string, int64_t> get_op_type_around_node(const IRGraph& ir, const onnx::NodeProto& node) {
  OrderedMap<std::string, int64_t> op_type_dict;
  for (const onnx::NodeProto* n : ir.pre_nodes(node)) ++op_type_dict[n->op_type()];
  for (const onnx::NodeProto* n : ir.next_nodes(node)) ++op_type_dict[n->op_type()];
  return op_type_dict;
}

int64_t align_sub_c(const IRGraph& ir) {
  int64_t align = ir.npu_target == NpuTarget::lite ? 8 : 16;
  // A lite target with int16 thus gets 8 / 2 = 4, another target 16 / 2 = 8.
  if (ir.quantize_dtype == "fp16" || ir.quantize_dtype == "int16") align /= 2;
  return align;
}

}  // namespace vexa
