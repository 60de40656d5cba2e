// The tensors that hold a softmax's probabilities.
#include <deque>

#include "vexa/quant_tuner/quant_tuner.h"

namespace vexa {

namespace {

constexpr std::string_view kSoftmaxes[] = {"Softmax", "uxSoftmaxV13", "uxSoftmaxMask"};
// Besides the pass-through operators, the casts carry the values on unchanged.
constexpr std::string_view kCasts[] = {"Cast", "uxDtypeCast"};

}  // namespace

std::set<std::string, std::less<>> probability_tensors(const IRGraph& ir) {
  std::set<std::string, std::less<>> found;
  std::deque<std::string> queue;
  auto take = [&](const std::string& name) {
    if (!name.empty() && found.insert(name).second) queue.push_back(name);
  };
  for (const onnx::NodeProto& node : ir.node()) {
    if (in_ops(kSoftmaxes, node.op_type()) && node.output_size() > 0) take(node.output(0));
    if (node.op_type() == "uxSDPAttention")  // its probabilities, named for the calibration
      for (const onnx::AttributeProto& a : node.attribute())
        if (a.name() == "q_softmax" && a.type() == onnx::AttributeProto::STRING) take(a.s());
  }
  while (!queue.empty()) {
    const std::string t = std::move(queue.front());
    queue.pop_front();
    for (const onnx::NodeProto* n : ir.next_nodes(t))
      if (n->input_size() > 0 && n->input(0) == t && n->output_size() > 0 &&
          (in_ops(no_change_node, n->op_type()) || in_ops(kCasts, n->op_type())))
        take(n->output(0));
  }
  return found;
}

}  // namespace vexa
