// The hybrid configuration applied to a graph and its quantisation table: the user's range
// edits (`quantize_parameters`), per-tensor dtype overrides (`custom_quantize_layers`)
// realised as uxDtypeCast conversions, and the walk that lists the tensors sharing one
// record of a quantisation-aware-trained model.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/value.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

class IRGraph;

struct HybridCfgOptions {
  // Apply `quantize_parameters`; when false that section is not looked at.
  bool update_range = false;
  // Whether a changed range is taken: the answer of the calibrator in force
  // (Calibrator::keeps_user_ranges). When not, a changed range is refused naming
  // `quant_alg`, the settings' algorithm (none: "None").
  bool keep_range_edits = true;
  std::optional<QuantAlgorithm> quant_alg = QuantAlgorithm::normal;
  // Warn when two overrides reach the same producer.
  bool repeat_tip = true;
  // Leave out the NPU generation's limits on float16.
  bool ignore_target = false;
  // The system's own float16 islands (the layers a generation needs or wants in float16):
  // on t3 and w1 only the nine compute operators are refused float16. Otherwise those
  // generations take int8 and int16 for every layer (a tensor already float16 stays so).
  bool islands = false;
  // Refuse a float16 entry whose node is a Mul by a constant that float16 holds as -inf (a
  // mask's fill kept below optimization_level=3): where the other factor is 0 (a kept
  // position) the product is NaN.
  bool refuse_float16_fills = false;
  // Where an entry of a configuration read from a file stands, for refusals: "The hybrid
  // config 'net.quantization.cfg' line 14" for the entry `section`[`tensor`][`field`] (no
  // field: the tensor's entry). Unset for a map made in memory.
  using Where = std::function<std::string(std::string_view section, const std::string& tensor, std::string_view field)>;
  Where where;
};

// Applies `hybrid_cfg` ({"quantize_parameters": {...}, "custom_quantize_layers": {tensor:
// dtype}}, in map order) to the graph and the table in place and returns `quant_tab`.
// Range edits first (update_range; that of a float32 tensor goes to the integer tensor a
// conversion beside it quantises with), then per override the checks, the conversion plan and
// constant dtypes, then per planned tensor the uxDtypeCast nodes and their records, and,
// when a node was inserted, a rebuild, the three uxDtypeCast clean-up rules of the rule
// engine and the dtypes of custom operators' internal records. A broken rule ends the call
// with the system's error (ValueError): the rule's message, then where the entry stands
// (options.where) and why; what was changed before stays.
QuantTab& apply_hybrid_cfg(IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg,
                           const HybridCfgOptions& options = {});

// The node whose dtype an entry of custom_quantize_layers for `tensor` changes: its producer,
// or, for a graph output that a uxDtypeCast makes, the node that feeds the conversion; none
// where the entry is passed over (a conversion inside the graph or at its inputs, a
// quantisation-aware-trained graph's conversions) or nothing makes the tensor.
const onnx::NodeProto* governed_node(const IRGraph& ir, const std::string& tensor);
// The first input of `node` whose record has no range (`min`) to quantise it with: an entry
// of an integer dtype for the node is refused for it. None when every input with a record
// has one.
std::optional<std::string> unranged_input(const onnx::NodeProto& node, const QuantTab& quant_tab);

// A uxDtypeCast node from `in` (dtype `i_dtype`) to `out` (dtype `o_dtype`).
onnx::NodeProto dtype_cast_node(const std::string& in, const std::string& out, const std::string& name,
                                const std::string& i_dtype, const std::string& o_dtype);

// ---- the parameter-sharing walk of quantisation-aware-trained models ---------------------

// The tensors that share `node`'s quantisation parameters: walked level by level up
// through producers and down through consumers whose op type is in `op_type`, while a
// level finds a new name; `dir` up, down or none (both, up first). Distinct, non-empty
// names in the order found. A direction given as text is read with
// parse_setting<WalkDir>(text, "walk direction"), which refuses any other text.
std::vector<std::string> get_qat_broadcast_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                                    const QuantTab& quant_tab,
                                                    const std::vector<std::string>& op_type = {},
                                                    std::optional<WalkDir> dir = std::nullopt);
// One step of the walk from `node`: the names met and the neighbours to go on from.
std::pair<std::vector<std::string>, std::vector<const onnx::NodeProto*>> _get_qat_broadcast(
    const IRGraph& ir, const onnx::NodeProto& node, const QuantTab& quant_tab, const std::vector<std::string>& op_type,
    std::optional<WalkDir> dir = std::nullopt);
// True (only for up) when other nodes read float16 inputs of `src_nod` more than once in all.
bool no_broadcast_node(const IRGraph& ir, const onnx::NodeProto& src_nod, const QuantTab& tab,
                       std::optional<WalkDir> dir);

}  // namespace vexa
