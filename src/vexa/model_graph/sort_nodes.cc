// Topological node order: a depth-first walk from the graph inputs.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "support/error.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace graph_detail;

namespace {

// A node's inputs (without empty names and constants; outer-scope reads included) and
// outputs, as ranges of tensor positions in one shared list.
struct Layer {
  uint32_t in = 0, n_in = 0, out = 0, n_out = 0;
  bool visited = false;
};

// A tensor: its reading positions (ascending) are readers[first, first + count) of one
// shared list.
struct Oper {
  uint32_t first = 0, count = 0;
  bool visited = false;
};

}  // namespace

// Rewrites the node list into depth-first visit order when the walk reaches every node and
// the order differs; otherwise leaves it unchanged. A node reads what its sub-graphs read
// from outside as well, so it is placed after those producers too. The walk keeps its own
// stack: deep graphs cannot exhaust the call stack.
void IRGraph::_sort_nodes() { sort_node_list(false); }

void IRGraph::sort_node_list(bool flat) {
  auto& list = node();
  const int64_t n = list.size();
  NameMap<bool> const_set;
  const_set.reserve(consts.size());
  for (const auto& c : consts) const_set[c] = true;

  std::vector<Layer> layers(static_cast<size_t>(n));
  NameMap<Oper> opers;
  opers.reserve(static_cast<size_t>(n) * 2);
  std::vector<uint32_t> ids;  // the layers' tensors, by position in opers
  ids.reserve(static_cast<size_t>(n) * 3);
  for (int64_t i = 0; i < n; ++i) {
    const auto& nd = list.Get(static_cast<int>(i));
    Layer& l = layers[static_cast<size_t>(i)];
    auto add_read = [&](const std::string& in) {
      if (in.empty() || const_set.find(in)) return;
      const uint32_t id = opers.intern(in);
      ++opers.value(id).count;
      ids.push_back(id);
    };
    l.in = static_cast<uint32_t>(ids.size());
    for (const auto& in : nd.input()) add_read(in);
    if (!flat && has_subgraph(nd))
      for (const auto& in : outer_reads(nd)) add_read(in);
    l.out = static_cast<uint32_t>(ids.size());
    l.n_in = l.out - l.in;
    for (const auto& out : nd.output()) ids.push_back(opers.intern(out));
    l.n_out = static_cast<uint32_t>(ids.size()) - l.out;
  }
  // Each tensor's range, then its readers in node order.
  uint32_t total = 0;
  for (auto& [name, op] : opers) {
    op.first = total;
    total += op.count;
    op.count = 0;
  }
  std::vector<uint32_t> readers(total);
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    for (uint32_t k = l.in; k < l.in + l.n_in; ++k) {
      Oper& op = opers.value(ids[k]);
      readers[op.first + op.count++] = static_cast<uint32_t>(i);
    }
  }
  auto reader = [&](const Oper& op, size_t k) { return static_cast<int64_t>(readers[op.first + k]); };

  std::vector<std::pair<int64_t, std::string>> seeds;
  for (const auto& name : inputs) {
    const Oper* op = opers.find(name);
    if (!op || op->count == 0) fail("The input '{}' is not read by any node!", name);
    seeds.emplace_back(reader(*op, 0), name);
  }
  std::sort(seeds.begin(), seeds.end());

  std::vector<int64_t> orders;
  try {
    struct Frame {
      int64_t node;
      size_t out = 0;
      size_t cons = 0;
      bool marked = false;
    };
    std::vector<Frame> stack;
    auto ready = [&](int64_t id) {
      const Layer& l = layers[static_cast<size_t>(id)];
      for (uint32_t k = l.in; k < l.in + l.n_in; ++k)
        if (!opers.value(ids[k]).visited) return false;
      return true;
    };
    auto visit = [&](int64_t id) {
      Layer& l = layers[static_cast<size_t>(id)];
      if (l.visited || !ready(id)) return;
      l.visited = true;
      orders.push_back(id);
      stack.push_back(Frame{id});
    };
    for (const auto& [first, name] : seeds) {
      Oper& seed = *opers.find(name);
      seed.visited = true;
      for (size_t k = 0; k < seed.count; ++k) {
        visit(reader(seed, k));
        while (!stack.empty()) {
          Frame& f = stack.back();
          const Layer& l = layers[static_cast<size_t>(f.node)];
          if (f.out >= l.n_out) {
            stack.pop_back();
            continue;
          }
          Oper& t = opers.value(ids[l.out + f.out]);
          if (!f.marked) {
            t.visited = true;
            f.marked = true;
            f.cons = 0;
          }
          if (f.cons < t.count) {
            const int64_t c = reader(t, f.cons++);
            visit(c);  // may push: the frame reference is not used after this
          } else {
            ++f.out;
            f.marked = false;
          }
        }
      }
    }
  } catch (const std::exception&) {
    VEXALog::w("_visit_nodes fail, skip it!");
    return;
  }

  if (static_cast<int64_t>(orders.size()) < n) return;
  if (std::is_sorted(orders.begin(), orders.end())) return;
  std::vector<onnx::NodeProto*> ptrs(list.pointer_begin(), list.pointer_end());
  auto it = list.pointer_begin();
  for (int64_t id : orders) *it++ = ptrs[static_cast<size_t>(id)];
  reindex_nodes();
}

}  // namespace vexa
