// Helpers over ONNX node and graph messages: the default-domain test, raw attribute
// readers, and the walks over sub-graphs (nested nodes, outer-scope reads, renaming them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/dtype.h"

namespace vexa {

// ---- domains ----------------------------------------------------------------------------

// True for the standard ONNX operator domain ("" or "ai.onnx").
bool is_default_domain(std::string_view domain);
// A node of the default domain with this op type.
bool is_onnx_op(const onnx::NodeProto& node, std::string_view op_type);

// ---- raw attribute readers --------------------------------------------------------------
// The node's own value of the attribute, none when the node has no attribute of that name.
// No defaults and no type check: the field of the requested kind is read as it stands.

const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, std::string_view name);
onnx::AttributeProto* find_attr(onnx::NodeProto& node, std::string_view name);
std::optional<int64_t> attr_int(const onnx::NodeProto& node, std::string_view name);
std::optional<float> attr_float(const onnx::NodeProto& node, std::string_view name);
std::optional<std::string> attr_string(const onnx::NodeProto& node, std::string_view name);
std::optional<std::vector<int64_t>> attr_ints(const onnx::NodeProto& node, std::string_view name);
std::optional<std::vector<float>> attr_floats(const onnx::NodeProto& node, std::string_view name);
// The element type a standard Cast node casts to; none for another node, or a `to` that is
// missing or names no element type.
std::optional<DType> cast_target(const onnx::NodeProto& node);
// Replace the attribute (or add it) with an INT / INTS value.
void set_attr_int(onnx::NodeProto& node, std::string_view name, int64_t v);
void set_attr_ints(onnx::NodeProto& node, std::string_view name, const std::vector<int64_t>& v);

// ---- sub-graphs -------------------------------------------------------------------------

bool has_subgraph(const onnx::NodeProto& node);

// Calls f(graph) for each graph-valued attribute of `node` (GRAPH, then GRAPHS entries).
template <class F>
void for_each_subgraph(const onnx::NodeProto& node, F&& f) {
  for (const auto& a : node.attribute()) {
    if (a.has_g()) f(a.g());
    for (const auto& g : a.graphs()) f(g);
  }
}
template <class F>
void for_each_subgraph(onnx::NodeProto& node, F&& f) {
  for (auto& a : *node.mutable_attribute()) {
    if (a.has_g()) f(*a.mutable_g());
    for (auto& g : *a.mutable_graphs()) f(g);
  }
}

// Visits every node of every sub-graph of `node`, at every depth, in order.
void for_each_nested_node(const onnx::NodeProto& node, const std::function<void(const onnx::NodeProto&)>& f);
void for_each_nested_node(onnx::NodeProto& node, const std::function<void(onnx::NodeProto&)>& f);

// True when the graph itself defines `name`: a graph input, an initializer (dense or
// sparse) or a node output.
bool graph_defines(const onnx::GraphProto& graph, std::string_view name);

// Values of enclosing scopes that the node's sub-graphs read (node inputs and graph outputs
// that no sub-graph scope between the read and the node defines), without empty names, in
// first-read order.
std::vector<std::string> outer_reads(const onnx::NodeProto& node);
// Values of enclosing scopes that `graph` reads, in first-read order.
std::vector<std::string> graph_captures(const onnx::GraphProto& graph);
// Everything a node reads: its inputs (empty names of omitted inputs included), then its
// outer reads, each once.
std::vector<std::string> node_reads(const onnx::NodeProto& node);

// Renames the reads of outer value `from` to `to` throughout `graph` and its sub-graphs,
// stopping where a scope defines `from` itself. `on_nested` is called with each node that
// reads `from` as an input, just before its inputs are renamed.
void rename_captures(onnx::GraphProto& graph, const std::string& from, const std::string& to,
                     const std::function<void(onnx::NodeProto&)>& on_nested = {});
// Renames the reads of `from` to `to` in the node's inputs and, where not shadowed, in its
// sub-graphs (`on_nested` as above).
void rename_reads(onnx::NodeProto& node, const std::string& from, const std::string& to,
                  const std::function<void(onnx::NodeProto&)>& on_nested = {});

}  // namespace vexa
