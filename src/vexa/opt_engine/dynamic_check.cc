// Dynamic-graph check of one node.
#include "vexa/opt_engine/dynamic_check.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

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
           "                  Remove {}('{}') manually and try again!{}{}",
           i, op, node.name(), op, node.name(), node.name().empty() ? "\n" : "", unnamed_line(ir, node));
    }
    return;
  }
  if (in_ops(always_dynamic, op))
    fail(logged, "The {}('{}') will cause the graph to be a dynamic graph! Remove it manually and try again!\n{}", op,
         node.name(), unnamed_line(ir, node));
}

}  // namespace vexa
