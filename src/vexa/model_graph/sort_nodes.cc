// Topological node order: a depth-first walk from the graph inputs.
#include <algorithm>
#include <functional>
#include <queue>

#include "support/error.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace graph_detail;

namespace graph_detail {

void NodeTensors::clear(size_t nodes, size_t tensors) {
  at.clear();
  writes.clear();
  ids.clear();
  reads.clear();
  at.reserve(nodes + 1);
  writes.reserve(nodes);
  ids.reserve(nodes * 3);
  reads.reserve(tensors);
}

void fail_unread_input(const std::string& name) { fail("The input '{}' is not read by any node!", name); }

std::vector<int64_t> visit_order(const NodeTensors& t,
                                 const std::vector<std::pair<uint32_t, const std::string*>>& inputs) {
  const size_t n = t.writes.size();
  // Each tensor's reading positions (ascending): readers[first[id], first[id] + reads[id]).
  std::vector<uint32_t> first(t.reads.size() + 1);
  for (size_t id = 0; id < t.reads.size(); ++id) first[id + 1] = first[id] + t.reads[id];
  std::vector<uint32_t> readers(first.back());
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (size_t i = 0; i < n; ++i)
      for (uint32_t k = t.at[i]; k < t.writes[i]; ++k) readers[fill[t.ids[k]]++] = static_cast<uint32_t>(i);
  }
  auto reader = [&](uint32_t id, size_t k) { return static_cast<int64_t>(readers[first[id] + k]); };

  // The graph inputs by their first reader, then by name.
  struct Seed {
    int64_t first;
    const std::string* name;
    uint32_t id;
  };
  std::vector<Seed> seeds;
  seeds.reserve(inputs.size());
  for (const auto& [id, name] : inputs) seeds.push_back({reader(id, 0), name, id});
  std::sort(seeds.begin(), seeds.end(),
            [](const Seed& a, const Seed& b) { return a.first != b.first ? a.first < b.first : *a.name < *b.name; });

  // The visit order is only written out from the first node it places out of the list's
  // order (most lists are in visit order already).
  std::vector<int64_t> orders;
  size_t placed_count = 0;
  bool in_order = true;
  try {
    std::vector<char> seen(t.reads.size(), 0), placed(n, 0);
    // Per node, its first read not seen yet: reads are only ever seen from then on, so a node
    // of thousands of inputs, asked at each of them, is scanned once in all.
    std::vector<uint32_t> unseen(t.at.begin(), t.at.begin() + static_cast<std::ptrdiff_t>(n));
    struct Frame {
      uint32_t node;
      uint32_t out = 0;
      uint32_t cons = 0;
      bool marked = false;
    };
    std::vector<Frame> stack;
    auto ready = [&](int64_t i) {
      uint32_t& k = unseen[static_cast<size_t>(i)];
      while (k < t.writes[i] && seen[t.ids[k]]) ++k;
      return k == t.writes[i];
    };
    auto visit = [&](int64_t i) {
      if (placed[i] || !ready(i)) return;
      placed[i] = 1;
      if (in_order && static_cast<size_t>(i) != placed_count) {
        in_order = false;
        orders.reserve(n);
        for (size_t k = 0; k < placed_count; ++k) orders.push_back(static_cast<int64_t>(k));
      }
      if (!in_order) orders.push_back(i);
      ++placed_count;
      stack.push_back(Frame{static_cast<uint32_t>(i)});
    };
    for (const Seed& s : seeds) {
      const uint32_t seed = s.id;
      seen[seed] = 1;
      for (size_t k = 0; k < t.reads[seed]; ++k) {
        visit(reader(seed, k));
        while (!stack.empty()) {
          Frame& f = stack.back();
          const uint32_t outs = t.at[f.node + 1] - t.writes[f.node];
          if (f.out >= outs) {
            stack.pop_back();
            continue;
          }
          const uint32_t id = t.ids[t.writes[f.node] + f.out];
          if (!f.marked) {
            seen[id] = 1;
            f.marked = true;
            f.cons = 0;
          }
          if (f.cons < t.reads[id]) {
            const int64_t c = reader(id, f.cons++);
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
    return {};
  }
  // A complete visit out of the list's order is another permutation of the list.
  if (placed_count < n || in_order) return {};
  return orders;
}

}  // namespace graph_detail

// Rewrites the node list into depth-first visit order when the walk reaches every node and
// the order differs; otherwise leaves it unchanged. A node reads what its sub-graphs read
// from outside as well, so it is placed after those producers too. The walk keeps its own
// stack: deep graphs cannot exhaust the call stack.
void IRGraph::_sort_nodes() {
  auto& list = node();
  const int64_t n = list.size();
  NameMap<bool> const_set;
  const_set.reserve(consts.size());
  for (const auto& c : consts) const_set[c] = true;

  // Tensors numbered by name, as the nodes meet them (name -> number).
  NameMap<uint32_t> numbers;
  numbers.reserve(static_cast<size_t>(n) + inputs.size());
  NodeTensors t;
  t.clear(static_cast<size_t>(n), static_cast<size_t>(n));
  auto number = [&](const std::string& name) {
    const uint32_t id = numbers.intern(name);
    if (id == t.reads.size()) {
      numbers.value(id) = id;
      t.reads.push_back(0);
    }
    return id;
  };
  for (int64_t i = 0; i < n; ++i) {
    const auto& nd = list.Get(static_cast<int>(i));
    auto add_read = [&](const std::string& in) {
      if (in.empty() || const_set.find(in)) return;
      t.read(number(in));
    };
    t.begin_node();
    for (const auto& in : nd.input()) add_read(in);
    if (has_subgraph(nd))
      for (const auto& in : outer_reads(nd)) add_read(in);
    t.begin_writes();
    for (const auto& out : nd.output()) t.write(number(out));
  }
  t.end();

  std::vector<std::pair<uint32_t, const std::string*>> seeds;
  for (const auto& name : inputs) {
    const uint32_t* id = numbers.find(name);
    if (!id || t.reads[*id] == 0) fail_unread_input(name);
    seeds.emplace_back(*id, &name);
  }
  const std::vector<int64_t> orders = visit_order(t, seeds);
  if (orders.empty()) return;
  reorder_nodes(orders);
  reindex_nodes();
}

bool IRGraph::order_by_data_flow() {
  auto& list = node();
  const int64_t n = list.size();
  // The first node of the list writing each name.
  NameMap<int64_t> writer;
  writer.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    for (const auto& out : list.Get(static_cast<int>(i)).output())
      if (!out.empty()) writer.try_emplace(out, i);
  // Per node, the distinct nodes it waits for; and who waits for each node.
  std::vector<int64_t> waits(static_cast<size_t>(n), 0);
  std::vector<std::vector<int64_t>> waiting(static_cast<size_t>(n));
  bool in_order = true;
  for (int64_t i = 0; i < n; ++i) {
    const auto& nd = list.Get(static_cast<int>(i));
    DistinctValues<int64_t> from;
    auto read = [&](const std::string& name) {
      const int64_t* w = name.empty() ? nullptr : writer.find(name);
      if (!w || *w == i || !from.add(*w)) return;
      in_order = in_order && *w < i;
    };
    for (const auto& in : nd.input()) read(in);
    if (has_subgraph(nd))
      for (const auto& in : outer_reads(nd)) read(in);
    waits[static_cast<size_t>(i)] = static_cast<int64_t>(from.values().size());
    for (int64_t w : from.values()) waiting[static_cast<size_t>(w)].push_back(i);
  }
  if (in_order) return false;
  // The ready node that stands first goes first.
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> ready;
  for (int64_t i = 0; i < n; ++i)
    if (waits[static_cast<size_t>(i)] == 0) ready.push(i);
  std::vector<int64_t> orders;
  orders.reserve(static_cast<size_t>(n));
  while (!ready.empty()) {
    const int64_t i = ready.top();
    ready.pop();
    orders.push_back(i);
    for (int64_t j : waiting[static_cast<size_t>(i)])
      if (--waits[static_cast<size_t>(j)] == 0) ready.push(j);
  }
  if (static_cast<int64_t>(orders.size()) < n)
    for (int64_t i = 0; i < n; ++i)
      if (waits[static_cast<size_t>(i)] > 0) {
        const auto& nd = list.Get(static_cast<int>(i));
        fail("The data flow of the graph has a cycle through {}('{}')!", nd.op_type(), nd.name());
      }
  reorder_nodes(orders);
  reindex_nodes();
  return true;
}

void IRGraph::reorder_nodes(const std::vector<int64_t>& orders) {
  auto& list = node();
  std::vector<onnx::NodeProto*> ptrs(list.pointer_begin(), list.pointer_end());
  auto it = list.pointer_begin();
  for (int64_t id : orders) *it++ = ptrs[static_cast<size_t>(id)];
}

}  // namespace vexa
