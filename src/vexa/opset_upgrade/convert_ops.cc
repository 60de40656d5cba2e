// Operators whose definition changed beyond an attribute's place: BatchNormalization
// (opset 14), Scatter (opset 11), RoiAlign (opset 16), and If, whose branches follow the
// graph to the target opset.
#include "support/onnx_node.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opset_upgrade/internal.h"
#include "vexa/opset_upgrade/opset_upgrade.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace opset_detail;

namespace {

// The enclosing graph's record of `name` (graph input, value info or output); a bare typed
// entry when it has none.
onnx::ValueInfoProto outer_value_info(const IRGraph& ir, const std::string& name) {
  const auto& g = ir.graph();
  for (const auto* list : {&g.input(), &g.value_info(), &g.output()})
    for (const auto& vi : *list)
      if (vi.name() == name) return vi;
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  vi.mutable_type()->mutable_tensor_type()->set_elem_type(to_onnx(ir.get_dtype(name).value_or(DType::undefined)));
  return vi;
}

}  // namespace

bool _convert_bn(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (!crosses(ir.opset, opset, 14)) return false;
  if (node.output_size() > 1)
    fail(logged,
         "Not support output mean/var/saved_mean/saved_var in 'BatchNormalization'(opset-9)! The node '{}' gives {} "
         "outputs, as a model exported in training mode does: export it in inference mode (model.eval() before "
         "torch.onnx.export), whose BatchNormalization gives its output alone.",
         node.name(), node.output_size());
  return false;
}

bool _convert_scatter(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (!crosses(ir.opset, opset, 11)) return false;
  node.set_op_type("ScatterElements");
  return true;
}

bool _convert_roialign(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (!crosses(ir.opset, opset, 16)) return false;
  ir.set_attr(node, "coordinate_transformation_mode", std::string("output_half_pixel"));
  return true;
}

// Each branch is upgraded as a model of its own, at the outer graph's opset; the tensors
// it reads from the enclosing graph are declared as its inputs for the time of the run
// and dropped again, like the input entries of the constants it gains: a branch takes no
// inputs.
bool _convert_if(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  std::vector<std::pair<std::string, onnx::GraphProto>> graph_updated;
  for (const auto& a : node.attribute()) {
    if (a.type() != onnx::AttributeProto::GRAPH) continue;
    onnx::GraphProto wrapped = a.g();
    wrapped.clear_input();
    for (const auto& name : graph_captures(a.g())) *wrapped.add_input() = outer_value_info(ir, name);
    IRGraph branch(ir.make_model(wrapped, ir.opset));
    if (!opset_convert(branch, opset)) continue;
    onnx::GraphProto converted = branch.graph();
    converted.clear_input();
    graph_updated.emplace_back(a.name(), std::move(converted));
  }
  bool changed = false;
  for (auto& [name, g] : graph_updated) {
    auto* attrs = node.mutable_attribute();
    for (int k = 0; k < attrs->size(); ++k) {
      if (attrs->Get(k).name() != name) continue;
      attrs->DeleteSubrange(k, 1);
      onnx::AttributeProto a;
      a.set_name(name);
      a.set_type(onnx::AttributeProto::GRAPH);
      *a.mutable_g() = std::move(g);
      *attrs->Add() = std::move(a);
      changed = true;
      break;
    }
  }
  return changed;
}

}  // namespace vexa
