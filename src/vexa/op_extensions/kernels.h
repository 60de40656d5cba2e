// Reference kernels of the system's own operator types: the shape function and the compute
// function that the registry table holds for each.
#pragma once

#include <vector>

#include "vexa/op_extensions/op_extensions.h"

namespace vexa::kernels {

// The pass-through shape rule: output i takes the shape and element type of input i.
ShapeInferResult pass_through_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                          const std::vector<DimList>& in_shapes,
                                          const std::vector<std::optional<DType>>& in_dtypes);

// uxSoftmaxV13 / uxLogSoftmaxV13: (log-)softmax of input 0 along `axis`, never flattened.
std::vector<Array> softmax_v13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                     OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
std::vector<Array> logsoftmax_v13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                        OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

// uxHardSwish: x * max(min(x / 6 + 0.5, 1), 0).
std::vector<Array> uxHardSwish_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                     OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

// The element types uxMatMul multiplies (float16 and bfloat16 computed in float32), those of
// the evaluator's MatMul.
inline constexpr TypeMask kUxMatMulTypes =
    kFloatCompute | type_bit(DType::int32) | type_bit(DType::int64) | type_bit(DType::uint32) | type_bit(DType::uint64);

// uxMatMul: A [bA, K, 1, N] and B [bB, K, 1, M] give [b, N, 1, M] (b = bB when bA is 1, else
// bA), the product of A's K x N matrices transposed and B's K x M matrices; an optional
// third input is added (`c_type` "add", the default) or multiplied in ("mul").
ShapeInferResult uxMatMul_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> uxMatMul_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                  OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

// uxSDPAttention: per entry of dimension 0, with query [N, depth, ...], key and value
// flattened to [depth, query positions], [depth, key positions], [value depth, key
// positions]: softmax over the key axis of scale * K^T Q (+ the fourth input, a mask regrouped
// from [m0, m1, 1, m3] to [m0, m1, m3] and broadcast), times V; output [N, value depth] and the
// query's axes from 2 on. The product, the masked scores and the weights are recorded in
// `inters` under the names in q_matmul, q_add and q_softmax, and each is fake-quantised by
// the table's record of its name (then float32) before the next step reads it: the product
// before `scale` multiplies it.
ShapeInferResult uxSDPAttention_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                            const std::vector<DimList>& in_shapes,
                                            const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> uxSDPAttention_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                        OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// The same with `inters` optional: null records nothing.
std::vector<Array> uxSDPAttention_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                        OrderedMap<std::string, Array>* inters, const QuantTab* quant_tab);

// uxNorm: input 0 normalised by `mode` ("layer", "rms", "mean_var", "pixel") over `axes`
// with `eps`, times the optional weight, plus the optional bias. In layer mode on "t3" the
// centred input, the reciprocal deviation and the normalised value are recorded in `inters`
// under the names in q_xu, q_recip and q_y, and each is fake-quantised by the table's record
// of its name (then float32) before the next step reads it. "layer" and "mean_var" take the
// variance in two passes, the mean of the centred squares (float32 over one axis: the sums
// of the values and of their squares in double).
std::vector<Array> uxNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// The same with `inters` optional: null records nothing.
std::vector<Array> uxNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>* inters, const QuantTab* quant_tab);
// The fake quantiser of the kernels' internal tensors, installed by the quantisation
// arithmetic (this library does not link it): the value through the record's format. While
// none is installed, a kernel that meets a record of an internal tensor fails.
using IntermediateFake = Array (*)(const Array& value, const QuantRecord& record);
void set_intermediate_fake(IntermediateFake fake);
// uxRoiAlign: RoiAlign (opset 10: "output_half_pixel", average, adaptive sampling) of the
// feature map [N, C, H, W] over the boxes of the table [R, 5+]: column 0 the batch image
// (truncated toward zero), columns 1 to 4 the corners x1, y1, x2, y2; output [R, C,
// `output_height`, `output_width`] in the feature map's type. Only `output_height`,
// `output_width` and `spatial_scale` reach the operator; none has a default.
ShapeInferResult roialign_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> roialign_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                  OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxConvTransposePad: [n, c, h, w] spread by `strides` into [n, c, (h - 1) * sh + 1 + top +
// bottom, (w - 1) * sw + 1 + left + right], each frame `kernel_shape` minus that side's pad
// minus 1 (a negative frame cuts the input); zeros between, the input's element type.
ShapeInferResult uxConvTransposePad_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                                const std::vector<DimList>& in_shapes,
                                                const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> uxConvTransposePad_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                            OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxWindow: [B, C, H, W] to window layout [B, C, nw0 * nw1, ws0 * ws1] ("partition": each
// window a contiguous block; "partition_num_first": window (i, j) takes every nw-th row and
// column from (i, j)) and back ("reverse", undoing "partition").
ShapeInferResult uxWindow_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> uxWindow_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                  OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxDtypeCast: the inputs themselves (pass-through shapes).
std::vector<Array> dtype_cast_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                    OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxGelu: 0.5 * x * (1 + erf(x / sqrt(2) as float32)).
std::vector<Array> gelu_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                              OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxSwish: x * sigmoid(beta * x + gamma).
std::vector<Array> uxSwish_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                 OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxMish: x * tanh(ln(1 + exp(x))).
std::vector<Array> uxMish_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxGlu: the first half along `axis` times sigmoid of the second half; the axis halves.
ShapeInferResult uxGlu_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> uxGlu_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

// uxLSTM / uxGRU: ONNX LSTM / GRU on X [S, B, I] ("snc", the only layout served) with output
// 0 [S, B, D x H] (Y transposed by [0, 2, 1, 3]), Y_h and Y_c as ONNX; the shape function
// reads S and B from X, D from W and H from `hidden_size`.
ShapeInferResult recurrent_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                       const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> uxLSTM_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
std::vector<Array> uxGRU_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

// ---- kernels that read only their node and inputs ----------------------------------------
// Each pair is the shape function and the compute function of one op type; the op types
// whose outputs take their inputs' shapes use pass_through_shape_infer.

// uxSoftmaxMask: softmax of input 0 along `axis` with the positions where input 1 equals
// `mask_value` at 0; a slice with every entry vanishing comes out uniform. The shape
// function reports input 0 alone.
ShapeInferResult uxSoftmaxMask_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                           const std::vector<DimList>& in_shapes,
                                           const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> uxSoftmaxMask_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                       OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxMeanVarianceNormalization: (x - E[x]) / sqrt(E[(x - E[x])^2] + eps) over `axes`, then
// times input 1 plus input 2 with `elementwise_affine`.
std::vector<Array> uxMeanVarianceNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                            OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxLayerNorm: layer normalisation over the trailing `normalized_shape`, then times input 1
// plus input 2 with `elementwise_affine` (default 1).
std::vector<Array> uxlayernorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                     OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxRMSNorm: x * (1 / sqrt(mean(x^2) + eps)) * weight along the last axis.
std::vector<Array> uxRMSNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                   OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxRfftn: the real FFT of input 0 over `dim` with sizes `s` and `norm`, packed [2, ...].
ShapeInferResult rfftn_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> rfftn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxIRfftn: the inverse of the packed spectrum of input 0 to the signal sizes of input 1.
ShapeInferResult irfftn_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> irfftn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxReorg: Darknet's reorg of [N, C, H, W] by `stride` s into [N, C s^2, H / s, W / s].
ShapeInferResult reorg_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<std::optional<DType>>& in_dtypes);
std::vector<Array> reorg_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxActivation: "HardSwishHK" x * min(max(x + 3, 0), 6) * 0.16667; any other `type` the inputs.
std::vector<Array> activation_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                    OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);
// uxLRN: LRN within each channel plane (`alpha`, `beta`, `bias`, `size`) by the kernel library.
std::vector<Array> uxlrn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab);

}  // namespace vexa::kernels
