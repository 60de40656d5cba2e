// Node insertion, removal and relinking, keeping the producer and consumer links of the
// tensor table in step; and the swap-up flags.
#include <algorithm>
#include <unordered_set>

#include "support/error.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

using namespace graph_detail;

namespace {
bool listed(const std::vector<onnx::NodeProto*>& list, const onnx::NodeProto& n) {
  for (const auto* m : list)
    if (m && same_node(*m, n)) return true;
  return false;
}
}  // namespace

void IRGraph::_add_operand(const std::string& name, onnx::NodeProto* i_node, std::vector<onnx::NodeProto*> o_nodes) {
  if (name.empty() || operands.contains(name)) return;
  if (std::find(consts.begin(), consts.end(), name) != consts.end()) return;
  Operand& op = operands[name];
  if (!i_node)
    for (auto& n : node())
      if (std::find(n.output().begin(), n.output().end(), name) != n.output().end()) {
        i_node = &n;
        break;
      }
  op.input = i_node;
  if (o_nodes.empty())
    for (auto& n : node())
      for (const auto& in : n.input())
        if (!in.empty() && in == name) o_nodes.push_back(&n);
  op.outputs.insert(op.outputs.end(), o_nodes.begin(), o_nodes.end());
}

void IRGraph::_add_new_operands(onnx::NodeProto* n) {
  for (const auto& in : n->input())
    if (!in.empty()) _add_operand(in, nullptr, {n});
  for (const auto& out : n->output()) _add_operand(out, n, {});
}

onnx::NodeProto* IRGraph::insert_node(int64_t idx, const onnx::NodeProto& n) {
  onnx::NodeProto* stored = insert_at(node(), idx, n);
  _add_new_operands(stored);
  for (const auto& in : stored->input())
    if (auto it = operands.find(in); it != operands.end() && !listed(it->second.outputs, *stored))
      it->second.outputs.push_back(stored);
  for (const auto& out : stored->output())
    if (auto it = operands.find(out); it != operands.end()) it->second.input = stored;
  return stored;
}

int64_t IRGraph::insert_nodes(const std::vector<onnx::NodeProto>& batch) {
  int64_t idx_max = -1;
  for (const auto& nod : batch) {
    // Links made before the node is stored point at the caller's message; they are
    // re-pointed at the stored node right after the insertion.
    onnx::NodeProto probe = nod;
    _add_new_operands(&probe);
    int64_t idx = -1;
    for (auto* p : pre_nodes(probe)) idx = std::max(idx, index(*p));
    if (idx != -1) {
      ++idx;
    } else {
      for (auto* c : next_nodes(probe)) {
        const int64_t i = index(*c);
        if (i < 0) continue;
        idx = idx == -1 ? i : std::min(idx, i);
      }
      if (idx == -1) idx = 0;
    }
    onnx::NodeProto* stored = insert_node(idx, probe);
    auto repoint = [&](const std::string& name) {
      auto it = operands.find(name);
      if (it == operands.end()) return;
      if (it->second.input == &probe) it->second.input = stored;
      for (auto*& c : it->second.outputs)
        if (c == &probe) c = stored;
    };
    for (const auto& in : probe.input()) repoint(in);
    for (const auto& out : probe.output()) repoint(out);
    idx_max = idx > idx_max ? idx : idx_max + 1;
  }
  return idx_max;
}

void IRGraph::remove_node(const onnx::NodeProto& n) {
  const auto pre = pre_nodes(n);
  const auto next = next_nodes(n);
  const int64_t pos = index(n);
  if (pos < 0) fail("Can't remove {}('{}'): it is not in the graph!", n.op_type(), n.name());
  // Keep the node's names: `n` may be the message that is about to be deleted.
  const onnx::NodeProto removed_copy = n;
  onnx::NodeProto* removed = node().Mutable(static_cast<int>(pos));
  auto drop_first = [&](std::vector<onnx::NodeProto*>& list) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (*it == removed || (*it && same_node(**it, removed_copy))) {
        list.erase(it);
        return;
      }
  };
  for (const auto& in : removed_copy.input())
    if (auto it = operands.find(in); it != operands.end()) drop_first(it->second.outputs);
  for (const auto& out : removed_copy.output())
    if (auto it = operands.find(out); it != operands.end()) it->second.input = nullptr;
  // No record may keep the deleted message.
  for (auto& [name, op] : operands) {
    if (op.input == removed) op.input = nullptr;
    std::erase(op.outputs, removed);
  }
  for (auto* p : pre)
    if (p != removed)
      for (const auto& out : p->output())
        if (auto it = operands.find(out); it != operands.end()) it->second.input = p;
  for (auto* c : next)
    if (c != removed)
      for (const auto& in : c->input())
        if (auto it = operands.find(in); it != operands.end() && !listed(it->second.outputs, *c))
          it->second.outputs.push_back(c);
  erase_at(node(), pos);
}

int64_t IRGraph::remove_nodes(const std::vector<onnx::NodeProto*>& batch) {
  int64_t idx_max = -1;
  for (const auto* n : batch) idx_max = std::max(idx_max, index(*n));
  for (auto* n : batch) remove_node(*n);
  return idx_max - static_cast<int64_t>(batch.size());
}

void IRGraph::set_input(onnx::NodeProto& n, int64_t idx, const std::string& name) {
  if (idx < 0 || idx >= n.input_size())
    fail("{}('{}') has {} inputs: input {} is out of range!", n.op_type(), n.name(), n.input_size(), idx);
  record_change(n);
  n.set_input(static_cast<int>(idx), name);
}

void IRGraph::set_output(onnx::NodeProto& n, int64_t idx, const std::string& name) {
  if (idx < 0 || idx >= n.output_size())
    fail("{}('{}') has {} outputs: output {} is out of range!", n.op_type(), n.name(), n.output_size(), idx);
  record_change(n);
  n.set_output(static_cast<int>(idx), name);
}

// ---- swap-up flags --------------------------------------------------------------------

void IRGraph::update_swap_up(std::span<const std::string_view> swap_ops) {
  node_swap_up.clear();
  auto flag_outputs = [&](const onnx::NodeProto& n, int v) {
    for (const auto& out : n.output())
      if (auto it = operands.find(out); it != operands.end()) it->second.swap_up = v;
  };
  for (const auto& n : node()) {
    if (next_nodes(n).size() >= 2) {
      flag_outputs(n, 1);
    } else if (in_ops(swap_ops, n.op_type())) {
      std::vector<const Operand*> recorded;
      for (const auto& in : n.input())
        if (auto it = operands.find(in); it != operands.end()) recorded.push_back(&it->second);
      if (recorded.size() == 1 && recorded[0]->swap_up == 1) {
        node_swap_up.push_back(n.name());
        flag_outputs(n, 1);
      }
    }
  }
  for (int i = node().size() - 1; i >= 0; --i) {
    const auto& n = node().Get(i);
    const std::string& op = n.op_type();
    if (op == "Concat" || op == "Add" || op == "Mul" || op == "Sub" || op == "Div") {
      std::vector<std::string> distinct;
      for (const auto& in : n.input())
        if (operands.contains(in) && std::find(distinct.begin(), distinct.end(), in) == distinct.end())
          distinct.push_back(in);
      if (distinct.size() > 1)
        for (const auto& in : distinct) operands.at(in).swap_up = 0;
    } else if (in_ops(swap_ops, op)) {
      bool cleared = false;
      for (const auto& out : n.output())
        if (auto it = operands.find(out); it != operands.end() && it->second.swap_up == 0) {
          cleared = true;
          break;
        }
      if (cleared) {
        if (auto it = std::find(node_swap_up.begin(), node_swap_up.end(), n.name()); it != node_swap_up.end())
          node_swap_up.erase(it);
        for (const auto& in : n.input())
          if (auto it = operands.find(in); it != operands.end()) it->second.swap_up = 0;
      }
    }
  }
}

void IRGraph::update_swap_up(const std::vector<std::string>& swap_ops) {
  const std::vector<std::string_view> views(swap_ops.begin(), swap_ops.end());
  update_swap_up(std::span<const std::string_view>(views));
}

void IRGraph::set_swap_up(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (std::find(node_swap_up.begin(), node_swap_up.end(), name) == node_swap_up.end()) node_swap_up.push_back(name);
}

}  // namespace vexa
