// The walk from a node through the operators that leave values unchanged.
#include <algorithm>

#include "vexa/quant_tuner/quant_tuner.h"

namespace vexa {

namespace {

struct Walk {
  const IRGraph& ir;
  const std::vector<std::string_view>& op_type;
  bool up;
  std::vector<bool>& visited;
  // One accumulator for every level: appending a level's entries unless present gives the
  // same order as merging per-level maps.
  ConnectedOperands& ret;

  bool passes(std::string_view op) const {
    return in_ops(no_change_node, op) || std::find(op_type.begin(), op_type.end(), op) != op_type.end();
  }

  void enter(const std::string& name) { ret.try_emplace(name, up ? WalkSide::top : WalkSide::bottom); }

  void from(const onnx::NodeProto& cur) {
    const int64_t id_cur = ir.index(cur);
    const auto& names = up ? cur.input() : cur.output();
    for (const std::string& name : names) {
      if (up && ir.is_const(name)) continue;
      auto op = ir.operands.find(name);
      if (op == ir.operands.end()) continue;
      std::vector<int64_t> ids;
      if (up) {
        ids.push_back(op->second.input ? ir.index(*op->second.input) : -1);
      } else {
        for (const onnx::NodeProto* c : op->second.outputs) ids.push_back(ir.index(*c));
      }
      for (int64_t drop : {int64_t{-1}, id_cur})
        if (auto at = std::find(ids.begin(), ids.end(), drop); at != ids.end()) ids.erase(at);
      if (ids.empty()) {
        enter(name);
        continue;
      }
      for (int64_t i : ids) {
        // A position the graph no longer knows (tables out of step with the list) is no index.
        if (i >= 0 && i < static_cast<int64_t>(visited.size()) && !visited[i]) {
          const onnx::NodeProto& n = ir.node()[static_cast<int>(i)];
          // A scatter's output holds its updates beside its data: it is neither's alone, and
          // its own rule joins their ranges (in-place box decoding writes rows a hundred times
          // the data's over it).
          if (up || n.op_type() != "ScatterND") {
            visited[i] = true;
            if (passes(n.op_type())) from(n);
          }
        }
        enter(name);
      }
    }
  }
};

}  // namespace

ConnectedOperands get_connected_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                         const std::vector<std::string_view>& op_type, std::optional<WalkDir> dir) {
  ConnectedOperands ret;
  const int64_t start = ir.index(node);
  if (start < 0) return ret;
  std::vector<bool> visited(static_cast<size_t>(ir.node().size()), false);
  visited[static_cast<size_t>(start)] = true;
  if (!dir || *dir == WalkDir::up) Walk{ir, op_type, true, visited, ret}.from(node);
  if (!dir || *dir == WalkDir::down) Walk{ir, op_type, false, visited, ret}.from(node);
  return ret;
}

}  // namespace vexa
