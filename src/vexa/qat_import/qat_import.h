// Import of quantisation-aware-trained models: the QuantizeLinear / DequantizeLinear pairs
// of a fake-quantised float graph become records of the QAT information, the redundant
// pairs leave the graph and the others become uxDtypeCast conversions.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// The record of the quantised tensor `name` from the scale (input 1) and zero point
// (input 2) constants of `nod`: dtype "int8", uint8 zero points lowered by 128, and the
// int8 range of each channel.
QuantRecord get_q_par(const IRGraph& ir, const onnx::NodeProto& nod, const std::string& name);
// Stores get_q_par under the quantised tensor of a QuantizeLinear (output 0) or a
// DequantizeLinear (input 0), replacing what `quant_tab` held; other nodes change nothing.
void create_q_par(const IRGraph& ir, const onnx::NodeProto& nod, QuantTab& quant_tab);
// Merges the arriving record into `par`: a float16 record or an int8 one without `scale`
// takes its dtype, scale, zero point and range; a record with parameters keeps them when
// the ranges agree and gets empty `scale` and `zero_point` when they differ.
void update_par(QuantRecord& par, const QuantRecord& par_new);

// Turns the fake-quantised graph `ir` and its QAT information `qat_inf` (edited in place)
// into a graph without QuantizeLinear / DequantizeLinear nodes and the model's
// quantisation table. In check mode the annotated copy is written to `check_path` when it
// is not empty. Returns 0; a conflict ends the import with ValueError.
int elimate_quant_node2(IRGraph& ir, QuantTab& qat_inf, const std::string& check_path = {});

}  // namespace vexa
