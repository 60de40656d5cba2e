// The name index: node positions, nodes by name, producers and readers by tensor name,
// constant and interface positions, and the reverse links of the Operand records.
#include <algorithm>

#include "support/error.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

using namespace graph_detail;

namespace {

void drop_entry(NameMap<NodeRefs>& table, const std::string& key, const onnx::NodeProto* n) {
  if (NodeRefs* refs = table.find(key)) refs->drop(n);
}

void add_entry(NameMap<NodeRefs>& table, const std::string& key, onnx::NodeProto* n) { table[key].add(n); }

// The writers (or readers) of `key` among the tensor records.
void drop_value(NameMap<ValueRefs>& table, const std::string& key, NodeRefs ValueRefs::*side,
                const onnx::NodeProto* n) {
  if (ValueRefs* refs = table.find(key)) (refs->*side).drop(n);
}

bool writes(const onnx::NodeProto& n, const std::string& name) {
  return std::find(n.output().begin(), n.output().end(), name) != n.output().end();
}

// Positions of `names` in order, the first occurrence of a name winning.
void index_list(NameMap<int64_t>& table, const std::vector<std::string>& names, size_t from) {
  for (size_t i = from; i < names.size(); ++i) table.try_emplace(names[i], static_cast<int64_t>(i));
}

}  // namespace

IRGraph::~IRGraph() = default;

// ---- nodes ----------------------------------------------------------------------------

void IRGraph::reindex_nodes(NameSet* names) const {
  Index& ix = *index_;
  ix.links_fresh = false;
  ix.nodes.clear_positions();
  ix.by_name.clear();
  ix.values.clear();
  ix.outer_readers.clear();
  const auto& list = graph().node();
  auto* self = const_cast<IRGraph*>(this);
  const auto count = static_cast<size_t>(list.size());
  ix.nodes.reserve(count, 0);
  ix.by_name.reserve(count);
  ix.values.reserve(count + count / 4);
  for (int i = 0; i < list.size(); ++i) {
    onnx::NodeProto* n = self->node().Mutable(i);
    const size_t h = NameMap<NodeRefs>::hash(n->name());
    ix.by_name.value(ix.by_name.intern(h, n->name())).add(n);
    if (names) names->insert(h, n->name());
    for (const auto& out : n->output())
      if (!out.empty()) ix.values[out].producers.add(n);
    for (const auto& in : n->input())
      if (!in.empty()) ix.values[in].readers.add(n);
    if (has_subgraph(*n))
      for (const auto& r : outer_reads(*n)) add_entry(ix.outer_readers, r, n);
  }
  // Positions are recorded as lookups walk the list (most are found near the last one,
  // without the table).
  ix.valid_to = 0;
  ix.list_size = list.size();
}

void IRGraph::index_add(onnx::NodeProto* n) {
  Index& ix = *index_;
  ix.by_name[n->name()].add(n);
  index_outputs(n, true);
  index_reads(n, true);
  ++ix.list_size;
}

// `erased`: the node leaves the list now (positions from `pos` on move); otherwise it stays
// listed until the caller's compaction, which moves them.
void IRGraph::index_drop(onnx::NodeProto* n, int64_t pos, bool erased) {
  Index& ix = *index_;
  drop_entry(ix.by_name, n->name(), n);
  index_outputs(n, false);
  index_reads(n, false);
  ix.nodes.drop_position(n);
  if (!erased) return;
  ix.valid_to = std::min(ix.valid_to, pos);
  --ix.list_size;
}

void IRGraph::set_name(onnx::NodeProto& n, const std::string& name) {
  const bool listed_here = position_of(&n) >= 0;
  if (listed_here) drop_entry(index_->by_name, n.name(), &n);
  n.set_name(name);
  if (listed_here) add_entry(index_->by_name, n.name(), &n);
}

void IRGraph::index_read(onnx::NodeProto* n, const std::string& name, bool add) {
  Index& ix = *index_;
  if (name.empty()) return;
  if (add)
    ix.values[name].readers.add(n);
  else
    drop_value(ix.values, name, &ValueRefs::readers, n);
}

void IRGraph::index_reads(onnx::NodeProto* n, bool add) {
  Index& ix = *index_;
  ix.links_fresh = false;
  for (const auto& in : n->input()) index_read(n, in, add);
  if (!has_subgraph(*n)) return;
  for (const auto& r : outer_reads(*n)) {
    if (add)
      add_entry(ix.outer_readers, r, n);
    else
      drop_entry(ix.outer_readers, r, n);
  }
}

void IRGraph::index_outputs(onnx::NodeProto* n, bool add) {
  Index& ix = *index_;
  ix.links_fresh = false;
  for (const auto& out : n->output()) {
    if (out.empty()) continue;
    if (add)
      ix.values[out].producers.add(n);
    else
      drop_value(ix.values, out, &ValueRefs::producers, n);
  }
}

int64_t IRGraph::position_of(const onnx::NodeProto* n) const {
  Index& ix = *index_;
  const auto& list = graph().node();
  const int64_t size = list.size();
  // The list changed behind the edit calls: start afresh.
  if (size != ix.list_size) reindex_nodes();
  // The list holds a message once, so finding its address proves the position. Walks and
  // edits ask for nodes near the last one found: the places around it (one or two cache
  // lines of the list) are tried before the table, whose slot is a cache miss on a large
  // graph.
  for (const int64_t d : {1, 0, 2, 3, 4, -1, -2})
    if (const int64_t i = ix.last_found + d; i >= 0 && i < size && &list.Get(static_cast<int>(i)) == n)
      return ix.last_found = i;
  const uint32_t* at = ix.nodes.position(n);
  if (at && *at < ix.valid_to && *at < size && &list.Get(static_cast<int>(*at)) == n) return ix.last_found = *at;
  for (int64_t i = ix.valid_to; i < size; ++i) {
    const onnx::NodeProto* q = &list.Get(static_cast<int>(i));
    ix.nodes.set_position(q, i);
    ix.valid_to = i + 1;
    if (q == n) return ix.last_found = i;
  }
  return -1;
}

int64_t IRGraph::index(const onnx::NodeProto& n) const {
  std::lock_guard lock(index_->mu);
  if (const int64_t p = position_of(&n); p >= 0) return p;
  // A copy: the first equal node, among those writing its first output (or of its name).
  const Index& ix = *index_;
  const NodeRefs* refs = nullptr;
  if (n.output_size() > 0 && !n.output(0).empty()) {
    if (const ValueRefs* v = ix.values.find(n.output(0))) refs = &v->producers;
  } else {
    refs = ix.by_name.find(n.name());
  }
  if (!refs) return -1;
  int64_t best = -1;
  for (const onnx::NodeProto* c : *refs) {
    const int64_t q = position_of(c);
    if (q >= 0 && (best < 0 || q < best) && same_node(*c, n)) best = q;
  }
  return best;
}

bool IRGraph::has_node_name(std::string_view name) const {
  std::lock_guard lock(index_->mu);
  const NodeRefs* refs = index_->by_name.find(name);
  if (!refs) return false;
  for (const onnx::NodeProto* c : *refs)
    if (position_of(c) >= 0 && c->name() == name) return true;
  return false;
}

onnx::NodeProto* IRGraph::first_producer(const std::string& name) const {
  const ValueRefs* refs = index_->values.find(name);
  if (!refs) return nullptr;
  onnx::NodeProto* best = nullptr;
  int64_t best_pos = -1;
  for (onnx::NodeProto* c : refs->producers) {
    const int64_t q = position_of(c);
    if (q >= 0 && (best_pos < 0 || q < best_pos) && writes(*c, name)) {
      best = c;
      best_pos = q;
    }
  }
  return best;
}

std::vector<onnx::NodeProto*> IRGraph::readers_in_order(const std::string& name, WideReads* wide) const {
  std::vector<std::pair<int64_t, onnx::NodeProto*>> found;
  if (const ValueRefs* refs = index_->values.find(name))
    for (onnx::NodeProto* c : refs->readers)
      if (const int64_t q = position_of(c); q >= 0) found.emplace_back(q, c);
  std::sort(found.begin(), found.end());
  std::vector<onnx::NodeProto*> out;
  for (const auto& [q, c] : found) {
    if (wide) {
      out.insert(out.end(), wide->count(*c, name), c);
      continue;
    }
    for (const auto& in : c->input())
      if (in == name) out.push_back(c);
  }
  return out;
}

// ---- Operand links --------------------------------------------------------------------

void IRGraph::link_producer(Operand& op, onnx::NodeProto* n) {
  index_->links_fresh = false;
  op.input = n;
  if (n) index_->nodes.add(n, &op);
}

void IRGraph::link_consumer(Operand& op, onnx::NodeProto* n) {
  index_->links_fresh = false;
  op.outputs.push_back(n);
  if (n) index_->nodes.add(n, &op);
}

void IRGraph::unlink(onnx::NodeProto* n) {
  index_->links_fresh = false;
  index_->nodes.for_each(n, [&](Operand& rec) {
    if (rec.input == n) rec.input = nullptr;
    rec.outputs.drop_all(n);
  });
  index_->nodes.forget(n);
}

void IRGraph::reindex_links() {
  auto& linked = index_->nodes;
  index_->links_fresh = false;
  linked.clear_links();
  linked.reserve(static_cast<size_t>(node().size()), operands.size() * 2);
  for (auto& [name, op] : operands) {
    if (op.input) linked.add(op.input, &op);
    for (const auto* c : op.outputs)
      if (c) linked.add(c, &op);
  }
}

// ---- constants and the interface ------------------------------------------------------

namespace {
// Position of `name` in `names` through `table`, which indexes names[0, seen); entries
// appended since are indexed first, a shrunken or rewritten list is indexed afresh.
int64_t lookup(NameMap<int64_t>& table, size_t& seen, const std::vector<std::string>& names, std::string_view name) {
  if (names.size() < seen) {
    table.clear();
    seen = 0;
  }
  index_list(table, names, seen);
  seen = names.size();
  for (int pass = 0; pass < 2; ++pass) {
    const int64_t* at = table.find(name);
    if (!at) return -1;
    const auto p = static_cast<size_t>(*at);
    if (p < names.size() && names[p] == name) return *at;
    table.clear();
    index_list(table, names, 0);
  }
  return -1;
}
}  // namespace

int64_t IRGraph::const_pos(std::string_view name) const {
  int64_t p;
  {
    std::lock_guard lock(index_->mu);
    p = lookup(index_->const_pos, index_->consts_seen, consts, name);
  }
  if (p >= graph().initializer_size()) fail("The constant '{}' is out of step with the model's initializers!", name);
  return p;
}

int64_t IRGraph::input_pos(std::string_view name) const {
  std::lock_guard lock(index_->mu);
  return lookup(index_->input_pos, index_->inputs_seen, inputs_with_const, name);
}

bool IRGraph::is_const(std::string_view name) const {
  std::lock_guard lock(index_->mu);
  return lookup(index_->const_pos, index_->consts_seen, consts, name) >= 0;
}

bool IRGraph::is_graph_input(std::string_view name) const { return input_pos(name) >= 0; }

bool IRGraph::is_graph_output(std::string_view name) const {
  std::lock_guard lock(index_->mu);
  Index& ix = *index_;
  if (ix.outputs_seen != outputs.size()) {
    ix.outputs.clear();
    for (const auto& o : outputs) ix.outputs[o] = true;
    ix.outputs_seen = outputs.size();
  }
  return ix.outputs.find(name) != nullptr;
}

}  // namespace vexa
