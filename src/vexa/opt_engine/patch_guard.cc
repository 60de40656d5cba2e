// What a patch would break before it is applied: reads of tensors no node writes any more
// and, unless the caller changes the interface on purpose, the graph's outputs (their
// writers, element types and shapes) and inputs (read, and written by no node).
//
// The patch is looked at as data: the nodes it edits and those reading or writing a
// rewired name are followed through its edits and rewires (in the order apply_patch takes
// them), the other nodes of the graph keep their names, and the new nodes come in as the
// rule made them. Only a graph output that one of the patch's nodes writes has its type and
// shape inferred, over a small model of the patch's nodes that lead to it (a kept node
// behind them is taken to write what it wrote: inferring every tail of the graph at every
// firing would cost the rule engine more than the rewrites).
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/tensor_proto.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/model_graph/custom_ops.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/rules/common/patch.h"

namespace vexa {

using rules::Patch;

namespace {

// Constants of up to this many elements go into the small model with their values (shape
// inputs); larger ones as inputs of their shape.
constexpr int64_t kValueLimit = 4096;
// A graph output further than this many rewritten nodes from the graph's own tensors is
// not inferred.
constexpr size_t kInferLimit = 64;
// Steps of the walk that follows the nodes a patch leaves without a used result.
constexpr size_t kDeadLimit = 4096;

bool holds(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One node as the patch leaves it.
struct After {
  const onnx::NodeProto* node;  // the graph's node; nullptr for a new one
  onnx::NodeProto msg;          // its message after the edits and rewires
  int64_t pos = -1;             // its position in the graph (new nodes: -1)
  bool removed = false;
};

class Guard {
 public:
  Guard(IRGraph& ir, const Patch& p) : ir_(ir), p_(p) {}

  std::optional<std::string> fault(bool keep_interface) {
    follow();
    if (auto why = dangling()) return why;
    if (!keep_interface) return std::nullopt;
    if (auto why = inputs()) return why;
    return outputs();
  }

 private:
  // The nodes the patch changes, through its edits and then its rewires.
  void follow() {
    const auto take = [&](const onnx::NodeProto* n) {
      if (!n || at_.contains(n)) return;
      const int64_t pos = ir_.index(*n);
      if (pos < 0) return;  // a node inside a sub-graph
      at_[n] = nodes_.size();
      nodes_.push_back({n, p_.current(*n), pos, p_.removes(*n)});
    };
    for (const Patch::Edit& e : p_.edits()) take(e.node);
    for (const Patch::Rewire& r : p_.rewires())
      for (const std::string* name : {&r.from, &r.to}) {
        for (const onnx::NodeProto* n : ir_.pre_nodes(std::string_view(*name))) take(n);
        for (const onnx::NodeProto* n : ir_.next_nodes(std::string_view(*name))) take(n);
      }
    const auto rename = [](google::protobuf::RepeatedPtrField<std::string>& names, const std::string& from,
                           const std::string& to) {
      for (std::string& s : names)
        if (s == from) s = to;
    };
    // Where each name is read, so that a rewire renames its reads alone (a node may read
    // thousands of names, and a patch rewire as many).
    std::unordered_map<std::string, std::vector<std::pair<size_t, int>>> reads;
    if (!p_.rewires().empty())
      for (size_t k = 0; k < nodes_.size(); ++k)
        for (int i = 0; i < nodes_[k].msg.input_size(); ++i) reads[nodes_[k].msg.input(i)].emplace_back(k, i);
    for (const Patch::Rewire& r : p_.rewires()) {
      std::string from = r.from, to = r.to;
      if (ir_.is_graph_output(r.from)) {
        // The first node writing `to` takes the output's name; its readers follow.
        After* first = nullptr;
        for (After& a : nodes_)
          if (holds(a.msg.output(), r.to) && (!first || a.pos < first->pos)) first = &a;
        if (first) rename(*first->msg.mutable_output(), r.to, r.from);
        std::swap(from, to);
      }
      const auto it = reads.find(from);
      if (it == reads.end() || from == to) continue;
      std::vector<std::pair<size_t, int>> moved = std::move(it->second);
      reads.erase(it);
      for (const auto& [k, i] : moved) nodes_[k].msg.set_input(i, to);
      auto& into = reads[to];
      into.insert(into.end(), moved.begin(), moved.end());
    }
    for (const onnx::NodeProto& n : p_.added()) nodes_.push_back({nullptr, n, -1, false});
    // The patch's nodes by the names they write and read, each node once per name, in order.
    for (size_t k = 0; k < nodes_.size(); ++k) {
      const auto index = [&](const google::protobuf::RepeatedPtrField<std::string>& names, auto& table) {
        for (const std::string& n : names)
          if (auto& list = table[n]; list.empty() || list.back() != k) list.push_back(k);
      };
      index(nodes_[k].msg.output(), writers_);
      index(nodes_[k].msg.input(), readers_);
    }
  }
  const std::vector<size_t>& listed(const std::unordered_map<std::string, std::vector<size_t>>& table,
                                    const std::string& name) const {
    static const std::vector<size_t> none;
    const auto it = table.find(name);
    return it == table.end() ? none : it->second;
  }

  bool changed(const onnx::NodeProto* n) const { return n && at_.contains(n); }
  bool gone(const onnx::NodeProto* n) const { return p_.removes(*n); }

  // A node writing `name` once the patch is applied (the patch's own first), or none.
  const onnx::NodeProto* writer(const std::string& name) const {
    if (const onnx::NodeProto* w = rewritten_writer(name)) return w;
    for (const onnx::NodeProto* n : ir_.pre_nodes(std::string_view(name)))
      if (!changed(n) && !gone(n)) return n;
    return nullptr;
  }
  // A node reading `name` once the patch is applied, other than those `skip` names, or
  // none (a reader inside a sub-graph counts, as nothing tells whether its node stays).
  template <class Skip>
  const onnx::NodeProto* reader(const std::string& name, const Skip& skip) const {
    for (const size_t k : listed(readers_, name))
      if (!nodes_[k].removed && !skip(&nodes_[k].msg)) return &nodes_[k].msg;
    for (const onnx::NodeProto* n : ir_.next_nodes(std::string_view(name)))
      if (!changed(n) && !skip(n) && (!gone(n) || ir_.index(*n) < 0)) return n;
    return nullptr;
  }
  const onnx::NodeProto* reader(const std::string& name) const {
    return reader(name, [](const onnx::NodeProto*) { return false; });
  }
  bool held(const std::string& name) const { return p_.is_const(name) || ir_.is_graph_input(name); }

  // A read of a tensor that nothing writes: one of the patch's nodes, or a reader of what a
  // removed node wrote.
  std::optional<std::string> dangling() const {
    for (const After& a : nodes_) {
      if (a.removed) continue;
      for (const std::string& in : a.msg.input())
        if (!in.empty() && !held(in) && !writer(in))
          return fmt::format("'{}' would read '{}', which no node writes", a.msg.name(), in);
    }
    for (const onnx::NodeProto* r : p_.removed())
      for (const std::string& out : r->output()) {
        if (out.empty() || held(out) || writer(out)) continue;
        if (const onnx::NodeProto* n = reader(out))
          return fmt::format("'{}' would read '{}', which no node writes once '{}' is gone", n->name(), out, r->name());
      }
    return std::nullopt;
  }

  // Names the patch may change the writer or the readers of, each once.
  std::vector<std::string_view> touched() const {
    std::vector<std::string_view> names;
    std::unordered_set<std::string_view> seen;
    const auto add = [&](const google::protobuf::RepeatedPtrField<std::string>& list) {
      for (const std::string& n : list)
        if (!n.empty() && seen.insert(n).second) names.push_back(n);
    };
    for (const After& a : nodes_) {
      add(a.msg.input());
      add(a.msg.output());
      if (a.node) {
        add(a.node->input());
        add(a.node->output());
      }
    }
    for (const onnx::NodeProto* r : p_.removed()) {
      add(r->input());
      add(r->output());
    }
    for (const Patch::ShapeWrite& s : p_.shapes())
      if (seen.insert(s.name).second) names.push_back(s.name);
    return names;
  }

  // Names that may lose a reader: the inputs of the removed nodes, and those a changed node
  // read and reads no more.
  std::vector<std::string> unread() const {
    std::vector<std::string> names;
    for (const onnx::NodeProto* r : p_.removed()) names.insert(names.end(), r->input().begin(), r->input().end());
    for (const After& a : nodes_) {
      if (!a.node) continue;
      if (a.removed) {
        names.insert(names.end(), a.node->input().begin(), a.node->input().end());
        continue;
      }
      const std::unordered_set<std::string_view> reads(a.msg.input().begin(), a.msg.input().end());
      for (const std::string& in : a.node->input())
        if (!reads.contains(in)) names.push_back(in);
    }
    return names;
  }

  // A graph input given another shape or written by a node, or left feeding nothing whose
  // result is used: the nodes whose every output nothing reads (or only such nodes read)
  // are dead, and a model clean-up takes them and the input with them.
  std::optional<std::string> inputs() const {
    for (const Patch::ShapeWrite& s : p_.shapes())
      if (ir_.is_graph_input(s.name) && !ir_.is_const(s.name))
        if (const std::optional<DimList> shape = ir_.get_shape(s.name); shape && !same_dims(*shape, s.shape))
          return fmt::format("the graph input '{}' would change from {} to {}", s.name, dims_str(*shape),
                             dims_str(s.shape));
    for (const After& a : nodes_)
      if (!a.removed)
        for (const std::string& out : a.msg.output())
          if (!out.empty() && ir_.is_graph_input(out) && !ir_.is_const(out))
            return fmt::format("'{}' would write the graph input '{}'", a.msg.name(), out);
    std::unordered_set<const onnx::NodeProto*> dead;
    const auto is_dead = [&](const onnx::NodeProto* n) { return dead.contains(n); };
    const auto used = [&](const std::string& name) { return ir_.is_graph_output(name) || reader(name, is_dead); };
    std::vector<std::string> work = unread();
    // A name met again while no node has died since its last look has the same answer: a
    // node that reads one tensor many times lists it as often.
    std::unordered_map<std::string, size_t> looked;
    for (size_t steps = 0; !work.empty() && steps < kDeadLimit;) {
      const std::string name = std::move(work.back());
      work.pop_back();
      if (auto [at, first] = looked.try_emplace(name, dead.size()); !first) {
        if (at->second == dead.size()) continue;
        at->second = dead.size();
      }
      ++steps;
      if (name.empty() || ir_.is_const(name) || p_.is_const(name) || used(name)) continue;
      if (ir_.is_graph_input(name))
        return fmt::format(
            "the graph input '{}' would be read by no node whose result is used, and the model would "
            "lose it",
            name);
      const onnx::NodeProto* w = writer(name);
      if (!w || dead.contains(w) || std::any_of(w->output().begin(), w->output().end(), [&](const std::string& o) {
            return !o.empty() && used(o);
          }))
        continue;
      dead.insert(w);
      work.insert(work.end(), w->input().begin(), w->input().end());
    }
    return std::nullopt;
  }

  std::optional<std::string> outputs() {
    for (const std::string_view view : touched()) {
      const std::string name(view);
      if (!ir_.is_graph_output(name) || ir_.is_graph_input(name) || p_.is_const(name)) continue;
      const onnx::NodeProto* w = writer(name);
      if (!w) return fmt::format("the graph output '{}' would no longer be written", name);
      const std::optional<DType> dtype = ir_.get_dtype(name);
      const std::optional<DimList> shape = ir_.get_shape(name);
      for (const Patch::ShapeWrite& s : p_.shapes())
        if (s.name == name && shape && !same_dims(*shape, s.shape)) return changes(name, dtype, shape, dtype, s.shape);
      if (!dtype || !rewritten(w)) continue;
      const std::optional<onnx::TypeProto> type = infer(*w, name);
      if (!type || !type->has_tensor_type()) continue;
      const auto& t = type->tensor_type();
      std::optional<DType> got;
      if (t.elem_type() != onnx::TensorProto::UNDEFINED) got = dtype_from_onnx(t.elem_type());
      std::optional<DimList> dims;
      if (t.has_shape()) {
        onnx::ValueInfoProto vi;
        *vi.mutable_type() = *type;
        dims = inf_shape(vi);
      }
      if ((got && got != dtype) || (dims && shape && !same_dims(*shape, *dims)))
        return changes(name, dtype, shape, got.value_or(*dtype), dims ? dims : shape);
    }
    return std::nullopt;
  }

  // The writer is one of the patch's nodes.
  bool rewritten(const onnx::NodeProto* w) const {
    for (const After& a : nodes_)
      if (&a.msg == w) return true;
    return false;
  }
  // The node of the patch writing `name`, or none.
  const onnx::NodeProto* rewritten_writer(const std::string& name) const {
    for (const size_t k : listed(writers_, name))
      if (!nodes_[k].removed) return &nodes_[k].msg;
    return nullptr;
  }

  static bool same_dims(const DimList& a, const DimList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].has_value() && b[i].has_value() && a[i] != b[i]) return false;
    return true;
  }

  static std::string type_text(const std::optional<DType>& d, const std::optional<DimList>& s) {
    return fmt::format("{} {}", d ? std::string(dtype_name(*d)) : "?", s ? dims_str(*s) : "of unknown shape");
  }
  static std::string changes(const std::string& name, const std::optional<DType>& d0, const std::optional<DimList>& s0,
                             const std::optional<DType>& d1, const std::optional<DimList>& s1) {
    return fmt::format("the graph output '{}' would change from {} to {}", name, type_text(d0, s0), type_text(d1, s1));
  }

  // The type of `name` as `w` writes it: the rewritten nodes that lead to it, over the
  // graph's recorded types of everything else. None when that cannot be told.
  std::optional<onnx::TypeProto> infer(const onnx::NodeProto& w, const std::string& name) {
    // The writers of what they read, each after the ones it reads from.
    std::vector<const onnx::NodeProto*> order;
    std::vector<const onnx::NodeProto*> open = {&w};
    while (!open.empty()) {
      const onnx::NodeProto* n = open.back();
      if (std::find(order.begin(), order.end(), n) != order.end()) {
        open.pop_back();
        continue;
      }
      const onnx::NodeProto* first_unplaced = nullptr;
      for (const std::string& in : n->input()) {
        const onnx::NodeProto* producer = in.empty() ? nullptr : rewritten_writer(in);
        if (!first_unplaced && producer && producer != n &&
            std::find(order.begin(), order.end(), producer) == order.end())
          first_unplaced = producer;
      }
      if (first_unplaced && std::find(open.begin(), open.end(), first_unplaced) == open.end()) {
        if (open.size() > kInferLimit) return std::nullopt;
        open.push_back(first_unplaced);
        continue;
      }
      if (first_unplaced) return std::nullopt;  // a cycle
      order.push_back(n);
      open.pop_back();
    }
    onnx::ModelProto m;
    m.set_ir_version(ir_.model.ir_version());
    *m.mutable_opset_import() = ir_.model.opset_import();
    onnx::GraphProto& g = *m.mutable_graph();
    g.set_name("patch");
    std::unordered_set<std::string> written, declared;
    for (const onnx::NodeProto* n : order) {
      *g.add_node() = *n;
      written.insert(n->output().begin(), n->output().end());
    }
    for (const onnx::NodeProto& n : g.node())
      for (const std::string& in : n.input()) {
        if (in.empty() || written.contains(in) || !declared.insert(in).second) continue;
        if (p_.is_const(in)) {
          // A large constant's data is not read: its type and shape are enough.
          const auto [dtype, shape] = const_type(in);
          onnx::ValueInfoProto& vi = *g.add_input();
          vi.set_name(in);
          vi.mutable_type()->mutable_tensor_type()->set_elem_type(to_onnx(dtype));
          inf_shape_set(vi, shape);
          int64_t size = 1;
          for (int64_t d : shape) size *= d;
          if (size <= kValueLimit)
            if (const std::optional<Array> value = p_.get_const(in)) *g.add_initializer() = to_tensor_proto(*value, in);
          continue;
        }
        std::optional<DType> dtype = ir_.get_dtype(in);
        std::optional<DimList> shape = ir_.get_shape(in);
        for (const Patch::ShapeWrite& s : p_.shapes())
          if (s.name == in) {
            shape = s.shape;
            if (s.dtype) dtype = s.dtype;
          }
        if (!dtype) return std::nullopt;
        onnx::ValueInfoProto& vi = *g.add_input();
        vi.set_name(in);
        auto& t = *vi.mutable_type()->mutable_tensor_type();
        t.set_elem_type(to_onnx(*dtype));
        if (shape) {
          auto& dims = *t.mutable_shape();
          for (const Dim& d : *shape) {
            auto& dim = *dims.add_dim();
            if (d.has_value())
              dim.set_dim_value(d.value());
            else if (d.is_symbol())
              dim.set_dim_param(d.symbol());
          }
        }
      }
    g.add_output()->set_name(name);
    // ONNX's inference types the standard operators; the registry's hook (which runs it
    // first) the system's own as well.
    const bool custom = std::any_of(g.node().begin(), g.node().end(),
                                    [](const onnx::NodeProto& n) { return counts_as_custom_op(n.op_type()); });
    try {
      const CustomOpHooks& hooks = custom_op_hooks();
      if (custom && hooks.update_model_value_info)
        hooks.update_model_value_info(ir_, m, false);
      else if (custom || !onnx_infer_shapes(m))
        return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    for (const auto* list : {&m.graph().output(), &m.graph().value_info()})
      for (const onnx::ValueInfoProto& vi : *list)
        if (vi.name() == name && vi.has_type()) return vi.type();
    return std::nullopt;
  }

  // The element type and shape of the constant `name`, the patch's value first.
  std::pair<DType, Shape> const_type(const std::string& name) const {
    for (const Patch::ConstWrite& c : p_.consts())
      if (c.name == name) return {c.value.dtype(), c.value.shape()};
    const onnx::TensorProto& t = *ir_.get_const_tensor(name);
    return {dtype_from_onnx(t.data_type()), Shape(t.dims().begin(), t.dims().end())};
  }

  IRGraph& ir_;
  const Patch& p_;
  std::vector<After> nodes_;  // the changed nodes of the graph, then the new ones
  std::unordered_map<const onnx::NodeProto*, size_t> at_;
  std::unordered_map<std::string, std::vector<size_t>> writers_, readers_;  // positions in nodes_
};

}  // namespace

std::optional<std::string> patch_refusal(IRGraph& ir, const Patch& patch, bool keep_interface) {
  return Guard(ir, patch).fault(keep_interface);
}

}  // namespace vexa
