// Model clean-up run by every rebuild: initializers declared as inputs, dead nodes and
// unreferenced interface entries removed, shapes re-inferred.
#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/model_graph/custom_ops.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

using namespace graph_detail;

namespace {

template <class Msg>
struct Entry {
  Msg* msg = nullptr;
  bool remove = true;
  bool met = false, read = false;  // value infos: the name met by a node, last as a read
};
template <class Msg>
using Table = NameMap<Entry<Msg>>;

// Reads of a node: its own inputs, then every input of its sub-graphs at any depth.
template <class F>
void for_each_read(const onnx::NodeProto& n, const F& f) {
  for (const auto& in : n.input()) f(in);
  for_each_nested_node(n, [&](const onnx::NodeProto& sub) {
    for (const auto& in : sub.input()) f(in);
  });
}

// The nodes the graph outputs need: a node lives when one of its outputs is a graph output
// or is read (directly or inside a sub-graph) by a living node; a source (a graph input or
// an initializer) keeps no producer alive. Worked out to a fixed point, so the node order
// does not matter.
template <class IsOutput, class IsSource>
std::vector<char> live_nodes(const onnx::GraphProto& g, const IsOutput& is_output, const IsSource& is_source) {
  std::unordered_map<std::string, std::vector<int>> producers;
  for (int i = 0; i < g.node_size(); ++i)
    for (const auto& out : g.node(i).output()) producers[out].push_back(i);
  std::vector<char> live(g.node_size(), 0);
  std::vector<int> work;
  for (int i = 0; i < g.node_size(); ++i)
    for (const auto& out : g.node(i).output())
      if (is_output(out) && !live[i]) {
        live[i] = 1;
        work.push_back(i);
      }
  while (!work.empty()) {
    const int i = work.back();
    work.pop_back();
    for_each_read(g.node(i), [&](const std::string& in) {
      if (in.empty() || is_source(in)) return;
      auto it = producers.find(in);
      if (it == producers.end()) return;
      for (int p : it->second)
        if (!live[p]) {
          live[p] = 1;
          work.push_back(p);
        }
    });
  }
  return live;
}

}  // namespace

std::vector<std::string> IRGraph::unneeded_inputs() const {
  const onnx::GraphProto& g = graph();
  const std::vector<char> live = live_nodes(
      g, [&](const std::string& out) { return is_graph_output(out); },
      [&](const std::string& in) { return is_graph_input(in); });
  std::unordered_set<std::string> read;
  for (int i = 0; i < g.node_size(); ++i)
    if (live[i]) for_each_read(g.node(i), [&](const std::string& in) { read.insert(in); });
  std::vector<std::string> out;
  for (const std::string& name : inputs)
    if (!read.count(name)) out.push_back(name);
  return out;
}

int IRGraph::_clean_model(bool clean_shape, bool clean_node) {
  return clean_model(clean_shape, clean_node, std::nullopt);
}

int IRGraph::clean_model(bool clean_shape, bool clean_node, std::optional<std::source_location> check_types_for,
                         bool typed) {
  auto& g = graph();

  // Input table; quantisation annotation tensors are never removed as unreferenced, nor
  // any other parameter tensor "<tensor>_quant_<key>" an annotation of the model names, nor
  // the tensor an annotation's "scale", "zero_point", "min" or "max" names.
  std::unordered_set<std::string> annotated;
  for (const auto& a : g.quantization_annotation())
    for (const auto& e : a.quant_parameter_tensor_names())
      if (e.value().starts_with(a.tensor_name() + "_quant_") || e.key() == "scale" || e.key() == "zero_point" ||
          e.key() == "min" || e.key() == "max")
        annotated.insert(e.value());
  auto kept = [&](const std::string& name) { return is_quant_annotation_name(name) || annotated.count(name) > 0; };
  Table<onnx::ValueInfoProto> input_tab;
  input_tab.reserve(static_cast<size_t>(g.input_size() + g.initializer_size()));
  for (auto& in : *g.mutable_input()) input_tab[in.name()] = {&in, !kept(in.name())};

  // Initializer table; every initializer becomes a graph input of its own dims.
  Table<onnx::TensorProto> init_tab;
  init_tab.reserve(static_cast<size_t>(g.initializer_size()));
  for (auto& t : *g.mutable_initializer()) {
    init_tab[t.name()] = {&t, !kept(t.name())};
    Entry<onnx::ValueInfoProto>* declared = input_tab.find(t.name());
    if (declared && declared->msg) {
      const std::optional<DimList> declared_dims = inf_shape(*declared->msg);
      const DimList dims(t.dims().begin(), t.dims().end());
      if (declared_dims != dims) {
        erase_message(*g.mutable_input(), declared->msg);
        declared->msg = nullptr;
      }
    }
    if (!declared || !declared->msg) {
      const DimList dims(t.dims().begin(), t.dims().end());
      auto* vi = g.add_input();
      *vi = make_value_info(t.name(), t.data_type(), &dims);
      input_tab[t.name()] = {vi, true};
    }
  }

  Table<onnx::ValueInfoProto> vi_tab, output_tab;
  vi_tab.reserve(static_cast<size_t>(g.value_info_size()));
  for (auto& vi : *g.mutable_value_info()) {
    vi_tab[vi.name()] = {&vi, true};
    if (check_types_for && !holds_fields(vi.type().tensor_type()) && !holds_fields(vi.type().sequence_type())) {
      VEXALog::w(fmt::format("The type of '{}' is wrong! Try clean it!", vi.name()), true, false, *check_types_for);
      clean_shape = true;
      check_types_for.reset();
    }
  }
  for (auto& out : *g.mutable_output()) output_tab[out.name()] = {&out, true};

  if (clean_node) {
    const std::vector<char> live = live_nodes(
        g, [&](const std::string& out) { return output_tab.contains(out); },
        [&](const std::string& in) { return init_tab.contains(in) || input_tab.contains(in); });
    std::unordered_set<const onnx::NodeProto*> dead;
    for (int i = 0; i < g.node_size(); ++i)
      if (!live[i]) dead.insert(&g.node(i));
    erase_where(node(), [&](const onnx::NodeProto& n) { return dead.contains(&n); });
  }

  // Every name a node meets marks the entries of that name (one hash serves the four
  // tables): an entry met at all stays; a value info keeps whether its name was last met
  // as a read or as a write. Sub-graphs are opened at every depth so that what only they
  // read is kept.
  auto meet = [&](const std::string& name, bool read) {
    const size_t h = NameMap<bool>::hash(name);
    if (auto* e = init_tab.find(h, name)) e->remove = false;
    if (auto* e = input_tab.find(h, name)) e->remove = false;
    if (auto* e = output_tab.find(h, name)) e->remove = false;
    if (auto* e = vi_tab.find(h, name)) {
      e->met = true;
      e->read = read;
    }
  };
  auto mark_node = [&](onnx::NodeProto& n) {
    for (const auto& in : n.input())
      if (!in.empty()) meet(in, true);
    for (const auto& out : n.output()) meet(out, false);
  };
  // The walk also finds whether a node has a sub-graph, whether one counts as a custom
  // operator, whether a Reshape is left to type, and makes the rebuild's operator scan
  // (the node list stays as it is until the end).
  const auto is_reshape = [](const onnx::NodeProto& n) {
    return n.op_type() == "Reshape" && n.input_size() > 0 && n.output_size() > 0;
  };
  bool flat = true, reshapes = false, custom = false, scanned = false;
  op_scan_ = {};
  for (auto& n : *g.mutable_node()) {
    mark_node(n);
    reshapes = reshapes || is_reshape(n);
    const bool is_custom = !custom && counts_as_custom_op(n.op_type());
    custom = custom || is_custom;
    if (!scanned) {
      if (n.op_type() == "DequantizeLinear" || n.op_type() == "QuantizeLinear") op_scan_.qat = true;
      if (is_custom)
        scanned = op_scan_.custom = true;
      else if (n.op_type() == "SequenceConstruct")
        scanned = op_scan_.refused = true;
    }
    if (has_subgraph(n)) {
      flat = false;
      for_each_nested_node(n, [&](onnx::NodeProto& sub) { mark_node(sub); });
    } else if (n.op_type() == "Resize" && opset >= 13) {
      // Empty scales/sizes constants become omitted inputs.
      for (int k : {2, 3}) {
        if (n.input_size() <= k) continue;
        const Entry<onnx::TensorProto>* it = init_tab.find(n.input(k));
        if (!it) continue;
        const auto& dims = it->msg->dims();
        if (dims.size() == 1 && dims[0] == 0) n.set_input(k, "");
      }
    }
  }

  // A graph input may also be a graph output: both entries stay. A value info stays only
  // when its name was last met as a read and names no interface entry, and none when the
  // shapes are cleaned.
  if (!clean_shape)
    for (auto& [name, e] : vi_tab)
      if (e.met && e.read && !input_tab.find(name) && !output_tab.find(name)) e.remove = false;
  // Typed, the value infos kept are those the inference would give again, unless one of a
  // tensor only written goes (the inference would add it again, behind the others).
  typed = typed && !clean_shape && std::none_of(vi_tab.begin(), vi_tab.end(), [&](const auto& e) {
            return e.second.met && !e.second.read && !input_tab.find(e.first) && !output_tab.find(e.first);
          });
  if (clean_shape && opset > 12) {
    for (const auto& n : g.node())
      if (n.op_type() == "If" && n.output_size() > 0)
        if (auto* it = vi_tab.find(n.output(0))) it->remove = false;
  }

  auto drop_shape_sets = [&](const std::string& name) {
    if (dynamic_shapes && !dynamic_shapes->empty()) dynamic_shapes->erase(name);
  };
  // Each list loses its marked entries in one pass: by position when the table's entries are
  // the list's messages in list order (distinct names), else through a table of the marked.
  auto drop_marked = [](auto& list, auto& table, const auto& on_drop) {
    using Msg = std::remove_pointer_t<decltype(table.begin()->second.msg)>;
    bool in_step = table.size() == static_cast<size_t>(list.size());
    for (int i = 0; in_step && i < list.size(); ++i) in_step = (table.begin() + i)->second.msg == &list.Get(i);
    PointerMap<Msg, bool> marked;
    for (auto& [name, e] : table)
      if (e.remove) {
        if (e.msg && !in_step) marked.set(e.msg, true);
        on_drop(name);
      }
    if (in_step) {
      auto entry = table.begin();
      erase_where(list, [&](const Msg&) { return (entry++)->second.remove; });
    } else if (!marked.empty()) {
      erase_where(list, [&](const Msg& m) { return marked.find(&m) != nullptr; });
    }
  };
  drop_marked(*g.mutable_input(), input_tab, drop_shape_sets);
  drop_marked(*g.mutable_initializer(), init_tab, [&](const std::string& name) {
    if (initializer_dat) initializer_dat->erase(name);
    if (dynamic_diff && !dynamic_diff->empty()) dynamic_diff->erase(name);
  });
  drop_marked(*g.mutable_value_info(), vi_tab, drop_shape_sets);
  drop_marked(*g.mutable_output(), output_tab, drop_shape_sets);

  if (clean_shape && initializer_dat) {
    std::vector<std::string> stale;
    for (const auto& [name, arr] : *initializer_dat)
      if (!init_tab.contains(name)) stale.push_back(name);
    for (const auto& name : stale) initializer_dat->erase(name);
  }

  op_scan_.flat = flat;
  if (!typed) infer_shapes(model, {.flat = flat, .plain = !custom});

  // Reshape outputs that inference left untyped take their data input's element type.
  if (!reshapes) return 0;
  std::unordered_set<std::string> reshapes_typed;
  for (;;) {
    NameMap<const onnx::ValueInfoProto*> index;
    index.reserve(static_cast<size_t>(graph().value_info_size() + graph().input_size() + graph().output_size()));
    for (const auto& vi : graph().value_info()) index[vi.name()] = &vi;
    for (const auto& vi : graph().input()) index[vi.name()] = &vi;
    for (const auto& vi : graph().output()) index[vi.name()] = &vi;
    const onnx::NodeProto* found = nullptr;
    for (const auto& n : graph().node()) {
      if (!is_reshape(n)) continue;
      if (!index.find(n.output(0)) && index.find(n.input(0)) && !reshapes_typed.count(n.output(0))) {
        found = &n;
        break;
      }
    }
    if (!found) return 0;
    reshapes_typed.insert(found->output(0));
    const int32_t elem = (*index.find(found->input(0)))->type().tensor_type().elem_type();
    *graph().add_value_info() = make_value_info(found->output(0), elem, nullptr);
    infer_shapes(model, {.flat = flat, .plain = !custom});
  }
}

}  // namespace vexa
