/*
 * Runs an ONNX graph by calling the kernel tables directly, one node after another in stored
 * order. Each graph run keeps its named values in a scope linked to the enclosing one; a node's
 * inputs are looked up through that chain, and its outputs go into the innermost scope for later
 * nodes. Control-flow kernels get a callback that enters the same runner with the current scope as
 * parent. Single-node runs share the kernel lookup but give their sub-graphs no outer scope.
 */
#include "graph_runner.h"

#include <set>

#include "support/tensor_proto.h"

namespace vexa::session::testing {
namespace {

struct Scope {
  std::map<std::string, Array> values;
  const Scope* outer = nullptr;

  const Array* find(const std::string& name) const {
    // Searches from the innermost scope outwards, so a sub-graph's own name hides an outer one.
    for (const Scope* s = this; s; s = s->outer) {
      auto it = s->values.find(name);
      if (it != s->values.end()) return &it->second;
    }
    return nullptr;
  }
};

void identity(KernelContext& ctx) { ctx.outputs = {ctx.input(0)}; }

std::vector<Array> run_in(const onnx::GraphProto& graph, int opset, const std::vector<Array>& inputs,
                          const Scope* outer) {
  Scope scope;
  scope.outer = outer;
  std::set<std::string> inits;
  for (const auto& t : graph.initializer()) {
    scope.values[t.name()] = to_array(t);
    inits.insert(t.name());
  }
  size_t bound = 0;
  for (const auto& in : graph.input()) {
    // An input backed by an initializer keeps that value and takes nothing from `inputs`; the
    // others must match `inputs` in number exactly.
    if (inits.count(in.name())) continue;
    if (bound >= inputs.size()) fail("graph '{}' needs more than {} inputs", graph.name(), inputs.size());
    scope.values[in.name()] = inputs[bound++];
  }
  if (bound != inputs.size()) fail("graph '{}' takes {} inputs, got {}", graph.name(), bound, inputs.size());
  for (const auto& node : graph.node()) {
    if (!node.domain().empty() && node.domain() != "ai.onnx")
      fail("{}: domain '{}' is not supported", node.op_type(), node.domain());
    KernelFn fn = find_kernel(node.op_type(), opset);
    if (!fn) fail("no kernel for {} at opset {}", node.op_type(), opset);
    std::vector<const Array*> ins;
    for (const auto& name : node.input()) {
      if (name.empty()) {
        // The null keeps later inputs at their positions.
        ins.push_back(nullptr);
        continue;
      }
      // Pointers into a std::map stay valid when names are added, and this node's outputs are
      // stored after its kernel returns, so `ins` holds during the call.
      const Array* a = scope.find(name);
      if (!a) fail("{}: input '{}' is not defined", node.op_type(), name);
      ins.push_back(a);
    }
    SubgraphRunner runner = [&](const onnx::GraphProto& g, const std::vector<Array>& sub_inputs) {
      return run_in(g, opset, sub_inputs, &scope);
    };
    KernelContext ctx(node, opset, ins, runner);
    fn(ctx);
    for (int i = 0; i < node.output_size(); ++i) {
      if (node.output(i).empty()) continue;
      if (static_cast<size_t>(i) >= ctx.outputs.size()) fail("{}: output {} not produced", node.op_type(), i);
      scope.values[node.output(i)] = ctx.outputs[static_cast<size_t>(i)];
    }
  }
  std::vector<Array> out;
  for (const auto& o : graph.output()) {
    // The lookup also reaches outer scopes, so a branch may return an enclosing value directly.
    const Array* a = scope.find(o.name());
    if (!a) fail("graph output '{}' is not produced", o.name());
    out.push_back(*a);
  }
  return out;
}

}  // namespace

KernelFn find_kernel(const std::string& op_type, int opset) {
  KernelFn best = nullptr;
  // The comparison below is strict, so between equal versions the first table wins. With rows
  // since 1, 11 and 13, opset 12 takes 11.
  int best_since = -1;
  for (auto table : {elementwise_kernels(), nn_kernels(), tensor_kernels()})
    for (const KernelEntry& e : table)
      if (e.op_type == op_type && e.since <= opset && e.since > best_since) {
        best = e.fn;
        best_since = e.since;
      }
  if (!best && op_type == "Identity") return identity;
  return best;
}

std::vector<Array> run_graph(const onnx::GraphProto& graph, int opset, const std::vector<Array>& inputs) {
  return run_in(graph, opset, inputs, nullptr);
}

std::vector<std::string> op_types(const onnx::GraphProto& graph) {
  std::vector<std::string> ops;
  for (const auto& n : graph.node()) {
    ops.push_back(n.op_type());
    for (const auto& a : n.attribute()) {
      if (a.has_g())
        for (auto& s : op_types(a.g())) ops.push_back(s);
      for (const auto& g : a.graphs())
        for (auto& s : op_types(g)) ops.push_back(s);
    }
  }
  return ops;
}

std::vector<Array> run_node(const onnx::NodeProto& node, int opset, const std::vector<const Array*>& inputs) {
  KernelFn fn = find_kernel(node.op_type(), opset);
  if (!fn) fail("no kernel for {} at opset {}", node.op_type(), opset);
  KernelContext ctx(node, opset, inputs,
                    [&](const onnx::GraphProto& g, const std::vector<Array>& ins) { return run_graph(g, opset, ins); });
  fn(ctx);
  return ctx.outputs;
}

}  // namespace vexa::session::testing
