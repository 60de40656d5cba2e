/*
 * Reads and edits the attributes of ONNX nodes, and tracks which value names cross from an
 * enclosing scope into the graphs a node carries. The typed readers and the setters share one
 * linear lookup by attribute name. The scope walks recurse through sub-graphs: collecting keeps a
 * stack of the names that each open graph defines, while renaming turns back at a graph that
 * defines the name itself. No state outlives a call.
 */
#include "support/onnx_node.h"

#include <limits>
#include <unordered_set>

#include "support/error.h"

namespace vexa {

bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

bool is_onnx_op(const onnx::NodeProto& node, std::string_view op_type) {
  return node.op_type() == op_type && is_default_domain(node.domain());
}

// ---- raw attribute readers --------------------------------------------------------------

const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

onnx::AttributeProto* find_attr(onnx::NodeProto& node, std::string_view name) {
  for (auto& a : *node.mutable_attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

// An attribute of another kind still yields a value: one that holds only a float reads as 0 here,
// not as none.
std::optional<int64_t> attr_int(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return a->i();
}

std::optional<float> attr_float(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return a->f();
}

std::optional<std::string> attr_string(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return a->s();
}

std::optional<std::vector<int64_t>> attr_ints(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

std::optional<std::vector<float>> attr_floats(const onnx::NodeProto& node, std::string_view name) {
  const auto* a = find_attr(node, name);
  if (!a) return std::nullopt;
  return std::vector<float>(a->floats().begin(), a->floats().end());
}

std::optional<DType> cast_target(const onnx::NodeProto& node) {
  if (!is_onnx_op(node, "Cast")) return std::nullopt;
  const std::optional<int64_t> to = attr_int(node, "to");
  // The range test has to precede the narrowing cast: a `to` of 4294967297 would otherwise wrap to
  // 1 and could pass for a valid type code.
  if (!to || *to < 0 || *to > std::numeric_limits<int32_t>::max()) return std::nullopt;
  try {
    // A number refused with ValueError becomes none; other exceptions pass through to the caller.
    return dtype_from_onnx(static_cast<int32_t>(*to));
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

namespace {
// Returns an attribute that holds nothing but its name, so the caller must still set both the type
// and the value.
onnx::AttributeProto& attr_slot(onnx::NodeProto& node, std::string_view name) {
  if (auto* a = find_attr(node, name)) {
    // Clearing an existing attribute keeps its position in the node but drops the old value.
    // Without it, setting {3} over {1, 2} would give {1, 2, 3}, since the list setter appends. The
    // name is cleared too and has to be set again.
    a->Clear();
    a->set_name(std::string(name));
    return *a;
  }
  auto* a = node.add_attribute();
  a->set_name(std::string(name));
  return *a;
}
}  // namespace

void set_attr_int(onnx::NodeProto& node, std::string_view name, int64_t v) {
  auto& a = attr_slot(node, name);
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(v);
}

void set_attr_ints(onnx::NodeProto& node, std::string_view name, const std::vector<int64_t>& v) {
  auto& a = attr_slot(node, name);
  a.set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a.add_ints(x);
}

// ---- sub-graphs -------------------------------------------------------------------------

bool has_subgraph(const onnx::NodeProto& node) {
  // A GRAPHS attribute with an empty list does not count as a sub-graph.
  for (const auto& a : node.attribute())
    if (a.has_g() || a.graphs_size() > 0) return true;
  return false;
}

void for_each_nested_node(const onnx::NodeProto& node, const std::function<void(const onnx::NodeProto&)>& f) {
  for_each_subgraph(node, [&](const onnx::GraphProto& g) {
    for (const auto& n : g.node()) {
      f(n);
      for_each_nested_node(n, f);
    }
  });
}

void for_each_nested_node(onnx::NodeProto& node, const std::function<void(onnx::NodeProto&)>& f) {
  for_each_subgraph(node, [&](onnx::GraphProto& g) {
    for (auto& n : *g.mutable_node()) {
      // The node is handed to f before its own sub-graphs are walked, so changes f makes to them
      // are seen by the descent. f must not add or remove nodes in the graph that holds n, because
      // this loop is iterating over that list.
      f(n);
      for_each_nested_node(n, f);
    }
  });
}

bool graph_defines(const onnx::GraphProto& g, std::string_view name) {
  for (const auto& v : g.input())
    if (v.name() == name) return true;
  for (const auto& t : g.initializer())
    if (t.name() == name) return true;
  // A sparse initializer goes by the name of its values tensor.
  for (const auto& t : g.sparse_initializer())
    if (t.values().name() == name) return true;
  for (const auto& n : g.node())
    for (const auto& o : n.output())
      if (o == name) return true;
  return false;
}

namespace {

using Scope = std::unordered_set<std::string>;

// Collects the reads of `g` (and of the graphs nested in it) that no scope on `scopes`
// defines.
void collect_outer(const onnx::GraphProto& g, std::vector<Scope>& scopes, std::unordered_set<std::string>& seen,
                   std::vector<std::string>& out) {
  // The reference is good only until the recursion below pushes another scope, which may
  // reallocate the vector, so it is filled completely first. Filling it first also makes a name
  // local wherever its defining node stands in the graph.
  Scope& local = scopes.emplace_back();
  for (const auto& i : g.input()) local.insert(i.name());
  for (const auto& t : g.initializer()) local.insert(t.name());
  for (const auto& t : g.sparse_initializer()) local.insert(t.values().name());
  for (const auto& n : g.node())
    for (const auto& o : n.output()) local.insert(o);
  auto read = [&](const std::string& name) {
    // An empty name stands for an omitted optional input, not for a value.
    if (name.empty()) return;
    for (const auto& s : scopes)
      if (s.count(name)) return;
    if (seen.insert(name).second) out.push_back(name);
  };
  for (const auto& n : g.node()) {
    for (const auto& in : n.input()) read(in);
    for_each_subgraph(n, [&](const onnx::GraphProto& sub) { collect_outer(sub, scopes, seen, out); });
  }
  // A graph can output an outer value directly, with no node in it reading that value.
  for (const auto& v : g.output()) read(v.name());
  // Popping keeps sibling graphs apart: if one branch defines t and the other reads t without
  // defining it, t is still reported as an outer read.
  scopes.pop_back();
}

}  // namespace

std::vector<std::string> outer_reads(const onnx::NodeProto& node) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::vector<Scope> scopes;
  // One `seen` set serves all the sub-graphs, so a value that both branches of an If read is
  // listed once, where it was first met.
  for_each_subgraph(node, [&](const onnx::GraphProto& g) { collect_outer(g, scopes, seen, out); });
  return out;
}

std::vector<std::string> graph_captures(const onnx::GraphProto& graph) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::vector<Scope> scopes;
  // The graph itself is the outermost scope here, so its own inputs, initializers and node outputs
  // are not reported, even when a nested graph reads them.
  collect_outer(graph, scopes, seen, out);
  return out;
}

std::vector<std::string> node_reads(const onnx::NodeProto& node) {
  std::vector<std::string> reads(node.input().begin(), node.input().end());
  if (!has_subgraph(node)) return reads;
  for (auto& r : outer_reads(node)) reads.push_back(std::move(r));
  return reads;
}

namespace {
bool reads_input(const onnx::NodeProto& node, const std::string& name) {
  for (const auto& in : node.input())
    if (in == name) return true;
  return false;
}

void rename_inputs(onnx::NodeProto& node, const std::string& from, const std::string& to) {
  for (auto& in : *node.mutable_input())
    if (in == from) in = to;
}
}  // namespace

void rename_captures(onnx::GraphProto& graph, const std::string& from, const std::string& to,
                     const std::function<void(onnx::NodeProto&)>& on_nested) {
  // Returning also skips everything nested below, since reads of the name there resolve to this
  // graph's definition and must keep it.
  if (graph_defines(graph, from)) return;  // shadowed here
  for (auto& n : *graph.mutable_node()) {
    if (reads_input(n, from)) {
      // The callback still sees the old name, and runs once per node even if several inputs carry
      // it.
      if (on_nested) on_nested(n);
      rename_inputs(n, from, to);
    }
    for_each_subgraph(n, [&](onnx::GraphProto& sub) { rename_captures(sub, from, to, on_nested); });
  }
  // This graph does not define `from`, so an output of that name passes the outer value through
  // and has to follow the rename.
  for (auto& v : *graph.mutable_output())
    if (v.name() == from) v.set_name(to);
}

void rename_reads(onnx::NodeProto& node, const std::string& from, const std::string& to,
                  const std::function<void(onnx::NodeProto&)>& on_nested) {
  // The node's own inputs belong to the enclosing scope, so they are renamed without a shadowing
  // test and without calling `on_nested`.
  rename_inputs(node, from, to);
  for_each_subgraph(node, [&](onnx::GraphProto& g) { rename_captures(g, from, to, on_nested); });
}

}  // namespace vexa
