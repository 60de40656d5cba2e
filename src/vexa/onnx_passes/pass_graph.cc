/*
 * Keeps name lookups over a GraphProto that it edits in place: who produces a value, who reads it,
 * and its type, shape and constant data. Each node edit follows one order: take the node out of
 * the index, change it, index it again. Removed nodes are just flagged, so indexes hold until
 * compact() deletes them and rebuilds the node index. Names not defined in this graph are looked
 * up in the parent view. Replacing a value or bypassing a node is left to value_edit, which works
 * on the graph through ValueView.
 */
#include "vexa/onnx_passes/pass_graph.h"

#include <algorithm>

#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/value_edit.h"

namespace vexa::onnx_passes {

namespace {

// The first attribute with a known name decides. A tensor whose data is not held in the proto
// gives no value, though constant_node_meta can still tell its type and dims.
std::optional<Array> constant_node_value(const onnx::NodeProto& n) {
  for (const auto& a : n.attribute()) {
    if (a.name() == "value" && a.has_t()) {
      if (!holds_data(a.t())) return std::nullopt;
      return to_array(a.t());
    }
    if (a.name() == "value_float") return Array::scalar<float>(a.f());
    if (a.name() == "value_int") return Array::scalar<int64_t>(a.i());
    if (a.name() == "value_floats") return Array::from_vector(std::vector<float>(a.floats().begin(), a.floats().end()));
    if (a.name() == "value_ints") return Array::from_vector(std::vector<int64_t>(a.ints().begin(), a.ints().end()));
  }
  return std::nullopt;  // sparse or string constants
}

// Element type and dims of a Constant node's value, when it has a dense one.
bool constant_node_meta(const onnx::NodeProto& n, int32_t* elem, std::vector<Dim>* dims) {
  for (const auto& a : n.attribute()) {
    if (a.name() == "value" && a.has_t()) {
      if (elem) *elem = a.t().data_type();
      if (dims) dims->assign(a.t().dims().begin(), a.t().dims().end());
      return true;
    }
    bool scalar = a.name() == "value_float" || a.name() == "value_int";
    bool list = a.name() == "value_floats" || a.name() == "value_ints";
    if (scalar || list) {
      bool is_float = a.name().starts_with("value_float");
      if (elem) *elem = is_float ? onnx::TensorProto::FLOAT : onnx::TensorProto::INT64;
      if (dims) {
        // A scalar leaves the dims empty, meaning rank 0; value_ints of [4, 5, 6] gives dims [3].
        dims->clear();
        if (list) dims->emplace_back(is_float ? a.floats_size() : a.ints_size());
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Accepts null, so callers can pass the result of node() for a removed slot.
bool is_op(const onnx::NodeProto* node, const char* op_type) { return node && is_onnx_op(*node, op_type); }

PassGraph::PassGraph(onnx::GraphProto& graph, int64_t opset, const PassGraph* parent,
                     std::unordered_set<std::string>& gone)
    : g_(graph), opset_(opset), parent_(parent), gone_(gone) {
  // These two need one entry per node slot before index_node runs at the end.
  removed_.assign(static_cast<size_t>(g_.node_size()), false);
  indexed_.resize(static_cast<size_t>(g_.node_size()));
  // types_ and initializers_ hold pointers into the proto, so the graph's inputs, outputs, value
  // infos and initializers must not be edited while the view is still in use. Inputs are entered
  // first and try_emplace keeps an existing entry, so an input's own type wins over a value info
  // of the same name.
  for (const auto& v : g_.input()) {
    inputs_.insert(v.name());
    if (v.has_type()) types_[v.name()] = &v.type();
  }
  for (const auto& v : g_.value_info())
    if (v.has_type()) types_.try_emplace(v.name(), &v.type());
  for (const auto& v : g_.output()) {
    // Counted, not just noted, because uses() adds one for each listing of the name.
    ++outputs_[v.name()];
    if (v.has_type()) types_.try_emplace(v.name(), &v.type());
  }
  for (const auto& t : g_.initializer()) initializers_[t.name()] = &t;
  for (int i = 0; i < size(); ++i) index_node(i);
}

void PassGraph::index_node(int n) {
  auto& rec = indexed_[static_cast<size_t>(n)];
  const auto& node = g_.node(n);
  // The reads are kept per slot so that unindex_node can undo exactly these entries, even after
  // the node's inputs or bodies have changed.
  rec = node_reads(node);
  for (const auto& r : rec)
    if (!r.empty()) readers_[r].push_back(n);
  for (const auto& o : node.output())
    if (!o.empty()) producer_[o] = n;
}

void PassGraph::unindex_node(int n) {
  auto& rec = indexed_[static_cast<size_t>(n)];
  // Erases one entry per recorded read, so Add(x, x) takes both of its entries out again.
  for (const auto& r : rec) {
    if (r.empty()) continue;
    auto it = readers_.find(r);
    if (it == readers_.end()) continue;
    auto pos = std::find(it->second.begin(), it->second.end(), n);
    if (pos != it->second.end()) it->second.erase(pos);
    if (it->second.empty()) readers_.erase(it);
  }
  rec.clear();
  // Outputs come from the node as it stands now, not from a record, so this has to run before they
  // are changed. An entry that already points to another node is left to that node.
  for (const auto& o : g_.node(n).output()) {
    auto it = producer_.find(o);
    if (it != producer_.end() && it->second == n) producer_.erase(it);
  }
}

int PassGraph::producer(const std::string& name) const {
  auto it = producer_.find(name);
  return it == producer_.end() ? -1 : it->second;
}

int PassGraph::producer_op(const std::string& name, const char* op_type) {
  int p = producer(name);
  // The single output matters to the passes that remove the producer: no second output can lose
  // its source.
  return p >= 0 && is_op(node(p), op_type) && node(p)->output_size() == 1 ? p : -1;
}

int PassGraph::uses(const std::string& name) const {
  int n = 0;
  if (auto it = readers_.find(name); it != readers_.end()) n += static_cast<int>(it->second.size());
  if (auto it = outputs_.find(name); it != outputs_.end()) n += it->second;
  return n;
}

bool PassGraph::is_graph_output(const std::string& name) const { return outputs_.contains(name); }

bool PassGraph::is_graph_input(const std::string& name) const {
  return inputs_.contains(name) || initializers_.contains(name);
}

// A local definition hides an outer value of the same name, so lookups go to the parent just when
// this is false.
bool PassGraph::defines_locally(const std::string& name) const {
  return producer_.contains(name) || is_graph_input(name);
}

bool PassGraph::is_constant(const std::string& name) const {
  if (name.empty()) return false;
  if (int p = producer(name); p >= 0) return is_op(&g_.node(p), "Constant");
  // An initializer counts as constant also when it is listed as a graph input.
  if (initializers_.contains(name)) return true;
  // A plain graph input is known at run time at the earliest, and it hides any outer constant of
  // that name.
  if (inputs_.contains(name)) return false;
  return parent_ && parent_->is_constant(name);
}

std::optional<Array> PassGraph::constant(const std::string& name) const {
  if (!is_constant(name)) return std::nullopt;
  if (int p = producer(name); p >= 0) return constant_node_value(g_.node(p));
  if (auto it = initializers_.find(name); it != initializers_.end()) {
    if (!holds_data(*it->second)) return std::nullopt;
    return to_array(*it->second);
  }
  // is_constant() was true and nothing here defines the name, so the answer came from the parent
  // and parent_ is not null.
  return parent_->constant(name);
}

int32_t PassGraph::elem_type(const std::string& name) const {
  // Recorded types come first, then the initializer, then a Constant node's attribute. A value
  // produced here without any of these gives 0 and is not looked up outside, where the name would
  // mean another value.
  if (auto it = types_.find(name); it != types_.end() && it->second->has_tensor_type())
    return it->second->tensor_type().elem_type();
  if (auto it = initializers_.find(name); it != initializers_.end()) return it->second->data_type();
  if (int p = producer(name); p >= 0) {
    int32_t elem = 0;
    if (is_op(&g_.node(p), "Constant") && constant_node_meta(g_.node(p), &elem, nullptr)) return elem;
    return 0;
  }
  if (!defines_locally(name) && parent_) return parent_->elem_type(name);
  return 0;
}

std::optional<std::vector<Dim>> PassGraph::shape(const std::string& name) const {
  // A type without a shape falls through to the other sources. A symbolic dim becomes an empty
  // Dim: [N, 4] gives {none, 4}, so the rank is still known.
  if (auto it = types_.find(name);
      it != types_.end() && it->second->has_tensor_type() && it->second->tensor_type().has_shape()) {
    std::vector<Dim> dims;
    for (const auto& d : it->second->tensor_type().shape().dim())
      if (d.has_dim_value())
        dims.emplace_back(d.dim_value());
      else
        dims.emplace_back();
    return dims;
  }
  if (auto it = initializers_.find(name); it != initializers_.end())
    return std::vector<Dim>(it->second->dims().begin(), it->second->dims().end());
  if (int p = producer(name); p >= 0) {
    std::vector<Dim> dims;
    if (is_op(&g_.node(p), "Constant") && constant_node_meta(g_.node(p), nullptr, &dims)) return dims;
    return std::nullopt;
  }
  if (!defines_locally(name) && parent_) return parent_->shape(name);
  return std::nullopt;
}

void PassGraph::set_input(int n, int idx, const std::string& name) {
  unindex_node(n);
  g_.mutable_node(n)->set_input(idx, name);
  index_node(n);
}

void PassGraph::set_inputs(int n, const std::vector<std::string>& names) {
  unindex_node(n);
  auto* node = g_.mutable_node(n);
  node->clear_input();
  for (const auto& s : names) node->add_input(s);
  index_node(n);
}

void PassGraph::replace_node(int n, onnx::NodeProto node) {
  // Has to come before the assignment, because unindex_node reads the old node's output names from
  // the slot.
  unindex_node(n);
  *g_.mutable_node(n) = std::move(node);
  index_node(n);
}

void PassGraph::remove_node(int n) {
  if (removed_[static_cast<size_t>(n)]) return;
  // Must precede unindex_node, which erases the producer entries tested here. An output name that
  // another node has taken over is still alive and is not recorded as gone.
  for (const auto& o : g_.node(n).output())
    if (producer(o) == n) gone_.insert(o);
  unindex_node(n);
  // The node stays in the proto until compact(), so other slots keep their positions; a second
  // removal returns at the top.
  removed_[static_cast<size_t>(n)] = true;
}

void PassGraph::begin_subgraph_edit(int n) { unindex_node(n); }
void PassGraph::end_subgraph_edit(int n) { index_node(n); }

void PassGraph::rename_reads(int n, const std::string& from, const std::string& to) {
  unindex_node(n);
  vexa::rename_reads(*g_.mutable_node(n), from, to);
  index_node(n);
}

// The view as value_edit sees it: node slots, -1 for none.
struct PassGraph::ValueView {
  PassGraph& g;
  // Slot 0 is a valid node, so the test for "none" has to be n >= 0 and not the plain truth of an
  // int.
  struct Slot {
    int n = -1;
    explicit operator bool() const { return n >= 0; }
  };

  bool is_graph_output(const std::string& name) { return g.is_graph_output(name); }
  Slot producer_of(const std::string& name) { return Slot{g.producer(name)}; }
  std::vector<Slot> readers_of(const std::string& name) {
    std::vector<Slot> out;
    auto it = g.readers_.find(name);
    if (it == g.readers_.end()) return out;
    // A sorted copy without duplicates: renaming a reader changes readers_ and would upset a loop
    // over the original list, and Add(x, x) appears there twice but needs one visit.
    std::vector<int> readers = it->second;
    std::sort(readers.begin(), readers.end());
    readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
    for (int r : readers) out.push_back(Slot{r});
    return out;
  }
  void rename_output(Slot p, const std::string& from, const std::string& to) {
    // The old output name has to leave producer_ before it is overwritten.
    g.unindex_node(p.n);
    for (auto& o : *g.g_.mutable_node(p.n)->mutable_output())
      if (o == from) o = to;
    g.index_node(p.n);
  }
  void rename_reads(Slot r, const std::string& from, const std::string& to) { g.rename_reads(r.n, from, to); }
  bool is_read(const std::string& name) { return g.uses(name) > 0; }
  void value_gone(const std::string& name) { g.gone_.insert(name); }
};

bool PassGraph::replace_value(const std::string& old_name, const std::string& new_name) {
  ValueView view{*this};
  return value_edit::replace_value(view, old_name, new_name);
}

bool PassGraph::bypass(int n, int64_t input) {
  ValueView view{*this};
  // Slot n must not be removed yet, as node(n) would be null. The node goes after its readers have
  // been rewired, and a refusal returns before that.
  if (!value_edit::bypass(view, *node(n), input)) return false;
  remove_node(n);
  return true;
}

void PassGraph::compact() {
  auto* nodes = g_.mutable_node();
  int w = 0;
  // Moves the kept nodes forward in their order: for A, (removed), B, C the swaps give A, B,
  // (removed), C and then A, B, C, (removed), and the tail is cut off. A swap touches no slot
  // after i, so removed_ still fits the slots ahead.
  for (int i = 0; i < nodes->size(); ++i) {
    if (removed_[static_cast<size_t>(i)]) continue;
    if (w != i) nodes->SwapElements(w, i);
    ++w;
  }
  if (w < nodes->size()) nodes->DeleteSubrange(w, nodes->size() - w);
  // Positions changed: index afresh.
  removed_.assign(static_cast<size_t>(g_.node_size()), false);
  // Cleared as a whole, since both the recorded reads and the stored indexes belong to the old
  // positions. Node pointers and indexes that a caller got earlier no longer hold.
  indexed_.assign(static_cast<size_t>(g_.node_size()), {});
  readers_.clear();
  producer_.clear();
  for (int i = 0; i < size(); ++i) index_node(i);
}

}  // namespace vexa::onnx_passes
