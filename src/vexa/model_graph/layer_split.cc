// The per-layer split: one runnable single-layer model per node (or fused pair), with the
// value infos and constants it reads, the free lists and the consumer map.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

using namespace graph_detail;

namespace {

// Equality covers the whole message, not just the name: two entries named w with different shapes
// count as different and both stay in the list.
template <class Msg>
bool has_equal(const std::vector<Msg>& list, const Msg& m) {
  for (const auto& x : list)
    if (google::protobuf::util::MessageDifferencer::Equals(x, m)) return true;
  return false;
}

template <class Msg>
void add_unique(std::vector<Msg>& list, const Msg& m) {
  if (!has_equal(list, m)) list.push_back(m);
}

// An empty string counts as blank too, since all_of is true over an empty range. The unsigned char
// parameter keeps std::isspace defined for bytes above 127.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The data of a layer's own copy of a constant, written inline (never into the weight store).
void put_inline(onnx::TensorProto& t, const Array& a) {
  // The replacement is built while t still holds its name, then swapped in whole, so no dims, type
  // or data of the old tensor remain.
  onnx::TensorProto fresh = to_tensor_proto(a, t.name());
  t.Swap(&fresh);
}

}  // namespace

// Walks the nodes in graph order and emits one model per node or fused pair. ir_layers and
// ir_can_frees each grow by one entry per layer, so the same index addresses both, and ir_next_ids
// stores those indices. Layer indices fall behind node indices once a pair is fused: if nodes 0
// and 1 fuse, node 2 becomes layer 1.
IRLayers IRGraph::create_ir_layers(const IRLayersOptions& options) {
  const bool fuse_op = options.fuse_op;
  const QuantTab* quant_tab = options.quant_tab;
  const std::optional<int64_t>& dynamic_idx_arg = options.dynamic_idx;
  const auto& g = graph();
  if (dynamic_idx_arg && (!dynamic_shapes || *dynamic_idx_arg < 0 || *dynamic_idx_arg >= n_dynamic))
    fail("The shape set {} does not exist (the graph has {} sets)!", *dynamic_idx_arg, n_dynamic);

  // The chosen set's constants, handed to the layers that read them.
  OrderedMap<std::string, Array> set_consts;
  if (dynamic_idx_arg && dynamic_diff)
    for (const auto& [name, values] : *dynamic_diff) {
      const auto k = static_cast<size_t>(*dynamic_idx_arg);
      if (k >= values.size() || !values[k]) fail("The constant '{}' has no value for shape set {}!", name, k);
      set_consts.insert_or_assign(name, *values[k]);
    }

  IRLayers out;
  OrderedMap<std::string, onnx::ValueInfoProto> outputs_info, values_info;
  for (const auto& o : g.output()) outputs_info.insert_or_assign(o.name(), o);
  for (const auto& vi : g.value_info()) values_info.insert_or_assign(vi.name(), vi);
  std::vector<const onnx::NodeProto*> node_fused;

  // Intermediate tensors are found through outputs_info, which gains each layer's outputs as the
  // layer is finished. A node must therefore come after the producers of its inputs. The graph's
  // value_info is not searched here.
  auto find_info = [&](const std::string& name) -> onnx::ValueInfoProto {
    if (const int64_t p = input_pos(name); p >= 0 && p < g.input_size()) return g.input(static_cast<int>(p));
    if (auto it = outputs_info.find(name); it != outputs_info.end()) return it->second;
    if (const int64_t c = const_pos(name); c >= 0) {
      // A constant without a graph-input entry is described by its initializer.
      const auto& t = g.initializer(static_cast<int>(c));
      const DimList dims(t.dims().begin(), t.dims().end());
      return make_value_info(name, t.data_type(), &dims);
    }
    fail(logged, "Can not find tensor value info for '{}'!", name);
  };
  auto output_info = [&](const std::string& name) -> onnx::ValueInfoProto {
    if (auto it = outputs_info.find(name); it != outputs_info.end()) return it->second;
    if (auto it = values_info.find(name); it != values_info.end()) return it->second;
    fail(logged, "Should didnot run into this for '{}' ...", name);
  };
  // The layer's copy of a constant, with the chosen set's value when it has one per set.
  auto const_copy = [&](const std::string& name) -> std::optional<onnx::TensorProto> {
    // An empty result also tells the callers that the name is not a constant, which decides
    // between an initializer and a consumer entry.
    const int64_t c = const_pos(name);
    if (c < 0) return std::nullopt;
    onnx::TensorProto t = g.initializer(static_cast<int>(c));
    if (auto it = set_consts.find(name); it != set_consts.end()) put_inline(t, it->second);
    return t;
  };
  // A set's value may differ in shape or type from the graph's initializer, so the input
  // description is rebuilt from that value to agree with the tensor from const_copy.
  auto const_info = [&](const std::string& name, onnx::ValueInfoProto vi) {
    if (auto it = set_consts.find(name); it != set_consts.end()) {
      const DimList dims = to_dims(it->second.shape());
      vi = make_value_info(name, to_onnx(it->second.dtype()), &dims);
    }
    return vi;
  };

  const auto& nodes_list = g.node();
  for (int i = 0; i < nodes_list.size(); ++i) {
    const onnx::NodeProto& node = nodes_list.Get(i);
    // A node already merged into an earlier layer gets no layer of its own. Its entry is erased
    // once matched, so it suppresses one node only.
    if (auto it = std::find_if(node_fused.begin(), node_fused.end(),
                               [&](const onnx::NodeProto* n) { return same_node(*n, node); });
        it != node_fused.end()) {
      node_fused.erase(it);
      continue;
    }
    // The free lists are indexed by node position, not by layer number, so i is used here even
    // after pairs have been fused.
    if (static_cast<size_t>(i) >= can_frees.size())
      fail("The free lists are out of step with the node list ({} lists, node {})!", can_frees.size(), i);
    const std::vector<std::string>& frees = can_frees[static_cast<size_t>(i)];

    onnx::GraphProto lg;
    lg.set_name(!blank(node.name()) ? node.name() : node.output_size() > 0 ? node.output(0) : "");
    *lg.add_node() = node;
    std::vector<onnx::ValueInfoProto> in_list;
    std::vector<onnx::TensorProto> init_list;
    // Taken before this layer's free list is pushed, so the count equals the index this layer will
    // have: with two layers done, it is 2.
    const auto layer_no = static_cast<int64_t>(out.ir_can_frees.size());
    for (const auto& name : node.input()) {
      // ONNX marks an omitted optional input with an empty name; there is no tensor to look up.
      if (name.empty()) continue;
      auto t = const_copy(name);
      // A node such as Mul(x, x) reads one tensor twice; it is listed as one input here and as one
      // consumer below.
      add_unique(in_list, t ? const_info(name, find_info(name)) : find_info(name));
      if (t) {
        add_unique(init_list, *t);
      } else {
        auto& ids = out.ir_next_ids[name];
        if (std::find(ids.begin(), ids.end(), layer_no) == ids.end()) ids.push_back(layer_no);
      }
    }
    out.ir_can_frees.push_back(frees);

    // Omitted optional outputs have no tensor to describe.
    std::vector<onnx::ValueInfoProto> out_list;
    for (const auto& name : node.output())
      if (!name.empty()) out_list.push_back(output_info(name));

    if (fuse_op) {
      // Fusing needs exactly one consumer, because the pair's layer no longer exposes the first
      // node's output and another reader would not find it.
      const auto next = next_nodes(node);
      const onnx::NodeProto* second = next.size() == 1 ? next[0] : nullptr;
      if (second) {
        // Counts input positions that are not constants. One means that the second node depends on
        // the first node's result and otherwise on constants; Add(y, y) counts two and stays
        // separate.
        int n_vars = 0;
        for (const auto& name : second->input())
          if (std::find(consts.begin(), consts.end(), name) == consts.end()) ++n_vars;
        if (n_vars != 1) second = nullptr;
      }
      if (second && can_fuse(node, *second, true, quant_tab)) {
        *lg.add_node() = *second;
        std::vector<onnx::ValueInfoProto> in2;
        std::vector<onnx::TensorProto> init2;
        // The second node's own inputs: every one but the first node's output, at whichever
        // position it is read (a constant may come first, as in Add(c, conv)).
        for (const std::string& name : second->input()) {
          // The first node's output is produced inside the layer, so it must not be declared as a
          // layer input.
          if (name.empty() || std::find(node.output().begin(), node.output().end(), name) != node.output().end())
            continue;
          auto t = const_copy(name);
          const onnx::ValueInfoProto vi = t ? const_info(name, find_info(name)) : find_info(name);
          // A constant read by both nodes is already in the first node's lists and is not added
          // twice.
          if (!has_equal(in_list, vi)) add_unique(in2, vi);
          if (t && !has_equal(init_list, *t)) add_unique(init2, *t);
        }
        in_list.insert(in_list.end(), in2.begin(), in2.end());
        init_list.insert(init_list.end(), init2.begin(), init2.end());
        if (second->output_size() == 0 || second->output(0).empty())
          fail("{}('{}'): the fused node has no output!", second->op_type(), second->name());
        // Replaces the first node's outputs: the pair exposes just the second node's first output.
        out_list = {output_info(second->output(0))};
        const int64_t p2 = index(*second);
        if (p2 < 0 || p2 >= static_cast<int64_t>(can_frees.size()))
          fail("{}('{}'): the fused node is not in the node list!", second->op_type(), second->name());
        // The pair runs as one step, so what could be freed after either node is freed after the
        // layer. Appending to the existing entry keeps one free list per layer.
        auto& last = out.ir_can_frees.back();
        const auto& more = can_frees[static_cast<size_t>(p2)];
        last.insert(last.end(), more.begin(), more.end());
        node_fused.push_back(second);
      }
    }

    for (auto& vi : in_list) *lg.add_input() = std::move(vi);
    for (auto& t : init_list) *lg.add_initializer() = std::move(t);
    for (auto& vi : out_list) *lg.add_output() = std::move(vi);

    if (dynamic_idx_arg) {
      const int64_t k = *dynamic_idx_arg;
      // Tensors without an entry in dynamic_shapes keep their description, but an entry that lacks
      // a shape for the chosen set is an error.
      auto set_dims = [&](onnx::ValueInfoProto& vi) {
        auto it = dynamic_shapes->find(vi.name());
        if (it == dynamic_shapes->end()) return;
        if (k >= static_cast<int64_t>(it->second.size()) || !it->second[static_cast<size_t>(k)])
          fail("The tensor '{}' has no shape for shape set {}!", vi.name(), k);
        const DimList& shape = *it->second[static_cast<size_t>(k)];
        if (shape != inf_shape(vi)) inf_shape_set(vi, int_dims(shape, vi.name()));
      };
      for (auto& vi : *lg.mutable_input()) set_dims(vi);
      for (auto& vi : *lg.mutable_output()) set_dims(vi);
      // Without per-set constants a Reshape's target is the set's output shape.
      if (!dynamic_diff || dynamic_diff->empty())
        for (const auto& n : lg.node()) {
          if (n.op_type() != "Reshape" || n.input_size() < 2 || n.output_size() == 0) continue;
          auto it = dynamic_shapes->find(n.output(0));
          if (it == dynamic_shapes->end() || k >= static_cast<int64_t>(it->second.size()) ||
              !it->second[static_cast<size_t>(k)])
            continue;
          const Array target = Array::from_vector(int_dims(*it->second[static_cast<size_t>(k)], n.output(0)));
          for (auto& t : *lg.mutable_initializer()) {
            if (t.name() != n.input(1)) continue;
            // Only an INT64 initializer with one element per output dimension is replaced. For an
            // output shape of 2, 8, 16 the target has shape [3], so a [3] initializer becomes 2,
            // 8, 16 while a [4] one is left alone.
            const Shape dims(t.dims().begin(), t.dims().end());
            if (dims == target.shape() && t.data_type() == onnx::TensorProto::INT64) put_inline(t, target);
          }
        }
    }

    onnx::ModelProto layer = make_model(lg, opset);
    // Done after the set's shapes are applied, so later layers that read these tensors through
    // find_info see the chosen shapes.
    for (const auto& o : layer.graph().output()) outputs_info.insert_or_assign(o.name(), o);
    out.ir_layers.push_back(std::move(layer));
  }
  return out;
}

// Joins the layers, given in execution order, into one graph. values[l] holds constant values by
// name for layer l; where one is present it goes to out.weights under the constant's final name. A
// constant that has different values in different layers is split into several initializers, and
// each layer's nodes are pointed at their own.
JoinedLayers join_layers(const std::vector<onnx::ModelProto>& layers,
                         const std::vector<OrderedMap<std::string, Array>>& values,
                         const std::vector<std::string>& outputs) {
  if (values.size() != layers.size())
    fail("{} layers come with {} lists of constant values", layers.size(), values.size());
  JoinedLayers out;
  onnx::GraphProto& g = *out.model.mutable_graph();
  if (!layers.empty()) {
    // IR version, opsets and graph name come from the first layer alone.
    out.model.set_ir_version(layers[0].ir_version());
    *out.model.mutable_opset_import() = layers[0].opset_import();
    g.set_name(layers[0].graph().name());
  }
  // Per constant name: the values held under it or under the fresh names given for it.
  struct Held {
    std::vector<std::pair<std::string, std::optional<Array>>> kept;  // name, value replacing the graph's
  };
  std::unordered_map<std::string, Held> consts;
  // names is filled from all layers before any joining, so a fresh name cannot clash with a tensor
  // of a later layer. made and inputs grow during the join: node outputs so far, and graph inputs
  // already added.
  std::unordered_set<std::string> names, made, inputs;
  for (const onnx::ModelProto& layer : layers) {
    for (const auto& t : layer.graph().initializer()) names.insert(t.name());
    for (const auto& n : layer.graph().node())
      for (const auto& o : n.output()) names.insert(o);
    for (const auto& vi : layer.graph().input()) names.insert(vi.name());
  }
  auto fresh_name = [&](const std::string& base) {
    for (int k = 1;; ++k) {
      std::string name = fmt::format("{}__{}", base, k);
      // The insert both tests and reserves the name: with w__1 taken, base w yields w__2.
      if (names.insert(name).second) return name;
    }
  };
  // Two missing values are equal; a missing and a present one are not. The arrays are compared
  // only when both exist.
  auto same = [](const std::optional<Array>& a, const std::optional<Array>& b) {
    return a.has_value() == b.has_value() && (!a || a->equals(*b));
  };
  OrderedMap<std::string, onnx::ValueInfoProto> infos;
  for (size_t l = 0; l < layers.size(); ++l) {
    const onnx::GraphProto& lg = layers[l].graph();
    // Scoped to one layer, since the same constant name may map to another initializer in the
    // next.
    std::unordered_map<std::string, std::string> renamed;
    for (const onnx::TensorProto& t : lg.initializer()) {
      const auto v = values[l].find(t.name());
      std::optional<Array> value = v == values[l].end() ? std::nullopt : std::optional(v->second);
      Held& h = consts[t.name()];
      // If layers 0 to 3 hold w with values A, B, A, B, layer 0 keeps w and layer 1 adds w__1.
      // Layer 2 matches A and needs no rename; layer 3 matches B and is renamed to w__1 without a
      // new initializer.
      const auto found =
          std::find_if(h.kept.begin(), h.kept.end(), [&](const auto& k) { return same(k.second, value); });
      if (found != h.kept.end()) {
        if (found->first != t.name()) renamed.emplace(t.name(), found->first);
        continue;
      }
      const std::string name = h.kept.empty() ? t.name() : fresh_name(t.name());
      h.kept.emplace_back(name, value);
      onnx::TensorProto* copy = g.add_initializer();
      *copy = t;
      copy->set_name(name);
      if (value) out.weights.insert_or_assign(name, *value);
      if (name != t.name()) renamed.emplace(t.name(), name);
    }
    std::unordered_set<std::string> own;
    for (const onnx::TensorProto& t : lg.initializer()) own.insert(t.name());
    for (const onnx::ValueInfoProto& vi : lg.input()) {
      infos.insert_or_assign(vi.name(), vi);
      // The insert must stay last: it runs only for names that are neither this layer's constants
      // nor made by an earlier node, so inputs holds true graph inputs.
      if (own.count(vi.name()) || made.count(vi.name()) || !inputs.insert(vi.name()).second) continue;
      *g.add_input() = vi;
    }
    for (const onnx::NodeProto& n : lg.node()) {
      onnx::NodeProto* copy = g.add_node();
      *copy = n;
      // Only inputs are rewritten, because only constants are renamed; node outputs keep their
      // names.
      for (std::string& in : *copy->mutable_input())
        if (const auto it = renamed.find(in); it != renamed.end()) in = it->second;
      for (const std::string& o : n.output())
        if (!o.empty()) made.insert(o);
    }
    for (const onnx::ValueInfoProto& vi : lg.output()) infos.insert_or_assign(vi.name(), vi);
  }
  for (const std::string& name : outputs) {
    // A requested name that is neither a node output nor a graph input, such as a constant, is
    // dropped. The rest keep the order of the request.
    if (!made.count(name) && !inputs.count(name)) continue;
    const auto it = infos.find(name);
    if (it != infos.end()) {
      *g.add_output() = it->second;
    } else {
      // A tensor internal to a fused layer is made by a node but listed in no layer's outputs, so
      // it has no description and is added by name alone.
      g.add_output()->set_name(name);
    }
  }
  return out;
}

}  // namespace vexa
