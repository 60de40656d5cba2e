// Node insertion, removal and relinking, keeping the producer and consumer links of the
// tensor table in step; and the swap-up flags.
#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/error.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/value_edit.h"

namespace vexa {

using namespace graph_detail;

namespace {
bool listed(const ReaderList& list, const onnx::NodeProto& n) {
  for (const auto* m : list)
    if (m && same_node(*m, n)) return true;
  return false;
}

}  // namespace

void IRGraph::_add_operand(const std::string& name, onnx::NodeProto* i_node, std::vector<onnx::NodeProto*> o_nodes) {
  if (name.empty() || operands.contains(name) || is_const(name)) return;
  Operand& op = operands[name];
  // The first producer and every reader of the list, found through the name index.
  if (!i_node) i_node = first_producer(name);
  link_producer(op, i_node);
  if (o_nodes.empty()) o_nodes = readers_in_order(name);
  for (auto* c : o_nodes) link_consumer(op, c);
}

void IRGraph::_add_new_operands(onnx::NodeProto* n) {
  for (const auto& in : n->input())
    if (!in.empty()) _add_operand(in, nullptr, {n});
  for (const auto& out : n->output()) _add_operand(out, n, {});
}

onnx::NodeProto* IRGraph::insert_node(int64_t idx, const onnx::NodeProto& n) {
  onnx::NodeProto* stored = insert_at(node(), idx, n);
  index_->valid_to = std::min(index_->valid_to, idx);
  index_add(stored);
  _add_new_operands(stored);
  for (const auto& in : stored->input())
    if (auto it = operands.find(in); it != operands.end() && !listed(it->second.outputs, *stored))
      link_consumer(it->second, stored);
  for (const auto& out : stored->output())
    if (auto it = operands.find(out); it != operands.end()) link_producer(it->second, stored);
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
    index_->nodes.for_each(&probe, [&](Operand& rec) {
      if (rec.input == &probe) rec.input = stored;
      rec.outputs.replace(&probe, stored);
    });
    index_->nodes.move(&probe, stored);
    idx_max = idx > idx_max ? idx : idx_max + 1;
  }
  return idx_max;
}

onnx::NodeProto* IRGraph::detach_node(const onnx::NodeProto& n, int64_t& pos) {
  // The record of each name the node reads or writes, found once: inputs first, then
  // outputs, each in the node's order (a name read twice is listed twice).
  struct Named {
    std::string_view name;
    Operand* rec;
  };
  std::vector<Named> named;
  named.reserve(static_cast<size_t>(n.input_size() + n.output_size()));
  for (const auto* names : {&n.input(), &n.output()})
    for (const auto& name : *names) {
      auto it = operands.find(name);
      named.push_back({name, it == operands.end() ? nullptr : &it->second});
    }
  const auto ins = std::span(named).first(static_cast<size_t>(n.input_size()));
  const auto outs = std::span(named).subspan(static_cast<size_t>(n.input_size()));
  // pre_nodes(n) and next_nodes(n), from those records.
  UniqueNodes<onnx::NodeProto*> pre_list, next_list;
  for (const Named& in : ins)
    if (in.rec) pre_list.add(in.rec->input);
  for (const Named& out : outs)
    if (out.rec)
      for (auto* c : out.rec->outputs) next_list.add(c);
  std::vector<onnx::NodeProto*> pre = pre_list.take(), next = next_list.take();
  if (pos < 0) pos = index(n);
  if (pos < 0) fail("Can't remove {}('{}'): it is not in the graph!", n.op_type(), n.name());
  // The listed node (`n` or an equal one, with the same names) stays in the list, unchanged,
  // until the caller erases it.
  onnx::NodeProto* removed = node().Mutable(static_cast<int>(pos));
  const onnx::NodeProto& msg = *removed;
  // The removed node's own entry by address first (a pointer scan); an equal node only when
  // the list does not hold it (comparing messages at every reader of a value read by
  // thousands of nodes made each removal slow).
  auto drop_first = [&](ReaderList& list) {
    if (list.drop(removed)) return;
    auto it = std::find_if(list.begin(), list.end(), [&](const onnx::NodeProto* c) { return c && same_node(*c, msg); });
    if (it != list.end()) list.drop(*it);
  };
  for (const Named& in : ins)
    if (in.rec) drop_first(in.rec->outputs);
  for (const Named& out : outs)
    if (out.rec) out.rec->input = nullptr;
  // No record may keep the deleted message, nor the nodes of its sub-graphs.
  unlink(removed);
  for_each_nested_node(*removed, [&](onnx::NodeProto& sub) { unlink(&sub); });
  // The drops above may have hit an equal neighbour instead: its links to the records the
  // removed node touched are put back (only those, so a value read by thousands of nodes
  // is not walked at every removal).
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  auto touched = [&](std::string_view name) -> Operand* {
    auto it = std::lower_bound(named.begin(), named.end(), name,
                               [](const Named& a, std::string_view b) { return a.name < b; });
    return it != named.end() && it->name == name ? it->rec : nullptr;
  };
  for (auto* p : pre)
    if (p != removed)
      for (const auto& out : p->output())
        if (Operand* rec = touched(out)) link_producer(*rec, p);
  for (auto* c : next)
    if (c != removed)
      for (const auto& in : c->input())
        if (Operand* rec = touched(in); rec && !listed(rec->outputs, *c)) link_consumer(*rec, c);
  return removed;
}

void IRGraph::prefetch_records(const onnx::NodeProto& n) const {
  for (const auto* names : {&n.input(), &n.output()})
    for (const auto& name : *names) {
      const size_t h = std::hash<std::string_view>{}(name);
      operands.prefetch(h);
      index_->values.prefetch(h);
    }
  index_->by_name.prefetch(NameMap<NodeRefs>::hash(n.name()));
}

void IRGraph::remove_node(const onnx::NodeProto& n) {
  int64_t pos = -1;
  onnx::NodeProto* removed = detach_node(n, pos);
  index_drop(removed, pos);
  erase_at(node(), pos);
}

int64_t IRGraph::remove_nodes(const std::vector<onnx::NodeProto*>& batch) {
  // Each node is detached, then all leave the list in one pass from the first of them
  // (erasing one at a time would move the rest of the list once per node). A node listed
  // twice goes once. When a node is not in the graph, those detached before it still go.
  std::vector<int64_t> at;
  at.reserve(batch.size());
  // Positions already taken: searched in `at` for a small batch, marked for a large one (a
  // mark per node of the list would cost a rule's every firing the list's length).
  constexpr size_t kSearched = 16;
  std::vector<bool> marks(batch.size() > kSearched ? static_cast<size_t>(node().size()) : 0);
  auto taken = [&](int64_t p) {
    return marks.empty() ? std::find(at.begin(), at.end(), p) != at.end() : bool(marks[static_cast<size_t>(p)]);
  };
  // Only a node the list no longer shows needs to be told from one never in it: the batch
  // entries and nodes detached so far go into a set the first time that happens.
  PointerMap<onnx::NodeProto, bool> seen;
  bool seen_filled = false;
  int64_t idx_max = -1;
  auto take_out = [&] {
    erase_positions(node(), at);
    if (!at.empty()) index_->valid_to = std::min(index_->valid_to, at.front());
    index_->list_size = node().size();
  };
  try {
    for (size_t k = 0; k < batch.size(); ++k) {
      // On a large graph each table slot and node a detachment reads is a cache miss: the
      // nodes a few places ahead are fetched, then their slots, so that the misses overlap.
      constexpr size_t kAhead = 4;
      if (k + 2 * kAhead < batch.size()) {
        const auto* ahead = reinterpret_cast<const char*>(batch[k + 2 * kAhead]);
        for (int line = 0; line < 4; ++line) __builtin_prefetch(ahead + 64 * line);
        index_->nodes.prefetch(batch[k + 2 * kAhead]);
      }
      if (k + kAhead < batch.size()) prefetch_records(*batch[k + kAhead]);
      onnx::NodeProto* n = batch[k];
      if (seen_filled && seen.find(n)) continue;
      const int64_t listed_at = index(*n);
      if (listed_at >= 0 && taken(listed_at)) continue;
      if (listed_at < 0 && !seen_filled) {
        seen.reserve(batch.size() * 2);
        for (size_t j = 0; j < k; ++j) seen.set(batch[j], true);
        for (int64_t p : at) seen.set(&node().Get(static_cast<int>(p)), true);
        seen_filled = true;
        if (seen.find(n)) continue;
      }
      int64_t pos = listed_at;
      onnx::NodeProto* removed = detach_node(*n, pos);
      index_drop(removed, pos, false);
      if (!marks.empty()) marks[static_cast<size_t>(pos)] = true;
      if (seen_filled) {
        seen.set(n, true);
        seen.set(removed, true);
      }
      at.push_back(pos);
      idx_max = std::max(idx_max, pos);
      // Its data goes now, while the message is in the cache (the erasure clears it again).
      graph_detail::shed_payload(*removed);
      removed->Clear();
    }
  } catch (...) {
    take_out();
    throw;
  }
  take_out();
  return idx_max - static_cast<int64_t>(batch.size());
}

void IRGraph::set_input(onnx::NodeProto& n, int64_t idx, const std::string& name) {
  if (idx < 0 || idx >= n.input_size())
    fail("{}('{}') has {} inputs: input {} is out of range!", n.op_type(), n.name(), n.input_size(), idx);
  const bool listed_here = position_of(&n) >= 0;
  if (listed_here) index_reads(&n, false);
  n.set_input(static_cast<int>(idx), name);
  if (listed_here) index_reads(&n, true);
}

void IRGraph::set_inputs(onnx::NodeProto& n, const google::protobuf::RepeatedPtrField<std::string>& names) {
  const bool listed_here = position_of(&n) >= 0;
  if (listed_here) index_reads(&n, false);
  *n.mutable_input() = names;
  if (listed_here) index_reads(&n, true);
}

void IRGraph::add_input(onnx::NodeProto& n, const std::string& name) {
  const bool listed_here = position_of(&n) >= 0;
  if (listed_here) index_reads(&n, false);
  n.add_input(name);
  if (listed_here) index_reads(&n, true);
}

void IRGraph::relink(std::span<const std::string> names) {
  // A Concat of thousands of inputs among the readers is scanned once, not once per name.
  WideReads wide;
  for (const std::string& name : names) {
    if (name.empty() || is_const(name)) continue;
    auto it = operands.find(name);
    if (it == operands.end()) {
      _add_operand(name, nullptr, readers_in_order(name, &wide));
      continue;
    }
    Operand& op = it->second;
    onnx::NodeProto* producer = first_producer(name);
    if (op.input != producer) {
      op.input = nullptr;
      if (producer) link_producer(op, producer);
    }
    // The readers of the list afresh; those inside sub-graphs (no position) stay.
    std::vector<onnx::NodeProto*> nested;
    for (onnx::NodeProto* c : op.outputs)
      if (position_of(c) < 0) nested.push_back(c);
    const std::vector<onnx::NodeProto*> readers = readers_in_order(name, &wide);
    if (nested.empty() && op.outputs.size() == readers.size() &&
        std::equal(readers.begin(), readers.end(), op.outputs.begin()))
      continue;
    op.outputs.clear();
    for (onnx::NodeProto* c : nested) link_consumer(op, c);
    for (onnx::NodeProto* c : readers) link_consumer(op, c);
  }
}

void IRGraph::set_output(onnx::NodeProto& n, int64_t idx, const std::string& name) {
  if (idx < 0 || idx >= n.output_size())
    fail("{}('{}') has {} outputs: output {} is out of range!", n.op_type(), n.name(), n.output_size(), idx);
  const bool listed_here = position_of(&n) >= 0;
  if (listed_here) index_outputs(&n, false);
  n.set_output(static_cast<int>(idx), name);
  if (listed_here) index_outputs(&n, true);
}

// ---- edge surgery ---------------------------------------------------------------------

namespace {

size_t count_reads(const onnx::NodeProto& n, const std::string& name) {
  return static_cast<size_t>(std::count(n.input().begin(), n.input().end(), name));
}

}  // namespace

void IRGraph::rename_node_reads(onnx::NodeProto& n, const std::string& from, const std::string& to, WideReads& wide) {
  // The reader's records: its `k` reads of `from` become reads of `to`.
  auto move_links = [&](onnx::NodeProto& reader, size_t k) {
    if (auto it = operands.find(from); it != operands.end()) it->second.outputs.drop_all(&reader);
    if (k == 0 || is_const(to)) return;
    auto it = operands.find(to);
    if (it == operands.end()) {
      _add_operand(to, nullptr, {&reader});
      it = operands.find(to);
      if (it == operands.end() || k == 1) return;
      for (size_t i = 1; i < k; ++i) link_consumer(it->second, &reader);
      return;
    }
    for (size_t i = 0; i < k; ++i) link_consumer(it->second, &reader);
  };
  if (has_subgraph(n)) {
    // The node's own inputs, then the reads of its sub-graphs that no scope shadows.
    index_reads(&n, false);
    move_links(n, count_reads(n, from));
    for (auto& in : *n.mutable_input())
      if (in == from) in = to;
    for_each_subgraph(n, [&](onnx::GraphProto& g) {
      rename_captures(g, from, to, [&](onnx::NodeProto& reader) { move_links(reader, count_reads(reader, from)); });
    });
    index_reads(&n, true);
    return;
  }
  // Without sub-graphs only the renamed inputs and the two names' reader entries change (the
  // node's other inputs may be read by thousands of nodes, and the node may have thousands).
  const std::vector<int> at = wide.take(n, from);
  move_links(n, at.size());
  for (const int i : at) n.set_input(i, to);
  wide.put(n, to, at);
  index_->links_fresh = false;
  if (at.empty() || from == to || from.empty() || to.empty()) return;
  index_read(&n, from, false);
  index_read(&n, to, true);
}

// The graph as value_edit sees it: top-level nodes, found through the name index.
struct IRGraph::ValueView {
  IRGraph& ir;
  WideReads wide = {};

  bool is_graph_output(const std::string& name) { return ir.is_graph_output(name); }
  onnx::NodeProto* producer_of(const std::string& name) { return ir.first_producer(name); }
  std::vector<onnx::NodeProto*> readers_of(const std::string& name) {
    // Each list holds a node once: only a node of both is met twice.
    std::vector<onnx::NodeProto*> out;
    const ValueRefs* values = ir.index_->values.find(name);
    const NodeRefs* outer = ir.index_->outer_readers.find(name);
    if (values)
      for (auto* c : values->readers)
        if (ir.position_of(c) >= 0) out.push_back(c);
    if (outer && !outer->empty()) {
      const std::unordered_set<const onnx::NodeProto*> inputs(out.begin(), out.end());
      for (auto* c : *outer)
        if (ir.position_of(c) >= 0 && !inputs.contains(c)) out.push_back(c);
    }
    return out;
  }
  void rename_output(onnx::NodeProto* p, const std::string& from, const std::string& to) {
    ir.index_outputs(p, false);
    for (auto& o : *p->mutable_output())
      if (o == from) o = to;
    ir.index_outputs(p, true);
    if (auto it = ir.operands.find(from); it != ir.operands.end() && it->second.input == p) it->second.input = nullptr;
    if (auto it = ir.operands.find(to); it != ir.operands.end()) ir.link_producer(it->second, p);
  }
  void rename_reads(onnx::NodeProto* r, const std::string& from, const std::string& to) {
    ir.rename_node_reads(*r, from, to, wide);
  }
  bool is_read(const std::string& name) { return !ir.is_invalid(name); }
  void value_gone(const std::string&) {}  // its record stays until the next rebuild
};

bool IRGraph::replace_value(const std::string& old_name, const std::string& new_name) {
  if (old_name.empty() || new_name.empty())
    fail("replace_value: a tensor name is empty ('{}' -> '{}')!", old_name, new_name);
  ValueView view{*this};
  return value_edit::replace_value(view, old_name, new_name);
}

int64_t IRGraph::replace_values(std::span<const std::pair<std::string, std::string>> pairs) {
  // One view for all pairs: a node rewired by many of them is scanned once.
  ValueView view{*this};
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [old_name, new_name] = pairs[i];
    if (old_name.empty() || new_name.empty())
      fail("replace_value: a tensor name is empty ('{}' -> '{}')!", old_name, new_name);
    if (!value_edit::replace_value(view, old_name, new_name)) return static_cast<int64_t>(i);
  }
  return -1;
}

bool IRGraph::bypass(onnx::NodeProto& n, int64_t input) {
  ValueView view{*this};
  if (!value_edit::can_bypass(view, n, input)) return false;
  const std::string out = n.output(0), in = n.input(static_cast<int>(input));
  return replace_value(out, in);
}

// ---- swap-up flags --------------------------------------------------------------------

namespace {

// A node's outputs are flagged only when two nodes read them, and a swap op's only below a
// flagged input. With every flag at 0, no value read by two nodes and no node of two
// outputs, neither pass flags or lists anything: this asks the records (every one either
// pass visits is one of them) and the nodes' output counts, not each node's names.
bool swap_up_unchanged(const OrderedMap<std::string, Operand>& operands, const NodeList& nodes) {
  for (const auto& [name, rec] : operands) {
    if (rec.swap_up != 0) return false;
    const onnx::NodeProto* first = nullptr;
    if (rec.outputs.size() > 1 && meets_second_reader(rec, first)) return false;
  }
  return std::all_of(nodes.begin(), nodes.end(), [](const onnx::NodeProto& n) { return n.output_size() <= 1; });
}

}  // namespace

void IRGraph::update_swap_up(std::span<const std::string_view> swap_ops) {
  node_swap_up.clear();
  if (swap_up_unchanged(operands, node())) return;
  std::vector<std::string_view> swap_sorted(swap_ops.begin(), swap_ops.end());
  std::sort(swap_sorted.begin(), swap_sorted.end());
  auto is_swap_op = [&](std::string_view op) { return std::binary_search(swap_sorted.begin(), swap_sorted.end(), op); };
  auto merges = [](std::string_view op) {
    return op == "Concat" || op == "Add" || op == "Mul" || op == "Sub" || op == "Div";
  };
  // Per node, in list order: the records of its inputs (those of swap and merging ops
  // only) and of its outputs, found once for both passes. Only which records and how often
  // an input's is read count (a name without a record adds none).
  struct Row {
    uint32_t at, ins, outs;
    bool swap, merge;
  };
  std::vector<Row> rows;
  std::vector<Operand*> recs;
  rows.reserve(static_cast<size_t>(node().size()));
  recs.reserve(static_cast<size_t>(node().size()) * 3);
  auto by_name = [&](const auto& names) {
    uint32_t k = 0;
    for (const auto& name : names)
      if (auto it = operands.find(name); it != operands.end()) {
        recs.push_back(&it->second);
        ++k;
      }
    return k;
  };
  // Right after a rebuild the index links each node to the records that list it (once per
  // input position reading a record's name, once as producer), so these come from its
  // links in node order instead of a lookup per name. The inputs the links leave out (no
  // name, a constant) have no record unless a node writes such a name: then those nodes'
  // inputs are looked up by name, as are the outputs of a node whose output's record names
  // another producer.
  const bool linked = index_->links_fresh && index_->list_size == node().size();
  std::optional<bool> unlinked_recorded;
  auto unlinked_have_records = [&] {
    if (!unlinked_recorded)
      unlinked_recorded = operands.contains("") || std::any_of(consts.begin(), consts.end(), [&](const std::string& c) {
                            return operands.contains(c);
                          });
    return *unlinked_recorded;
  };
  struct Seen {
    Operand* rec;
    uint32_t links;
  };
  std::vector<Seen> seen;
  // Past a few records a node's are found through a table (a Concat may read thousands).
  constexpr size_t kSearched = 16;
  std::unordered_map<const Operand*, size_t> seen_at;
  std::vector<Operand*> outs;
  for (const auto& n : node()) {
    Row row{static_cast<uint32_t>(recs.size()), 0, 0, is_swap_op(n.op_type()), merges(n.op_type())};
    const bool wants_ins = row.swap || row.merge;
    if (!linked) {
      if (wants_ins) row.ins = by_name(n.input());
      row.outs = by_name(n.output());
      rows.push_back(row);
      continue;
    }
    seen.clear();
    if (!seen_at.empty()) seen_at.clear();
    index_->nodes.for_each(&n, [&](Operand& rec) {
      if (seen.size() <= kSearched) {
        for (Seen& s : seen)
          if (s.rec == &rec) {
            ++s.links;
            return;
          }
      } else if (auto [at, added] = seen_at.try_emplace(&rec, seen.size()); !added) {
        ++seen[at->second].links;
        return;
      }
      seen.push_back({&rec, 1});
      if (seen.size() == kSearched + 1)
        for (size_t i = 0; i < seen.size(); ++i) seen_at.emplace(seen[i].rec, i);
    });
    outs.clear();
    uint32_t reads = 0;
    for (Seen& s : seen) {
      if (s.rec->input == &n) {
        outs.push_back(s.rec);
        --s.links;
      }
      reads += s.links;
    }
    if (wants_ins) {
      if (reads == static_cast<uint32_t>(n.input_size()) || !unlinked_have_records()) {
        for (const Seen& s : seen)
          for (uint32_t k = 0; k < s.links; ++k) recs.push_back(s.rec);
        row.ins = reads;
      } else {
        row.ins = by_name(n.input());
      }
    }
    if (outs.size() == static_cast<size_t>(n.output_size())) {
      recs.insert(recs.end(), outs.begin(), outs.end());
      row.outs = static_cast<uint32_t>(outs.size());
    } else {
      row.outs = by_name(n.output());
    }
    rows.push_back(row);
  }
  auto ins_of = [&](const Row& r) { return std::span<Operand* const>(recs.data() + r.at, r.ins); };
  auto outs_of = [&](const Row& r) { return std::span<Operand* const>(recs.data() + r.at + r.ins, r.outs); };
  auto flag = [](std::span<Operand* const> list, int v) {
    for (Operand* rec : list) rec->swap_up = v;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const auto outs_i = outs_of(r);
    const onnx::NodeProto* first = nullptr;
    if (std::any_of(outs_i.begin(), outs_i.end(),
                    [&](const Operand* rec) { return meets_second_reader(*rec, first); })) {
      flag(outs_i, 1);
    } else if (r.swap && r.ins == 1 && recs[r.at]->swap_up == 1) {
      node_swap_up.push_back(node().Get(static_cast<int>(i)).name());
      flag(outs_i, 1);
    }
  }
  // The listed names found by name (each drop takes the first entry still listed), dropped in
  // one pass at the end: thousands of parallel nodes may be listed and dropped.
  std::unordered_map<std::string_view, std::vector<size_t>> listed_at;
  std::vector<char> dropped;
  auto drop_listed = [&](const std::string& name) {
    if (dropped.empty()) {
      dropped.assign(node_swap_up.size(), 0);
      for (size_t k = node_swap_up.size(); k-- > 0;) listed_at[node_swap_up[k]].push_back(k);
    }
    if (auto it = listed_at.find(name); it != listed_at.end() && !it->second.empty()) {
      dropped[it->second.back()] = 1;
      it->second.pop_back();
    }
  };
  for (size_t i = rows.size(); i-- > 0;) {
    const Row& r = rows[i];
    const auto ins_i = ins_of(r);
    if (r.merge) {
      DistinctValues<Operand*> distinct;
      for (Operand* rec : ins_i) distinct.add(rec);
      if (distinct.values().size() > 1) flag(distinct.values(), 0);
    } else if (r.swap) {
      const auto outs_i = outs_of(r);
      if (std::any_of(outs_i.begin(), outs_i.end(), [](const Operand* rec) { return rec->swap_up == 0; })) {
        drop_listed(node().Get(static_cast<int>(i)).name());
        flag(ins_i, 0);
      }
    }
  }
  if (dropped.empty()) return;
  size_t keep = 0;
  for (size_t k = 0; k < node_swap_up.size(); ++k) {
    if (dropped[k]) continue;
    if (keep != k) node_swap_up[keep] = std::move(node_swap_up[k]);
    ++keep;
  }
  node_swap_up.resize(keep);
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
