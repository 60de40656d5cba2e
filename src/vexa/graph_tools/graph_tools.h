// The graph-edit toolbox: unique names, operator lists, opset-aware Reduce and Split
// accessors, connected-node search and chain matching, single-node models and the
// size-bounded model split. Plain functions; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// Weight bytes from which a model's weights no longer go into the ONNX protobuf itself.
inline constexpr int64_t max_onnx_weight = 1073741824;

// Opset used by the ONNX models the system assembles when the caller names none.
inline constexpr int64_t kToolModelOpset = 12;

// ---- names and operator lists ---------------------------------------------------------

// `name` + `post`, grown by "+" until it is neither a node name (as of the last rebuild)
// nor a tensor name the graph knows (operands, constants, graph inputs and outputs).
std::string node_name_join(const IRGraph& ir, std::string_view name, std::string_view post);
// Whether the graph knows `name` as a tensor: a tensor, constant, graph input or output,
// those of nodes inserted since the last rebuild included.
bool tensor_name_taken(const IRGraph& ir, std::string_view name);
// `name` + `post` for a tensor the system adds, or with "_1", "_2", ... appended while the
// graph knows that name (a tensor, constant, graph input or output, or node, the nodes
// inserted since the last rebuild included) or `records` holds it: a derived name never
// takes a name of the user's model.
std::string tensor_name_join(const IRGraph& ir, std::string_view name, std::string_view post = "",
                             const QuantTab* records = nullptr);

// The 192 standard ONNX operator types (operators, then the function-defined ones, each
// run in ASCII order). `opset` is accepted and not used. A new list on every call.
std::vector<std::string> onnx_op_list(int64_t opset = 19);

// Control-flow and sequence types the compiler receives as they are.
std::vector<std::string> vexac_no_lower_ops_list();

// ---- Reduce and Split parameters by opset ---------------------------------------------
// Reductions take their axes from input 1 from opset 13 (ReduceSum) or 18 (the others),
// Split its part sizes from opset 13; before that from the attribute. Values are kept as
// given (negative axes stay negative). A node of the wrong type is an error that changes
// nothing.

// The axes; none for an absent attribute below opset 11.
std::optional<std::vector<int64_t>> get_reduce_axes(const IRGraph& ir, const onnx::NodeProto& node);
// Input form: input 1 (appended as "<node>_axes" when missing, empty or not a constant)
// receives the values; attribute form: the attribute `axes`.
void set_reduce_axes(IRGraph& ir, onnx::NodeProto& node, const std::vector<int64_t>& axes);
// The part sizes; with `ret_equal`, a node without sizes gets the equal division of its
// axis (ceil(d / n) each, the last one shortened).
std::optional<std::vector<int64_t>> get_split_split(const IRGraph& ir, const onnx::NodeProto& node,
                                                    bool ret_equal = false);
// As set_reduce_axes with "<node>_split"; from opset 18 also drops `num_outputs`.
void set_split_split(IRGraph& ir, onnx::NodeProto& node, const std::vector<int64_t>& split);
// A node of `op_type` reading `inputs` and writing `outputs`, named `name` unless it is empty;
// no attributes.
onnx::NodeProto new_node(std::string_view op_type, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, std::string_view name);
// New nodes in the graph's form. The input-form constant ("<name>_axes", "<name>_split") is
// registered at once; the node is only returned. A none keepdims or splits is left out.
onnx::NodeProto make_node_reduce(IRGraph& ir, std::string_view op_type, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs, const std::vector<int64_t>& axes,
                                 std::optional<int64_t> keepdims, std::string_view name);
onnx::NodeProto make_node_split(IRGraph& ir, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs, int64_t axis,
                                const std::optional<std::vector<int64_t>>& splits, std::string_view name);

// ---- connected-node search and chain matching -----------------------------------------

struct ConnectedNode {
  const onnx::NodeProto* node = nullptr;  // nullptr: not found
  std::vector<std::string> names;         // nodes stepped onto, the found one last; empty when not found
};

// Walks from `node` along single consumers of each node's first output, over pass-through
// nodes, to the first node of `op_types`. Pass-through: "no_change" the range-keeping
// types with AveragePool, GlobalAveragePool, Relu, Clip, uxDtypeCast and Cast; "swap"
// SWAP_OPS without `exclude_ops` (Add, Mul and PRelu only with a constant input); any
// other mode exactly `skip_ops`. With `allow_output` false a node writing a graph output
// ends the walk.
ConnectedNode get_connected_node(const IRGraph& ir, const onnx::NodeProto& node,
                                 const std::vector<std::string>& op_types, std::string_view skip_mode = "no_change",
                                 const std::vector<std::string>& exclude_ops = {},
                                 const std::vector<std::string>& skip_ops = {}, bool allow_output = true);

// The first `n` nodes reached breadth-first from `node` (itself first) along consumers.
std::vector<onnx::NodeProto*> get_continuous_nodes(IRGraph& ir, onnx::NodeProto* node, int64_t n);

// One pattern element: the op types accepted at its position.
struct OpSet {
  std::vector<std::string> types;
  OpSet(const char* t) : types{t} {}
  OpSet(std::string t) : types{std::move(t)} {}
  OpSet(std::initializer_list<std::string> ts) : types(ts) {}
  OpSet(std::vector<std::string> ts) : types(std::move(ts)) {}
  bool accepts(std::string_view op) const;
};
using OpPattern = std::vector<OpSet>;

// True when node i is of an op type of element i for every i; a node list shorter or
// longer than the pattern does not match.
bool match_sub_graph(const std::vector<onnx::NodeProto*>& nodes, const OpPattern& pattern);
// The breadth-first nodes of the first candidate of the pattern's first op type that
// match the pattern; none when no candidate does. The first element must be one op type.
std::optional<std::vector<onnx::NodeProto*>> get_subgraph_nodes(IRGraph& ir, const std::vector<onnx::NodeProto*>& nodes,
                                                                const OpPattern& pattern);

// ---- positional matches ---------------------------------------------------------------

// One link of a positional match: nodes[to] reads the first output of nodes[from].
struct MatchLink {
  size_t from, to;
};
// A match made of nodes at consecutive places of the node list (rather than along
// consumers) stands as one piece: every link holds, and no output of a node but the last
// is a graph output or is read by a node outside the match. Rules behind such a match call
// it before they remove anything.
bool positional_match_closed(const IRGraph& ir, std::span<const onnx::NodeProto* const> nodes,
                             std::initializer_list<MatchLink> links);

// ---- stand-alone models ---------------------------------------------------------------

// Wraps `node` into a checked model: every present input (a value at a named position)
// becomes a graph input, and with its constant flag an initializer too (typed fields);
// every named output a graph output with the element type and dims of its array. IR
// version 8, producer "qz", default-domain opset `opset`. Shape-inferred, then checked.
onnx::ModelProto gen_onnx(const onnx::NodeProto& node, const std::vector<std::optional<Array>>& inputs,
                          const std::vector<bool>& inputs_is_const, const std::vector<Array>& outputs,
                          const std::string& name, int64_t opset = kToolModelOpset);

// Cuts the node list into runs whose consumed constants stay within 52428800 bytes (the
// node that crosses the bound closes its run) and builds one model per run, at the graph's
// opset; empty when the graph forms a single run.
std::vector<onnx::ModelProto> spilt_ir(const IRGraph& ir);

// The byte bound of spilt_ir.
inline constexpr int64_t kSplitBytes = 52428800;

}  // namespace vexa
