// Helpers private to the quantisation arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/array.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_queries/node_attrs.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa::qmath_detail {

// ---- array forms of the conversions (numpy's steps, the support library's array maths) ----

// The values as a one-axis float32 array (each rounded to float32), times `a` in float32.
Array f32_values(const std::vector<double>& v, double a = 1.0);
// clip(rint(x / scale) + zp, lo, hi), the bounds converted to the element type (saturating).
Array quantise_array(const Array& x, const Array& scale, const Array& zp, double lo, double hi);
// (q - zp) * scale.
Array dequantise_array(const Array& q, const Array& scale, const Array& zp);

// ---- which records compute_param makes from one another's ----

// Conv, ConvTranspose, Gemm and the recurrent family, whose bias takes its scale from the
// data's and the weights'.
bool has_bias_input(std::string_view op);
// The input position of such a node's bias.
int bias_input(std::string_view op);
// The node that `node`'s one output feeds alone and that fuses with it; null if none.
const onnx::NodeProto* fused_consumer(const IRGraph& ir, const onnx::NodeProto& node);
// A matrix product of two computed tensors, whose second operand takes the symmetric mode.
bool is_tensor_product(const IRGraph& ir, const onnx::NodeProto& node);

// _adjust_npu_dtype on `quant_tab`, records of the table `whole` (which tells the nodes whose
// inputs are legalised: those whose first output has a record there).
void adjust_npu_dtype(const IRGraph& ir, QuantTab& quant_tab, const QuantTab& whole, bool only_adjust_feature);

}  // namespace vexa::qmath_detail
