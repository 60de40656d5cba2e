// The quantisation range optimiser: range rules, one per operator family, swept over the
// graph until the quantisation table settles, so that tensors that must be quantised alike
// carry ranges that agree. The optimiser reads the graph and never edits it.
//
//   QuantOptimizer(ir).run(quant_tab);         // with the debug lines of the run
//   QuantOptimizer(ir).run(copy, false);       // quiet (candidate evaluation)
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/enum_text.h"
#include "support/ordered_map.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quant_vocab/settings.h"  // WalkDir

namespace vexa {

// Op types whose output keeps the range of their first input: the graph's list, read by the
// range rules, the walk below and every subsystem that asks which operators a range crosses.
inline constexpr std::span<const std::string_view> no_change_node = NO_CHANGE_NODE;

// The range of a fused product before its addend: uxMatMul output name -> (min, max) of
// A^T B alone, measured by the calibration where the addend is an attention mask.
using ProductRanges = OrderedMap<std::string, std::pair<double, double>>;

// What one run protects and keeps, handed to every rule call and kept for the whole run.
struct Forbid {
  // Tensors whose records the updates must leave alone (a rule that carried a range forward
  // onto a tensor enters it).
  std::set<std::string, std::less<>> names;
  // Normalisation inputs that a pass-back has scaled in this run: each is scaled at most once,
  // so a pass-back whose activation update is refused cannot compound over the sweeps.
  std::set<std::string, std::less<>> scaled;
  // Attention masks: the lowest lower bound any masked sum has asked of each mask tensor in
  // this run (the bounds only go down, so masks shared by several sums settle).
  std::map<std::string, double, std::less<>> mask_floors;
  // The products before their masks, where the calibration measured them (nullptr: none).
  const ProductRanges* product_ranges = nullptr;

  bool contains(std::string_view name) const { return names.find(name) != names.end(); }
  // Enters `name`; false when it was there already.
  bool add(std::string_view name) { return names.emplace(name).second; }
};

// A range rule: changes records of `tab` for one node (and may enter names in `forbid`);
// true when it changed a range. It never edits the graph.
using RangeRule = std::function<bool(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid)>;

struct RulerEntry {
  std::string_view key;                   // name in the run log
  std::span<const std::string_view> ops;  // op types the rule is called for
  RangeRule proc;
};

// The range rules in the order they are tried on a node (their op types are disjoint):
// adjust_concat_split, adjust_no_change_node, adjust_relu, adjust_tanh_sigmoid,
// adjust_avgpool, adjust_hardswish, adjust_lstm, adjust_where_softmax, adjust_compared.
const std::vector<RulerEntry>& default_ruler();

class QuantOptimizer {
 public:
  // Borrows `ir` for the object's lifetime; `ruler` is the rule table the sweeps apply.
  explicit QuantOptimizer(const IRGraph& ir, std::vector<RulerEntry> ruler = default_ruler())
      : ir(ir), ruler(std::move(ruler)) {}

  // Legalises the feature dtypes, then sweeps the node list from its last node to its first
  // with every rule until a sweep changes nothing, at most four sweeps; a fourth sweep that
  // still changed a record draws "Exceed the max loop number, vexa model may be invalid!"
  // (a warning in a release build, else the error that aborts). Returns `quant_tab`, changed
  // in place. `enable_log` switches the debug lines of the run and the warnings of softmax
  // inputs that a mask still stretches (warn_masked_softmax_ranges).
  QuantTab& run(QuantTab& quant_tab, bool enable_log = true) const;
  // The same sweeps without a line of log: false when the fourth still changed a record.
  bool settle(QuantTab& quant_tab) const;

  const IRGraph& ir;
  std::vector<RulerEntry> ruler;
  const ProductRanges* product_ranges = nullptr;  // handed to the rules (Forbid)

 private:
  bool sweep(QuantTab& quant_tab, bool enable_log) const;
};

// The tensor whose range the sweeps give the edited tensor `name` (its record in `edited`,
// the table as edited and not yet swept, holds `custom`): the nearest tensor joined to it
// through the rules' operators whose edit to the range `name` asks for, with `name`'s own
// edit undone, gives `name` that range. None when none of the nearest 32 does.
std::optional<std::string> range_follows(const QuantOptimizer& optimizer, const QuantTab& edited,
                                         const std::string& name);

// ---- the range update ---------------------------------------------------------------------

// How a proposed range meets the record's: cover (replace), narrow (intersect), expand
// (union) or create (only a record without a range takes it).
enum class UpdateMode { cover, narrow, expand, create };
template <>
struct EnumTexts<UpdateMode> {
  static constexpr std::array<std::string_view, 4> texts = {"cover", "narrow", "expand", "create"};
};

// Merges the proposal [l_min, l_max] (one entry per channel; empty: none) into the record of
// `key` in `mode`; an empty record dtype becomes `dtype`. Leaves the record alone (false) for
// a name in `forbid`, a name without record, an empty or NaN proposal, and a
// quantisation-aware graph below level 3 whose record has a range; narrow and expand compare
// first elements only. True exactly when `min` or
// `max` was written (with copies of the proposal). A record without `dtype`, `min` or
// `max` throws ValueError.
bool _update_tab(const IRGraph& ir, QuantTab& tab, const std::string& key, std::string_view dtype,
                 const std::vector<double>& l_min, const std::vector<double>& l_max, const Forbid& forbid,
                 UpdateMode mode = UpdateMode::cover);

// ---- the connected-operand walk -----------------------------------------------------------

// Where a tensor was found: walking up (top) or walking down (bottom).
enum class WalkSide { top, bottom };
template <>
struct EnumTexts<WalkSide> {
  static constexpr std::array<std::string_view, 2> texts = {"top", "bottom"};
};

// Tensor name -> the side it was found on, in walk order.
using ConnectedOperands = OrderedMap<std::string, WalkSide>;

// The tensors of `node` and those joined to them through operators of `no_change_node` or
// `op_type`: with `dir` up the inputs (initializers left out) and, through each such
// producer, its inputs; down the outputs and, through each such consumer, its outputs (a
// ScatterND never: its output is neither its data's nor its updates' alone); none both, the upward
// entries first. Depth first: the tensors
// found by crossing a tensor's first neighbour come before the tensor, those of later
// neighbours after it; each operator is crossed at most once per call. A start node that
// is not in the graph gives an empty map. The caller owns the result.
ConnectedOperands get_connected_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                         const std::vector<std::string_view>& op_type = {},
                                         std::optional<WalkDir> dir = std::nullopt);

// ---- probabilities ------------------------------------------------------------------------

// The tensors that hold a softmax's probabilities: the outputs of Softmax, uxSoftmaxV13 and
// uxSoftmaxMask with the tensors that pass-through operators and casts make of them (as
// their first input), and the probabilities inside uxSDPAttention (the name in its
// q_softmax). Their largest values are the few that matter most (a causal mask's first row
// is 1), so a clipping search must leave their ranges at what the calibration saw.
std::set<std::string, std::less<>> probability_tensors(const IRGraph& ir);

// ---- the range rules ----------------------------------------------------------------------
// Each changes records of `tab` for one node and returns true when it changed a range.

// Concat, Split: the inputs read by this node alone (and not made by a MaxPool with indices)
// are narrowed to the envelope of the outputs' first-channel ranges ("create" on a
// quantisation-aware graph).
bool _p_adjust_concat_split(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);
// Pass-through operators: the input takes the output's range; when the output has none, the
// node is a MaxPool with indices, an interpolating Resize or the input has other readers, the
// input's range is carried down to every tensor below instead (a cubic Resize's widened by
// what its taps reach past it), and those enter `forbid`; a ScatterND carries its output's
// own range there (the data's where it has none), with its updates' range joined to it. A
// range carried down (here, by the Sigmoid and Tanh rule and by the average pooling rule)
// holds, below a constant-mode Pad, the values it pads with where its grid would not.
bool _p_adjust_no_change_node(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);
// Relu, Clip: an input read by this node alone takes the output's range.
bool _p_adjust_relu(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);
// Tanh, Sigmoid, HardSigmoid: the input is cut to the activation's window, a scaling-only
// BatchNormalization in front follows; a saturating Sigmoid's or Tanh's output range, a
// saturated end held by its grid, is carried down. A Tanh's window ends at -3.2 and 3.2, an
// end its input reaches moved out where its output's grid of eight bits or fewer has steps
// too fine for tanh there to round to -1 or 1.
bool _p_adjust_tanh_sigmoid(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);

// AveragePool, GlobalAveragePool: the output and the tensors below it take the input's range
// (and enter `forbid`); an input without a range takes the output's. In a graph of shape sets
// a GlobalAveragePool counts as the Conv cascade each set's model makes of it: its output keeps
// its own range, and the walk from another pooling stops at it.
bool _p_adjust_avgpool(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);
// HardSwish, uxHardSwish: the input's lower bound is raised to -3, a scaling-only
// BatchNormalization in front follows.
bool _p_adjust_hardswish(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);
// LSTM, uxLSTM: the initial hidden state is cut to [-1, 1] (a scaling-only BatchNormalization
// in front follows); an initial cell state wholly outside [-2, 2] draws a warning.
bool _p_adjust_lstm(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);
// Softmax, uxSoftmaxV13 fed by a masked select (Where, or Mul(m, Sub(x, y)) + y): a fill
// constant far below the scores no longer stretches the ranges of the scores path. The same
// rule takes the additive masks (_p_adjust_additive_mask) of these and of uxSDPAttention.
bool _p_adjust_where_softmax(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);

// Equal, Less, Greater, LessOrEqual, GreaterOrEqual and a Cast to bool that compare a tensor
// with a constant of whole numbers: the tensor, where such comparisons alone read it, it is no
// graph output and it holds whole numbers alone (booleans, integer inputs and whole constants
// through arithmetic, selects and layout nodes), takes a range of its integer type whose step
// is exactly one, holding the values all its comparisons compare it with, a step to spare on
// each side, and, where it fits, all the tensor can hold (else centred on them); the
// constant, where its integer record does not hold it as itself, the same range. Nothing
// changes where the record already holds the compared values as themselves with steps of at
// most one, inside its range or at an edge the tensor cannot pass.
bool _p_adjust_compared(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);
// The tensor's range is that rule's: comparisons alone read it, as above.
bool compared_on_unit_steps(const IRGraph& ir, const std::string& tensor);
// Warns for every input of such a comparison made as a mask is made whose integer record has
// steps above one and does not hold the compared values as themselves: the comparison answers
// otherwise than in the float model. The warning names the tensor and the way out (float16
// under custom_quantize_layers).
void warn_compared_ranges(const IRGraph& ir, const QuantTab& tab);

// ---- additive attention masks ---------------------------------------------------------------

// A softmax fed by scores plus a mask (Add, a uxMatMul that adds its third input, or the
// scores and mask of uxSDPAttention), through pass-through nodes, scales by positive
// constants and clamps (Max, Clip) by a constant below the bound, where the mask is a
// constant or is made from graph inputs and constants alone and holds values below
// min(0, lowest score) - 10 beside values at or above -1 (softmax units). Above the sum the
// way may hold further such sums and selects (Where) of a constant fill below the bound; the
// bound then comes from the scores under the last of them. Every tensor of the way starts at
// the bound; each mask, and the fills it is made of, so far below it (the bound less the
// highest score beside it) that every masked sum falls on the bound; each select's fill and
// each clamp's constant at the bound. What a mask can hold comes from what it is made of
// (its constants, 0 or 1 for booleans and truth tests, what the calibration measured of its
// inputs) as well as from its record, and the integer records of its making take it: a pad
// mask that no calibration sample filled keeps its fill. A constant mask without record gets
// one. True when a record changed.
bool _p_adjust_additive_mask(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid);

// The tensor is a constant or made of graph inputs and constants through selects,
// comparisons, logic, arithmetic and layout nodes alone (none that mixes values across
// positions), as a mask is made.
bool made_of_mask_ops(const IRGraph& ir, const std::string& tensor);
// The lowest and highest value such a tensor can hold, from what it is made of (its
// constants, 0 or 1 for booleans and truth tests, what the calibration measured of the
// rest) joined with its own measured range; none where neither tells.
std::optional<std::pair<double, double>> mask_values(const IRGraph& ir, const QuantTab& tab, const std::string& tensor);

// The uxMatMul nodes that add a mask to the scores of a softmax as above: the calibration
// measures their products alone for the rule (ProductRanges).
std::vector<const onnx::NodeProto*> masked_products(const IRGraph& ir);

// Warns for every softmax input (uxSDPAttention: its masked scores) quantised to 8 bits or
// fewer whose finite range still reaches below -1000 with steps above 0.5: a mask sets its
// range, so the scores fall into a few codes. The warning names the softmax, the tensor and
// the remedies: the tensors the mask stretches and the softmax's output (uxSDPAttention: its
// output) in 16 bits. Warns too, once per mask, for a mask made with a fill below the scores
// whose values (as _p_adjust_additive_mask finds them) do not reach it: no calibration sample
// filled it.
void warn_masked_softmax_ranges(const IRGraph& ir, const QuantTab& tab);

}  // namespace vexa
