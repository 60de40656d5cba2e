// Editable view of one ONNX graph for the standard passes: producers, use counts,
// constants and static shapes, kept current across the edits the passes make.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/array.h"
#include "support/dim.h"
#include "support/onnx_node.h"

namespace vexa::onnx_passes {

class PassGraph {
 public:
  // `parent` is the graph whose values this (sub)graph may read by name; `gone` collects
  // the names of values that the edits removed (their value infos are dropped at the end).
  PassGraph(onnx::GraphProto& graph, int64_t opset, const PassGraph* parent, std::unordered_set<std::string>& gone);

  onnx::GraphProto& proto() { return g_; }
  int64_t opset() const { return opset_; }
  const PassGraph* parent() const { return parent_; }
  std::unordered_set<std::string>& gone() const { return gone_; }

  // Node slots keep their positions until compact(); a removed slot reads as null.
  int size() const { return static_cast<int>(g_.node_size()); }
  onnx::NodeProto* node(int i) { return removed_[static_cast<size_t>(i)] ? nullptr : g_.mutable_node(i); }
  // Index of the node producing `name` in this graph, -1 for none (input, initializer, outer).
  int producer(const std::string& name) const;
  // The producer's index when it is a node of `op_type` (default domain) with that one
  // output, else -1.
  int producer_op(const std::string& name, const char* op_type);
  // Node inputs reading `name` (a subgraph capture counts once per node) plus one for each
  // graph output of that name.
  int uses(const std::string& name) const;
  bool is_graph_output(const std::string& name) const;
  // Graph input or initializer of this graph.
  bool is_graph_input(const std::string& name) const;
  // True for an initializer (listed as a graph input or not, as the models of this system
  // list them) or the output of a Constant node, in this graph or an enclosing one.
  bool is_constant(const std::string& name) const;

  // Value of such a constant; none when `name` is none (or its data lies in a file).
  std::optional<Array> constant(const std::string& name) const;
  // Element type recorded for `name`, 0 when unknown.
  int32_t elem_type(const std::string& name) const;
  // Dimensions recorded for `name`; none when the rank is unknown.
  std::optional<DimList> shape(const std::string& name) const;

  // Rewires input `idx` of node `n` to `name`.
  void set_input(int n, int idx, const std::string& name);
  // Replaces the inputs of node `n` as a whole.
  void set_inputs(int n, const std::vector<std::string>& names);
  // Puts `node` into slot `n` in place of what stood there.
  void replace_node(int n, onnx::NodeProto node);
  void remove_node(int n);
  // Bracket edits of node `n`'s subgraphs, whose outer reads may change.
  void begin_subgraph_edit(int n);
  void end_subgraph_edit(int n);

  // Makes every reader of value `old_name` read `new_name`, for a node about to be removed,
  // keeping the graph's output names (the graph's replace_value: see value_edit.h).
  bool replace_value(const std::string& old_name, const std::string& new_name);
  // Rewires the readers of node `n`'s output 0 to its input `input` and removes it; false,
  // nothing changed, when the graph's bypass refuses.
  bool bypass(int n, int64_t input = 0);

  // Drops the removed slots from the graph.
  void compact();

 private:
  struct ValueView;

  void index_node(int n);
  void unindex_node(int n);
  bool defines_locally(const std::string& name) const;
  void rename_reads(int n, const std::string& from, const std::string& to);

  onnx::GraphProto& g_;
  int64_t opset_;
  const PassGraph* parent_;
  std::unordered_set<std::string>& gone_;
  std::vector<bool> removed_;
  std::vector<std::vector<std::string>> indexed_;  // reads recorded per node slot
  std::unordered_map<std::string, int> producer_;
  std::unordered_map<std::string, std::vector<int>> readers_;
  std::unordered_map<std::string, int> outputs_;
  std::unordered_set<std::string> inputs_;
  std::unordered_map<std::string, const onnx::TensorProto*> initializers_;
  std::unordered_map<std::string, const onnx::TypeProto*> types_;
};

// True for node `n` of the default domain with the given op type.
bool is_op(const onnx::NodeProto* node, const char* op_type);

}  // namespace vexa::onnx_passes
