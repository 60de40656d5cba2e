#include "evaluator/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "evaluator/avx2_fma.h"
#include "evaluator/fusion.h"
#include "evaluator/kernel.h"
#include "evaluator/layout.h"
#include "evaluator/node_work.h"
#include "evaluator/observed_chain.h"
#include "evaluator/parallel.h"
#include "evaluator/registry.h"
#include "evaluator/residual_chain.h"
#include "support/error.h"
#include "support/interrupt.h"
#include "support/memory_info.h"
#include "support/onnx_node.h"
#include "support/page_cache.h"
#include "support/scalar_ops.h"
#include "support/tensor_proto.h"

namespace vexa::session {

namespace {

// Where a node finds a value: `up` frames above its own graph's frame, at `slot`.
struct ValueRef {
  int up = 0;
  int slot = -1;  // -1: an absent optional input
};

struct NodePlan {
  const onnx::NodeProto* node = nullptr;
  int position = 0;  // index in the model's node list
  KernelFn fn = nullptr;
  bool custom = false;
  bool has_subgraphs = false;
  bool channels_last = false;  // the kernel takes channels-last inputs
  bool in_cl_group = false;    // may run fused after a kernel that takes channels-last inputs
  bool layout_free = false;    // element by element: runs on channels-last values as they are held
  // Observed runs: a Clip that takes the extremes of its input (another node's value that it
  // alone reads) and of its output in its own pass; the input's maker sits at `input_maker`.
  bool observes_input = false;
  int input_maker = 0;
  std::vector<ValueRef> inputs;
  std::vector<int> outputs;        // slot per node output, -1 when unnamed
  std::vector<ValueRef> captures;  // enclosing values its sub-graphs read
  std::vector<int> fusion;         // nodes that may run fused after this one (indices into nodes)
  // Node by node, a Conv's Relu, Clip or Add that alone reads its output: a stepped run fuses
  // the two when the step leaves the Conv's output as it is (so it is never needed on its own).
  // The kernel then adds an Add's other operand to the finished convolution, as the Add node
  // does (KernelContext::exact_add).
  int act_after = -1;
  // Node by node, a Conv's residual chain: the Add that alone reads its output and the Relu
  // that alone reads the Add's (-1: none). A stepped run may make them in the Conv's kernel.
  int residual_add = -1, residual_relu = -1;
  std::unique_ptr<NodeCache> cache = std::make_unique<NodeCache>();
};

// One list of ints per schedule entry, all in one array.
class EntryLists {
 public:
  std::span<const int> operator[](size_t k) const { return {items_.data() + begin_[k], items_.data() + begin_[k + 1]}; }
  void push_back(std::span<const int> list) {
    items_.insert(items_.end(), list.begin(), list.end());
    begin_.push_back(static_cast<int>(items_.size()));
  }
  void shrink_to_fit() {
    items_.shrink_to_fit();
    begin_.shrink_to_fit();
  }

 private:
  std::vector<int> items_;
  std::vector<int> begin_{0};
};

// Nodes to run for a set of outputs, and the values to drop after each. An entry runs one
// node, or a fusion group (a head and the steps fused after it) at the place of its last
// step.
struct Schedule {
  std::vector<int> order;                                     // indices into GraphPlan::nodes
  EntryLists steps;                                           // per entry: the fused steps
  EntryLists release;                                         // per entry of `order`: local slots
  std::vector<std::vector<bool>> last_use;                    // per entry of `order`: per node input
  std::vector<std::vector<std::vector<bool>>> step_last_use;  // per entry, per step: per input
  std::vector<std::vector<bool>> prefers_cl;                  // per entry: per head output (channels-last heads)
  std::vector<int> inputs_needed;                             // slots of graph inputs that are read or returned
  std::vector<int> clip_entry;                                // per entry: observing_clip_entry's, -1 for none
};

// An initializer's value. A kernel that keeps its own form of it (weights reordered for a
// fast kernel) may take it over when it is the only reader: the plain array is dropped and
// made again on demand.
struct Constant {
  std::mutex mu;
  std::optional<Array> plain;
  std::shared_ptr<const HeldConstant> held;
  // The form of a plain value dropped without a held one (a constant read by folded Identity
  // nodes alone); otherwise that of `plain` or `held`.
  Shape dropped_shape;
  DType dtype = DType::float32;
  bool sole_reader = false;  // one node reads it, and no sub-graph or graph output does
  ConstantForms own_forms;
  ConstantForms* forms = &own_forms;  // an Identity's constant shares those of its input
  // Read under `mu`: a run may take the constant over meanwhile.
  const Shape& shape() const { return plain ? plain->shape() : held ? held->shape : dropped_shape; }
};

// Observed runs: float32 element-wise nodes run as one pass over each block of their values,
// each value's extremes taken in that pass (observed_chain.h). Every value the members make
// but the last one's is read by members alone and never written out; the chain runs at the
// place of its last member (only Constant nodes, which read nothing, lie between members).
struct ObservedChain {
  std::vector<int> members;   // indices into GraphPlan::nodes, in order
  std::vector<int> observed;  // slots read by members alone whose extremes the pass takes
};

struct GraphPlan {
  const onnx::GraphProto* graph = nullptr;
  const GraphPlan* parent = nullptr;
  // The names are the model's own strings (the evaluator keeps the model): a plan of many
  // values holds no copies of their names.
  std::unordered_map<std::string_view, int> slot_of;
  std::vector<const std::string*> names;        // per slot
  std::vector<std::unique_ptr<Constant>> init;  // per slot: initializer value
  std::vector<std::pair<int, int>> identities;  // folded Identity nodes: (input slot, output slot), in order
  std::vector<bool> is_input;                   // per slot: a formal graph input
  std::vector<int> producer;                    // per slot: index into nodes, -1 when none
  std::vector<int> first_reader;                // per slot: index into nodes, -1 when none
  std::vector<bool> prefers_cl;                 // per slot: every reader takes channels-last values
  std::vector<bool> reads_any_form;             // per slot: every reader's results are those of the plain value
  std::vector<bool> observed_by_reader;         // per slot: observed after its reader (a Clip, a chain)
  std::vector<ObservedChain> chains;            // observed runs: element-wise chains
  std::vector<int> chain_of;                    // per node: index into chains, -1 when none
  std::vector<int> input_slots;                 // formal inputs in order
  std::vector<NodePlan> nodes;                  // in topological order
  std::vector<ValueRef> outputs;
  std::vector<std::string> free_names;  // read here, defined in an enclosing graph
  // Names of values whose messages the evaluator dropped after the build (folded nodes,
  // initializers): moved here, the slots' names and keys view them.
  std::deque<std::string> own_names;
  std::unordered_set<std::string> free_set;
  Schedule full;
  // Observed and stepped runs, which may hold values channels-last, and runs that give outputs
  // in the form made: their frames keep a channels-last place per slot from the start. Other
  // frames make the places when a run first holds a value so.
  bool holds_cl = false;
};

// A node's per-input list for one run: on the stack for the few inputs most nodes have.
template <class T>
class InputList {
 public:
  explicit InputList(size_t n) : n_(n) {
    if (n > kInline) heap_.assign(n, T{});
  }
  T* data() { return n_ > kInline ? heap_.data() : local_.data(); }
  T& operator[](size_t i) { return data()[i]; }
  std::span<const T> span() { return {data(), n_}; }

 private:
  static constexpr size_t kInline = 8;
  size_t n_;
  std::array<T, kInline> local_{};
  std::vector<T> heap_;
};

// Element-wise operators whose every output element is computed from the elements at the same
// place of same-shape inputs (or from single values): the same elements in another order give
// the same results in that order.
bool layout_free_op(const onnx::NodeProto& n) {
  static const std::unordered_set<std::string_view> ops = {
      "Relu",     "Clip",     "LeakyRelu", "Sigmoid", "HardSigmoid", "HardSwish", "Tanh", "Elu", "Selu", "Celu",
      "Softplus", "Softsign", "Abs",       "Neg",     "Add",         "Sub",       "Mul",  "Div", "Max",  "Min"};
  return is_default_domain(n.domain()) && n.output_size() == 1 && ops.count(n.op_type()) > 0;
}

std::string node_prefix(const onnx::NodeProto& n) { return fmt::format("{}('{}'): ", n.op_type(), n.name()); }

// The error call for a node: the message named after the node, raised at the caller.
[[noreturn]] void fail_node(const onnx::NodeProto& n, const std::string& message,
                            std::source_location where = std::source_location::current()) {
  raise_at(node_prefix(n) + message, where);
}

// An error raised while a node ran, named after the node unless it already is.
[[noreturn]] void rethrow_for(const onnx::NodeProto& n, const char* what,
                              std::source_location where = std::source_location::current()) {
  const std::string prefix = node_prefix(n);
  std::string msg = what;
  if (msg.rfind(prefix, 0) == 0) raise_at(msg, where);
  raise_at(prefix + msg, where);
}

TensorDesc describe(const onnx::ValueInfoProto& v, std::string_view what) {
  TensorDesc d;
  d.name = v.name();
  if (v.has_type()) {
    if (!v.type().has_tensor_type())
      fail("{} '{}' is not a tensor: sequence, map and optional values are not supported", what, v.name());
    const auto& tt = v.type().tensor_type();
    if (tt.elem_type() != 0) {
      if (tt.elem_type() == onnx::TensorProto::STRING)
        fail("{} '{}' holds strings, which the evaluator does not support", what, v.name());
      d.dtype = dtype_from_onnx(tt.elem_type());
    }
    if (tt.has_shape()) {
      d.has_shape = true;
      for (const auto& dim : tt.shape().dim()) {
        if (dim.has_dim_value())
          d.shape.emplace_back(static_cast<int64_t>(dim.dim_value()));
        else
          d.shape.emplace_back(dim.dim_param());
      }
    }
  }
  d.type = tensor_type_text(d.dtype);
  return d;
}

std::string dims_text(const std::vector<Dim>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    if (const auto* v = std::get_if<int64_t>(&dims[i]))
      s += std::to_string(*v);
    else
      s += "'" + std::get<std::string>(dims[i]) + "'";
  }
  return s + "]";
}

// The fixed dimensions a declaration gives match the shape.
bool fits_shape(const TensorDesc& d, const Shape& shape) {
  if (!d.has_shape) return true;
  if (shape.size() != d.shape.size()) return false;
  for (size_t i = 0; i < d.shape.size(); ++i)
    if (const auto* v = std::get_if<int64_t>(&d.shape[i]); v && *v != shape[i]) return false;
  return true;
}

// The declaration's type, when it gives one, and its fixed dimensions match: check_feed then
// has nothing to say.
bool fits_declared(const TensorDesc& d, DType dtype, const Shape& shape) {
  return (!d.dtype || *d.dtype == dtype) && fits_shape(d, shape);
}

// A feed against its declared type: element type and fixed dimensions must match.
// `reader` names the node that reads it (" (read by ...)" or "").
void check_feed(const TensorDesc& d, const Array& a, const std::string& reader) {
  if (d.dtype && *d.dtype != a.dtype())
    fail("input '{}' expects {}, got an array of {}{}", d.name, d.type, dtype_name(a.dtype()), reader);
  if (!fits_shape(d, a.shape()))
    fail("input '{}' expects shape {}, got an array of shape {}{}", d.name, dims_text(d.shape), shape_str(a.shape()),
         reader);
}

// " (read by <op>('<name>'))" for the first node reading the slot, "" when none does.
std::string read_by(const GraphPlan& g, int slot) {
  const int reader = g.first_reader[static_cast<size_t>(slot)];
  if (reader < 0) return "";
  const onnx::NodeProto& n = *g.nodes[static_cast<size_t>(reader)].node;
  return fmt::format(" (read by {}('{}'))", n.op_type(), n.name());
}

}  // namespace

std::string tensor_type_text(std::optional<DType> dtype) {
  if (!dtype) return "tensor(undefined)";
  switch (*dtype) {
    case DType::float32: return "tensor(float)";
    case DType::float64: return "tensor(double)";
    case DType::string: return "tensor(string)";
    default: return fmt::format("tensor({})", dtype_name(*dtype));
  }
}

namespace {

// What decides the sequence of buffers a run makes: the evaluator (arenas may be shared), the
// feed's shapes and types, the outputs.
void mix(uint64_t& h, uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); }

// An array's element type and shape mixed into `h`.
void mix_form(uint64_t& h, const Array& a) {
  mix(h, static_cast<uint64_t>(a.dtype()));
  for (int64_t d : a.shape()) mix(h, static_cast<uint64_t>(d));
  mix(h, a.shape().size());
}

uint64_t run_key(const void* evaluator, const Feed& feed, const std::vector<std::string>& output_names) {
  uint64_t h = reinterpret_cast<uintptr_t>(evaluator);
  for (const auto& [name, value] : feed) {
    mix(h, std::hash<std::string>{}(name));
    mix_form(h, value);
  }
  mix(h, output_names.size());
  for (const std::string& name : output_names) mix(h, std::hash<std::string>{}(name));
  return h;
}

}  // namespace

struct Evaluator::Impl {
  // A run dropped plain constants: their pages go back to the system once it ends.
  mutable std::atomic<bool> taken_over{false};
  // The per-run results of a Conv with its observing Clip, kept for the next such Conv (a run
  // alongside makes its own).
  struct ClipRuns {
    std::mutex mu;
    std::vector<BlockExtremes> slots;
  };
  mutable ClipRuns clip_runs;
  // Storage of the runs' values; the buffers handed out keep it alive.
  std::shared_ptr<ActivationArena> arena;
  onnx::ModelProto model;
  EvaluatorOptions options;
  int opset = 0;
  std::unique_ptr<GraphPlan> top;
  std::unordered_map<const onnx::GraphProto*, std::unique_ptr<GraphPlan>> subplans;
  std::unordered_map<std::string, TensorDesc> declared;  // every top-level graph input

  // The main graph's node at `position` in the model's node list; null when folded or none.
  const NodePlan* top_node(int position) const {
    for (const NodePlan& np : top->nodes)
      if (np.position == position) return &np;
    return nullptr;
  }

  // ---- compilation --------------------------------------------------------------------

  Array load_initializer(onnx::TensorProto& t) {
    const bool external = t.data_location() == onnx::TensorProto::EXTERNAL;
    const LongLivedBuffers long_lived;
    Array a;
    if (holds_data(t)) {
      a = to_array(t);
    } else if (std::optional<Array> held = options.weight_lookup ? options.weight_lookup(t.name()) : std::nullopt) {
      a = *held;
    } else if (!external) {
      a = to_array(t);  // no elements, or a clear error about the missing data
    } else {
      fail("initializer '{}' keeps its data in an external file that no weight store holds", t.name());
    }
    drop_data(t);
    a.set_readonly();
    return a;
  }

  // `name` is the model's string: the plan keeps a view of it.
  static int add_slot(GraphPlan& g, const std::string& name) {
    auto [it, fresh] = g.slot_of.emplace(name, static_cast<int>(g.names.size()));
    if (fresh) {
      g.names.push_back(&name);
      g.init.emplace_back();
      g.is_input.push_back(false);
      g.producer.push_back(-1);
      g.first_reader.push_back(-1);
    }
    return it->second;
  }

  // The slot of `name` seen from graph g; names of enclosing graphs are recorded as g's
  // free names. Fails when no graph in scope defines it.
  static std::optional<ValueRef> resolve(GraphPlan& g, const std::string& name) {
    int up = 0;
    for (const GraphPlan* p = &g; p; p = p->parent, ++up) {
      auto it = p->slot_of.find(name);
      if (it == p->slot_of.end()) continue;
      if (up > 0 && g.free_set.insert(name).second) g.free_names.push_back(name);
      return ValueRef{up, it->second};
    }
    return std::nullopt;
  }

  void resolve_kernel(NodePlan& np) {
    const onnx::NodeProto& n = *np.node;
    if (options.custom_op) {
      switch (options.custom_op(n)) {
        case CustomOp::kernel: np.custom = true; return;
        case CustomOp::no_kernel: fail_node(n, fmt::format("no reference kernel for {}", n.op_type()));
        case CustomOp::none: break;
      }
    }
    if (!is_default_domain(n.domain()))
      fail_node(n, fmt::format("operator {} of domain '{}' is not supported", n.op_type(), n.domain()));
    if (opset == 0) fail_node(n, "the model imports no opset of the default domain");
    if (const KernelEntry* e = find_entry(n.op_type(), opset)) {
      np.fn = e->fn;
      np.channels_last = e->channels_last;
      return;
    }
    const std::vector<int> versions = kernel_versions(n.op_type());
    if (versions.empty()) fail_node(n, fmt::format("operator {} is not supported", n.op_type()));
    fail_node(n, fmt::format("operator {} is not supported at opset {} (served from opset {})", n.op_type(), opset,
                             versions.front()));
  }

  // The small values of the main graph's Constant nodes (up to what their kernel keeps between
  // runs), made once here and held as initializers: the runs, which prune every node no output
  // needs, then have no entry for them (MobileNetV2's seventy Clip bounds, 40 to 60 us a run
  // at one thread and at fifteen). A node whose value cannot be made stays, to fail if it runs,
  // and so does a sparse one (its dense value, which may be far larger than the model, is made
  // only when a run needs it).
  void fold_constants(GraphPlan& g, std::vector<NodePlan>& plans) const {
    constexpr size_t kFoldedBytes = size_t{64} << 10;
    for (NodePlan& np : plans) {
      const onnx::NodeProto& n = *np.node;
      if (np.custom || !np.fn || n.op_type() != "Constant" || n.input_size() != 0 || np.outputs.size() != 1 ||
          np.outputs[0] < 0 || find_attr(n, "sparse_value"))
        continue;
      std::optional<Array> value;
      try {
        KernelContext ctx(n, opset, BorrowedInputs{}, SubgraphRunner{});
        np.fn(ctx);
        if (ctx.outputs.size() == 1) value = std::move(ctx.outputs[0]);
      } catch (const ValueError&) {
        continue;
      }
      if (!value || value->nbytes() > kFoldedBytes) continue;
      const size_t s = static_cast<size_t>(np.outputs[0]);
      value->set_readonly();
      auto c = std::make_unique<Constant>();
      c->dtype = value->dtype();
      c->plain = std::move(*value);
      g.init[s] = std::move(c);
      g.producer[s] = -1;
    }
  }

  // An Identity of a constant becomes a constant on the same buffer that shares its forms;
  // the node (now never needed) reads nothing, so that each of the value's readers may be the
  // sole reader of its own constant.
  static void fold_identities(GraphPlan& g, std::vector<NodePlan>& plans) {
    for (NodePlan& np : plans) {
      if (np.custom || !np.fn || np.node->op_type() != "Identity" || np.inputs.size() != 1 || np.outputs.size() != 1 ||
          np.outputs[0] < 0)
        continue;
      const ValueRef r = np.inputs[0];
      if (r.slot < 0 || r.up != 0 || g.is_input[static_cast<size_t>(r.slot)]) continue;
      const Constant* from = g.init[static_cast<size_t>(r.slot)].get();
      if (!from || !from->plain) continue;
      auto c = std::make_unique<Constant>();
      c->plain = from->plain;
      c->dtype = from->dtype;
      c->forms = from->forms;
      const size_t s = static_cast<size_t>(np.outputs[0]);
      g.init[s] = std::move(c);
      g.producer[s] = -1;
      g.identities.emplace_back(r.slot, np.outputs[0]);
      np.inputs[0] = ValueRef{};
    }
  }

  // The slot of `name` keeps its name in the plan's own store: the message holding `name` may
  // go.
  static void keep_name(GraphPlan& g, std::string& name) {
    auto it = g.slot_of.find(name);
    if (it == g.slot_of.end() || g.names[static_cast<size_t>(it->second)] != &name) return;
    const int s = it->second;
    g.slot_of.erase(it);
    g.own_names.push_back(std::move(name));
    g.names[static_cast<size_t>(s)] = &g.own_names.back();
    g.slot_of.emplace(g.own_names.back(), s);
  }

  // The nodes folded into constants, which no run needs (the runs prune every node that no
  // output needs), leave the plan before it is sorted, and their messages leave the model.
  static void drop_folded(GraphPlan& g, onnx::GraphProto& graph, std::vector<NodePlan>& plans) {
    std::vector<int> index(plans.size(), -1);
    std::vector<bool> folded(static_cast<size_t>(graph.node_size()), false);
    size_t kept = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
      NodePlan& np = plans[i];
      if (np.outputs.size() == 1 && np.outputs[0] >= 0 && g.producer[static_cast<size_t>(np.outputs[0])] < 0) {
        folded[static_cast<size_t>(np.position)] = true;
        continue;
      }
      index[i] = static_cast<int>(kept);
      if (kept != i) plans[kept] = std::move(np);
      ++kept;
    }
    plans.resize(kept);
    for (int& p : g.producer)
      if (p >= 0) p = index[static_cast<size_t>(p)];
    // The kept nodes' messages stay where they are (the plans point at them); the positions
    // stay those of the model's list.
    auto* nodes = graph.mutable_node();
    int w = 0;
    for (int i = 0; i < nodes->size(); ++i) {
      if (folded[static_cast<size_t>(i)]) {
        for (std::string& out : *nodes->Mutable(i)->mutable_output()) keep_name(g, out);
        continue;
      }
      nodes->SwapElements(w++, i);
    }
    nodes->DeleteSubrange(w, nodes->size() - w);
  }

  // The initializers' messages (their data already decoded and dropped) and the graph's value
  // annotations, which no run reads, leave the model.
  static void drop_initializers(GraphPlan& g, onnx::GraphProto& graph) {
    for (onnx::TensorProto& t : *graph.mutable_initializer()) keep_name(g, *t.mutable_name());
    google::protobuf::RepeatedPtrField<onnx::TensorProto>().Swap(graph.mutable_initializer());
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>().Swap(graph.mutable_value_info());
  }

  GraphPlan& compile(onnx::GraphProto& graph, const GraphPlan* parent) {
    auto owned = std::make_unique<GraphPlan>();
    GraphPlan& g = *owned;
    if (parent)
      subplans.emplace(&graph, std::move(owned));
    else
      top = std::move(owned);
    g.graph = &graph;
    g.parent = parent;

    // At most one slot per graph input, initializer and node output: the per-slot tables are
    // made at that size, not at the doubling capacities of growth.
    size_t most_slots = static_cast<size_t>(graph.input_size() + graph.initializer_size());
    for (const onnx::NodeProto& n : graph.node()) most_slots += static_cast<size_t>(n.output_size());
    g.slot_of.reserve(most_slots);
    g.names.reserve(most_slots);
    g.init.reserve(most_slots);
    g.is_input.reserve(most_slots);
    g.producer.reserve(most_slots);
    g.first_reader.reserve(most_slots);
    for (const auto& v : graph.input()) {
      const int s = add_slot(g, v.name());
      g.is_input[static_cast<size_t>(s)] = true;
      g.input_slots.push_back(s);
    }
    for (auto& t : *graph.mutable_initializer()) {
      const int s = add_slot(g, t.name());
      try {
        auto c = std::make_unique<Constant>();
        c->plain = load_initializer(t);
        c->dtype = c->plain->dtype();
        g.init[static_cast<size_t>(s)] = std::move(c);
      } catch (const ValueError& e) {
        fail("initializer '{}': {}", t.name(), e.what());
      }
    }
    const int n_nodes = graph.node_size();
    for (int i = 0; i < n_nodes; ++i) {
      const onnx::NodeProto& n = graph.node(i);
      for (const std::string& out : n.output()) {
        if (out.empty()) continue;
        auto it = g.slot_of.find(out);
        if (it != g.slot_of.end()) {
          const int s = it->second;
          if (g.producer[static_cast<size_t>(s)] >= 0)
            fail_node(n, fmt::format("output '{}' is also produced by {}('{}')", out,
                                     graph.node(g.producer[static_cast<size_t>(s)]).op_type(),
                                     graph.node(g.producer[static_cast<size_t>(s)]).name()));
          fail_node(n, fmt::format("output '{}' is also an input or initializer of the graph", out));
        }
        g.producer[static_cast<size_t>(add_slot(g, out))] = i;
      }
    }

    std::vector<NodePlan> plans(static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
      onnx::NodeProto& n = *graph.mutable_node(i);
      NodePlan& np = plans[static_cast<size_t>(i)];
      np.node = &n;
      np.position = i;
      resolve_kernel(np);
      for (const std::string& in : n.input()) {
        if (in.empty()) {
          np.inputs.push_back(ValueRef{});
          continue;
        }
        const std::optional<ValueRef> r = resolve(g, in);
        if (!r) fail_node(n, fmt::format("input '{}' is produced by no node and is no graph input or initializer", in));
        np.inputs.push_back(*r);
      }
      for (const std::string& out : n.output()) np.outputs.push_back(out.empty() ? -1 : g.slot_of.at(out));
      for (auto& a : *n.mutable_attribute()) {
        std::vector<onnx::GraphProto*> subs;
        if (a.has_g()) subs.push_back(a.mutable_g());
        for (auto& sg : *a.mutable_graphs()) subs.push_back(&sg);
        for (onnx::GraphProto* sg : subs) {
          np.has_subgraphs = true;
          GraphPlan* sub;
          try {
            sub = &compile(*sg, &g);
          } catch (const ValueError& e) {
            rethrow_for(n, fmt::format("sub-graph '{}': {}", a.name(), e.what()).c_str());
          }
          for (const std::string& name : sub->free_names) np.captures.push_back(*resolve(g, name));
        }
      }
    }
    // An observable run makes every value of the main graph: no node is pruned or fused.
    const bool observed = parent == nullptr && (options.observable || options.node_by_node);
    if (parent == nullptr && !observed) {
      fold_constants(g, plans);
      fold_identities(g, plans);
      drop_folded(g, graph, plans);
    }
    if (parent == nullptr) drop_initializers(g, graph);
    sort_nodes(g, plans);

    for (const auto& v : graph.output()) {
      const std::optional<ValueRef> r = resolve(g, v.name());
      if (!r) fail("graph output '{}' is produced by no node and is no graph input or initializer", v.name());
      g.outputs.push_back(*r);
    }
    plan_layouts(g, observed, parent == nullptr && options.node_by_node, parent == nullptr && options.held_outputs);
    g.observed_by_reader.assign(g.names.size(), false);
    g.chain_of.assign(g.nodes.size(), -1);
    if (parent == nullptr && options.observable && !options.node_by_node) {
      plan_observed_clips(g, opset);
      plan_observed_chains(g, opset);
    }
    g.full = schedule(g, g.outputs, /*prune=*/parent == nullptr && !observed);
    g.holds_cl = observed || (parent == nullptr && options.held_outputs);
    return g;
  }

  // Kahn's algorithm; among ready nodes the one first in the model goes first, so a sorted
  // model keeps its order.
  static void sort_nodes(GraphPlan& g, std::vector<NodePlan>& plans) {
    const size_t n = plans.size();
    std::vector<std::vector<int>> users(n);
    std::vector<int> pending(n, 0);
    for (size_t i = 0; i < n; ++i) {
      std::unordered_set<int> deps;
      auto add = [&](const ValueRef& r) {
        if (r.slot < 0 || r.up != 0) return;
        const int p = g.producer[static_cast<size_t>(r.slot)];
        if (p >= 0) deps.insert(p);
      };
      for (const ValueRef& r : plans[i].inputs) add(r);
      for (const ValueRef& r : plans[i].captures) add(r);
      pending[i] = static_cast<int>(deps.size());
      for (int p : deps) users[static_cast<size_t>(p)].push_back(static_cast<int>(i));
    }
    std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
    for (size_t i = 0; i < n; ++i)
      if (pending[i] == 0) ready.push(static_cast<int>(i));
    std::vector<int> new_index(n, -1);
    g.nodes.reserve(n);
    while (!ready.empty()) {
      const int i = ready.top();
      ready.pop();
      new_index[static_cast<size_t>(i)] = static_cast<int>(g.nodes.size());
      g.nodes.push_back(std::move(plans[static_cast<size_t>(i)]));
      for (int u : users[static_cast<size_t>(i)])
        if (--pending[static_cast<size_t>(u)] == 0) ready.push(u);
    }
    if (g.nodes.size() != n) {
      for (size_t i = 0; i < n; ++i)
        if (new_index[i] < 0) fail_node(*plans[i].node, "the graph has a cycle through this node");
    }
    for (int& p : g.producer)
      if (p >= 0) p = new_index[static_cast<size_t>(p)];
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      for (const ValueRef& r : g.nodes[i].inputs)
        if (r.slot >= 0 && r.up == 0 && g.first_reader[static_cast<size_t>(r.slot)] < 0)
          g.first_reader[static_cast<size_t>(r.slot)] = static_cast<int>(i);
      for (const ValueRef& r : g.nodes[i].captures)
        if (r.up == 0 && g.first_reader[static_cast<size_t>(r.slot)] < 0)
          g.first_reader[static_cast<size_t>(r.slot)] = static_cast<int>(i);
    }
  }

  // Fusion candidates of every node, and the values to hold channels-last: those whose every
  // reader takes them (a node registered so, or a step fused after one).
  // `held_outputs`: a graph output that no node reads takes the form its producer makes.
  static void plan_layouts(GraphPlan& g, bool no_fusion, bool node_by_node, bool held_outputs) {
    const size_t n_slots = g.names.size();
    std::vector<std::vector<int>> readers(n_slots);
    std::vector<bool> escapes(n_slots, false);
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      for (const ValueRef& r : g.nodes[i].inputs)
        if (r.slot >= 0 && r.up == 0) {
          auto& list = readers[static_cast<size_t>(r.slot)];
          if (list.empty() || list.back() != static_cast<int>(i)) list.push_back(static_cast<int>(i));
        }
      for (const ValueRef& r : g.nodes[i].captures)
        if (r.up == 0) escapes[static_cast<size_t>(r.slot)] = true;
    }
    const std::vector<bool> captured = escapes;
    for (const ValueRef& r : g.outputs)
      if (r.up == 0) escapes[static_cast<size_t>(r.slot)] = true;
    FusionGraph fg;
    for (const NodePlan& np : g.nodes) fg.nodes.push_back(np.node);
    fg.readers = [&](const std::string& name) {
      auto it = g.slot_of.find(name);
      return it == g.slot_of.end() ? std::vector<int>{} : readers[static_cast<size_t>(it->second)];
    };
    fg.escapes = [&](const std::string& name) {
      auto it = g.slot_of.find(name);
      return it == g.slot_of.end() || escapes[static_cast<size_t>(it->second)];
    };
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      NodePlan& np = g.nodes[i];
      if ((node_by_node || no_fusion) && !np.custom && np.fn && np.node->op_type() == "Conv") {
        const std::vector<int> group = fusion_group(fg, static_cast<int>(i));
        if (group.size() == 1) {
          const NodePlan& act = g.nodes[static_cast<size_t>(group[0])];
          const std::string& op = act.node->op_type();
          if (!act.custom && act.fn && (op == "Relu" || op == "Clip" || op == "Add")) np.act_after = group[0];
        }
        const auto plain_node = [&](size_t m, const char* op) {
          const NodePlan& p = g.nodes[static_cast<size_t>(group[m])];
          return !p.custom && p.fn && p.node->op_type() == op;
        };
        if (!group.empty() && group.size() <= 2 && plain_node(0, "Add")) {
          np.residual_add = group[0];
          if (group.size() == 2 && plain_node(1, "Relu")) np.residual_relu = group[1];
        }
      }
      if (np.custom || !np.fn || no_fusion) continue;
      np.fusion = fusion_group(fg, static_cast<int>(i));
      for (int m : np.fusion)
        if (g.nodes[static_cast<size_t>(m)].custom) np.fusion.clear();
      if (np.channels_last)
        for (int m : np.fusion) g.nodes[static_cast<size_t>(m)].in_cl_group = true;
    }
    // Unfused, an element-wise node between channels-last kernels keeps their form: its
    // input and output stay channels-last. Node by node, whatever reads its output (a reader
    // that takes the plain form converts it). Otherwise only when every reader of its output
    // is a convolution (whose results do not depend on the form of its input) or another such
    // node: a pooling or a reduction sums in the order of the form it reads.
    if (node_by_node)
      for (NodePlan& np : g.nodes) np.layout_free = !np.custom && np.fn && layout_free_op(*np.node);
    else if (no_fusion)
      for (size_t i = g.nodes.size(); i-- > 0;) {
        NodePlan& np = g.nodes[i];
        if (np.custom || !np.fn || np.channels_last || np.outputs.size() != 1 || np.outputs[0] < 0 ||
            !layout_free_op(*np.node))
          continue;
        const size_t out = static_cast<size_t>(np.outputs[0]);
        if (escapes[out] || readers[out].empty()) continue;
        np.layout_free = np.in_cl_group = std::all_of(readers[out].begin(), readers[out].end(), [&](int r) {
          const NodePlan& reader = g.nodes[static_cast<size_t>(r)];
          return reader.layout_free || (reader.channels_last && !reader.custom && reader.node->op_type() == "Conv");
        });
      }
    // Held outputs: an unfused element-wise node that makes a graph output no node reads
    // runs on its inputs in the form they are held, and so does one whose every reader is such
    // a node (an Add before its Relu), readers first.
    if (held_outputs && !node_by_node && !no_fusion)
      for (size_t i = g.nodes.size(); i-- > 0;) {
        NodePlan& np = g.nodes[i];
        if (np.custom || !np.fn || np.channels_last || !np.fusion.empty() || np.outputs.size() != 1 ||
            np.outputs[0] < 0 || !layout_free_op(*np.node))
          continue;
        const size_t out = static_cast<size_t>(np.outputs[0]);
        if (escapes[out] ? !captured[out] && readers[out].empty()
                         : !readers[out].empty() && std::all_of(readers[out].begin(), readers[out].end(), [&](int r) {
                             return g.nodes[static_cast<size_t>(r)].layout_free;
                           }))
          np.layout_free = true;
      }
    for (size_t s = 0; s < n_slots; ++s)
      if (g.init[s]) g.init[s]->sole_reader = !escapes[s] && readers[s].size() == 1;
    // A constant read by folded Identity nodes alone: its readers read their own constants.
    for (const auto& [from, to] : g.identities) {
      const size_t s = static_cast<size_t>(from);
      if (readers[s].empty() && !escapes[s]) {
        Constant& c = *g.init[s];
        c.dropped_shape = c.plain->shape();
        c.plain.reset();
      }
    }
    g.prefers_cl.assign(n_slots, false);
    for (size_t s = 0; s < n_slots; ++s) {
      if (escapes[s] || readers[s].empty() || g.init[s] || g.is_input[s]) continue;
      g.prefers_cl[s] = std::all_of(readers[s].begin(), readers[s].end(), [&](int r) {
        const NodePlan& np = g.nodes[static_cast<size_t>(r)];
        return np.channels_last || np.in_cl_group || np.layout_free;
      });
    }
    if (held_outputs)
      for (const ValueRef& r : g.outputs) {
        const size_t s = static_cast<size_t>(r.slot);
        if (r.up == 0 && readers[s].empty() && !captured[s] && !g.init[s] && !g.is_input[s]) g.prefers_cl[s] = true;
      }
    // A convolution's results do not depend on the form of its input, nor do those of a node
    // that reads the plain form (converted for it), an element-wise one, a Shape, a Slice
    // (which copies) or a MaxPool (either form's kernel takes each window's maximum in the
    // reference's order); another pooling or a reduction held channels-last sums in another
    // order.
    g.reads_any_form.assign(n_slots, false);
    for (size_t s = 0; s < n_slots; ++s)
      g.reads_any_form[s] = !captured[s] && std::all_of(readers[s].begin(), readers[s].end(), [&](int r) {
        const NodePlan& np = g.nodes[static_cast<size_t>(r)];
        const std::string& op = np.node->op_type();
        return np.custom || !np.channels_last || op == "Conv" || op == "Shape" || op == "Slice" ||
               (op == "MaxPool" && is_default_domain(np.node->domain())) || layout_free_op(*np.node);
      });
  }

  // The Clips and Relus of an observed run that reduce their input as they read it: its only
  // reader, made by a node of the main graph (no custom operator), no graph output.
  static void plan_observed_clips(GraphPlan& g, int opset) {
    std::vector<int> reads(g.names.size(), 0);
    for (const NodePlan& np : g.nodes) {
      for (const ValueRef& r : np.inputs)
        if (r.slot >= 0 && r.up == 0) ++reads[static_cast<size_t>(r.slot)];
      for (const ValueRef& r : np.captures)
        if (r.up == 0) reads[static_cast<size_t>(r.slot)] += 2;
    }
    for (const ValueRef& r : g.outputs)
      if (r.up == 0) reads[static_cast<size_t>(r.slot)] += 2;
    for (NodePlan& np : g.nodes) {
      const onnx::NodeProto& n = *np.node;
      // Clip's bounds are attributes before opset 11.
      const bool clip = n.op_type() == "Clip" && opset >= 11, relu = n.op_type() == "Relu" && np.inputs.size() == 1;
      if (np.custom || !np.fn || !(clip || relu) || !is_default_domain(n.domain()) || np.outputs.size() != 1 ||
          np.outputs[0] < 0 || np.inputs.empty() || np.inputs.size() > 3 || np.inputs[0].slot < 0 ||
          np.inputs[0].up != 0)
        continue;
      const auto in = static_cast<size_t>(np.inputs[0].slot);
      const int maker = g.producer[in];
      // A maker of one output: its values keep their order among the node's values.
      if (maker < 0 || reads[in] != 1 || g.nodes[static_cast<size_t>(maker)].custom ||
          g.nodes[static_cast<size_t>(maker)].outputs.size() != 1)
        continue;
      np.observes_input = true;
      np.input_maker = g.nodes[static_cast<size_t>(maker)].position;
      g.observed_by_reader[in] = true;
    }
  }

  // The step a node would be in an observed chain: a float32-capable element-wise operator of
  // the default domain with all its inputs given (binary ones broadcasting as numpy does).
  static std::optional<ChainOp> chain_op(const NodePlan& np, int opset) {
    const onnx::NodeProto& n = *np.node;
    if (np.custom || !np.fn || np.has_subgraphs || !is_default_domain(n.domain()) || np.outputs.size() != 1 ||
        np.outputs[0] < 0)
      return std::nullopt;
    for (const ValueRef& r : np.inputs)
      if (r.slot < 0 || r.up != 0) return std::nullopt;
    const std::string& op = n.op_type();
    if (op == "Erf") return np.inputs.size() == 1 ? std::optional(ChainOp::erf) : std::nullopt;
    if (np.inputs.size() != 2 || opset < 7) return std::nullopt;
    if (op == "Add") return ChainOp::add;
    if (op == "Sub") return ChainOp::sub;
    if (op == "Mul") return ChainOp::mul;
    if (op == "Div") return ChainOp::div;
    return std::nullopt;
  }

  // The chains of an observed run: from each element-wise node, the longest run of them
  // (Constant nodes between) whose values but the last are read within the run alone; the
  // values of other nodes that members alone read are reduced in the chain's pass.
  static void plan_observed_chains(GraphPlan& g, int opset) {
    constexpr size_t kMaxSteps = 8;
    const size_t n_slots = g.names.size();
    std::vector<std::vector<int>> readers(n_slots);
    std::vector<bool> escapes(n_slots, false);
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      for (const ValueRef& r : g.nodes[i].inputs)
        if (r.slot >= 0 && r.up == 0) readers[static_cast<size_t>(r.slot)].push_back(static_cast<int>(i));
      for (const ValueRef& r : g.nodes[i].captures)
        if (r.up == 0) escapes[static_cast<size_t>(r.slot)] = true;
    }
    for (const ValueRef& r : g.outputs)
      if (r.up == 0) escapes[static_cast<size_t>(r.slot)] = true;
    const auto read_within = [&](int slot, const std::vector<int>& members) {
      const auto s = static_cast<size_t>(slot);
      return !escapes[s] && !g.observed_by_reader[s] && std::all_of(readers[s].begin(), readers[s].end(), [&](int r) {
        return std::find(members.begin(), members.end(), r) != members.end();
      });
    };
    const auto is_constant_node = [&](const NodePlan& np) {
      return !np.custom && np.inputs.empty() && np.node->op_type() == "Constant" &&
             is_default_domain(np.node->domain());
    };
    for (size_t i = 0; i < g.nodes.size();) {
      if (!chain_op(g.nodes[i], opset)) {
        ++i;
        continue;
      }
      std::vector<int> run{static_cast<int>(i)};
      for (size_t j = i + 1; j < g.nodes.size() && run.size() < kMaxSteps; ++j) {
        if (chain_op(g.nodes[j], opset))
          run.push_back(static_cast<int>(j));
        else if (!is_constant_node(g.nodes[j]))
          break;
      }
      for (; run.size() > 1; run.pop_back()) {
        const std::vector<int> inner(run.begin(), run.end() - 1);
        if (std::all_of(inner.begin(), inner.end(),
                        [&](int m) { return read_within(g.nodes[static_cast<size_t>(m)].outputs[0], run); }))
          break;
      }
      ObservedChain c;
      c.members = run;
      for (int m : run)
        for (const ValueRef& r : g.nodes[static_cast<size_t>(m)].inputs) {
          const int maker = g.producer[static_cast<size_t>(r.slot)];
          if (maker < 0 || std::find(run.begin(), run.end(), maker) != run.end() ||
              std::find(c.observed.begin(), c.observed.end(), r.slot) != c.observed.end())
            continue;
          const NodePlan& p = g.nodes[static_cast<size_t>(maker)];
          // A maker of one output whose value it would show itself (not a Clip reducing its
          // input, not a Constant: a single value).
          if (p.custom || p.outputs.size() != 1 || p.observes_input || is_constant_node(p) || !read_within(r.slot, run))
            continue;
          c.observed.push_back(r.slot);
        }
      for (int slot : c.observed) g.observed_by_reader[static_cast<size_t>(slot)] = true;
      for (int m : run) g.chain_of[static_cast<size_t>(m)] = static_cast<int>(g.chains.size());
      g.chains.push_back(std::move(c));
      i = static_cast<size_t>(run.back()) + 1;
    }
  }

  // The nodes that `outputs` depend on (every node when not pruning), with the last use
  // of each local value.
  static Schedule schedule(const GraphPlan& g, const std::vector<ValueRef>& outputs, bool prune) {
    const size_t n = g.nodes.size();
    std::vector<bool> needed(n, !prune);
    std::vector<bool> kept(g.names.size(), false);  // returned: never released
    std::vector<int> stack;
    for (const ValueRef& r : outputs) {
      if (r.up != 0) continue;
      kept[static_cast<size_t>(r.slot)] = true;
      const int p = g.producer[static_cast<size_t>(r.slot)];
      if (p >= 0 && !needed[static_cast<size_t>(p)]) {
        needed[static_cast<size_t>(p)] = true;
        stack.push_back(p);
      }
    }
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      auto visit = [&](const ValueRef& r) {
        if (r.slot < 0 || r.up != 0) return;
        const int p = g.producer[static_cast<size_t>(r.slot)];
        if (p >= 0 && !needed[static_cast<size_t>(p)]) {
          needed[static_cast<size_t>(p)] = true;
          stack.push_back(p);
        }
      };
      for (const ValueRef& r : g.nodes[static_cast<size_t>(i)].inputs) visit(r);
      for (const ValueRef& r : g.nodes[static_cast<size_t>(i)].captures) visit(r);
    }
    // Fusion groups whose members are all needed and whose inner values (every output but
    // the last step's) are not returned.
    std::vector<int> head_of(n, -1);
    auto returns_any = [&](const NodePlan& p) {
      return std::any_of(p.outputs.begin(), p.outputs.end(),
                         [&](int o) { return o >= 0 && kept[static_cast<size_t>(o)]; });
    };
    for (size_t i = 0; i < n; ++i) {
      const std::vector<int>& f = g.nodes[i].fusion;
      if (!needed[i] || f.empty() || head_of[i] >= 0 || returns_any(g.nodes[i])) continue;
      bool ok = true;
      for (size_t k = 0; ok && k < f.size(); ++k) {
        const size_t m = static_cast<size_t>(f[k]);
        ok = needed[m] && head_of[m] < 0 && (k + 1 == f.size() || !returns_any(g.nodes[m]));
      }
      if (!ok) continue;
      head_of[i] = static_cast<int>(i);
      for (int m : f) head_of[static_cast<size_t>(m)] = static_cast<int>(i);
    }
    Schedule s;
    std::vector<int> last(g.names.size(), -1);
    std::vector<bool> read(g.names.size(), false);
    for (size_t i = 0; i < n; ++i) {
      if (!needed[i]) continue;
      const int h = head_of[i];
      std::vector<int> members{static_cast<int>(i)};
      if (h >= 0) {
        const std::vector<int>& f = g.nodes[static_cast<size_t>(h)].fusion;
        if (static_cast<int>(i) != f.back()) continue;  // the group runs at its last step
        members = {h};
        members.insert(members.end(), f.begin(), f.end());
        s.steps.push_back(f);
      } else {
        s.steps.push_back({});
      }
      const int pos = static_cast<int>(s.order.size());
      s.order.push_back(members.front());
      auto use = [&](const ValueRef& r) {
        if (r.slot < 0 || r.up != 0) return;
        last[static_cast<size_t>(r.slot)] = pos;
        read[static_cast<size_t>(r.slot)] = true;
      };
      for (int m : members) {
        for (const ValueRef& r : g.nodes[static_cast<size_t>(m)].inputs) use(r);
        for (const ValueRef& r : g.nodes[static_cast<size_t>(m)].captures) use(r);
      }
      // Outputs nobody reads go right after their node.
      for (int m : members)
        for (int o : g.nodes[static_cast<size_t>(m)].outputs)
          if (o >= 0 && last[static_cast<size_t>(o)] < 0) last[static_cast<size_t>(o)] = pos;
    }
    {
      std::vector<std::vector<int>> release(s.order.size());
      for (size_t slot = 0; slot < g.names.size(); ++slot) {
        if (kept[slot] || last[slot] < 0) continue;
        release[static_cast<size_t>(last[slot])].push_back(static_cast<int>(slot));
      }
      for (const std::vector<int>& r : release) s.release.push_back(r);
    }
    s.order.shrink_to_fit();
    s.steps.shrink_to_fit();
    s.release.shrink_to_fit();
    for (int slot : g.input_slots)
      if ((read[static_cast<size_t>(slot)] || kept[static_cast<size_t>(slot)]) && !g.init[static_cast<size_t>(slot)])
        s.inputs_needed.push_back(slot);
    s.last_use.resize(s.order.size());
    s.step_last_use.resize(s.order.size());
    s.prefers_cl.resize(s.order.size());
    for (size_t k = 0; k < s.order.size(); ++k) {
      const NodePlan& head = g.nodes[static_cast<size_t>(s.order[k])];
      if (!head.channels_last || head.custom) continue;
      const int final_slot = s.steps[k].empty() ? -2 : g.nodes[static_cast<size_t>(s.steps[k].back())].outputs[0];
      for (size_t i = 0; i < head.outputs.size(); ++i) {
        const int slot = i == 0 && !s.steps[k].empty() ? final_slot : head.outputs[i];
        s.prefers_cl[k].push_back(slot >= 0 && g.prefers_cl[static_cast<size_t>(slot)]);
      }
    }
    for (size_t k = 0; k < s.order.size(); ++k) {
      std::vector<const NodePlan*> members{&g.nodes[static_cast<size_t>(s.order[k])]};
      for (int m : s.steps[k]) members.push_back(&g.nodes[static_cast<size_t>(m)]);
      // A value read twice in the entry (or by a sub-graph) is nobody's to overwrite.
      std::unordered_map<int, int> reads;
      for (const NodePlan* np : members) {
        for (const ValueRef& r : np->inputs)
          if (r.slot >= 0 && r.up == 0) ++reads[r.slot];
        for (const ValueRef& r : np->captures)
          if (r.up == 0) reads[r.slot] += 2;
      }
      for (size_t m = 0; m < members.size(); ++m) {
        std::vector<bool> lu;
        for (const ValueRef& r : members[m]->inputs)
          lu.push_back(r.slot >= 0 && r.up == 0 && !kept[static_cast<size_t>(r.slot)] && reads[r.slot] == 1 &&
                       last[static_cast<size_t>(r.slot)] == static_cast<int>(k));
        if (m == 0)
          s.last_use[k] = std::move(lu);
        else
          s.step_last_use[k].push_back(std::move(lu));
      }
    }
    s.clip_entry.resize(s.order.size());
    for (size_t k = 0; k < s.order.size(); ++k) s.clip_entry[k] = observing_clip_entry(g, s, k);
    return s;
  }

  // ---- execution ----------------------------------------------------------------------

  // The values of one graph's run: each held plain, channels-last or both; a constant taken
  // over by its reader is held by that reader alone.
  struct Frame {
    Frame* parent = nullptr;
    const GraphPlan* graph = nullptr;
    std::vector<std::optional<Array>> slots, cl;
    std::vector<std::shared_ptr<const HeldConstant>> held;
    std::vector<bool> fed;
    Frame& owner(const ValueRef& r) {
      Frame* f = this;
      for (int i = 0; i < r.up; ++i) f = f->parent;
      return *f;
    }
    // The plain form, converted from the channels-last one (and kept) when `make` is set.
    const Array* get(const ValueRef& r, bool make = true) {
      Frame& f = owner(r);
      auto& v = f.slots[static_cast<size_t>(r.slot)];
      if (!v && make && !f.cl.empty() && f.cl[static_cast<size_t>(r.slot)])
        v = from_channels_last(*f.cl[static_cast<size_t>(r.slot)]);
      if (!v && make && f.held[static_cast<size_t>(r.slot)]) v = f.held[static_cast<size_t>(r.slot)]->restore();
      return v ? &*v : nullptr;
    }
    // The model's constant at r, when the run did not replace it.
    Constant* constant(const ValueRef& r) {
      Frame& f = owner(r);
      const size_t s = static_cast<size_t>(r.slot);
      return f.graph && !f.fed[s] ? f.graph->init[s].get() : nullptr;
    }
    const Array* get_cl(const ValueRef& r) {
      Frame& f = owner(r);
      if (f.cl.empty()) return nullptr;
      auto& v = f.cl[static_cast<size_t>(r.slot)];
      return v ? &*v : nullptr;
    }
    // The channels-last place of `slot`, the places made for every slot on first use.
    std::optional<Array>& cl_place(size_t slot) {
      if (cl.empty()) cl.resize(slots.size());
      return cl[slot];
    }
    void release(int slot) {
      slots[static_cast<size_t>(slot)].reset();
      if (!cl.empty()) cl[static_cast<size_t>(slot)].reset();
      held[static_cast<size_t>(slot)].reset();
    }
  };

  struct RunState {
    const CustomKernel* custom;
    bool keep;
    const ValueObserver* observe = nullptr;  // the main graph's values, when observed
    const ValueSteps* steps = nullptr;       // between the main graph's nodes
  };

  // The fused steps of an entry with the values they read from outside the group (values
  // made inside the group are left out: they do not exist yet).
  std::vector<FusedStep> fused_steps(const GraphPlan& g, const NodePlan& head, std::span<const int> steps,
                                     const std::vector<std::vector<bool>>& step_last_use, Frame& frame) const {
    // A group holds a handful of nodes: its values are found by a scan.
    auto inner = [&](int slot) {
      if (std::find(head.outputs.begin(), head.outputs.end(), slot) != head.outputs.end()) return true;
      for (int m : steps) {
        const std::vector<int>& outs = g.nodes[static_cast<size_t>(m)].outputs;
        if (std::find(outs.begin(), outs.end(), slot) != outs.end()) return true;
      }
      return false;
    };
    std::vector<FusedStep> out;
    out.reserve(steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
      const NodePlan& np = g.nodes[static_cast<size_t>(steps[k])];
      FusedStep fs;
      fs.node = np.node;
      fs.last_use = step_last_use[k];
      fs.inputs.reserve(np.inputs.size());
      fs.inputs_cl.reserve(np.inputs.size());
      for (const ValueRef& r : np.inputs) {
        const bool outside = r.slot >= 0 && (r.up != 0 || !inner(r.slot));
        fs.inputs.push_back(outside ? frame.get(r, false) : nullptr);
        fs.inputs_cl.push_back(outside ? frame.get_cl(r) : nullptr);
        if (outside && !fs.inputs.back() && !fs.inputs_cl.back())
          fail_node(*np.node,
                    fmt::format("input '{}' has no value", np.node->input(static_cast<int>(fs.inputs.size() - 1))));
      }
      out.push_back(std::move(fs));
    }
    return out;
  }

  // Stores output i of a node from the kernel's plain or channels-last result.
  static void store_output(const NodePlan& np, size_t i, int slot, KernelContext& ctx, Frame& frame) {
    if (slot < 0) return;
    if (i < ctx.outputs_cl.size() && ctx.outputs_cl[i]) {
      frame.cl_place(static_cast<size_t>(slot)) = std::move(*ctx.outputs_cl[i]);
      frame.slots[static_cast<size_t>(slot)].reset();
      return;
    }
    if (i >= ctx.outputs.size())
      fail_node(*np.node,
                fmt::format("the kernel gave {} outputs, the node names {}", ctx.outputs.size(), np.outputs.size()));
    frame.slots[static_cast<size_t>(slot)] = std::move(ctx.outputs[i]);
    if (!frame.cl.empty()) frame.cl[static_cast<size_t>(slot)].reset();
  }

  // The reader of a constant keeps its own form of it: later runs give the reader that form.
  void take_over(Constant& c, const std::function<Array()>& restore) const {
    if (!c.sole_reader) return;
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.plain) return;
    c.held = std::make_shared<HeldConstant>(HeldConstant{c.plain->shape(), c.dtype, restore});
    c.plain.reset();
    taken_over.store(true, std::memory_order_relaxed);
  }

  // A layout-free node on channels-last inputs, its output stored channels-last: when it has
  // one named output, every input held only channels-last (all of one shape) or a single
  // value that broadcasts to no other shape. False, with nothing run, otherwise.
  bool run_on_channels_last(const NodePlan& np, const std::vector<bool>& last_use, Frame& frame, const RunState& st,
                            const ValueSteps::RunStep* out_step, bool* out_stepped) const {
    if (np.outputs.size() != 1 || np.outputs[0] < 0) return false;
    const size_t n_in = np.inputs.size();
    InputList<const Array*> inputs(n_in);
    const Shape* shape = nullptr;
    for (size_t i = 0; i < n_in; ++i) {
      const ValueRef& r = np.inputs[i];
      if (r.slot < 0) continue;
      const Array* cl = frame.get_cl(r);
      const Array* plain = frame.get(r, false);
      if (cl && !plain) {
        if (shape && *shape != cl->shape()) return false;
        shape = &cl->shape();
        inputs[i] = cl;
      } else if (plain && plain->size() == 1) {
        inputs[i] = plain;
      } else {
        return false;
      }
    }
    if (!shape) return false;
    for (size_t i = 0; i < n_in; ++i)
      if (inputs[i] && inputs[i]->ndim() > static_cast<int64_t>(shape->size())) return false;
    const onnx::NodeProto& n = *np.node;
    try {
      KernelContext ctx(n, opset, BorrowedInputs{inputs.span()}, nullptr);
      if (!st.keep) ctx.set_last_use(last_use);
      ctx.set_cache(np.cache.get());
      ctx.set_output_step(out_step);
      np.fn(ctx);
      if (out_stepped) *out_stepped = out_step && ctx.output_step_done;
      if (ctx.outputs.size() != 1 || ctx.outputs[0].shape() != *shape)
        fail_node(n, "an element-wise kernel changed the shape of its channels-last input");
      frame.cl_place(static_cast<size_t>(np.outputs[0])) = std::move(ctx.outputs[0]);
      frame.slots[static_cast<size_t>(np.outputs[0])].reset();
    } catch (const std::bad_alloc&) {
      throw OutOfMemory(node_prefix(n) + "out of memory");
    } catch (const std::exception& e) {
      rethrow_for(n, e.what());
    }
    return true;
  }

  // A float32 Clip (from opset 11) with constant bounds that reads a value for the last time,
  // held alone in one form, when the run's step on its output goes by runs of values: the
  // bounds (the Clip kernel's clip_value) and the step in one pass over each block, in the
  // value's own storage and form. False, with nothing run, otherwise.
  // A float32 Clip's bounds (none: the float range) when each given one is a single float32
  // value: a constant of the model, or with `constants_only` unset any value (a Constant
  // node's).
  static bool clip_bounds(const NodePlan& np, Frame& frame, bool constants_only, float (&bounds)[2]) {
    bounds[0] = std::numeric_limits<float>::lowest();
    bounds[1] = std::numeric_limits<float>::max();
    for (size_t i = 1; i < np.inputs.size(); ++i) {
      if (np.inputs[i].slot < 0) continue;
      const Array* b = frame.constant(np.inputs[i]) ? frame.get(np.inputs[i], false)
                       : constants_only             ? nullptr
                                                    : frame.get(np.inputs[i]);
      if (!b || b->dtype() != DType::float32 || b->size() != 1) return false;
      bounds[i - 1] = b->data<float>()[0];
    }
    return true;
  }

  // An observing Clip or Relu (`act`) on the n > 0 floats at x in place, as its kernel computes
  // it (clip to [lo, hi]), and their extremes before (`before`) and after.
  static FloatExtremes activation_extremes(const NodePlan& act, float* x, int64_t n, float lo, float hi,
                                           FloatExtremes& before) {
    return act.node->op_type() == "Relu" ? relu_extremes(x, n, before) : clip_extremes(x, n, lo, hi, before);
  }

  // The node's first input when it is held alone, as float32, in one layout only (`as_cl`:
  // channels-last): the Clips that work in its storage take it; null otherwise.
  static std::optional<Array>* float32_held_alone(const NodePlan& np, Frame& frame, bool& as_cl) {
    const size_t in = static_cast<size_t>(np.inputs[0].slot);
    as_cl = frame.cl[in] && !frame.slots[in];
    if (!as_cl && !(frame.slots[in] && !frame.cl[in])) return nullptr;
    std::optional<Array>& held = as_cl ? frame.cl[in] : frame.slots[in];
    if (held->dtype() != DType::float32 || !held->writable_alone()) return nullptr;
    return &held;
  }

  // Holds `out` as the node's one output, in the layout it was made in.
  static void hold_output(const NodePlan& np, Frame& frame, bool as_cl, Array out) {
    const size_t slot = static_cast<size_t>(np.outputs[0]);
    (as_cl ? frame.cl : frame.slots)[slot] = std::move(out);
    (as_cl ? frame.slots : frame.cl)[slot].reset();
  }

  bool clip_with_step(const NodePlan& np, const std::vector<bool>& last_use, Frame& frame, const RunState& st) const {
    const onnx::NodeProto& n = *np.node;
    if (st.keep || np.custom || !np.fn || opset < 11 || n.op_type() != "Clip" || !is_default_domain(n.domain()))
      return false;
    if (np.outputs.size() != 1 || np.outputs[0] < 0 || np.inputs.empty() || np.inputs.size() > 3 ||
        np.inputs[0].slot < 0 || np.inputs[0].up != 0 || last_use.empty() || !last_use[0])
      return false;
    float bounds[2];
    if (!clip_bounds(np, frame, /*constants_only=*/true, bounds)) return false;
    bool as_cl = false;
    std::optional<Array>* held = float32_held_alone(np, frame, as_cl);
    if (!held) return false;
    const std::optional<ValueSteps::RunStep> step = st.steps->output_run(np.position, 0);
    if (!step) return false;
    Array out = std::move(**held);
    held->reset();
    const float lo = bounds[0], hi = bounds[1];
    const int64_t total = out.size();
    constexpr int64_t kBlock = 2048;  // 8 KB: in the first-level cache from the bounds to the step
    parallel_for((total + kBlock - 1) / kBlock, grain_for(8 * kBlock), [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        const int64_t begin = b * kBlock, m = std::min(kBlock, total - begin);
        Array run(DType::float32, Shape{m}, out.buffer(), out.offset() + static_cast<size_t>(begin) * sizeof(float));
        float* p = run.mutable_data<float>();
        for (int64_t i = 0; i < m; ++i) p[i] = clip_value(p[i], lo, hi);
        if (*step) (*step)(run);
      }
    });
    hold_output(np, frame, as_cl, std::move(out));
    return true;
  }

  // An observed run's Clip or Relu (observes_input) on its float32 input held alone, in place,
  // block by block: the extremes of each block before and after the bounds, folded as min_max folds
  // them; false when the input or the bounds do not allow it (nothing done).
  bool clip_observing(const NodePlan& np, const std::vector<bool>& last_use, Frame& frame, Extremes& in_e,
                      Extremes& out_e) const {
    if (last_use.empty() || !last_use[0]) return false;
    float bounds[2];
    if (!clip_bounds(np, frame, /*constants_only=*/false, bounds)) return false;
    bool as_cl = false;
    std::optional<Array>* held = float32_held_alone(np, frame, as_cl);
    if (!held || (*held)->size() == 0 || (as_cl && (*held)->ndim() < 2)) return false;
    Array out = std::move(**held);
    held->reset();
    const float lo = bounds[0], hi = bounds[1];
    const int64_t total = out.size();
    // A zero extreme takes the sign of the first zero in plain order: each block whose input
    // has a zero extreme keeps the plain index of its first zero.
    const PlainIndex plain(out.shape(), as_cl);
    constexpr int64_t kBlock = 2048;  // 8 KB: in the first-level cache from one reduction to the other
    const int64_t n_blocks = (total + kBlock - 1) / kBlock;
    std::vector<BlockExtremes> blocks(static_cast<size_t>(2 * n_blocks));  // per block: input, output
    float* data = out.mutable_data<float>();
    parallel_for(n_blocks, grain_for(8 * kBlock), [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        const int64_t begin = b * kBlock, m = std::min(kBlock, total - begin);
        float* p = data + begin;
        // The input's first zero is sought before the bounds, in the block's few bytes.
        BlockExtremes& in = blocks[static_cast<size_t>(2 * b)];
        in = block_extremes(p, m, begin, plain);
        blocks[static_cast<size_t>(2 * b + 1)].e = activation_extremes(np, p, m, lo, hi, in.e);
      }
    });
    hold_clipped(np, frame, as_cl, std::move(out), blocks, in_e, out_e);
    return true;
  }

  // A Clip's output `out`, reduced by blocks (each block's input, then output, in `blocks`),
  // held as the node's output; its input's extremes and its own in `in_e` and `out_e`.
  static void hold_clipped(const NodePlan& clip, Frame& frame, bool as_cl, Array out,
                           std::span<const BlockExtremes> blocks, Extremes& in_e, Extremes& out_e) {
    in_e = fold_block_extremes(blocks, 0, 2);
    out_e = fold_block_extremes(blocks, 1, 2);
    if (out_e.min == 0 || out_e.max == 0) {  // the output's first zero, in the value written
      const double zero = first_plain_zero(out, as_cl);
      if (out_e.min == 0) out_e.min = zero;
      if (out_e.max == 0) out_e.max = zero;
    }
    hold_output(clip, frame, as_cl, std::move(out));
  }

  // The schedule entry of the Clip that alone reads the output of the Conv at entry k of an
  // observed run (observes_input), for its bounds and both reductions to run in the Conv's
  // kernel when that output is float32: the next entry, or the first after Constant nodes of
  // no input that may run before the Conv; -1 otherwise.
  static int observing_clip_entry(const GraphPlan& g, const Schedule& s, size_t k) {
    const NodePlan& np = g.nodes[static_cast<size_t>(s.order[k])];
    if (np.act_after < 0 || !s.steps[k].empty()) return -1;
    size_t j = k + 1;
    for (; j < s.order.size() && s.order[j] != np.act_after; ++j) {
      const NodePlan& c = g.nodes[static_cast<size_t>(s.order[j])];
      if (c.node->op_type() != "Constant" || !c.inputs.empty() || !c.captures.empty() || !s.steps[j].empty() ||
          (!g.chain_of.empty() && g.chain_of[static_cast<size_t>(s.order[j])] >= 0))
        return -1;
    }
    if (j >= s.order.size() || !s.steps[j].empty()) return -1;
    const NodePlan& clip = g.nodes[static_cast<size_t>(np.act_after)];
    const std::vector<bool>& last_use = s.last_use[j];
    if (!clip.observes_input || (clip.node->op_type() != "Clip" && clip.node->op_type() != "Relu") ||
        last_use.empty() || !last_use[0] || (!g.chain_of.empty() && g.chain_of[static_cast<size_t>(np.act_after)] >= 0))
      return -1;
    return static_cast<int>(j);
  }

  // The Conv at entry k and its observing Clip in one kernel: each run of the Conv's output,
  // as the kernel finishes it, reduced, clipped and reduced again, as clip_observing does it
  // over the whole value. The extremes in `in_e` and `out_e` and true, the Clip's output
  // held; false when the kernel did not take the step or a run's extreme is a zero (whose
  // sign comes from the first zero in plain order): the Conv's output then held unclipped,
  // for the Clip to run on its own.
  bool conv_with_observing_clip(const GraphPlan& g, const Schedule& s, size_t k, const NodePlan& clip, Frame& frame,
                                const RunState& st, Extremes& in_e, Extremes& out_e) const {
    const NodePlan& np = g.nodes[static_cast<size_t>(s.order[k])];
    float bounds[2];
    if (!clip_bounds(clip, frame, /*constants_only=*/false, bounds)) return false;
    const float lo = bounds[0], hi = bounds[1];
    // Per run: input, output (folded over its blocks of 8 KB, each reduced, clipped and
    // reduced again while in the first-level cache); a run past the last place is left
    // unclipped.
    constexpr size_t kRuns = 1024;
    constexpr int64_t kBlock = 2048;
    std::unique_lock<std::mutex> kept_runs(clip_runs.mu, std::try_to_lock);
    std::vector<BlockExtremes> own;
    std::vector<BlockExtremes>& runs = kept_runs.owns_lock() ? clip_runs.slots : own;
    runs.resize(2 * kRuns);  // each slot is written before it is read
    std::atomic<size_t> n_runs{0};
    std::atomic<bool> left{false}, clipped{false};  // a block left unclipped; one clipped
    const auto fold = [](FloatExtremes& to, const FloatExtremes& e) {
      to.min = e.min < to.min ? e.min : to.min;
      to.max = e.max > to.max ? e.max : to.max;
      to.nan |= e.nan;
    };
    const std::function<void(Array&)> step = [&](Array& run) {
      float* p = run.mutable_data<float>();
      const int64_t total = run.size();
      if (total <= 0 || n_runs.load(std::memory_order_relaxed) >= kRuns) {
        left.store(true, std::memory_order_relaxed);
        return;
      }
      FloatExtremes run_in, run_out;
      for (int64_t begin = 0; begin < total; begin += kBlock) {
        const int64_t m = std::min(kBlock, total - begin);
        FloatExtremes in = float_extremes(p + begin, m);
        if (!in.nan && (in.min == 0 || in.max == 0)) {
          left.store(true, std::memory_order_relaxed);
          return;
        }
        clipped.store(true, std::memory_order_relaxed);
        const FloatExtremes out = activation_extremes(clip, p + begin, m, lo, hi, in);
        if (begin == 0) {
          run_in = in;
          run_out = out;
        } else {
          fold(run_in, in);
          fold(run_out, out);
        }
      }
      const size_t at = n_runs.fetch_add(1, std::memory_order_relaxed);
      if (at >= kRuns) {
        left.store(true, std::memory_order_relaxed);
        return;
      }
      runs[2 * at].e = run_in;
      runs[2 * at + 1].e = run_out;
    };
    // The Conv's inputs stay as they are, for a run without the step.
    const std::vector<bool> kept(s.last_use[k].size(), false);
    bool stepped = false;
    run_node(g, np, kept, frame, st, {}, {}, s.prefers_cl[k], &step, &stepped);
    bool as_cl = false;
    std::optional<Array>* held = float32_held_alone(clip, frame, as_cl);
    const size_t n = n_runs.load();
    if (stepped && !left.load() && held && (*held)->size() > 0 && n > 0) {
      Array out = std::move(**held);
      held->reset();
      hold_clipped(clip, frame, as_cl, std::move(out), std::span(runs).first(2 * n), in_e, out_e);
      return true;
    }
    if (clipped.load()) run_node(g, np, s.last_use[k], frame, st, {}, {}, s.prefers_cl[k]);  // clipped in part
    return false;
  }

  // Runs one node, or a fusion group: the head's kernel gets the steps, and when it leaves
  // them undone they run one by one on its outputs.
  // `out_step`: a step on the result (the fused steps' when there are any) that the kernel may
  // apply as it makes it (whether it did goes to `out_stepped`).
  void run_node(const GraphPlan& g, const NodePlan& np, const std::vector<bool>& last_use, Frame& frame,
                const RunState& st, std::span<const int> steps = {},
                const std::vector<std::vector<bool>>& step_last_use = {}, const std::vector<bool>& prefers_cl = {},
                const ValueSteps::RunStep* out_step = nullptr, bool* out_stepped = nullptr,
                const KernelContext::PlacedStep* placed_step = nullptr) const {
    const onnx::NodeProto& n = *np.node;
    if (np.layout_free && steps.empty() && run_on_channels_last(np, last_use, frame, st, out_step, out_stepped)) return;
    const bool cl = np.channels_last && !np.custom;
    const bool main_graph = &g == top.get();
    const bool stepped = main_graph && st.steps && st.steps->input_wanted && st.steps->input;
    const size_t n_in = np.inputs.size();
    InputList<const Array*> inputs(n_in), inputs_cl(n_in);
    InputList<Constant*> constants(n_in);
    InputList<const void*> keys(n_in);
    InputList<ConstantForms*> forms(n_in);
    InputList<const HeldConstant*> held(n_in);
    InputList<std::optional<Array>> replaced(stepped ? n_in : 0);
    for (size_t i = 0; i < n_in; ++i) {
      const ValueRef& r = np.inputs[i];
      if (r.slot < 0) continue;
      Constant* c = frame.constant(r);
      constants[i] = c;
      keys[i] = c ? c->forms : nullptr;
      forms[i] = c ? c->forms : nullptr;
      held[i] = c ? frame.owner(r).held[static_cast<size_t>(r.slot)].get() : nullptr;
      if (stepped && !c && st.steps->input_wanted(np.position, i)) {
        const Array* v = frame.get(r);
        if (!v) fail_node(n, fmt::format("input '{}' has no value", n.input(static_cast<int>(i))));
        replaced[i] = st.steps->input(np.position, i, *v);
        inputs[i] = &*replaced[i];
        continue;
      }
      // A kernel that took a constant over reads it in its own form.
      inputs[i] = frame.get(r, !cl && !(held[i] && !np.custom));
      inputs_cl[i] = cl ? frame.get_cl(r) : nullptr;
      if (!inputs[i] && !inputs_cl[i] && !held[i])
        fail_node(n, fmt::format("input '{}' has no value", n.input(static_cast<int>(i))));
    }
    try {
      if (np.custom) {
        if (!st.custom || !*st.custom) fail_node(n, fmt::format("no custom kernel is given for {}", n.op_type()));
        // Each input as read above: a stepped input in its re-quantised form.
        std::vector<Array> args;
        for (size_t i = 0; i < n_in; ++i)
          if (np.inputs[i].slot >= 0) args.push_back(*inputs[i]);
        std::vector<Array> results = (*st.custom)(n, args);
        for (size_t i = 0; i < np.outputs.size(); ++i) {
          if (np.outputs[i] < 0) continue;
          if (i >= results.size())
            fail_node(n,
                      fmt::format("the kernel gave {} outputs, the node names {}", results.size(), np.outputs.size()));
          frame.slots[static_cast<size_t>(np.outputs[i])] = std::move(results[i]);
        }
        return;
      }
      SubgraphRunner runner;
      if (np.has_subgraphs)
        runner = [this, &frame, &st](const onnx::GraphProto& sg, const std::vector<Array>& ins) {
          return run_subgraph(sg, ins, frame, st);
        };
      KernelContext ctx(n, opset, BorrowedInputs{inputs.span()}, std::move(runner));
      if (!st.keep) ctx.set_last_use(last_use);
      ctx.set_cache(np.cache.get());
      ctx.set_constants(keys.span(), held.span());
      ctx.set_constant_forms(forms.span());
      const int final_slot = steps.empty() ? -2 : g.nodes[static_cast<size_t>(steps.back())].outputs[0];
      std::vector<bool> own_prefers;  // a step run on its own: not planned with the schedule
      if (cl && prefers_cl.size() != np.outputs.size()) {
        for (size_t i = 0; i < np.outputs.size(); ++i) {
          const int slot = i == 0 && !steps.empty() ? final_slot : np.outputs[i];
          own_prefers.push_back(slot >= 0 && g.prefers_cl[static_cast<size_t>(slot)]);
        }
      }
      if (cl)
        ctx.set_channels_last(inputs_cl.span(), prefers_cl.size() == np.outputs.size() ? prefers_cl : own_prefers);
      if (!steps.empty()) ctx.set_fused_steps(fused_steps(g, np, steps, step_last_use, frame));
      // Node by node, a fused Add gives the values of the Conv and the Add run apart.
      ctx.set_exact_add(options.node_by_node);
      ctx.set_output_step(out_step);
      ctx.set_placed_output_step(placed_step);
      np.fn(ctx);
      for (const auto& [i, restore] : ctx.held_requests()) take_over(*constants[i], restore);
      // Keep the forms the kernel converted for later readers.
      for (size_t i = 0; i < n_in; ++i) {
        if (np.inputs[i].slot < 0 || (stepped && replaced[i])) continue;
        Frame& f = frame.owner(np.inputs[i]);
        const size_t slot = static_cast<size_t>(np.inputs[i].slot);
        if (i < ctx.converted().size() && ctx.converted()[i] && !f.slots[slot]) f.slots[slot] = ctx.converted()[i];
        if (i < ctx.converted_cl().size() && ctx.converted_cl()[i] && !f.cl_place(slot))
          f.cl_place(slot) = ctx.converted_cl()[i];
      }
      if (!steps.empty() && ctx.fused_done) {
        store_output(np, 0, final_slot, ctx, frame);
        if (out_stepped) *out_stepped = out_step && ctx.output_step_done;
        return;
      }
      for (size_t i = 0; i < np.outputs.size(); ++i) store_output(np, i, np.outputs[i], ctx, frame);
      if (out_stepped) *out_stepped = (out_step || placed_step) && steps.empty() && ctx.output_step_done;
    } catch (const std::bad_alloc&) {
      throw OutOfMemory(node_prefix(n) + "out of memory");
    } catch (const std::exception& e) {
      rethrow_for(n, e.what());
    }
    for (size_t k = 0; k < steps.size(); ++k)
      run_node(g, g.nodes[static_cast<size_t>(steps[k])], step_last_use[k], frame, st);
  }

  // The run's step on output i of a main-graph node, on the form the node made (plain when
  // the step asks for it).
  static void step_output(const NodePlan& np, size_t i, Frame& frame, const ValueSteps& steps) {
    const int slot = np.outputs[i];
    if (slot < 0) return;
    auto& plain = frame.slots[static_cast<size_t>(slot)];
    auto& cl = frame.cl[static_cast<size_t>(slot)];
    if (cl && !plain) {
      if (steps.output(np.position, i, *cl, true)) return;
      plain = from_channels_last(*cl);
      cl.reset();
    }
    if (plain) steps.output(np.position, i, *plain, false);
  }

  // Whether the entry's head node does too little work on this run's inputs to share it
  // with the thread pool: by its shapes alone. A node run alone gives the values it gives
  // on the pool (its kernel's values do not depend on the threads), so only the speed moves.
  bool runs_alone(const NodePlan& np, Frame& frame) const {
    if (options.caller_work <= 0 || np.custom || parallel_threads() <= 1) return false;
    InputList<const Shape*> shapes(np.inputs.size());
    for (size_t i = 0; i < np.inputs.size(); ++i) {
      const ValueRef& r = np.inputs[i];
      if (r.slot < 0) continue;
      if (const Array* v = frame.get(r, false))
        shapes[i] = &v->shape();
      else if (const Array* cl = frame.get_cl(r))
        shapes[i] = &cl->shape();
      else if (const HeldConstant* h = frame.owner(r).held[static_cast<size_t>(r.slot)].get())
        shapes[i] = &h->shape;
    }
    const std::optional<int64_t> work = node_work(*np.node, shapes.span());
    return work && *work < options.caller_work;
  }

  // Whether entry k, a Conv, and entry k + 1, the activation or Add that alone reads its
  // output, run as one kernel in this stepped run: the step leaves the Conv's float32 output
  // as it is, the second node's inputs are read as they are held, and its output has a step
  // that does not see the sign of a zero (so the fused kernel's results give the same values).
  // `act_step`: the activation's step by runs of values, when it has one.
  bool fuses_activation(const GraphPlan& g, const Schedule& s, size_t k, Frame& frame, const RunState& st,
                        ValueSteps::RunStep& act_step) const {
    const NodePlan& np = g.nodes[static_cast<size_t>(s.order[k])];
    if (np.act_after < 0 || st.keep || !st.steps->output_run || k + 1 >= s.order.size() ||
        s.order[k + 1] != np.act_after || !s.steps[k].empty() || !s.steps[k + 1].empty() || !reads_float32(np, frame))
      return false;
    const NodePlan& act = g.nodes[static_cast<size_t>(np.act_after)];
    if (st.steps->input_wanted)
      for (size_t i = 0; i < act.inputs.size(); ++i)
        if (st.steps->input_wanted(act.position, i)) return false;
    const std::optional<ValueSteps::RunStep> conv_step = st.steps->output_run(np.position, 0);
    if (!conv_step || *conv_step) return false;
    std::optional<ValueSteps::RunStep> by_runs = st.steps->output_run(act.position, 0);
    if (by_runs && !*by_runs) return false;
    if (by_runs) act_step = std::move(*by_runs);
    return true;
  }

  // Whether the node's first input is a float32 value (its output then is one too).
  static bool reads_float32(const NodePlan& np, Frame& frame) {
    if (np.inputs.empty() || np.inputs[0].slot < 0) return false;
    const Array* x = frame.get(np.inputs[0], false);
    if (!x) x = frame.get_cl(np.inputs[0]);
    return x && x->dtype() == DType::float32;
  }

  // The step by runs of values on the float32 output of a Conv, an arithmetic node or a product
  // (whose kernels apply it as they make the output), when it changes the values; none otherwise.
  // `last`: the node whose output the entry leaves (`np`, or the last step fused after it).
  static ValueSteps::RunStep kernel_step(const NodePlan& np, const NodePlan& last, Frame& frame, const RunState& st) {
    const std::string& op = np.node->op_type();
    static constexpr std::string_view kStepping[] = {"Conv", "Add", "Sub", "Mul", "Div", "MatMul", "Gemm"};
    if (np.custom || std::find(std::begin(kStepping), std::end(kStepping), op) == std::end(kStepping) ||
        !is_default_domain(np.node->domain()) || np.outputs.size() != 1 || last.outputs.size() != 1 ||
        last.outputs[0] < 0 || !reads_float32(np, frame))
      return {};
    std::optional<ValueSteps::RunStep> step = st.steps->output_run(last.position, 0);
    return step ? std::move(*step) : ValueSteps::RunStep{};
  }

  // A Conv's residual chain in a stepped run, planned at the Conv's entry: the Add's entry,
  // the Relu's node when its entry follows the Add's (-1: the Relu runs on its own), and the
  // three nodes' steps by runs of values.
  struct ChainPlan {
    size_t conv = 0, add = 0;
    int relu = -1;
    ResidualChain steps;
  };

  // Whether the Conv at entry k waits for its Add's entry and runs there with the chain in its
  // kernel: each node's step goes by runs of values and no input of the Add or the Relu is
  // re-quantised; the entries between (at most a few) read and release nothing the Conv reads,
  // so that they may run before it. Not where the Conv and its Add run as one already.
  bool plans_residual_chain(const GraphPlan& g, const Schedule& s, size_t k, Frame& frame, const RunState& st,
                            ChainPlan& c) const {
    const NodePlan& np = g.nodes[static_cast<size_t>(s.order[k])];
    if (np.residual_add < 0 || st.keep || !st.steps->output_run || !s.steps[k].empty() || np.outputs.size() != 1 ||
        np.outputs[0] < 0 || !reads_float32(np, frame))
      return false;
    if (ValueSteps::RunStep unused; fuses_activation(g, s, k, frame, st, unused)) return false;
    const auto conv_reads = [&](int slot) {
      return std::any_of(np.inputs.begin(), np.inputs.end(), [&](const ValueRef& r) { return r.slot == slot; });
    };
    constexpr size_t kBetween = 8;
    size_t j = k + 1;
    for (; j < s.order.size() && s.order[j] != np.residual_add; ++j) {
      const NodePlan& b = g.nodes[static_cast<size_t>(s.order[j])];
      if (j - k > kBetween || !s.steps[j].empty()) return false;
      for (const std::vector<ValueRef>* refs : {&b.inputs, &b.captures})
        for (const ValueRef& r : *refs)
          if (r.up == 0 && r.slot >= 0 && conv_reads(r.slot)) return false;
      const std::span<const int> released = s.release[j];
      if (std::any_of(released.begin(), released.end(), conv_reads)) return false;
    }
    if (j >= s.order.size() || !s.steps[j].empty()) return false;
    const NodePlan& add = g.nodes[static_cast<size_t>(np.residual_add)];
    const auto unwanted = [&](const NodePlan& n) {
      if (n.outputs.size() != 1 || n.outputs[0] < 0) return false;
      if (st.steps->input_wanted)
        for (size_t i = 0; i < n.inputs.size(); ++i)
          if (st.steps->input_wanted(n.position, i)) return false;
      return true;
    };
    if (add.inputs.size() != 2 || !unwanted(add)) return false;
    std::optional<ValueSteps::RunStep> conv_step = st.steps->output_run(np.position, 0);
    std::optional<ValueSteps::RunStep> add_step = st.steps->output_run(add.position, 0);
    if (!conv_step || !add_step) return false;
    c = ChainPlan{k, j, -1, {std::move(*conv_step), std::move(*add_step), {}, false}};
    if (np.residual_relu >= 0 && j + 1 < s.order.size() && s.order[j + 1] == np.residual_relu &&
        s.steps[j + 1].empty()) {
      const NodePlan& relu = g.nodes[static_cast<size_t>(np.residual_relu)];
      std::optional<ValueSteps::RunStep> relu_step = st.steps->output_run(relu.position, 0);
      if (relu_step && unwanted(relu)) {
        c.relu = np.residual_relu;
        c.steps.relu = true;
        c.steps.relu_step = std::move(*relu_step);
      }
    }
    return true;
  }

  // The planned chain at the Add's entry: the Conv runs with the chain as its output step
  // (on its whole output after it when its kernel does not take the step), and the last
  // node's output is held; the entry of that node. When the residual does not fit (another
  // type or shape), the Conv alone with its step: -1, the Add's entry left to run.
  int run_residual_chain(const GraphPlan& g, const Schedule& s, const ChainPlan& c, Frame& frame,
                         const RunState& st) const {
    const NodePlan& conv = g.nodes[static_cast<size_t>(s.order[c.conv])];
    const NodePlan& add = g.nodes[static_cast<size_t>(s.order[c.add])];
    const int y_slot = conv.outputs[0];
    const ValueRef& r = add.inputs[add.inputs[0].slot == y_slot ? 1 : 0];
    const Array* r_cl = frame.get_cl(r);
    const Array* r_plain = frame.get(r, false);
    const Array* held = r_cl ? r_cl : r_plain;
    std::optional<Array> converted;  // a plain residual, for the kernel's channels-last output
    if (held && held->dtype() == DType::float32 && !r_cl && r_plain->ndim() >= 3) {
      converted = to_channels_last(*r_plain);
      r_cl = &*converted;
    }
    if (r_cl && r_cl->dtype() != DType::float32) r_cl = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> misfit{false};
    bool stepped = false;
    const KernelContext::PlacedStep placed = [&](const Array& y, int64_t begin, int64_t n) {
      // One pixel an image: the plain form holds the values in the same order.
      const Shape& want = r_cl->shape();
      if (y.shape() != want && !(y.shape() == plain_shape_of_cl(want) && y.size() == want.front() * want.back())) {
        misfit.store(true, std::memory_order_relaxed);
        return;
      }
      c.steps.apply(y, r_cl->data<float>(), begin, n);
    };
    {
      std::optional<CallerOnly> alone;
      if (runs_alone(conv, frame)) alone.emplace();
      run_node(g, conv, s.last_use[c.conv], frame, st, {}, {}, s.prefers_cl[c.conv], nullptr, &stepped,
               r_cl ? &placed : nullptr);
    }
    auto& y_cl = frame.cl[static_cast<size_t>(y_slot)];
    auto& y_plain = frame.slots[static_cast<size_t>(y_slot)];
    const onnx::NodeProto* nodes[3] = {conv.node, add.node,
                                       c.relu >= 0 ? g.nodes[static_cast<size_t>(c.relu)].node : nullptr};
    const auto timed = [&](size_t count) {
      if (options.node_timer)
        options.node_timer(std::span(nodes, count),
                           std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    };
    if (!stepped || misfit.load()) {
      // The whole output in the form held, the residual in the same form.
      Array* y = y_cl ? &*y_cl : y_plain ? &*y_plain : nullptr;
      const Array* residual = y_cl ? r_cl : frame.get(r);
      if (!y || !residual || y->dtype() != DType::float32 || residual->dtype() != DType::float32 ||
          residual->shape() != y->shape()) {
        step_output(conv, 0, frame, *st.steps);
        timed(1);
        for (int slot : s.release[c.conv]) frame.release(slot);
        return -1;
      }
      c.steps.apply_all(*y, residual->data<float>());
    }
    const size_t last = c.relu >= 0 ? c.add + 1 : c.add;
    const int out_slot = g.nodes[static_cast<size_t>(s.order[last])].outputs[0];
    frame.cl[static_cast<size_t>(out_slot)] = std::move(y_cl);
    frame.slots[static_cast<size_t>(out_slot)] = std::move(y_plain);
    y_cl.reset();
    y_plain.reset();
    timed(c.relu >= 0 ? 3 : 2);
    for (int slot : s.release[c.conv]) frame.release(slot);
    for (size_t e = c.add; e <= last; ++e)
      for (int slot : s.release[e]) frame.release(slot);
    return static_cast<int>(last);
  }

  // Shows the value of `slot` as held to the run's observer, as made by the node at
  // `position`, under `name` (none: the slot's own).
  static void observe_slot(const GraphPlan& g, int slot, int position, const Frame& frame, const RunState& st,
                           const Extremes* extremes, const std::string& name = {}) {
    if (slot < 0) return;
    const auto& plain = frame.slots[static_cast<size_t>(slot)];
    const auto& cl = frame.cl[static_cast<size_t>(slot)];
    if (plain || cl)
      (*st.observe)(ObservedValue{position, name.empty() ? *g.names[static_cast<size_t>(slot)] : name,
                                  plain ? *plain : *cl, !plain, extremes});
  }

  // An observed chain in one pass (its members at schedule entries `entries`): the last
  // member's value held, every member's value and each observed input shown with its
  // extremes. False, with nothing done, when the values do not allow it: an operand not of
  // float32, one that broadcasts otherwise than a single value or (plain values) a row along
  // the last axis, a step without a value of the whole shape.
  bool chain_in_one_pass(const GraphPlan& g, const ObservedChain& c, const Schedule& s, const std::vector<int>& entries,
                         Frame& frame, const RunState& st) const {
    const size_t n_steps = c.members.size();
    const auto step_of = [&](int slot) {
      for (size_t m = 0; m < n_steps; ++m)
        if (g.nodes[static_cast<size_t>(c.members[m])].outputs[0] == slot) return static_cast<int>(m);
      return -1;
    };
    // The operands from outside the chain: the largest hold the value's elements.
    struct Outside {
      ValueRef ref;
      const Array* plain = nullptr;
      const Array* cl = nullptr;
      int64_t size = 0;
    };
    std::vector<Outside> outside;
    int64_t full_size = 1;
    for (int m : c.members)
      for (const ValueRef& r : g.nodes[static_cast<size_t>(m)].inputs) {
        if (step_of(r.slot) >= 0) continue;
        Outside o{r, frame.get(r, false), frame.get_cl(r)};
        if (!o.plain && !o.cl) o.plain = frame.get(r);
        const Array* any = o.plain ? o.plain : o.cl;
        if (!any || any->dtype() != DType::float32) return false;
        o.size = any->size();
        full_size = std::max(full_size, o.size);
        outside.push_back(o);
      }
    if (full_size <= 1) return false;
    const NodePlan& last = g.nodes[static_cast<size_t>(c.members.back())];
    // Channels-last when the last member's value may be held so (its readers take that form),
    // every operand of the whole shape is held so alone and none is a row.
    bool as_cl = last.layout_free || (last.channels_last && g.prefers_cl[static_cast<size_t>(last.outputs[0])]);
    const Shape* cl_shape = nullptr;
    for (const Outside& o : outside) {
      if (o.size == 1) continue;
      if (o.size != full_size || !o.cl || o.plain || (cl_shape && *cl_shape != o.cl->shape())) as_cl = false;
      if (o.cl) cl_shape = &o.cl->shape();
    }
    Shape shape;
    if (as_cl) {
      shape = *cl_shape;
    } else {
      for (Outside& o : outside)
        if (o.size == full_size) {
          o.plain = frame.get(o.ref);
          if (!shape.empty() && o.plain->shape() != shape) return false;
          shape = o.plain->shape();
        }
    }
    const auto operand_of = [&](const ValueRef& r, ChainOperand& x) {
      if (const int k = step_of(r.slot); k >= 0) {
        x = {ChainOperand::earlier, k};
        return true;
      }
      const Outside& o =
          *std::find_if(outside.begin(), outside.end(), [&](const Outside& e) { return e.ref.slot == r.slot; });
      if (o.size == full_size) {
        x = {ChainOperand::full, 0, (as_cl ? o.cl : o.plain)->data<float>()};
        return true;
      }
      const Array& a = o.plain ? *o.plain : *o.cl;
      if (a.ndim() > static_cast<int64_t>(shape.size())) return false;  // a broadcast to a higher rank
      if (o.size == 1) {
        x = {ChainOperand::scalar, 0, nullptr, a.data<float>()[0]};
        return true;
      }
      if (as_cl || !o.plain || a.shape().back() != shape.back() || o.size != shape.back()) return false;
      x = {ChainOperand::row, 0, a.data<float>()};
      return true;
    };
    std::vector<ChainStep> steps(n_steps);
    for (size_t m = 0; m < n_steps; ++m) {
      const NodePlan& np = g.nodes[static_cast<size_t>(c.members[m])];
      ChainStep& step = steps[m];
      step.op = *chain_op(np, opset);
      if (!operand_of(np.inputs[0], step.a) || (np.inputs.size() > 1 && !operand_of(np.inputs[1], step.b)))
        return false;
      // Each step makes a value of the whole shape.
      const auto whole = [](const ChainOperand& x) {
        return x.kind == ChainOperand::earlier || x.kind == ChainOperand::full;
      };
      if (!whole(step.a) && (np.inputs.size() == 1 || !whole(step.b))) return false;
    }
    std::vector<const float*> observed;
    for (int slot : c.observed) {
      const auto o = std::find_if(outside.begin(), outside.end(), [&](const Outside& e) { return e.ref.slot == slot; });
      if (o == outside.end() || o->size != full_size) return false;
      observed.push_back((as_cl ? o->cl : o->plain)->data<float>());
    }
    // The result over an operand's storage when this is its last read and nothing else holds it.
    std::optional<Array> out;
    for (size_t e = 0; e < entries.size() && !out; ++e) {
      const NodePlan& np = g.nodes[static_cast<size_t>(s.order[static_cast<size_t>(entries[e])])];
      const std::vector<bool>& last_use = s.last_use[static_cast<size_t>(entries[e])];
      for (size_t i = 0; i < np.inputs.size() && !out; ++i) {
        const size_t slot = static_cast<size_t>(np.inputs[i].slot);
        if (i >= last_use.size() || !last_use[i] || step_of(np.inputs[i].slot) >= 0) continue;
        std::optional<Array>& held = as_cl ? frame.cl[slot] : frame.slots[slot];
        const std::optional<Array>& other = as_cl ? frame.slots[slot] : frame.cl[slot];
        if (!held || other || held->size() != full_size || held->shape() != shape || !held->writable_alone()) continue;
        out = std::move(*held);
        held.reset();
      }
    }
    if (!out) out = Array::uninitialized(DType::float32, shape);
    const std::vector<Extremes> ext = run_chain(steps, observed, shape, as_cl, out->mutable_data<float>());
    const int final_slot = last.outputs[0];
    hold_output(last, frame, as_cl, std::move(*out));
    for (size_t o = 0; o < c.observed.size(); ++o) {
      const int maker = g.producer[static_cast<size_t>(c.observed[o])];
      observe_slot(g, final_slot, g.nodes[static_cast<size_t>(maker)].position, frame, st, &ext[n_steps + o],
                   *g.names[static_cast<size_t>(c.observed[o])]);
    }
    for (size_t m = 0; m < n_steps; ++m) {
      const NodePlan& np = g.nodes[static_cast<size_t>(c.members[m])];
      const int slot = np.outputs[0];
      if (!g.observed_by_reader[static_cast<size_t>(slot)])
        observe_slot(g, final_slot, np.position, frame, st, &ext[m], *g.names[static_cast<size_t>(slot)]);
    }
    return true;
  }

  // An observed chain at its last member (schedule entries `entries`): in one pass, or else
  // member by member as without chains; then the values whose last reader was a member go.
  void run_observed_chain(const GraphPlan& g, const ObservedChain& c, const Schedule& s,
                          const std::vector<int>& entries, Frame& frame, const RunState& st) const {
    const auto t0 = std::chrono::steady_clock::now();
    const bool one_pass = entries.size() == c.members.size() && chain_in_one_pass(g, c, s, entries, frame, st);
    if (!one_pass) {
      for (int slot : c.observed)
        observe_slot(g, slot, g.nodes[static_cast<size_t>(g.producer[static_cast<size_t>(slot)])].position, frame, st,
                     nullptr);
      for (int k : entries) {
        const NodePlan& np = g.nodes[static_cast<size_t>(s.order[static_cast<size_t>(k)])];
        {
          std::optional<CallerOnly> alone;
          if (runs_alone(np, frame)) alone.emplace();
          run_node(g, np, s.last_use[static_cast<size_t>(k)], frame, st);
        }
        for (int slot : np.outputs)
          if (slot >= 0 && !g.observed_by_reader[static_cast<size_t>(slot)])
            observe_slot(g, slot, np.position, frame, st, nullptr);
        for (int slot : s.release[static_cast<size_t>(k)]) frame.release(slot);
      }
    } else {
      for (int k : entries)
        for (int slot : s.release[static_cast<size_t>(k)]) frame.release(slot);
    }
    if (options.node_timer) {
      InputList<const onnx::NodeProto*> nodes(c.members.size());
      for (size_t m = 0; m < c.members.size(); ++m) nodes[m] = g.nodes[static_cast<size_t>(c.members[m])].node;
      options.node_timer(nodes.span(),
                         std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }

  void execute(const GraphPlan& g, const Schedule& s, Frame& frame, const RunState& st) const {
    const bool observed = st.observe && *st.observe && &g == top.get();
    const bool stepped = st.steps && st.steps->output && &g == top.get();
    // The entries of each observed chain met so far: it runs at its last member.
    const bool chained = observed && !st.keep && !g.chains.empty();
    std::vector<std::vector<int>> chain_entries(chained ? g.chains.size() : 0);
    // Entries run in an earlier one: a Conv's observing Clip and the Constant nodes before it.
    std::vector<bool> ran_ahead(observed && !st.keep ? s.order.size() : 0, false);
    // A Conv whose residual chain runs in its kernel, waiting for the Add's entry.
    std::optional<ChainPlan> residual;
    for (size_t k = 0; k < s.order.size(); ++k) {
      check_interrupt_often();  // a stop asked for within a guarded call ends the run between nodes
      const NodePlan& np = g.nodes[static_cast<size_t>(s.order[k])];
      if (const int c = chained ? g.chain_of[static_cast<size_t>(s.order[k])] : -1; c >= 0) {
        std::vector<int>& entries = chain_entries[static_cast<size_t>(c)];
        entries.push_back(static_cast<int>(k));
        if (s.order[k] == g.chains[static_cast<size_t>(c)].members.back()) {
          run_observed_chain(g, g.chains[static_cast<size_t>(c)], s, entries, frame, st);
          entries.clear();
        }
        continue;
      }
      if (!ran_ahead.empty() && ran_ahead[k]) {  // ran in an earlier entry
        for (int slot : s.release[k]) frame.release(slot);
        continue;
      }
      if (residual && k == residual->add) {
        const int last = run_residual_chain(g, s, *residual, frame, st);
        residual.reset();
        if (last >= 0) {
          k = static_cast<size_t>(last);
          continue;
        }
      } else if (stepped && !observed && !residual) {
        ChainPlan c;
        if (plans_residual_chain(g, s, k, frame, st, c)) {
          residual = std::move(c);
          continue;
        }
      }
      std::optional<CallerOnly> alone;
      if (runs_alone(np, frame)) alone.emplace();
      // A Conv with its activation or Add fused: the next entry runs in this one, and only
      // the second node's output takes a step.
      ValueSteps::RunStep act_step;
      const bool with_act = stepped && !observed && fuses_activation(g, s, k, frame, st, act_step);
      // The node whose outputs the entry leaves: the fused activation, or its group's last step.
      const NodePlan& last = with_act             ? g.nodes[static_cast<size_t>(np.act_after)]
                             : s.steps[k].empty() ? np
                                                  : g.nodes[static_cast<size_t>(s.steps[k].back())];
      // A Clip and the step after it in one pass: its output needs no step of its own.
      bool stepped_by_run = false;
      // An observed Clip that reduces its input and output in its own pass, or a Conv that
      // does that for the Clip after it.
      const bool observes_input = observed && np.observes_input;
      const int clip_entry =
          observed && !stepped && !st.keep && s.clip_entry[k] >= 0 && reads_float32(np, frame) ? s.clip_entry[k] : -1;
      const NodePlan* clip_after = clip_entry < 0 ? nullptr : &g.nodes[static_cast<size_t>(s.order[clip_entry])];
      bool observed_by_run = false, with_clip = false;
      Extremes in_e, out_e;
      const auto run_entry = [&] {
        if (clip_after) {
          // The Constant nodes before the Clip (its bounds) first, as in their own entries.
          for (int e = static_cast<int>(k) + 1; e < clip_entry; ++e) {
            const NodePlan& c = g.nodes[static_cast<size_t>(s.order[static_cast<size_t>(e)])];
            run_node(g, c, s.last_use[static_cast<size_t>(e)], frame, st);
            for (int slot : c.outputs)
              if (slot >= 0 && !g.observed_by_reader[static_cast<size_t>(slot)])
                observe_slot(g, slot, c.position, frame, st, nullptr);
            for (int slot : s.release[static_cast<size_t>(e)]) frame.release(slot);
            ran_ahead[static_cast<size_t>(e)] = true;
          }
          with_clip = conv_with_observing_clip(g, s, k, *clip_after, frame, st, in_e, out_e);
          observed_by_run = with_clip;
          if (with_clip) ran_ahead[static_cast<size_t>(clip_entry)] = true;
          return;
        }
        if (with_act) {
          run_node(g, np, s.last_use[k], frame, st, std::span(&np.act_after, 1), {s.last_use[k + 1]}, {},
                   act_step ? &act_step : nullptr, &stepped_by_run);
          return;
        }
        stepped_by_run =
            stepped && st.steps->output_run && s.steps[k].empty() && clip_with_step(np, s.last_use[k], frame, st);
        if (stepped_by_run) return;
        observed_by_run = observes_input && !st.keep && clip_observing(np, s.last_use[k], frame, in_e, out_e);
        if (observes_input && !observed_by_run) observe_slot(g, np.inputs[0].slot, np.input_maker, frame, st, nullptr);
        if (observed_by_run) return;
        // The node's own step by runs of values, for its kernel to apply as it makes them.
        ValueSteps::RunStep own_step;
        if (stepped && !observed && st.steps->output_run) own_step = kernel_step(np, last, frame, st);
        run_node(g, np, s.last_use[k], frame, st, s.steps[k], s.step_last_use[k], s.prefers_cl[k],
                 own_step ? &own_step : nullptr, &stepped_by_run);
      };
      if (options.node_timer) {
        const auto t0 = std::chrono::steady_clock::now();
        run_entry();
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        InputList<const onnx::NodeProto*> nodes(1 + s.steps[k].size() + (with_act || with_clip ? 1 : 0));
        nodes[0] = np.node;
        for (size_t i = 0; i < s.steps[k].size(); ++i) nodes[i + 1] = g.nodes[static_cast<size_t>(s.steps[k][i])].node;
        if (with_act) nodes[1] = last.node;
        if (with_clip) nodes[1] = clip_after->node;
        options.node_timer(nodes.span(), us);
      } else {
        run_entry();
      }
      if (with_act && !st.keep)
        for (int slot : s.release[k]) frame.release(slot);
      if (with_act) ++k;  // the activation's entry ran in this one
      const NodePlan& observer = with_clip ? *clip_after : np;
      // The step over a node's values and the observer's work on them (reductions) may share
      // the pool, whatever the node's own size.
      alone.reset();
      if (stepped) {
        // The inputs read for the last time go first: an output that took over an input's
        // storage is then held alone, and its step works in place.
        if (!st.keep)
          for (int slot : s.release[k])
            if (std::find(last.outputs.begin(), last.outputs.end(), slot) == last.outputs.end()) frame.release(slot);
        if (!stepped_by_run)
          for (size_t i = 0; i < last.outputs.size(); ++i) step_output(last, i, frame, *st.steps);
      }
      if (observed_by_run) {
        observe_slot(g, observer.outputs[0], observer.input_maker, frame, st, &in_e,
                     *g.names[static_cast<size_t>(observer.inputs[0].slot)]);
        observe_slot(g, observer.outputs[0], observer.position, frame, st, &out_e);
      } else if (observed) {
        for (int slot : np.outputs)
          if (slot >= 0 && !g.observed_by_reader[static_cast<size_t>(slot)])
            observe_slot(g, slot, np.position, frame, st, nullptr);
      }
      if (!st.keep)
        for (int slot : s.release[k]) frame.release(slot);
    }
  }

  static void bind_initializers(const GraphPlan& g, Frame& frame) {
    frame.graph = &g;
    frame.slots.resize(g.names.size());
    if (g.holds_cl) frame.cl.resize(g.names.size());  // else made on first use (a kept frame keeps them)
    frame.held.resize(g.names.size());
    frame.fed.assign(g.names.size(), false);
    for (size_t s = 0; s < g.init.size(); ++s) {
      if (!g.init[s]) continue;
      Constant& c = *g.init[s];
      std::lock_guard<std::mutex> lock(c.mu);
      if (c.plain)
        frame.slots[s] = c.plain;
      else
        frame.held[s] = c.held;
    }
  }

  std::vector<Array> run_subgraph(const onnx::GraphProto& sg, const std::vector<Array>& ins, Frame& parent,
                                  const RunState& st) const {
    auto it = subplans.find(&sg);
    if (it == subplans.end()) fail("sub-graph '{}' is not part of the model", sg.name());
    const GraphPlan& g = *it->second;
    if (ins.size() != g.input_slots.size())
      fail("sub-graph '{}' takes {} inputs, {} were given", sg.name(), g.input_slots.size(), ins.size());
    Frame frame;
    frame.parent = &parent;
    bind_initializers(g, frame);
    for (size_t i = 0; i < ins.size(); ++i) {
      const size_t slot = static_cast<size_t>(g.input_slots[i]);
      frame.slots[slot] = ins[i];
      frame.held[slot].reset();
      frame.fed[slot] = true;
    }
    execute(g, g.full, frame, st);
    std::vector<Array> outs;
    outs.reserve(g.outputs.size());
    for (size_t i = 0; i < g.outputs.size(); ++i) {
      const Array* a = frame.get(g.outputs[i]);
      if (!a) fail("sub-graph '{}': output '{}' has no value", sg.name(), sg.output(static_cast<int>(i)).name());
      outs.push_back(*a);
    }
    return outs;
  }

  // ---- runs on the inputs in model order -------------------------------------------------

  // What a run on the non-initializer inputs in model order finds by name, resolved once: the
  // slot and declared form of each input; and for a one-node model (no sub-graphs), whose
  // run_inputs takes run_single, a frame kept between runs.
  struct ByInputs {
    std::vector<int> slots;                   // per non-initializer input, in model order
    std::vector<const TensorDesc*> declared;  // the same inputs' declarations
    bool one_node = false;
    std::mutex mu;  // held by the run that uses `frame`
    Frame frame;
  };
  std::unique_ptr<ByInputs> by_inputs;

  void prepare_inputs(const std::vector<TensorDesc>& inputs) {
    const GraphPlan& g = *top;
    auto b = std::make_unique<ByInputs>();
    for (const TensorDesc& d : inputs) {
      b->slots.push_back(g.slot_of.at(d.name));
      b->declared.push_back(&declared.at(d.name));
    }
    b->one_node =
        g.nodes.size() == 1 && !g.nodes[0].has_subgraphs && g.full.order.size() == 1 && g.full.steps[0].empty();
    by_inputs = std::move(b);
  }

  // The run of a one-node model on `inputs` (its non-initializer inputs in model order): the
  // general run's checks, storage and results, without its per-run look-ups.
  std::vector<Array> run_single(std::span<const Array> inputs, const CustomKernel& custom) const {
    const GraphPlan& g = *top;
    ByInputs& one = *by_inputs;
    if (inputs.size() != one.slots.size())
      fail("the model takes {} inputs, {} were given", one.slots.size(), inputs.size());
    uint64_t key = reinterpret_cast<uintptr_t>(this) ^ 0x5bd1e995u;
    for (const Array& a : inputs) mix_form(key, a);
    ActivationArena::Run arena_run(*arena, key);  // outlives the frame's values
    std::unique_lock<std::mutex> kept(one.mu, std::try_to_lock);
    Frame own;
    Frame& frame = kept.owns_lock() ? one.frame : own;  // a run alongside takes a frame of its own
    struct Clear {
      Frame& f;
      ~Clear() {
        for (auto& v : f.slots) v.reset();
        for (auto& v : f.cl) v.reset();
        for (auto& v : f.held) v.reset();
      }
    } clear{frame};
    bind_initializers(g, frame);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int slot = one.slots[i];
      const TensorDesc& d = *one.declared[i];
      const Array& a = inputs[i];
      if (!fits_declared(d, a.dtype(), a.shape())) check_feed(d, a, read_by(g, slot));
      frame.slots[static_cast<size_t>(slot)] = a;
      frame.fed[static_cast<size_t>(slot)] = true;
    }
    const RunState st{&custom, options.keep_intermediates};
    execute(g, g.full, frame, st);

    std::vector<Array> results = results_of(g, g.outputs, frame, [&](const Buffer* buf) {
      return std::any_of(inputs.begin(), inputs.end(), [&](const Array& a) { return a.buffer().get() == buf; });
    });
    drop_taken_over(frame);
    arena_run.finished();
    return results;
  }

  // The values of `outs`; none aliases a fed buffer (`fed(buffer)`), a read-only constant or
  // an earlier result: those are copied.
  template <class Fed>
  static std::vector<Array> results_of(const GraphPlan& g, const std::vector<ValueRef>& outs, Frame& frame,
                                       const Fed& fed) {
    std::vector<Array> results;
    results.reserve(outs.size());
    for (const ValueRef& r : outs) {
      const Array* v = frame.get(r);
      if (!v) fail("output '{}' has no value", *g.names[static_cast<size_t>(r.slot)]);
      const Buffer* buf = v->buffer().get();
      bool alias = v->readonly() || fed(buf);
      for (const Array& prev : results) alias = alias || prev.buffer().get() == buf;
      results.push_back(alias ? v->copy() : *v);
    }
    return results;
  }

  // After a run in which kernels took over plain constants: the allocator keeps freed memory
  // for reuse, but those copies are not coming back, so their pages go back to the system.
  // Under a page cache the large copies went back to it (for the next session's buffers): the
  // heap keeps only small ones, not worth a trim, which walks every thread's heap.
  void drop_taken_over(Frame& frame) const {
    if (!taken_over.exchange(false, std::memory_order_relaxed)) return;
    frame = Frame();
    if (!thread_page_cache()) trim_heap();
  }
};

Evaluator::Evaluator(onnx::ModelProto model, EvaluatorOptions options) : impl_(std::make_unique<Impl>()) {
  check_isa_setting();
  Impl& m = *impl_;
  m.model = std::move(model);
  m.options = std::move(options);
  m.arena = m.options.arena ? m.options.arena : std::make_shared<ActivationArena>();
  for (const auto& o : m.model.opset_import())
    if (is_default_domain(o.domain())) {
      if (o.version() > kMaxOpset)
        fail("the model imports opset {} of the default domain; the evaluator serves opsets up to {}", o.version(),
             kMaxOpset);
      m.opset = static_cast<int>(o.version());
    }
  opset_ = m.opset;
  onnx::GraphProto& graph = *m.model.mutable_graph();
  std::unordered_set<std::string> inits;
  for (const auto& t : graph.initializer()) inits.insert(t.name());
  for (const auto& v : graph.input()) {
    TensorDesc d = describe(v, "input");
    m.declared[d.name] = d;
    if (!inits.count(v.name())) inputs_.push_back(std::move(d));
  }
  for (const auto& v : graph.output()) outputs_.push_back(describe(v, "output"));
  if (graph.node_size() > 0) node0_name_ = graph.node(0).name();
  m.compile(graph, nullptr);
  m.prepare_inputs(inputs_);
}

Evaluator::~Evaluator() = default;
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;

std::vector<Array> Evaluator::run(const Feed& feed, const std::vector<std::string>& output_names,
                                  const CustomKernel& custom) const {
  return run(feed, output_names, custom, nullptr);
}

std::vector<Array> Evaluator::run(const Feed& feed, const std::vector<std::string>& output_names,
                                  const CustomKernel& custom, const ValueObserver& observe) const {
  return run_with(feed, output_names, custom, observe, nullptr);
}

std::vector<Array> Evaluator::run(const Feed& feed, const std::vector<std::string>& output_names,
                                  const CustomKernel& custom, const ValueSteps& steps) const {
  if (!impl_->options.node_by_node) fail("the evaluator was not made node_by_node: its runs take no steps");
  return run_with(feed, output_names, custom, nullptr, &steps);
}

std::vector<Array> Evaluator::run_with(const Feed& feed, const std::vector<std::string>& output_names,
                                       const CustomKernel& custom, const ValueObserver& observe,
                                       const ValueSteps* steps) const {
  const Impl& m = *impl_;
  if (observe && !m.options.observable) fail("the evaluator was not made observable: its runs cannot be observed");
  const GraphPlan& g = *m.top;
  ActivationArena::Run arena_run(*m.arena, run_key(&m, feed, output_names));  // outlives the frame
  Impl::Frame frame;
  Impl::bind_initializers(g, frame);
  std::vector<const Buffer*> fed_buffers;
  for (const auto& [name, value] : feed) {
    auto it = g.slot_of.find(name);
    const int slot = it == g.slot_of.end() ? -1 : it->second;
    const bool identity = std::any_of(g.identities.begin(), g.identities.end(),
                                      [slot](const std::pair<int, int>& f) { return f.second == slot; });
    if (slot < 0 || identity || (!g.is_input[static_cast<size_t>(slot)] && !g.init[static_cast<size_t>(slot)]))
      fail("the feed names '{}', which is no input or initializer of the model", name);
    const std::string reader = read_by(g, slot);
    if (auto d = m.declared.find(name); d != m.declared.end()) {
      check_feed(d->second, value, reader);
    } else {
      Constant& stored = *g.init[static_cast<size_t>(slot)];
      Shape shape;
      {
        // Another run may be taking the constant over.
        std::lock_guard<std::mutex> lock(stored.mu);
        shape = stored.shape();
      }
      if (stored.dtype != value.dtype() || shape != value.shape())
        fail("the feed for initializer '{}' is {} {}, the initializer is {} {}{}", name, dtype_name(value.dtype()),
             shape_str(value.shape()), dtype_name(stored.dtype), shape_str(shape), reader);
    }
    frame.slots[static_cast<size_t>(slot)] = value;
    frame.held[static_cast<size_t>(slot)].reset();
    frame.fed[static_cast<size_t>(slot)] = true;
    fed_buffers.push_back(value.buffer().get());
  }
  // A folded Identity of a replaced initializer gives the replacement.
  for (const auto& [from, to] : g.identities)
    if (frame.fed[static_cast<size_t>(from)]) {
      frame.slots[static_cast<size_t>(to)] = frame.slots[static_cast<size_t>(from)];
      frame.held[static_cast<size_t>(to)].reset();
      frame.fed[static_cast<size_t>(to)] = true;
    }

  Schedule custom_schedule;
  const Schedule* s = &g.full;
  std::vector<ValueRef> outs = g.outputs;
  if (!output_names.empty()) {
    outs.clear();
    for (const std::string& name : output_names) {
      auto it = g.slot_of.find(name);
      if (it == g.slot_of.end()) fail("requested output '{}' is no tensor of the model", name);
      outs.push_back(ValueRef{0, it->second});
    }
    custom_schedule = Impl::schedule(g, outs, /*prune=*/!observe && !m.options.node_by_node);
    s = &custom_schedule;
  }
  for (int slot : s->inputs_needed)
    if (!frame.slots[static_cast<size_t>(slot)])
      fail("input '{}' is not fed{}", *g.names[static_cast<size_t>(slot)], read_by(g, slot));

  const Impl::RunState st{&custom, m.options.keep_intermediates, &observe, steps};
  m.execute(g, *s, frame, st);

  std::vector<Array> results = Impl::results_of(g, outs, frame, [&](const Buffer* buf) {
    return std::find(fed_buffers.begin(), fed_buffers.end(), buf) != fed_buffers.end();
  });
  m.drop_taken_over(frame);
  arena_run.finished();
  return results;
}

std::vector<Array> Evaluator::run_inputs(std::span<const Array> inputs, const CustomKernel& custom) const {
  if (impl_->by_inputs->one_node) return impl_->run_single(inputs, custom);
  if (inputs.size() != inputs_.size()) fail("the model takes {} inputs, {} were given", inputs_.size(), inputs.size());
  Feed feed;
  for (size_t i = 0; i < inputs.size(); ++i) feed.insert_or_assign(inputs_[i].name, inputs[i]);
  return run(feed, {}, custom);
}

std::vector<HeldValue> Evaluator::run_held(std::span<const HeldValue> inputs, const CustomKernel& custom) const {
  return held_run(inputs, {}, custom);
}

std::vector<HeldValue> Evaluator::run_held_taking(std::vector<HeldValue> inputs, const CustomKernel& custom,
                                                  const ValueSteps* steps) const {
  return held_run({}, inputs, custom, steps);
}

// `kept` are the caller's (only read); `taken` are the run's, moved into its frame.
std::vector<HeldValue> Evaluator::held_run(std::span<const HeldValue> kept, std::span<HeldValue> taken,
                                           const CustomKernel& custom, const ValueSteps* steps) const {
  const Impl& m = *impl_;
  const bool take = !taken.empty();
  const size_t n_in = take ? taken.size() : kept.size();
  if (n_in != inputs_.size()) fail("the model takes {} inputs, {} were given", inputs_.size(), n_in);
  const GraphPlan& g = *m.top;
  uint64_t key = reinterpret_cast<uintptr_t>(&m) ^ 0x2545f491u;
  for (size_t i = 0; i < n_in; ++i) {
    const HeldValue& h = take ? taken[i] : kept[i];
    mix(key, h.channels_last);
    mix_form(key, h.value);
  }
  ActivationArena::Run arena_run(*m.arena, key);  // outlives the frame
  const Impl::ByInputs& b = *m.by_inputs;
  Impl::Frame frame;
  Impl::bind_initializers(g, frame);
  frame.cl.resize(g.names.size());             // the inputs may come channels-last
  InputList<const Buffer*> fed_buffers(n_in);  // storage that others may hold beside the run
  size_t n_fed = 0;
  for (size_t i = 0; i < n_in; ++i) {
    const TensorDesc& d = *b.declared[i];
    const size_t slot = static_cast<size_t>(b.slots[i]);
    const HeldValue& h = take ? taken[i] : kept[i];
    if (h.channels_last && h.value.ndim() < 3)
      fail("input '{}' is given channels-last with shape {}: that form needs rank 3 or more", d.name,
           shape_str(h.value.shape()));
    const bool fits = h.channels_last ? fits_declared(d, h.value.dtype(), plain_shape_of_cl(h.value.shape()))
                                      : fits_declared(d, h.value.dtype(), h.value.shape());
    if (!fits)
      check_feed(d, h.channels_last ? h.value.reshape(plain_shape_of_cl(h.value.shape())) : h.value,
                 read_by(g, static_cast<int>(slot)));
    const Buffer* buf = h.value.buffer().get();
    Array* bound = nullptr;
    if (h.channels_last && g.reads_any_form[slot]) {
      frame.cl[slot] = take ? std::move(taken[i].value) : h.value;
      bound = &*frame.cl[slot];
    } else if (h.channels_last) {
      frame.slots[slot] = from_channels_last(h.value);
    } else {
      frame.slots[slot] = take ? std::move(taken[i].value) : h.value;
      bound = &*frame.slots[slot];
    }
    frame.held[slot].reset();
    frame.fed[slot] = true;
    if (!bound || !bound->writable_alone()) fed_buffers[n_fed++] = buf;
  }
  // The steps on the graph outputs that no node reads; the other values are left as made.
  const auto unread_output = [&](int node, size_t k) {
    const NodePlan* np = m.top_node(node);
    const int slot = np && k < np->outputs.size() ? np->outputs[k] : -1;
    return slot >= 0 && g.first_reader[static_cast<size_t>(slot)] < 0 &&
           std::any_of(g.outputs.begin(), g.outputs.end(),
                       [&](const ValueRef& r) { return r.up == 0 && r.slot == slot; });
  };
  ValueSteps on_outputs;
  if (steps) {
    on_outputs.output = [&](int node, size_t k, Array& value, bool channels_last) {
      return !unread_output(node, k) || !steps->output || steps->output(node, k, value, channels_last);
    };
    if (steps->output_run)
      on_outputs.output_run = [&](int node, size_t k) -> std::optional<ValueSteps::RunStep> {
        if (!unread_output(node, k)) return std::nullopt;  // the node's own kernels, no step
        return steps->output_run(node, k);
      };
  }
  const Impl::RunState st{&custom, m.options.keep_intermediates, nullptr, steps ? &on_outputs : nullptr};
  m.execute(g, g.full, frame, st);

  std::vector<HeldValue> results;
  results.reserve(g.outputs.size());
  for (const ValueRef& r : g.outputs) {
    const Array* cl = frame.get(r, false) ? nullptr : frame.get_cl(r);
    const Array* v = cl ? cl : frame.get(r);
    if (!v) fail("output '{}' has no value", *g.names[static_cast<size_t>(r.slot)]);
    const Buffer* buf = v->buffer().get();
    bool alias =
        v->readonly() || std::find(fed_buffers.data(), fed_buffers.data() + n_fed, buf) != fed_buffers.data() + n_fed;
    for (const HeldValue& prev : results) alias = alias || prev.value.buffer().get() == buf;
    results.push_back({alias ? v->copy() : *v, cl != nullptr});
  }
  m.drop_taken_over(frame);
  arena_run.finished();
  return results;
}

ArenaStats Evaluator::arena_stats() const { return impl_->arena->stats(); }

}  // namespace vexa::session
