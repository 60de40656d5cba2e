// Passes that remove nodes and initializers which do nothing.
#include <algorithm>

#include "vexa/onnx_passes/passes.h"

namespace vexa::onnx_passes {

namespace {

// Runs `f` on each subgraph of node slot `n`, keeping `g`'s index of the node current.
template <class F>
int on_subgraphs(PassGraph& g, int n, F&& f) {
  auto* node = g.node(n);
  if (!has_subgraph(*node)) return 0;
  int changes = 0;
  // Takes the node's reads out of `g`'s index while its bodies change; end_subgraph_edit records
  // them again, so a capture that vanished inside a body lowers the outer use count.
  g.begin_subgraph_edit(n);
  for (auto& a : *node->mutable_attribute()) {
    auto run = [&](onnx::GraphProto& sub) {
      // The child looks up names it does not define through `g`, and both add to one set of gone
      // names.
      PassGraph child(sub, g.opset(), &g, g.gone());
      changes += f(child);
    };
    if (a.has_g()) run(*a.mutable_g());
    for (auto& sub : *a.mutable_graphs()) run(sub);
  }
  g.end_subgraph_edit(n);
  return changes;
}

// An empty list counts as all zero.
bool all_zero(const std::vector<int64_t>& v) {
  return std::all_of(v.begin(), v.end(), [](int64_t x) { return x == 0; });
}

// Dropout of ratio 0 passes its input through in every mode; its mask must be unused.
bool nop_dropout(PassGraph& g, int n) {
  const auto* node = g.node(n);
  if (!is_op(node, "Dropout") || g.opset() <= 0) return false;
  double ratio = 0.5;
  if (g.opset() < 12) {
    // A missing attribute means the default of 0.5, so it ends the attempt. From opset 12 the
    // ratio is input 1 and has to be a one-element constant.
    auto r = attr_float(*node, "ratio");
    if (!r) return false;
    ratio = *r;
  } else {
    if (node->input_size() < 2 || node->input(1).empty()) return false;
    auto c = g.constant(node->input(1));
    if (!c || c->size() != 1) return false;
    ratio = c->at<double>(0);
  }
  if (ratio != 0.0) return false;
  if (node->output_size() > 1 && !node->output(1).empty() && g.uses(node->output(1)) > 0) return false;
  return g.bypass(n);
}

// ArgMax(f(x)) -> ArgMax(x) for f increasing along the reduced axis.
bool nop_monotone_argmax(PassGraph& g, int n) {
  const auto* node = g.node(n);
  if (!is_op(node, "ArgMax") || node->input_size() != 1) return false;
  auto axis = attr_int(*node, "axis");
  if (!axis) return false;
  int p = g.producer(node->input(0));
  if (p < 0) return false;
  const auto* f = g.node(p);
  bool monotone = is_op(f, "Log") || is_op(f, "Exp") || is_op(f, "Sqrt");
  if (is_op(f, "Softmax") || is_op(f, "LogSoftmax")) {
    auto f_axis = attr_int(*f, "axis");
    // The axes are compared as written, so -1 and 2 on a 3-D value count as different and the pair
    // stays.
    monotone = f_axis && *f_axis == *axis;
  }
  if (!monotone || f->input_size() != 1 || f->output_size() != 1 || g.uses(f->output(0)) != 1) return false;
  std::string x = f->input(0);
  // uses() was 1 and counts graph outputs too, so once ArgMax reads x nothing needs f's output and
  // its node can go.
  g.set_input(n, 0, x);
  g.remove_node(p);
  return true;
}

bool nop_pad(PassGraph& g, int n) {
  const auto* node = g.node(n);
  if (!is_op(node, "Pad") || g.opset() <= 0) return false;
  if (g.opset() < 11) {
    // The pads are an attribute up to opset 10 and input 1 after that; pads computed at run time
    // are no constant and leave the node in place.
    auto pads = attr_ints(*node, g.opset() < 2 ? "paddings" : "pads");
    if (!pads || !all_zero(*pads)) return false;
  } else {
    if (node->input_size() < 2 || node->input(1).empty()) return false;
    auto c = g.constant(node->input(1));
    if (!c || c->dtype() != DType::int64 || !all_zero(c->to_vector<int64_t>())) return false;
  }
  return g.bypass(n);
}

bool nop_transpose(PassGraph& g, int n) {
  const auto* node = g.node(n);
  if (!is_op(node, "Transpose")) return false;
  auto perm = attr_ints(*node, "perm");
  // Without perm Transpose reverses the axes, so a missing one is not taken for an identity. [0,
  // 1, 2] passes the loop below, [0, 2, 1] stops at i = 1.
  if (!perm) return false;
  for (size_t i = 0; i < perm->size(); ++i)
    if ((*perm)[i] != static_cast<int64_t>(i)) return false;
  return g.bypass(n);
}

int deadend(PassGraph& g) {
  int changes = 0;
  // Backwards, so in a graph listed producers first one sweep clears a whole dead chain: with A ->
  // B and B unread, B goes first, which drops the uses of A to 0 before A is reached.
  for (int i = g.size() - 1; i >= 0; --i) {
    const auto* node = g.node(i);
    if (!node) continue;
    bool used = std::any_of(node->output().begin(), node->output().end(),
                            [&](const std::string& o) { return !o.empty() && g.uses(o) > 0; });
    if (!used) {
      g.remove_node(i);
      ++changes;
    } else {
      // Captures that die in this body can free outer nodes at lower indexes, which the sweep has
      // yet to visit.
      changes += on_subgraphs(g, i, deadend);
    }
  }
  g.compact();
  return changes;
}

}  // namespace

int walk(PassGraph& g, NodeRewrite rewrite) {
  int changes = 0;
  // Removed slots read as null until compact(), so `i` stays valid while a rewrite removes other
  // nodes. A node's bodies are rewritten before the node itself.
  for (int i = 0; i < g.size(); ++i) {
    if (!g.node(i)) continue;
    changes += on_subgraphs(g, i, [rewrite](PassGraph& sub) { return walk(sub, rewrite); });
    if (g.node(i) && rewrite(g, i)) ++changes;
  }
  g.compact();
  return changes;
}

int eliminate_deadend(PassGraph& g) { return deadend(g); }
int eliminate_nop_dropout(PassGraph& g) { return walk(g, nop_dropout); }
int eliminate_nop_monotone_argmax(PassGraph& g) { return walk(g, nop_monotone_argmax); }
int eliminate_nop_pad(PassGraph& g) { return walk(g, nop_pad); }
int eliminate_nop_transpose(PassGraph& g) { return walk(g, nop_transpose); }

// Initializers of the main graph that no node, subgraph or graph output reads; a graph
// input of the same name goes with its initializer. The view is stale afterwards.
int eliminate_unused_initializer(PassGraph& g) {
  auto& proto = g.proto();
  std::unordered_set<std::string> unused;
  for (const auto& t : proto.initializer())
    if (g.uses(t.name()) == 0) unused.insert(t.name());
  if (unused.empty()) return 0;
  auto* inits = proto.mutable_initializer();
  inits->erase(std::remove_if(inits->begin(), inits->end(),
                              [&](const onnx::TensorProto& t) { return unused.contains(t.name()); }),
               inits->end());
  // A graph input without an initializer of its name stays, even when nothing reads it.
  auto* inputs = proto.mutable_input();
  inputs->erase(std::remove_if(inputs->begin(), inputs->end(),
                               [&](const onnx::ValueInfoProto& v) { return unused.contains(v.name()); }),
                inputs->end());
  g.gone().insert(unused.begin(), unused.end());
  return static_cast<int>(unused.size());
}

}  // namespace vexa::onnx_passes
