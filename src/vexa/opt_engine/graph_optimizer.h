// The graph optimizer: carries one intermediate graph through the optimisation stages of a
// build (base optimisation, constant folding, the rule engine, sparsification, pruning)
// and compares the graph with the reference outputs after each stage in check mode.
//
// The optimizer borrows everything it is given: the graph, the per-input description, the
// reference inputs and outputs (nullptr: none) are edited in place and must outlive it.
// It owns only its pass list, the run-time shapes constant folding records and the empty
// table the rule engine starts with.
//
// The rule engine (fuse_ops) walks three tables, the fuse, convert and hardware rules (by
// default the registry's), over the node list: at each node the rows are tried in table
// order, the first rule that fires ends the trying there, and the walk resumes after the
// rewritten region. A walk that fired is followed by a rebuild and another walk of the same
// table, until a walk fires nothing; a convert or hardware visit that fired restarts the
// run from the fuse table. Rows with `limit` are refused after 11 firings on the same node
// names within one run (an error line, no abort).
//
// One form of rewrite: the rules and the operator parameter correction's steps read the
// graph and return patches (rules/common/patch.h), and apply_patch (opt_support.h) is the one
// place a patch reaches the graph. Constant folding stays a pass of its own: it evaluates
// sub-models through the session and swaps nodes for initialisers and branches over the
// whole graph, per shape set, which a patch of one match does not describe; so do the base
// optimisation's standard passes, the sparsifier and the pruner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/correct_ops.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/rules/common/rule.h"

namespace vexa {

using ArrayMap = OrderedMap<std::string, Array>;

// The registry's merged tables.
RuleGroups registry_rule_groups();
// True when a row of one of the three tables has the key.
bool holds_rule(const RuleGroups& groups, std::string_view key);

// The nodes of the row's op chain starting at node `index` as the rule engine's walk matches
// them (single consumers, or with n_pre_nodes the nodes the row's pattern links, in any list
// order); none when it fails.
std::optional<std::vector<onnx::NodeProto*>> match_chain(IRGraph& ir, const RuleRow& row, int64_t index);

// The data constant folding feeds a model input with: the load check's generator
// (import_verifier's create_random_data, which reads pictures), that the engine hands over
// when it is made, so that the optimizer and what links it need no image library. `name` is
// the input, `attr` its record in inputs_meta["attrs"], `shape_new` the shape wanted, `it`
// the shape set. Set once per process (thread-safe); until then folding refuses to run.
using FoldInputData = Array (*)(const std::string& name, const Map& attr, const Shape& shape_new, int64_t it);
void set_fold_input_data(FoldInputData make);

// The keywords of fuse_ops after its table.
struct FuseOptions {
  // Only rows whose key is listed are tried (an empty list: none); none: every row. A key
  // that no table holds ("correct_ops" aside, the correction stage's own) is refused before
  // the graph is touched: an error in source (non-release) builds and where the environment sets
  // VEXA_STRICT_PASSES=1 (the tests do), else a warning naming it.
  std::optional<std::vector<std::string>> passes;
  // Collect the keys of the rules that fire and print them as a pass list at the end.
  bool passes_print = false;
  // The pass list starts with "correct_ops" (the correction stage has run).
  bool passes_ops_corrected = false;
  // No check model and no reference comparison at the end.
  bool check_disable = false;
  // Passed to every rebuild of the run.
  bool sort_nodes = true;
  // Every graph output keeps its writer, element type and shape and every graph input stays
  // read: a patch that would change them is refused, as a decline of its rule naming the
  // tensor. Off only for a step that changes the interface on purpose.
  bool keep_interface = true;
};

// Why a rule declined at a node, as the rule recorded it (never empty: see RuleResult).
struct RuleDecline {
  std::string rule;
  std::string node;
  std::string reason;
  std::string condition;  // the failed condition's id ("tie:x"); empty when the rule names none
};

class GraphOptimizer {
 public:
  GraphOptimizer(IRGraph& ir, Map* inputs_meta, ArrayMap* inputs_feed, std::vector<Array>* outputs_truth);
  GraphOptimizer(const GraphOptimizer&) = delete;
  GraphOptimizer& operator=(const GraphOptimizer&) = delete;

  IRGraph& ir;
  Map* inputs_meta;
  ArrayMap* inputs_feed;
  std::vector<Array>* outputs_truth;
  // The ONNX optimiser passes of the base optimisation and of constant folding.
  std::vector<std::string> passes;
  // Run-time shapes constant folding recorded (first shape set; the first record stays).
  OrderedMap<std::string, Shape> shapes_rt;
  // The table the rule engine works on: its own empty one until fuse_ops is given one.
  QuantTab* quant_tab;

  // The tables fuse_ops walks (the registry's unless replaced).
  RuleGroups rule_groups;
  // The queries of the layers above the rules that fuse_ops hands them in their context
  // (none unless the optimizer's owner fills them).
  RuleQueries rule_queries;
  // Folder of the check models (empty: the process's current working directory).
  std::string check_dir;
  // The declines of the last fuse_ops run: each node where a row's op chain matched and its
  // rule declined, with the rule's reason.
  std::vector<RuleDecline> rule_declines;
  // Keys of the rules fired by the last fuse_ops run, in firing order, repeats included.
  std::vector<std::string> rules_fired;
  // Keys of the rules fired since the last stage check, each once, in firing order.
  std::vector<std::string> rules_since_check;

  // Opset upgrade to `ir_opset` where older, the standard ONNX passes, a rebuild; the check
  // model "check0_base_optimize.onnx" in check or verbose mode.
  void base_optimize(int64_t ir_opset = 12);

  // Folds every node computable from constants and input shapes into initializers, once per
  // dynamic shape set (`dynamic_enable`); `qat_inf` (nullptr: none) receives the parameters
  // of folded DequantizeLinear nodes. Graph outputs that became constants leave the model
  // (their values saved as .npy files in the check folder). `check_disable`: a nested fold,
  // indented, without check model or comparison. Needs the input generator
  // (set_fold_input_data).
  void fold_constant(QuantTab* qat_inf = nullptr, bool check_disable = false, bool dynamic_enable = true);

  // The operator parameter correction (correct_ops.h) over the graph; `qat_inf` receives
  // copies of the records of constants it duplicates or renames. True when it changed
  // anything. The constants whose values it changed go to `values_corrected`.
  bool correct_ops(QuantTab* qat_inf, const CorrectOpsFlags& flags = {});
  std::vector<std::string> values_corrected;

  // Puts back shapes constant folding recorded, reports weight outliers before a quantised
  // build and runs the weight sparsification; true when it changed a weight.
  bool sparsifier(bool do_quantization = true);
  // The structured channel pruning; true when it removed a channel.
  bool pruner();

  // The rule engine over `quant_tab` (the same table, edited in place; records are carried
  // to the tensors of every rewrite when it is not empty).
  void fuse_ops(QuantTab& quant_tab, const FuseOptions& options = {});
  // The rule engine over an empty table of the call's own.
  void fuse_ops(const FuseOptions& options = {});

  // The stage check: runs the graph on the reference inputs and logs, per output, the
  // cosine and Euclidean comparison with the reference outputs under `prefix`; an output
  // whose cosine falls below 0.999 gets a warning naming it, the stage and the rules fired
  // since the last check. Nothing without reference data.
  void _calc_cosine(std::string_view prefix);

  // Saves the graph as `name` in the check folder.
  void save_check_model(std::string_view name) const;

 private:
  QuantTab own_tab_;
};

}  // namespace vexa
