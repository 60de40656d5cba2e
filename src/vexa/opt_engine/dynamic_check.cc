// Dynamic-graph check of one node.
#include "vexa/opt_engine/dynamic_check.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

struct NeedConst {
  std::string_view op_type;
  std::initializer_list<int> consts_ids;
};

// Op type -> input positions whose tensors must be constants.
constexpr NeedConst tab_need_const[] = {
    {"CumSum", {1}},
    {"Compress", {1}},
    {"Expand", {1}},
    {"NonZero", {0}},
    {"NonMaxSuppression", {0, 1, 2, 3, 4}},
    {"MaxUnpool", {2}},
    {"Pad", {1}},
    {"Resize", {1, 2, 3}},
    {"Reshape", {1}},
    {"ReduceSum", {1}},
    {"SequenceAt", {1}},
    {"SequenceErase", {1}},
    {"SequenceInsert", {2}},
    {"TopK", {1}},
    {"Tile", {1}},
    {"SplitToSequence", {1}},
    {"Slice", {1, 2, 3, 4}},
    {"Range", {0, 1, 2}},
    {"Unique", {0}},
    {"DequantizeLinear", {1, 2}},
    {"QuantizeLinear", {1, 2}},
};

constexpr std::string_view always_dynamic[] = {"DynamicQuantizeLinear", "If", "Loop"};

// A line naming a node without a name by its type and its place in the graph's node list.
std::string unnamed_line(const IRGraph& ir, const onnx::NodeProto& node) {
  if (!node.name().empty()) return "";
  std::string note =
      fmt::format("                  The {} has no name: it is node {} of the {} of the graph (counted from 0)",
                  node.op_type(), ir.index(node), ir.node().size());
  if (node.output_size() > 0) note += fmt::format(", writing '{}'", node.output(0));
  return note + ".";
}

// Ops whose output size follows the values they read, as in a detector's post-processing.
constexpr std::string_view kValueSized[] = {"NonZero", "NonMaxSuppression"};
// The network's layers, where a post-processing block begins.
constexpr std::string_view kNetworkOps[] = {"Conv",   "ConvTranspose", "ConvInteger",   "QLinearConv",
                                            "Gemm",   "MatMul",        "MatMulInteger", "QLinearMatMul",
                                            "Einsum", "LSTM",          "GRU",           "RNN"};
// Layout and joining nodes that a cut moves past, so that it takes the joined tensors.
constexpr std::string_view kJoins[] = {"Reshape", "Transpose", "Flatten", "Squeeze", "Unsqueeze", "Concat", "Identity"};

// The tensors to cut the model at so that it ends before the post-processing `node` is part
// of: the block of nodes joined to `node` through tensors that are no network layer's, and
// the tensors it reads from the network, taken past the Reshapes, Transposes and Concats that
// join them where the block reads them nowhere else. Tensors computed from constants and
// shapes alone are fixed once the shapes are and join nothing; a tensor computed from the
// block itself is no cut. In graph order.
std::vector<std::string> cut_before(const IRGraph& ir, const onnx::NodeProto& node) {
  const auto& nodes = ir.node();
  const auto shape_only = [](const onnx::NodeProto& n) { return n.op_type() == "Shape" || n.op_type() == "Size"; };
  std::unordered_set<std::string> fixed;
  const auto is_fixed = [&](const std::string& t) { return t.empty() || ir.is_const(t) || fixed.contains(t); };
  for (const onnx::NodeProto& n : nodes)
    if (shape_only(n) || std::all_of(n.input().begin(), n.input().end(), is_fixed))
      fixed.insert(n.output().begin(), n.output().end());
  const auto data = [&](const onnx::NodeProto& n) {
    std::vector<std::string> in;
    if (!shape_only(n))
      for (const std::string& t : n.input())
        if (!is_fixed(t)) in.push_back(t);
    return in;
  };
  const auto producer = [&](const std::string& t) -> int64_t {
    const auto pre = ir.pre_nodes(t);
    return pre.empty() ? -1 : ir.index(*pre.front());
  };

  std::vector<bool> block(static_cast<size_t>(nodes.size()), false);
  std::vector<int64_t> todo{ir.index(node)};
  block[static_cast<size_t>(todo.front())] = true;
  const auto take = [&](const onnx::NodeProto& n) {
    const int64_t k = ir.index(n);
    if (k < 0 || block[static_cast<size_t>(k)] || in_ops(kNetworkOps, n.op_type())) return;
    block[static_cast<size_t>(k)] = true;
    todo.push_back(k);
  };
  while (!todo.empty()) {
    const onnx::NodeProto& n = nodes[static_cast<int>(todo.back())];
    todo.pop_back();
    for (const std::string& t : data(n))
      for (const onnx::NodeProto* p : ir.pre_nodes(t)) take(*p);
    for (const std::string& t : n.output())
      if (!is_fixed(t))
        for (const onnx::NodeProto* r : ir.next_nodes(t)) take(*r);
  }
  // What the block computes, and what is computed from it.
  std::vector<bool> after = block;
  for (int k = 0; k < nodes.size(); ++k)
    for (const std::string& t : data(nodes[k]))
      if (const int64_t p = producer(t); p >= 0 && after[static_cast<size_t>(p)]) after[static_cast<size_t>(k)] = true;

  std::vector<std::string> cut;
  const auto in_cut = [&](const std::string& t) { return std::find(cut.begin(), cut.end(), t) != cut.end(); };
  for (int k = 0; k < nodes.size(); ++k)
    if (block[static_cast<size_t>(k)])
      for (const std::string& t : data(nodes[k]))
        if (const int64_t p = producer(t); p >= 0 && !after[static_cast<size_t>(p)] && !in_cut(t)) cut.push_back(t);
  // A join whose inputs the cut holds and the block reads nowhere else takes their place.
  for (int k = 0; k < nodes.size(); ++k) {
    const onnx::NodeProto& n = nodes[k];
    if (!block[static_cast<size_t>(k)] || !in_ops(kJoins, n.op_type()) || n.output_size() == 0) continue;
    const std::vector<std::string> in = data(n);
    const auto read_here_only = [&](const std::string& t) {
      const auto readers = ir.next_nodes(t);
      return in_cut(t) && std::all_of(readers.begin(), readers.end(), [&](const onnx::NodeProto* r) {
               const int64_t j = ir.index(*r);
               return j == k || j < 0 || !block[static_cast<size_t>(j)];
             });
    };
    if (in.empty() || !std::all_of(in.begin(), in.end(), read_here_only)) continue;
    for (const std::string& t : in)
      if (const auto it = std::find(cut.begin(), cut.end(), t); it != cut.end()) cut.erase(it);
    cut.push_back(n.output(0));
  }
  std::stable_sort(cut.begin(), cut.end(),
                   [&](const std::string& a, const std::string& b) { return producer(a) < producer(b); });
  return cut;
}

// The way around a value-sized node that the network's outputs feed: a cut before it.
std::string cut_line(const IRGraph& ir, const onnx::NodeProto& node) {
  if (!in_ops(kValueSized, node.op_type())) return "";
  const std::vector<std::string> cut = cut_before(ir, node);
  if (cut.empty()) return "";
  List names;
  for (const std::string& t : cut) names.emplace_back(t);
  std::string line = fmt::format(
      "\n                  A {} makes as many values as its data lets through (a detector's post-processing), which "
      "no NPU model holds: cut the model before that post-processing, vexa.load_onnx(model=..., outputs={}) (the "
      "tensors it reads from the network), and run the rest on the host",
      node.op_type(), repr(Value(std::move(names))));
  if (node.op_type() == "NonMaxSuppression")
    line +=
        "; a cut at the NonMaxSuppression's own inputs would keep the class offsets that a batched NMS adds to "
        "its boxes, which float16 holds only to steps of 8 at 8192";
  return line + ".";
}

}  // namespace

void _dynamic_check(const IRGraph& ir, const onnx::NodeProto& node) {
  const std::string& op = node.op_type();
  for (const auto& row : tab_need_const) {
    if (row.op_type != op) continue;
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string& inp = node.input(i);
      if (std::find(row.consts_ids.begin(), row.consts_ids.end(), i) == row.consts_ids.end() || inp.empty()) continue;
      if (ir.is_const(inp)) continue;
      fail(logged,
           "The input {} of {}('{}') need to be constant! It will cause the graph to be a dynamic graph!\n"
           "                  Remove {}('{}') manually and try again!{}{}{}",
           i, op, node.name(), op, node.name(), node.name().empty() ? "\n" : "", unnamed_line(ir, node),
           cut_line(ir, node));
    }
    return;
  }
  if (in_ops(always_dynamic, op))
    fail(logged, "The {}('{}') will cause the graph to be a dynamic graph! Remove it manually and try again!\n{}", op,
         node.name(), unnamed_line(ir, node));
}

}  // namespace vexa
