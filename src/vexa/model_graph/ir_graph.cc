// Graph construction, the rebuild's step order and the derived tables.
#include <unordered_set>

#include "vexa/model_graph/ir_graph.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "support/error.h"
#include "support/format.h"
#include "vexa/model_graph/custom_ops.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/store_ops.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace graph_detail;

// ---- shapes ---------------------------------------------------------------------------

Shape int_dims(const DimList& dims, std::string_view what) {
  Shape out;
  out.reserve(dims.size());
  for (const Dim& d : dims) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v) fail("The shape {} of '{}' has a symbolic dimension!", dims_str(dims), what);
    out.push_back(*v);
  }
  return out;
}

DimList to_dims(const Shape& shape) { return DimList(shape.begin(), shape.end()); }

// ---- custom operator hooks ------------------------------------------------------------

namespace {
CustomOpHooks& hook_slot() {
  static CustomOpHooks hooks;
  return hooks;
}
}  // namespace

void set_custom_op_hooks(CustomOpHooks hooks) { hook_slot() = std::move(hooks); }
const CustomOpHooks& custom_op_hooks() { return hook_slot(); }

bool counts_as_custom_op(std::string_view op_type) {
  if (op_type == "Reshape_") return true;
  const auto& h = hook_slot();
  return h.is_registered && h.is_registered(op_type);
}

// ---- shared helpers -------------------------------------------------------------------

namespace {
// The list's array of element pointers (the list holds at least one element).
onnx::NodeProto** pointers(NodeList& list) { return &*list.pointer_begin(); }
}  // namespace

namespace graph_detail {

onnx::ValueInfoProto make_value_info(const std::string& name, int32_t elem_type, const DimList* dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem_type);
  if (dims) {
    auto* shape = tt->mutable_shape();
    for (const Dim& d : *dims) {
      auto* dim = shape->add_dim();
      if (const auto* v = std::get_if<int64_t>(&d))
        dim->set_dim_value(*v);
      else if (const auto* t = std::get_if<std::string>(&d))
        dim->set_dim_param(*t);
    }
  }
  return vi;
}

std::optional<DType> dtype_of_code(int32_t code) {
  if (code == onnx::TensorProto::UNDEFINED) return std::nullopt;
  return to_np_type(code);
}

int64_t tensor_size(const onnx::TensorProto& t) {
  int64_t n = 1;
  for (int64_t d : t.dims()) {
    if (d < 0) fail("The initializer '{}' has a negative dimension {}!", t.name(), d);
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d)
      fail("The initializer '{}' has too many elements!", t.name());
    n *= d;
  }
  return n;
}

bool same_node(const onnx::NodeProto& a, const onnx::NodeProto& b) {
  if (&a == &b) return true;
  if (a.name() != b.name() || a.op_type() != b.op_type() || a.input_size() != b.input_size() ||
      a.output_size() != b.output_size())
    return false;
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

void shed_payload(onnx::NodeProto& n) {
  for (auto& a : *n.mutable_attribute()) {
    if (a.has_t()) shed_payload(*a.mutable_t());
    for (auto& t : *a.mutable_tensors()) shed_payload(t);
    auto shed_graph = [](onnx::GraphProto& g) {
      for (auto& t : *g.mutable_initializer()) shed_payload(t);
      for (auto& sub : *g.mutable_node()) shed_payload(sub);
    };
    if (a.has_g()) shed_graph(*a.mutable_g());
    for (auto& g : *a.mutable_graphs()) shed_graph(g);
  }
}

onnx::NodeProto* insert_at(NodeList& list, int64_t idx, const onnx::NodeProto& node) {
  if (idx < 0 || idx > list.size())
    fail("Can't insert a node at position {} of a node list of {} nodes!", idx, list.size());
  onnx::NodeProto* stored = list.Add();
  stored->CopyFrom(node);
  onnx::NodeProto** p = pointers(list);
  std::rotate(p + idx, p + list.size() - 1, p + list.size());
  return stored;
}

}  // namespace graph_detail

// Insertion rotates the raw pointer array and erasure moves it down (one memmove; DeleteSubrange and
// the list's iterators move the pointers one at a time).
void erase_at(NodeList& list, int64_t idx) {
  std::vector<int64_t> at{idx};
  erase_positions(list, at);
}

void erase_positions(NodeList& list, std::vector<int64_t>& at) {
  if (at.empty()) return;
  if (!std::is_sorted(at.begin(), at.end())) std::sort(at.begin(), at.end());
  if (at.front() < 0 || at.back() >= list.size())
    fail("Can't erase position {} of a node list of {} nodes!", at.front() < 0 ? at.front() : at.back(), list.size());
  // The kept pointers move down run by run (one memmove per run). Off an arena each erased
  // message is deleted and the list lets go of its tail; on one the erased messages are
  // put in the tail and kept as cleared elements for the next insertions.
  const bool owned = list.GetArena() == nullptr;
  onnx::NodeProto** p = pointers(list);
  const int64_t size = list.size();
  std::vector<onnx::NodeProto*> erased;
  if (!owned) erased.reserve(at.size());
  int64_t keep = at.front();
  for (size_t k = 0; k < at.size(); ++k) {
    if (owned)
      delete p[at[k]];
    else
      erased.push_back(p[at[k]]);  // its data goes in drop_tail
    const int64_t end = k + 1 < at.size() ? at[k + 1] : size;
    const int64_t run = end - at[k] - 1;
    if (run > 0) std::memmove(p + keep, p + at[k] + 1, static_cast<size_t>(run) * sizeof(*p));
    keep += run;
  }
  if (!owned) {
    std::copy(erased.begin(), erased.end(), p + keep);
    graph_detail::drop_tail(list, static_cast<int>(keep));
    return;
  }
  list.UnsafeArenaExtractSubrange(static_cast<int>(keep), static_cast<int>(size - keep), nullptr);
}

namespace graph_detail {

std::string names_repr(const std::vector<std::string>& names) { return fmt::format("{}", names); }

bool is_quant_annotation_name(std::string_view name) {
  for (std::string_view suffix : {"_quant_min", "_quant_max", "_quant_zero_point", "_quant_scale"})
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  return false;
}

}  // namespace graph_detail

// ---- construction ---------------------------------------------------------------------

namespace {

// The messages are copied onto `to`'s arena in list order (a walk over the nodes reads
// neighbouring memory); the initializers, which hold the weights, are handed over whole.
void adopt_model(onnx::ModelProto& to, onnx::ModelProto&& from) {
  std::vector<onnx::TensorProto*> held;
  if (from.has_graph()) {
    auto& inits = *from.mutable_graph()->mutable_initializer();
    held.resize(static_cast<size_t>(inits.size()));
    for (size_t i = held.size(); i-- > 0;) held[i] = inits.ReleaseLast();
  }
  to.CopyFrom(from);
  // The rest of the caller's model goes now, before the tables are built: freeing it later
  // would walk its messages and push the new ones out of the cache.
  onnx::ModelProto().Swap(&from);
  for (onnx::TensorProto* t : held) to.mutable_graph()->mutable_initializer()->AddAllocated(t);
}

// Blocks from 64 KB to 1 MB (the defaults stop at 8 KB): a large graph's messages lie in
// few long runs of memory, not between the heap's other blocks.
google::protobuf::ArenaOptions arena_options() {
  google::protobuf::ArenaOptions o;
  o.start_block_size = 64 << 10;
  o.max_block_size = 1 << 20;
  return o;
}

}  // namespace

IRGraph::IRGraph(onnx::ModelProto onnx_model, IRGraphOptions o)
    : IRGraphSettings(std::move(o.settings)),
      model_arena_(std::make_unique<google::protobuf::Arena>(arena_options())),
      model(*google::protobuf::Arena::CreateMessage<onnx::ModelProto>(model_arena_.get())),
      index_(std::make_unique<Index>()) {
  adopt_model(model, std::move(onnx_model));
  initializer_dat = std::move(o.initializer_dat);
  weights_missing = std::move(o.weights_missing);
  apart_ = std::move(o.weights_apart);
  if (model.opset_import_size() == 0) fail("The model has no opset import!");
  opset = model.opset_import(0).version();
  dynamic_shapes = std::move(o.dynamic_shapes);
  dynamic_diff = std::move(o.dynamic_diff);
  if (dynamic_shapes && !dynamic_shapes->empty())
    n_dynamic = static_cast<int64_t>(dynamic_shapes->begin()->second.size());
  rebuild({.edit_par = std::move(o.edit_par), .copy_input_outputs = o.copy_input_outputs, .typed = o.typed});
}

// ---- rebuild --------------------------------------------------------------------------

void IRGraph::rebuild(const RebuildOptions& options) {
  const bool clean_shape = options.clean_shape;
  bool clean_node = options.clean_node;
  const bool sort_nodes = options.sort_nodes;
  const std::optional<EditPar>& edit_par = options.edit_par;
  index_->links_fresh = false;
  // Interface edits (they may cut the graph, which asks the clean-up to drop dead nodes).
  edit_interface(edit_par, clean_node);
  if (options.copy_input_outputs) copy_input_outputs();
  if (edit_par && edit_par->outside && !edit_par->inputs.empty()) guarded_onnx_check_model(model, *edit_par->outside);

  // A value info without a usable type makes the clean-up drop the recorded shapes (the
  // clean-up's walk over the value infos looks). Interface edits change what it infers: the
  // value infos are kept as they are only without them.
  const bool typed = options.typed && !edit_par && !options.copy_input_outputs;
  clean_model(clean_shape, clean_node,
              clean_shape ? std::nullopt : std::optional<std::source_location>(std::source_location::current()), typed);

  // Operator scan (made by the clean-up's walk): QAT nodes, custom operators, refused
  // operators, up to the first custom operator.
  if (op_scan_.qat) qat = true;
  if (op_scan_.custom) has_op_extensions = true;
  if (op_scan_.refused)
    fail(logged, "The Op of '{}' is not supported yet, please remove it and try again!", "SequenceConstruct");

  consts.clear();
  for (const auto& t : graph().initializer()) consts.push_back(t.name());
  index_->const_pos.clear();
  index_->consts_seen = 0;

  if (initializer_dat) {
    // Weights of the matrix operators move into the store.
    std::vector<std::string> const_moves;
    std::unordered_set<std::string> const_set(consts.begin(), consts.end()), moved;
    for (const auto& n : graph().node()) {
      if (!stores_weights_of(n.op_type())) continue;
      for (const auto& in : n.input())
        if (const_set.count(in) && !initializer_dat->count(in) && moved.insert(in).second) const_moves.push_back(in);
    }
    bool has_external = false;
    for (const auto& t : graph().initializer())
      if (t.data_location() == onnx::TensorProto::EXTERNAL) {
        has_external = true;
        break;
      }
    // Constant nodes whose tensor lives in an external file become initializers.
    std::vector<const onnx::NodeProto*> converted;
    for (const auto& n : graph().node()) {
      if (n.op_type() != "Constant" || n.attribute_size() == 0 || n.output_size() == 0) continue;
      const auto& a = n.attribute(0);
      if (a.type() != onnx::AttributeProto::TENSOR || !a.has_t() ||
          a.t().data_location() != onnx::TensorProto::EXTERNAL)
        continue;
      onnx::TensorProto t = a.t();
      t.set_name(n.output(0));
      DimList dims(t.dims().begin(), t.dims().end());
      *graph().add_input() = make_value_info(t.name(), t.data_type(), &dims);
      *graph().add_initializer() = std::move(t);
      consts.push_back(n.output(0));
      converted.push_back(&n);
      has_external = true;
    }
    {
      const std::unordered_set<const onnx::NodeProto*> gone(converted.begin(), converted.end());
      erase_where(node(), [&](const onnx::NodeProto& n) { return gone.contains(&n); });
    }

    load_weights(const_moves, has_external, edit_par.has_value());
  } else {
    place_apart_weights({});
  }

  build_tables(sort_nodes, op_scan_.flat);  // the steps since the clean-up only drop nodes
}

void IRGraph::build_tables(bool sort_nodes, bool flat) {
  NameMap<int64_t> const_set;  // constant name -> reads by the nodes
  const_set.reserve(consts.size());
  for (const auto& c : consts) const_set[c] = 0;

  // Interface lists and the value infos that describe tensors.
  std::vector<const onnx::ValueInfoProto*> value_info;
  inputs.clear();
  inputs_with_const.clear();
  for (const auto& in : graph().input()) {
    inputs_with_const.push_back(in.name());
    if (!const_set.find(in.name())) {
      inputs.push_back(in.name());
      value_info.push_back(&in);
    }
  }
  outputs.clear();
  for (const auto& out : graph().output()) {
    outputs.push_back(out.name());
    value_info.push_back(&out);
  }
  for (const auto& vi : graph().value_info()) value_info.push_back(&vi);

  // Records of the described tensors (the first description of a name wins), then of
  // every tensor a node links. The records are kept across rebuilds, their memory reused:
  // a record is reset when first met and moved behind the others, so the order is that of
  // a fresh fill; the records of names no longer met are left in front and dropped. Each
  // record met is numbered in that order (`build_id`), for the tables below.
  constexpr int64_t kUnmet = -1;  // used_cnt until met (counted afresh below)
  for (auto& [name, op] : operands) op.used_cnt = kUnmet;
  // A graph without sub-graphs is sorted from the links' record numbers, after the links
  // (the order of the list changes rarely; when it does, the tables are made again).
  const bool sort_from_links = sort_nodes && flat;
  NodeTensors tensors;
  if (sort_from_links) tensors.clear(static_cast<size_t>(node().size()), value_info.size() + node().size());
  std::vector<uint32_t> free_at;  // per record number: 1 + the position whose free list names it
  free_at.reserve(value_info.size() + static_cast<size_t>(node().size()));
  auto number = [&](Operand& op) {
    op.build_id = static_cast<uint32_t>(free_at.size());
    free_at.push_back(0);
    if (sort_from_links) tensors.reads.push_back(0);
  };
  auto meet = [&](const std::string& name) -> std::pair<Operand&, bool> {
    auto [it, added] = operands.try_emplace(name);
    Operand& op = it->second;
    if (added) {
      number(op);
      return {op, true};
    }
    if (op.used_cnt != kUnmet) return {op, false};
    ReaderList readers = std::move(op.outputs);
    readers.clear();
    op = Operand{};
    op.outputs = std::move(readers);
    operands.move_to_back(it);
    number(op);
    return {op, true};
  };
  auto drop_unmet = [&] {
    while (!operands.empty() && operands.begin()->second.used_cnt == kUnmet) operands.erase(operands.begin());
  };
  auto meet_value_infos = [&] {
    for (const auto* vi : value_info) {
      if (const_set.find(vi->name())) continue;
      auto [op, first] = meet(vi->name());
      if (!first) continue;
      const auto& type = vi->type();
      const auto element = [&](int32_t code) {
        try {
          return dtype_of_code(code);
        } catch (const ValueError&) {
          fail(logged, "{}", element_type_refusal(graph(), *vi, code));
        }
      };
      if (holds_fields(type.tensor_type())) {
        op.shape = inf_shape(*vi);
        op.dtype = element(type.tensor_type().elem_type());
      } else if (holds_fields(type.sequence_type())) {
        op.dtype = element(type.sequence_type().elem_type().tensor_type().elem_type());
      } else {
        fail(logged, "{}", value_type_refusal(graph(), *vi));
      }
    }
  };
  bool no_nested = false;  // the free lists and the index's links are filled with the links
  bool rewritten = false;  // a name has two producers
  bool resorted = false;
  try {
    meet_value_infos();

    if (sort_nodes && !flat) _sort_nodes();  // by the tensors' names

    // Nodes of sub-graphs (at any depth) take part in the links.
    std::vector<onnx::NodeProto*> all_nodes;
    all_nodes.reserve(static_cast<size_t>(node().size()));
    for (auto& n : node()) all_nodes.push_back(&n);
    if (!flat)
      for (auto& n : node()) for_each_nested_node(n, [&](onnx::NodeProto& sub) { all_nodes.push_back(&sub); });

    // Producer and consumer links. Without sub-graphs the free lists are filled on the way
    // (no second walk looking each name up again): a read moves its name to the reading
    // node's list, so it ends in its last reader's, in the order of the last reads.
    const size_t top = static_cast<size_t>(node().size());
    no_nested = all_nodes.size() == top;
    if (no_nested) {
      can_frees.resize(top);
      for (auto& frees : can_frees) frees.clear();
    }
    // So are the index's links from nodes to records, unless a name has two producers
    // (the record keeps the last).
    index_->nodes.clear();
    if (no_nested) index_->nodes.reserve(top, 3 * top);
    int64_t empty_reads = 0;
    for (size_t i = 0; i < all_nodes.size(); ++i) {
      onnx::NodeProto* n = all_nodes[i];
      if (sort_from_links) tensors.begin_node();
      for (const auto& in : n->input()) {
        if (in.empty()) {
          ++empty_reads;
          continue;
        }
        if (int64_t* reads = const_set.find(in)) {
          ++*reads;
          continue;
        }
        Operand& op = meet(in).first;
        op.outputs.push_back(n);
        if (sort_from_links) tensors.read(op.build_id);
        if (!no_nested) continue;
        index_->nodes.add(n, &op);
        ++op.used_cnt;
        uint32_t& at = free_at[op.build_id];
        if (at) {
          auto& was = can_frees[at - 1];
          was.erase(std::find(was.begin(), was.end(), in));
        }
        can_frees[i].push_back(in);
        at = static_cast<uint32_t>(i + 1);
      }
      if (sort_from_links) tensors.begin_writes();
      for (const auto& out : n->output()) {
        Operand& op = meet(out).first;
        if (no_nested) {
          rewritten = rewritten || op.input;
          index_->nodes.add(n, &op);
        }
        op.input = n;
        if (sort_from_links) tensors.write(op.build_id);
      }
    }
    if (no_nested) {
      // Reads of a name no reader lists (empty, a constant) count for a record of it. The
      // empty name's record is a node's omitted output: one left from a node removed since
      // is dropped with the other names no longer met (it would name that node).
      if (empty_reads)
        if (auto it = operands.find(std::string_view()); it != operands.end() && it->second.used_cnt != kUnmet)
          it->second.used_cnt = empty_reads;
      for (const auto& [name, reads] : const_set)
        if (reads)
          if (auto it = operands.find(name); it != operands.end()) {
            // A record left from when a node wrote the name (folded into a constant since):
            // its producer and shape are gone with that node.
            if (it->second.used_cnt == kUnmet) {
              ReaderList readers = std::move(it->second.outputs);
              readers.clear();
              it->second = Operand{};
              it->second.outputs = std::move(readers);
            }
            it->second.used_cnt = reads;
          }
    }

    if (sort_from_links) {
      tensors.end();
      std::vector<std::pair<uint32_t, const std::string*>> seeds;
      for (const auto& name : inputs) {
        auto it = operands.find(name);  // the value infos met every graph input
        if (it == operands.end() || tensors.reads[it->second.build_id] == 0) {
          // What a sort ahead of the links leaves: the records of the value infos only.
          for (auto& [rec_name, op] : operands) op.used_cnt = kUnmet;
          meet_value_infos();
          fail_unread_input(name);
        }
        seeds.emplace_back(it->second.build_id, &name);
      }
      const std::vector<int64_t> orders = visit_order(tensors, seeds);
      if (!orders.empty()) {
        reorder_nodes(orders);
        resorted = true;
      }
    }
  } catch (...) {
    drop_unmet();
    reindex_links();  // the links may name dropped records
    throw;
  }
  // The list changed its order: the tables are made afresh from it.
  if (resorted) return build_tables(false, flat);

  drop_unmet();

  if (!no_nested) fill_can_frees(0);

  // The name index afresh (nodes, Operand links, constant and interface positions), and
  // the node table (the top-level nodes' names) on the way.
  const bool relink = !no_nested || rewritten;
  if (relink) index_->nodes.clear();
  nodes.clear();
  nodes.reserve(static_cast<size_t>(node().size()));
  reindex_nodes(&nodes);
  if (relink) reindex_links();
  index_->links_fresh = true;
  index_->const_pos.clear();
  index_->input_pos.clear();
  index_->consts_seen = index_->inputs_seen = 0;
  index_->outputs_seen = static_cast<size_t>(-1);

  n_bytes = 0;
  for (const auto& t : graph().initializer()) {
    const int64_t n = tensor_size(t);
    const auto dt = dtype_of_code(t.data_type());
    // Text tensors count as numpy's object pointers.
    const int64_t item = !dt ? 0 : *dt == DType::string ? 8 : static_cast<int64_t>(itemsize(*dt));
    int64_t bytes = 0;
    if (__builtin_mul_overflow(n, item, &bytes) || __builtin_add_overflow(n_bytes, bytes, &n_bytes))
      fail("The initializers of the model are too large to count (at '{}')!", t.name());
  }
}

// Use counts and free lists: entry i names the tensors whose last reader is node i. Reads
// inside a node's sub-graphs (at any depth) count at the node's position.
void IRGraph::_create_can_frees() { fill_can_frees(can_frees.size()); }

// The lists from `from` on are written in place (a list kept from an earlier fill keeps its
// memory).
void IRGraph::fill_can_frees(size_t from) {
  for (auto& [name, op] : operands) op.used_cnt = 0;
  can_frees.resize(from + static_cast<size_t>(node().size()));
  size_t at = from;
  for (auto& n : node()) {
    std::vector<std::string>& frees = can_frees[at++];
    frees.clear();
    auto count = [&](const std::string& name) {
      auto it = operands.find(name);
      if (it == operands.end()) return;
      Operand& op = it->second;
      ++op.used_cnt;
      if (op.used_cnt == static_cast<int64_t>(op.outputs.size())) frees.push_back(name);
    };
    for (const auto& in : n.input()) count(in);
    for_each_nested_node(static_cast<const onnx::NodeProto&>(n), [&](const onnx::NodeProto& sub) {
      for (const auto& in : sub.input()) count(in);
    });
  }
}

}  // namespace vexa
