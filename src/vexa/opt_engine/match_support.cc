// The text of a rule match, and Transpose permutations kept valid across shape sets.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/text_format.h>

#include "support/format.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/rules/common/patch.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa {

namespace {

std::string shape_text(const IRGraph& ir, const std::string& name) {
  // Outside a shape set a recorded tensor's shape is its record's: read in place, not copied.
  if (!ir.dynamic_idx)
    if (auto it = ir.operands.find(name); it != ir.operands.end())
      return it->second.shape ? dims_str(*it->second.shape) : "None";
  const std::optional<DimList> shape = ir.get_shape(name);
  return shape ? dims_str(*shape) : "None";
}

std::string message_text(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(m, &out);
  return out;
}

// The value as Python's str() shows it: texts bare, list items of text as bytes.
std::string attr_text(const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* t = std::get_if<const onnx::TensorProto*>(&v)) return message_text(**t);
  if (const auto* g = std::get_if<const onnx::GraphProto*>(&v)) return message_text(**g);
  if (const auto* ss = std::get_if<std::vector<std::string>>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < ss->size(); ++i) out += (i ? ", " : "") + fmt::format("{}", Bytes((*ss)[i]));
    return out + "]";
  }
  if (const auto* ts = std::get_if<std::vector<const onnx::TensorProto*>>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < ts->size(); ++i) out += (i ? ", " : "") + message_text(*(*ts)[i]);
    return out + "]";
  }
  if (const auto* gs = std::get_if<std::vector<const onnx::GraphProto*>>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < gs->size(); ++i) out += (i ? ", " : "") + message_text(*(*gs)[i]);
    return out + "]";
  }
  return attr_repr(v);
}

// Symbolic extents are not 1. The shape the patch writes for `name` stands before the
// graph's: a Transpose the patch rewires may read a tensor the patch gives another shape.
std::optional<Shape> known_shape(const IRGraph& ir, const rules::Patch& patch, const std::string& name) {
  std::optional<DimList> dims;
  for (const rules::Patch::ShapeWrite& w : patch.shapes())
    if (w.name == name) dims = w.shape;
  if (!dims) dims = ir.get_shape(name);
  if (!dims) return std::nullopt;
  Shape s;
  for (const Dim& d : *dims) {
    const auto* v = std::get_if<int64_t>(&d);
    s.push_back(v ? *v : 2);
  }
  return s;
}

// The candidates of a Transpose in the selected set as a pattern, or none (no permutation, no
// shape of its rank), with the shapes as `patch` leaves them.
std::optional<Perm> pattern_of(const IRGraph& ir, const rules::Patch& patch, const onnx::NodeProto& tp) {
  if (tp.input_size() == 0 || tp.output_size() == 0) return std::nullopt;
  const AttrValue p = ir.get_attr(tp, "perm");
  const auto* perm = std::get_if<std::vector<int64_t>>(&p);
  if (!perm) return std::nullopt;
  std::optional<Shape> in = known_shape(ir, patch, tp.input(0)), out = known_shape(ir, patch, tp.output(0));
  if ((!in || in->empty()) && !out) return std::nullopt;
  // A shape whose rank does not fit the permutation gives no candidates.
  if (in && !in->empty() && in->size() != perm->size()) return std::nullopt;
  if ((!in || in->empty()) && out && out->size() != perm->size()) return std::nullopt;
  // More unit axes than the orderings are counted for (another set's batch of 1 beside
  // them): the permutation as it stands.
  const Shape& sizes = in && !in->empty() ? *in : *out;
  if (std::count(sizes.begin(), sizes.end(), int64_t{1}) > kMaxSwappableAxes) return std::nullopt;
  return equivalent_perm_pattern(*perm, in, out);
}

// The candidates of both patterns, or none: each entry fixed by either (and alike where both
// fix it), no value fixed twice; the entries left free take the values left in any order.
std::optional<Perm> joint_pattern(const Perm& a, const Perm& b) {
  if (a.size() != b.size()) return std::nullopt;
  Perm joint(a.size());
  std::vector<bool> taken(a.size(), false);
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] >= 0 && b[k] >= 0 && a[k] != b[k]) return std::nullopt;
    const int64_t v = a[k] >= 0 ? a[k] : b[k];
    if (v >= 0) {
      if (taken[static_cast<size_t>(v)]) return std::nullopt;
      taken[static_cast<size_t>(v)] = true;
    }
    joint[k] = v;
  }
  return joint;
}

}  // namespace

// Appended piece by piece into one buffer.
std::string prepare_subgraph_log(const IRGraph& ir, const MatchedNodes& matched_nodes, std::string_view ruler_name) {
  std::string s;
  s.reserve(64 + 192 * matched_nodes.size());
  auto put = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) s += p;
  };
  auto put_values = [&](std::string_view head, const auto& names) {
    if (names.empty()) return;
    s += head;
    for (const auto& name : names) put({"    ", name, " : ", shape_text(ir, name), "\n"});
  };
  put({"Show op fuse match nodes:\nRuler: ", ruler_name, "\nSubgraph:\n"});
  for (const onnx::NodeProto* n : matched_nodes) {
    put({"Op type: ", n->op_type(), "\nOp name: ", n->name(), "\n"});
    put_values("  Input:\n", n->input());
    put_values("  Output:\n", n->output());
    if (n->attribute_size()) {
      s += "  Attribute:\n";
      for (const auto& a : n->attribute()) put({"    ", a.name(), " : ", attr_text(ir.get_attr(*n, a.name())), "\n"});
    }
    s += " \n";
  }
  return s;
}

void PermChoices::start(const IRGraph& ir, const rules::Patch& patch,
                        const std::vector<const onnx::NodeProto*>& nodes) {
  entries_.clear();
  for (size_t j = 0; j < nodes.size(); ++j) {
    const onnx::NodeProto& n = *nodes[j];
    if (n.op_type() != "Transpose") continue;
    std::optional<Perm> pattern = pattern_of(ir, patch, n);
    if (!pattern) continue;
    Entry e{.position = j, .node = n, .own = std::get<std::vector<int64_t>>(ir.get_attr(n, "perm"))};
    for (size_t k = 0; k < pattern->size(); ++k)
      if ((*pattern)[k] < 0) e.free0.push_back(k);
    e.pattern = std::move(*pattern);
    entries_.push_back(std::move(e));
  }
}

std::vector<std::pair<size_t, std::vector<int64_t>>> PermChoices::narrow(
    const IRGraph& ir, const rules::Patch& patch, const std::vector<const onnx::NodeProto*>& nodes) {
  std::vector<std::pair<size_t, std::vector<int64_t>>> chosen;
  for (Entry& e : entries_) {
    if (e.position >= nodes.size()) continue;
    const onnx::NodeProto& m = *nodes[e.position];
    if (m.op_type() != "Transpose" || m.name() != e.node.name()) continue;
    if (!std::equal(m.input().begin(), m.input().end(), e.node.input().begin(), e.node.input().end()) ||
        !std::equal(m.output().begin(), m.output().end(), e.node.output().begin(), e.node.output().end()))
      continue;
    const std::optional<Perm> mine = pattern_of(ir, patch, m);
    if (!mine) continue;
    std::optional<Perm> joint = joint_pattern(e.pattern, *mine);
    if (!joint) continue;
    e.pattern = std::move(*joint);
    for (size_t k = 0; k < e.pattern.size() && e.own_kept; ++k)
      e.own_kept = e.pattern[k] < 0 || e.pattern[k] == e.own[k];
    if (e.own_kept) {
      chosen.emplace_back(e.position, e.own);
      continue;
    }
    // Set 0's candidates come in the lexicographic order of the values at its free entries
    // read from the last: the first left takes the least value free there, from the last on.
    Perm first = e.pattern;
    std::vector<bool> taken(first.size(), false);
    for (int64_t v : first)
      if (v >= 0) taken[static_cast<size_t>(v)] = true;
    size_t next = 0;
    for (auto k = e.free0.rbegin(); k != e.free0.rend(); ++k) {
      if (first[*k] >= 0) continue;
      while (taken[next]) ++next;
      first[*k] = static_cast<int64_t>(next);
      taken[next] = true;
    }
    chosen.emplace_back(e.position, std::move(first));
  }
  return chosen;
}

}  // namespace vexa
