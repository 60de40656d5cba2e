// What the optimizer's stages share: quantisation-table upkeep across rewrites, the text of
// a rule match, Transpose permutations that hold in every dynamic shape set, the tensor-name
// length limit and the graph reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/rules/common/rule.h"

namespace vexa {

namespace rules {
class Patch;
}

// ---- quantisation records across rewrites ---------------------------------------------

// True when some input or output of a matched node has an int8 or int16 record.
bool _matched_is_quant(const QuantTab& quant_tab, const MatchedNodes& matched_nodes);

// Gives the constant weights and biases of `nodes` (Conv, ConvTranspose, Gemm, MatMul,
// uxMatMul, PRelu, Add, Mul) a record and a range where they lack one, the weight taking
// the dtype of the activation it multiplies.
void _fill_missing_weight_q_par(const IRGraph& ir, const std::vector<onnx::NodeProto>& nodes, QuantTab& quant_tab);

// After a rule fired and before its result is applied: copies records along pass-through
// operators of the rewritten region (against the data flow, then with it), runs the float
// tensors still without a record in float16 between uxDtypeCast converters (put in front
// of and behind `nodes_add`) and fills the weights' records. Nothing with an empty table.
void _broadcast_quant_tab(const IRGraph& ir, QuantTab& quant_tab, const MatchedNodes& matched_nodes,
                          const std::vector<const onnx::NodeProto*>& nodes_rm, std::vector<onnx::NodeProto>& nodes_add,
                          std::string_view ruler_name);

// Drops the records of tensors that are neither operands nor constants of the graph, except
// those flagged `is_inter`.
void _clean_quant_tab(const IRGraph& ir, QuantTab& quant_tab);

// ---- rule-match text ------------------------------------------------------------------

// "Show op fuse match nodes:", "Ruler: <name>", "Subgraph:", then per node its type, name,
// inputs and outputs with their shapes and its attributes; each line ends with "\n". The rule
// engine makes it only for a failure report.
std::string prepare_subgraph_log(const IRGraph& ir, const MatchedNodes& matched_nodes, std::string_view ruler_name);

// A graph that its build quantises: do_quantization, else (hybrid step 1, which sets none)
// integer activations.
inline bool builds_quantised(const IRGraph& ir) {
  return ir.do_quantization.value_or(ir.act_quant_dtype.has_value() && *ir.act_quant_dtype != "fp16");
}

// ---- dynamic shape sets ---------------------------------------------------------------

// Shape differs, or an element differs in value (element types aside; NaN differs).
bool values_differ(const Array& a, const Array& b);

// Transpose permutations that hold in every shape set. A rule's runs over the sets give one
// list of nodes each (the patch's new nodes, then the matched nodes as the patch leaves
// them), position for position; each Transpose may take any permutation equivalent to its
// own for the shapes of the selected set (the moved axes of extent 1 land anywhere). The
// candidates are kept as one pattern (`equivalent_perm_pattern`), never listed: their order
// is their orderings' of the size-1 axes, set 0's own permutation first.
class PermChoices {
 public:
  // Set 0's nodes: each Transpose's candidates, its own permutation first. A node's shapes
  // are those its set's patch writes, else the graph's in the selected set.
  void start(const IRGraph& ir, const rules::Patch& patch, const std::vector<const onnx::NodeProto*>& nodes);
  // Another set's nodes: keeps the candidates that hold in this set too (all of them when
  // none would). Returns, per Transpose kept, its position and the permutation both sets'
  // nodes take (the first candidate left).
  std::vector<std::pair<size_t, std::vector<int64_t>>> narrow(const IRGraph& ir, const rules::Patch& patch,
                                                              const std::vector<const onnx::NodeProto*>& nodes);

 private:
  struct Entry {
    size_t position;
    onnx::NodeProto node;      // set 0's node: name, inputs and outputs to meet again
    std::vector<int64_t> own;  // set 0's own permutation, the first candidate while it is one
    bool own_kept = true;
    std::vector<int64_t> pattern;  // the candidates: the permutations equal to it where it is not -1
    std::vector<size_t> free0;     // the entries set 0 leaves free, ascending
  };
  std::vector<Entry> entries_;
};

// ---- applying a rule's patch --------------------------------------------------------------

struct PatchOptions {
  QuantTab* quant_tab = nullptr;          // the run's records: carries, and the broadcast when not empty
  const MatchedNodes* matched = nullptr;  // the match, for the broadcast of records
  std::string_view rule;                  // the rule's key, for messages
  bool values = true;                     // false: the constants and shapes went in per shape set
};
struct PatchApplied {
  int64_t next_idx = -1;  // where the walk resumes at the latest: after the removed nodes and the inserted ones
  std::vector<std::string> names_rm, names_add;
};
// The one place a rule's patch reaches the graph, in the patch's order (patch.h): constants
// and value infos, edits, rewires, record carries, marks; the records broadcast across the
// rewritten region; then the removals and the insertions. A rewire or an edit the graph
// refuses is a ValueError naming the rule.
PatchApplied apply_patch(IRGraph& ir, rules::Patch& patch, const PatchOptions& options);

// Why the rule engine refuses `patch` before applying it, or none: a node would read a
// tensor that no node writes any more; with `keep_interface`, a graph output would no
// longer be written, or be written with another element type or shape, or a graph input
// would take another shape, be read by no node whose result is used, or be written by one.
// The reason names the tensor.
std::optional<std::string> patch_refusal(IRGraph& ir, const rules::Patch& patch, bool keep_interface = true);

// ---- names ----------------------------------------------------------------------------

// True when `name` ends with a quantisation-annotation suffix ("_quant_scale", ...).
bool _is_quant_annotation(std::string_view name);

// Tensor renames, old name to new name, in the order the names were met.
using TensorRenames = OrderedMap<std::string, std::string>;

// The short name of one over-long tensor name: its first `limit_len` - 5 bytes (cut back to a
// character boundary), "__" and the position of its slot among the names of that prefix in
// `map_name`, raised past every name `taken` answers true for.
std::string _limit_name(const std::string& name, OrderedMap<std::string, std::vector<std::string>>& map_name,
                        size_t limit_len, const std::function<bool(const std::string&)>& taken);
// The device model's names for the tensors of `ir` whose names have 128 bytes or more: node
// inputs and outputs, initializers, graph inputs, outputs and value infos, and the records the
// "q_*" attributes of the system's operators name, in that order. The parameter tensors of
// the graph's quantisation annotations keep their names. A new name is no name of the graph
// and no other new name. The graph is not changed.
TensorRenames limit_name_map(const IRGraph& ir);
// Renames the tensors of `renames` throughout the graph (nodes, record attributes,
// initializers, inputs, outputs, value infos, annotations), its weights, dynamic-shape
// tables, op_target, shared and aligned weight lists and shared-constant table, and
// `quant_tab` (keys and the records' "name"), then rebuilds the graph (its value infos
// inferred anew with `clean_shape`). Nothing happens for no renames.
void rename_tensors(IRGraph& ir, QuantTab& quant_tab, const TensorRenames& renames, bool clean_shape = false);
// The map `m` with its keys renamed by `renames`, in its order.
template <class Map>
Map renamed_keys(const Map& m, const TensorRenames& renames) {
  Map out;
  for (const auto& [key, value] : m) {
    const auto it = renames.find(key);
    out.insert_or_assign(it == renames.end() ? key : it->second, value);
  }
  return out;
}
// limit_name_map and rename_tensors in one; the renames made.
TensorRenames _limit_model_names(IRGraph& ir, QuantTab& quant_tab);

// ---- reports --------------------------------------------------------------------------

struct OutlierStats {
  bool outside = false;
  std::vector<double> value;  // up to 5 outliers, largest magnitude first, signs kept
  double abs_mean = 0;
  double abs_std = 0;
};
// The soft-max outlier test of one weight tensor (no verdict for 200 elements or fewer).
OutlierStats _outlier_value_in_tensor(const std::optional<Array>& tensor);
// One warning with a table of the Conv weights that hold outliers; nothing when none do.
void _check_outlier_value(const IRGraph& ir);

// A debugging aid: lists the tensors whose value info carries no shape, saves the graph
// (a rebuilt copy with `rebuild`) as "check3_fuse_ops_missing_shape.onnx" in `dir` and throws
// ValueError naming them. Returns when no shape is missing.
void _shape_missing_check(IRGraph& ir, std::string_view loop_cnt, bool rebuild = false, const std::string& dir = "");

}  // namespace vexa
