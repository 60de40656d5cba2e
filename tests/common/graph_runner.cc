/*
 * Runs a single ONNX node on given arrays, either as a one-node model through the evaluator or by
 * calling its registered kernel directly, with no model or feed built.
 */
#include "graph_runner.h"

#include <set>

#include "evaluator/kernel.h"
#include "evaluator/registry.h"
#include "evaluator/session.h"

namespace vexa::test {
using namespace session;

std::vector<Array> run_node(const onnx::NodeProto& node, int opset, const std::vector<Array>& inputs) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  auto* op = model.add_opset_import();
  op->set_domain("");
  op->set_version(opset);
  onnx::GraphProto& g = *model.mutable_graph();
  g.set_name("one_node");
  *g.add_node() = node;
  Feed feed;
  std::set<std::string> seen;
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& name = node.input(i);
    // Values stay matched to node positions: for inputs (x, "", z), z takes inputs[2], so the
    // omitted slot still needs a placeholder. A repeated name keeps its first value.
    if (name.empty() || !seen.insert(name).second) continue;
    g.add_input()->set_name(name);
    if (static_cast<size_t>(i) >= inputs.size()) fail("no value for input {} ('{}')", i, name);
    feed.insert_or_assign(name, inputs[static_cast<size_t>(i)]);
  }
  // Omitted optional outputs have no name to declare, so later outputs move up a place.
  for (const auto& name : node.output())
    if (!name.empty()) g.add_output()->set_name(name);
  return Evaluator(std::move(model)).run(feed);
}

std::vector<Array> call_kernel(const onnx::NodeProto& node, int opset, const std::vector<const Array*>& inputs) {
  KernelFn fn = find_kernel(node.op_type(), opset);
  if (!fn) fail("no kernel for {} at opset {}", node.op_type(), opset);
  KernelContext ctx(node, opset, inputs, nullptr);
  fn(ctx);
  return ctx.outputs;
}

}  // namespace vexa::test
