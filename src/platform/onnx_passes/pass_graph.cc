/*
 * Keeps lookup tables over one ONNX graph so that passes can find the writer and the readers of a
 * value and edit nodes by position. Each edit follows one order: take the node out of the tables,
 * change it, then index it again. Reads include names that nested subgraphs capture from outside,
 * so an If or Loop body counts as a reader. Removal only marks a node; compact() drops the marked
 * ones and renumbers the rest. Lookups of constants, types and shapes go on to the parent graph
 * for names not defined here, and names that disappear are gathered in a set the caller owns.
 */
#include "platform/onnx_passes/pass_graph.h"

#include <algorithm>

#include "support/error.h"
#include "support/tensor_proto.h"

namespace vexa::onnx_passes {

namespace {

// Looks at the payload as well as the type, so a graph held by an attribute whose type field is
// unset is still found.
bool is_graph_attr(const onnx::AttributeProto& a) {
  return a.type() == onnx::AttributeProto::GRAPH || a.type() == onnx::AttributeProto::GRAPHS || a.has_g() ||
         a.graphs_size() > 0;
}

template <class F>
void for_each_subgraph(onnx::NodeProto& node, F&& f) {
  for (auto& a : *node.mutable_attribute()) {
    if (a.has_g()) f(*a.mutable_g());
    for (auto& g : *a.mutable_graphs()) f(g);
  }
}

template <class F>
void for_each_subgraph(const onnx::NodeProto& node, F&& f) {
  for (const auto& a : node.attribute()) {
    if (a.has_g()) f(a.g());
    for (const auto& g : a.graphs()) f(g);
  }
}

// Covers the same kinds of definition as graph_captures: inputs, dense and sparse initializers,
// and node outputs.
bool defines(const onnx::GraphProto& g, const std::string& name) {
  for (const auto& v : g.input())
    if (v.name() == name) return true;
  for (const auto& t : g.initializer())
    if (t.name() == name) return true;
  for (const auto& t : g.sparse_initializer())
    if (t.values().name() == name) return true;
  for (const auto& n : g.node())
    for (const auto& o : n.output())
      if (o == name) return true;
  return false;
}

// False for a tensor whose data lies in a file or is held apart from the model (only its
// type and dims are in the message).
bool holds_data(const onnx::TensorProto& t) {
  if (t.data_location() == onnx::TensorProto::EXTERNAL) return false;
  // A tensor with a zero dim has no elements, so its data fields may all be empty and it still
  // counts as complete. A scalar has no dims and therefore needs real data.
  bool empty = std::any_of(t.dims().begin(), t.dims().end(), [](int64_t d) { return d == 0; });
  return empty || t.has_raw_data() || t.float_data_size() || t.int32_data_size() || t.int64_data_size() ||
         t.double_data_size() || t.uint64_data_size() || t.string_data_size();
}

// The plain number forms carry no tensor: value_float and value_int give a scalar, value_floats
// and value_ints a rank 1 array.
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
      // The prefix matches both value_float and value_floats. Three entries in value_ints give
      // INT64 with dims {3}; value_int gives INT64 with no dims.
      bool is_float = a.name().starts_with("value_float");
      if (elem) *elem = is_float ? onnx::TensorProto::FLOAT : onnx::TensorProto::INT64;
      if (dims) {
        dims->clear();
        if (list) dims->push_back(is_float ? a.floats_size() : a.ints_size());
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_onnx_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

bool is_op(const onnx::NodeProto* node, const char* op_type) {
  return node && node->op_type() == op_type && is_onnx_domain(node->domain());
}

// Names that the graph uses but does not define itself. All definitions are gathered before any
// read is checked, so node order does not matter. It recurses through node_reads: what an inner
// graph captures is a read of the node holding it, and drops out here if this graph defines it.
std::unordered_set<std::string> graph_captures(const onnx::GraphProto& graph) {
  std::unordered_set<std::string> defined;
  for (const auto& v : graph.input()) defined.insert(v.name());
  for (const auto& t : graph.initializer()) defined.insert(t.name());
  for (const auto& t : graph.sparse_initializer()) defined.insert(t.values().name());
  for (const auto& n : graph.node())
    for (const auto& o : n.output()) defined.insert(o);
  std::unordered_set<std::string> out;
  for (const auto& n : graph.node())
    for (const auto& r : node_reads(n))
      if (!r.empty() && !defined.contains(r)) out.insert(r);
  // A subgraph may return an outer value directly, without any node reading it, so its outputs
  // count as captures too.
  for (const auto& v : graph.output())
    if (!v.name().empty() && !defined.contains(v.name())) out.insert(v.name());
  return out;
}

// Lists the inputs in order, with repeats and empty optional slots kept, then the captured names.
// A name that is both an input and a capture appears twice.
std::vector<std::string> node_reads(const onnx::NodeProto& node) {
  std::vector<std::string> reads(node.input().begin(), node.input().end());
  bool has_graph = std::any_of(node.attribute().begin(), node.attribute().end(), is_graph_attr);
  if (!has_graph) return reads;
  std::unordered_set<std::string> captured;
  for_each_subgraph(node, [&](const onnx::GraphProto& g) {
    for (const auto& c : graph_captures(g)) captured.insert(c);
  });
  std::vector<std::string> sorted(captured.begin(), captured.end());
  // The set has no fixed order; sorting makes the result the same on every run.
  std::sort(sorted.begin(), sorted.end());
  reads.insert(reads.end(), sorted.begin(), sorted.end());
  return reads;
}

void rename_captures(onnx::GraphProto& graph, const std::string& from, const std::string& to) {
  // Stopping here also leaves the graphs nested below alone, since they see this graph's value
  // under that name.
  if (defines(graph, from)) return;  // shadowed here
  for (auto& n : *graph.mutable_node()) {
    for (auto& in : *n.mutable_input())
      if (in == from) in = to;
    for_each_subgraph(n, [&](onnx::GraphProto& g) { rename_captures(g, from, to); });
  }
  for (auto& v : *graph.mutable_output())
    if (v.name() == from) v.set_name(to);
}

const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, const std::string& name) {
  for (const auto& a : node.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

// The attribute's type is not checked: one stored as another type reads as the field's default of
// 0, not as nullopt. attr_float and attr_ints work the same way.
std::optional<int64_t> attr_int(const onnx::NodeProto& node, const std::string& name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return a->i();
}

std::optional<float> attr_float(const onnx::NodeProto& node, const std::string& name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return a->f();
}

std::optional<std::vector<int64_t>> attr_ints(const onnx::NodeProto& node, const std::string& name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

// Returns an attribute that carries only its name, reusing the existing entry and its position
// when there is one.
static onnx::AttributeProto& attr_slot(onnx::NodeProto& node, const std::string& name) {
  for (auto& a : *node.mutable_attribute())
    if (a.name() == name) {
      // Without the clear, set_attr_ints would append to the old list: writing {1, 1} over {2, 2}
      // would leave four values.
      a.Clear();
      a.set_name(name);
      return a;
    }
  auto* a = node.add_attribute();
  a->set_name(name);
  return *a;
}

void set_attr_int(onnx::NodeProto& node, const std::string& name, int64_t v) {
  auto& a = attr_slot(node, name);
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(v);
}

void set_attr_ints(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& v) {
  auto& a = attr_slot(node, name);
  a.set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a.add_ints(x);
}

PassGraph::PassGraph(onnx::GraphProto& graph, int64_t opset, const PassGraph* parent,
                     std::unordered_set<std::string>& gone)
    : g_(graph), opset_(opset), parent_(parent), gone_(gone) {
  // removed_ and indexed_ run parallel to the node list, so a node's position is its key in both.
  removed_.assign(static_cast<size_t>(g_.node_size()), false);
  indexed_.resize(static_cast<size_t>(g_.node_size()));
  // Inputs are entered first and the later loops use try_emplace, so for a repeated name an
  // input's type wins over value_info, and value_info over an output. The tables hold pointers
  // into the graph, whose entries must outlive them.
  for (const auto& v : g_.input()) {
    inputs_.insert(v.name());
    if (v.has_type()) types_[v.name()] = &v.type();
  }
  for (const auto& v : g_.value_info())
    if (v.has_type()) types_.try_emplace(v.name(), &v.type());
  for (const auto& v : g_.output()) {
    // Counted rather than just noted, because one value may be listed as an output more than once
    // and uses() adds each listing.
    ++outputs_[v.name()];
    if (v.has_type()) types_.try_emplace(v.name(), &v.type());
  }
  for (const auto& t : g_.initializer()) initializers_[t.name()] = &t;
  for (int i = 0; i < size(); ++i) index_node(i);
}

// Stores the reads it entered, so unindex_node can take out exactly those even after a subgraph of
// the node has changed. A node is listed once per read: Mul(x, x) puts its position into the
// readers of x twice.
void PassGraph::index_node(int n) {
  auto& rec = indexed_[static_cast<size_t>(n)];
  const auto& node = g_.node(n);
  rec = node_reads(node);
  for (const auto& r : rec)
    if (!r.empty()) readers_[r].push_back(n);
  for (const auto& o : node.output())
    if (!o.empty()) producer_[o] = n;
}

void PassGraph::unindex_node(int n) {
  auto& rec = indexed_[static_cast<size_t>(n)];
  for (const auto& r : rec) {
    if (r.empty()) continue;
    auto it = readers_.find(r);
    if (it == readers_.end()) continue;
    // Erases one entry per recorded read, which balances the repeated entries of a node that reads
    // a value twice.
    auto pos = std::find(it->second.begin(), it->second.end(), n);
    if (pos != it->second.end()) it->second.erase(pos);
    if (it->second.empty()) readers_.erase(it);
  }
  rec.clear();
  // Outputs are taken from the node as it stands, not from the record, so this must run before
  // they are changed. The position check spares a name that another node has since taken over.
  for (const auto& o : g_.node(n).output()) {
    auto it = producer_.find(o);
    if (it != producer_.end() && it->second == n) producer_.erase(it);
  }
}

int PassGraph::producer(const std::string& name) const {
  auto it = producer_.find(name);
  return it == producer_.end() ? -1 : it->second;
}

// Gives the position only if the op matches and the node has a single output, so a caller need not
// think of sibling outputs; otherwise -1.
int PassGraph::producer_op(const std::string& name, const char* op_type) {
  int p = producer(name);
  return p >= 0 && is_op(node(p), op_type) && node(p)->output_size() == 1 ? p : -1;
}

// Counts reads, not readers: Mul(x, x) with x also a graph output gives 3.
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

bool PassGraph::defines_locally(const std::string& name) const {
  return producer_.contains(name) || is_graph_input(name);
}

// The nearest definition decides. A local node or a plain input hides a constant of the same name
// in the parent, so the parent is asked last.
bool PassGraph::is_constant(const std::string& name) const {
  if (name.empty()) return false;
  if (int p = producer(name); p >= 0) return is_op(&g_.node(p), "Constant");
  // An initializer counts as constant also when it is listed as a graph input.
  if (initializers_.contains(name)) return true;
  if (inputs_.contains(name)) return false;
  return parent_ && parent_->is_constant(name);
}

// May give nothing though is_constant is true, as for sparse or string constants and initializers
// whose data is held elsewhere.
std::optional<Array> PassGraph::constant(const std::string& name) const {
  if (!is_constant(name)) return std::nullopt;
  if (int p = producer(name); p >= 0) return constant_node_value(g_.node(p));
  if (auto it = initializers_.find(name); it != initializers_.end()) {
    if (!holds_data(*it->second)) return std::nullopt;
    return to_array(*it->second);
  }
  // parent_ is not null here: is_constant was true and no local definition was found, so the
  // answer came from the parent.
  return parent_->constant(name);
}

// A declared type is preferred, then the initializer or Constant node itself. 0 is ONNX's
// UNDEFINED and means unknown.
int32_t PassGraph::elem_type(const std::string& name) const {
  if (auto it = types_.find(name); it != types_.end() && it->second->has_tensor_type())
    return it->second->tensor_type().elem_type();
  if (auto it = initializers_.find(name); it != initializers_.end()) return it->second->data_type();
  if (int p = producer(name); p >= 0) {
    int32_t elem = 0;
    if (is_op(&g_.node(p), "Constant") && constant_node_meta(g_.node(p), &elem, nullptr)) return elem;
    return 0;
  }
  // A local input without a type stays unknown, since a parent value of the same name is a
  // different value.
  if (!defines_locally(name) && parent_) return parent_->elem_type(name);
  return 0;
}

std::optional<std::vector<Dim>> PassGraph::shape(const std::string& name) const {
  if (auto it = types_.find(name);
      it != types_.end() && it->second->has_tensor_type() && it->second->tensor_type().has_shape()) {
    // A dim without a number becomes an empty entry, so [N, 3] gives {nullopt, 3}. An empty vector
    // is a scalar, while nullopt means that not even the rank is known.
    std::vector<Dim> dims;
    for (const auto& d : it->second->tensor_type().shape().dim())
      dims.push_back(d.has_dim_value() ? Dim(d.dim_value()) : std::nullopt);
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

// The old outputs leave the producer table before the node is overwritten, and the new ones enter
// it afterwards.
void PassGraph::replace_node(int n, onnx::NodeProto node) {
  unindex_node(n);
  *g_.mutable_node(n) = std::move(node);
  index_node(n);
}

void PassGraph::remove_node(int n) {
  if (removed_[static_cast<size_t>(n)]) return;
  // Only names this node still produces are reported as gone; one now written by another node
  // lives on.
  for (const auto& o : g_.node(n).output())
    if (producer(o) == n) gone_.insert(o);
  unindex_node(n);
  removed_[static_cast<size_t>(n)] = true;
}

// The two calls belong in pairs. Between them the node's reads and outputs are missing from the
// tables, and ending without a beginning would enter its reads twice.
void PassGraph::begin_subgraph_edit(int n) { unindex_node(n); }
void PassGraph::end_subgraph_edit(int n) { index_node(n); }

void PassGraph::rename_reads(int n, const std::string& from, const std::string& to) {
  unindex_node(n);
  auto* node = g_.mutable_node(n);
  for (auto& in : *node->mutable_input())
    if (in == from) in = to;
  for_each_subgraph(*node, [&](onnx::GraphProto& g) { rename_captures(g, from, to); });
  index_node(n);
}

// Makes the readers of old_name use new_name. False means that nothing was changed.
bool PassGraph::replace_value(const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name) return true;
  std::string from = old_name, to = new_name;
  // A graph output must keep its name, so the renaming runs the other way. With y an output and x
  // written by node 4, replacing y by x makes node 4 write y, moves the readers of x to y, and x
  // is the name that goes. This needs a local node that writes x, and x must not be an output
  // itself.
  if (is_graph_output(old_name)) {
    int p = producer(new_name);
    if (p < 0 || is_graph_output(new_name)) return false;
    // The producer of new_name now writes old_name; its readers follow.
    unindex_node(p);
    for (auto& o : *g_.mutable_node(p)->mutable_output())
      if (o == new_name) o = old_name;
    index_node(p);
    from = new_name;
    to = old_name;
  }
  auto it = readers_.find(from);
  if (it != readers_.end()) {
    // A copy, because rename_reads edits this very list and may erase its table entry. Duplicates
    // are dropped since one call renames all of a node's reads.
    std::vector<int> readers = it->second;
    std::sort(readers.begin(), readers.end());
    readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
    for (int r : readers) rename_reads(r, from, to);
  }
  gone_.insert(from);
  return true;
}

// Positions held from before this call are no longer valid afterwards.
void PassGraph::compact() {
  auto* nodes = g_.mutable_node();
  int w = 0;
  for (int i = 0; i < nodes->size(); ++i) {
    if (removed_[static_cast<size_t>(i)]) continue;
    // Live nodes move forward in their old order: A, B, C, D with B removed becomes A, C, B, D,
    // then A, C, D, B, and the tail is cut. Swaps touch no position after i, so the flags still to
    // be read remain right.
    if (w != i) nodes->SwapElements(w, i);
    ++w;
  }
  if (w < nodes->size()) nodes->DeleteSubrange(w, nodes->size() - w);
  // Positions changed: index afresh.
  removed_.assign(static_cast<size_t>(g_.node_size()), false);
  indexed_.assign(static_cast<size_t>(g_.node_size()), {});
  readers_.clear();
  producer_.clear();
  for (int i = 0; i < size(); ++i) index_node(i);
}

}  // namespace vexa::onnx_passes
