// Cross-layer equalisation: what the weight and the activation equaliser share. Pairs of
// convolution groups joined only through pass-through operators, one factor per channel
// of the tensor between them, the per-channel key values of either side, the calibration
// statistics and the scalings of the two sides' weights. The graph's constants are
// replaced by name; no node, attribute or record changes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quantizer/quantizer.h"  // kCalibBudgetBytes

namespace vexa {

// ---- module tables ------------------------------------------------------------------------

// Optimisation level -> the op types a pair search passes through between the two sides.
const std::map<int64_t, std::vector<std::string_view>>& OPTIMIZATION_LAYERTYPE_CONFIG();
// The op types that can be a side of a pair.
inline constexpr std::string_view EQUALIZATION_OPERATION_TYPE[] = {"Conv", "ConvTranspose"};
bool is_equalization_type(std::string_view op_type);
// The pass-through types of `level`; a level that is not a key of the table fails.
const std::vector<std::string_view>& pass_through_types(int64_t level);

// The reductions of reduce_by_axis.
enum class ReduceMethod : int { ABSOLUTE_MAX = 1, ABSOLUTE_MEAN = 2, SQUARE_MAX = 3, SQUARE_MEAN = 4 };

// The element-wise operation a scaling applies the factors with.
enum class ScaleOp { multiply, divide };

// Nodes found by a search, with their names, in order of discovery.
struct NodeSearch {
  std::vector<onnx::NodeProto*> ops;
  std::vector<std::string> names;
};

// Upstream nodes (output channels) and downstream nodes (input channels) of one tensor.
struct EqualizationPair {
  std::vector<onnx::NodeProto*> upstream_ops;
  std::vector<onnx::NodeProto*> downstream_ops;
};

// ---- pure helpers -------------------------------------------------------------------------

// Per channel: sqrt(downstream / upstream) held in [1 / scale_clip_value, scale_clip_value],
// and 1 where upstream + downstream < value_threshold. IEEE arithmetic: zeros give
// infinities or NaN, never an error; a clip value of 0 fails ("float division").
Array calculate_scale(const Array& upstream_key_values, const Array& downstream_key_values, double value_threshold,
                      double scale_clip_value = 10.0);

// The arrays joined along `axis`, then reduced along it by `method` (the axis dropped).
Array reduce_by_axis(const std::vector<Array>& params, ReduceMethod method, int64_t axis = 1);

// ---- the shared object --------------------------------------------------------------------

// The fields and operations both equalisers carry. `ir`, `param` and `quant_tab` are
// borrowed; `quant_tab` is held and never read.
class ChannelBalancer {
 public:
  ChannelBalancer(IRGraph& ir, const QuantParam& param, QuantTab& quant_tab, int64_t iterations)
      : ir(ir), param(param), quant_tab(quant_tab), iterations(iterations) {}
  virtual ~ChannelBalancer() = default;

  IRGraph& ir;
  const QuantParam& param;
  QuantTab& quant_tab;
  // Tensor -> [C, N] float32: the largest magnitude of channel c in sample n.
  OrderedMap<std::string, Array> act;
  int64_t batch_size = 0;
  int64_t optimize_level = 1;
  int64_t iterations;
  // Tensor -> distribution score of its first samples; none: not scored.
  std::optional<OrderedMap<std::string, double>> entropy = OrderedMap<std::string, double>{};
  OrderedMap<std::string, double> entropy_w;
  // Memory budget of one statistics batch (the system's 512 MiB).
  int64_t calib_budget_bytes = kCalibBudgetBytes;

  // The Gini coefficient of the magnitudes (the calibration's entropy score).
  double cal_entropy(const std::vector<Array>& tensors) const;
  // The calibration pass: runs the dataset of param.inputs_meta through the graph layer by
  // layer and fills `act` (and `entropy` from the first batch). Returns 0.
  int get_layer_range();

  // The Conv and ConvTranspose nodes below `cur_node`'s first output through pass-through
  // nodes; none as soon as another op type is met.
  std::optional<NodeSearch> find_down_node(const onnx::NodeProto& cur_node);
  // The Conv and ConvTranspose nodes above the downstream nodes' first inputs through
  // pass-through nodes (every input of those followed); none as soon as another op type is met.
  std::optional<NodeSearch> find_up_node(const std::vector<onnx::NodeProto*>& downstream_ops);
  // True when the pair computes the same function after rescaling: every reader of the
  // upstream outputs and of the pass-through outputs between the sides lies inside the
  // pair, none of those tensors is a graph output, and every operand of a pass-through
  // node between them comes from inside the pair (a constant slope aside).
  bool pair_is_closed(const EqualizationPair& pair);
  // The pairs of the graph in its current state, in node order.
  std::vector<EqualizationPair> find_pairs();

  // One row per output channel of `op`: its weights (a grouped ConvTranspose's rows
  // interleaved by group), then optionally its bias column and its activation statistics.
  Array key_value_from_upstream(const onnx::NodeProto& op, bool including_bias = false, bool including_act = false,
                                double bias_multiplier = 0.5, double act_multiplier = 0.5) const;
  // One row per input channel of `op` (a grouped Conv's rows interleaved by group).
  Array key_value_from_downstream(const onnx::NodeProto& op) const;

  // Factor c applied with `how` to output channel c of `op` (weight and bias).
  void scale_output_channels(const onnx::NodeProto& op, const Array& scale_factor, ScaleOp how);
  // Factor c applied with `how` to input channel c of `op` (weight only).
  void scale_input_channels(const onnx::NodeProto& op, const Array& scale_factor, ScaleOp how);

  // The driver body.
  virtual int _run() = 0;
  // Runs _run on one worker thread and waits for it; an error of the worker reaches the
  // caller (pairs rescaled before it stay rescaled).
  void run();
};

}  // namespace vexa
