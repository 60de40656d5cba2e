// What the optimizer's stages share: quantisation-table upkeep across rewrites, the text of
// a rule match, Transpose permutations that hold in every dynamic shape set, the tensor-name
// length limit and the graph reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/quant_tab.h"
#include "vexa/rule_table/rule.h"

namespace vexa {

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
                          const std::vector<onnx::NodeProto*>& nodes_rm, std::vector<onnx::NodeProto>& nodes_add,
                          std::string_view ruler_name);

// Drops the records of tensors that are neither operands nor constants of the graph, except
// those flagged `is_inter`.
void _clean_quant_tab(const IRGraph& ir, QuantTab& quant_tab);

// ---- rule-match text ------------------------------------------------------------------

// "Show op fuse match nodes:", "Ruler: <name>", "Subgraph:", then per node its type, name,
// inputs and outputs with their shapes and its attributes; each line ends with "\n".
std::string prepare_subgraph_log(const IRGraph& ir, const MatchedNodes& matched_nodes, std::string_view ruler_name);

// ---- dynamic shape sets ---------------------------------------------------------------

// Called by the rule engine after each shape set's run of one rule: with idx 0 records the
// permutations equivalent to each Transpose's own in set 0; with idx > 0 keeps those that
// hold in this set too and writes the first one into the set-0 node and this set's node.
void _make_perm_consistent_for_tp(IRGraph& ir, int64_t idx, const std::vector<onnx::NodeProto*>& nodes);

// ---- names ----------------------------------------------------------------------------

// True when `name` ends with a quantisation-annotation suffix ("_quant_scale", ...).
bool _is_quant_annotation(std::string_view name);
// The short name of one over-long tensor name, moving its table entries.
std::string _limit_name(IRGraph& ir, const std::string& name,
                        OrderedMap<std::string, std::vector<std::string>>& map_name, size_t limit_len,
                        QuantTab& quant_tab);
// Replaces every tensor name of 128 characters or more by prefix + "__" + number
// throughout the model, the weights, the dynamic-shape tables and the quantisation table.
void _limit_model_names(IRGraph& ir, QuantTab& quant_tab);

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
