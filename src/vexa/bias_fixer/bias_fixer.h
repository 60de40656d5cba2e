// Bias correction: walks the one-layer models of a copy of the graph over the calibration
// dataset and adds to the bias of each Conv, ConvTranspose and Gemm, channel by channel, the
// mean difference between its output with float and with fake-quantised weight and bias.
// The corrected biases go into the caller's graph; every record of the table is left
// without scale and zero point, so the parameters must be computed again afterwards.
//
// The stores, the batched runs, the node tables, the weight lookup and the worker are the
// MMSE search's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/quantizer/mmse_search.h"

namespace vexa {

class IBC : private MmseQaunt2 {
 public:
  // `ir` is borrowed and receives the corrected biases; the walk works on a deep copy that
  // shares the held-apart weight arrays. `param` and `quant_tab` are borrowed.
  IBC(IRGraph& ir, const QuantParam& param, QuantTab& quant_tab, bool is_layer = false);

  IRGraph& ir_orig;
  using MmseQaunt2::ir;  // the working graph
  using MmseQaunt2::param;
  using MmseQaunt2::quant_tab;
  // 0: one run over all samples (the working graph expanded); n: n runs of one sample.
  using MmseQaunt2::batch_size;
  // The float run of a corrected layer reads the float store (else the quantised run's
  // feed), and the working graph receives the corrected bias too.
  bool is_layer;

  using MmseQaunt2::_copy_node_tab;
  using MmseQaunt2::_sess_run;
  using MmseQaunt2::_update_inputs_data;
  // Weight and bias of the layer's first node; the bias values are a private copy.
  LayerWB _get_w_b(const onnx::ModelProto& model) const;
  // The fake-quantised weight and bias of a Conv, ConvTranspose or Gemm layer model with a
  // constant weight (weight first); empty for other layers.
  SessionFeed _gen_best_wb(const onnx::ModelProto& layer) const;
  // True when the readers of `i_name` are left uncorrected: a graph input, a reader not
  // ready, or readers that all begin with a range-keeping op.
  bool _can_skip(const std::string& i_name, const std::vector<const Session*>& sesses,
                 const std::vector<int64_t>& sesses_id, const std::vector<onnx::ModelProto>& ir_layers,
                 const OrderedMap<std::string, std::vector<int64_t>>& next_ids) const;

  // The layer walk; 0 when done.
  int _run();
  // Runs the walk on one worker thread and waits; its error is logged and raised here.
  void run();
};

}  // namespace vexa
