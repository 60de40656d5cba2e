// The layer converters: one namespace per converter module, named after its Caffe layer
// kind, each with an attribute function (where the layer has parameters), an output-shape
// function and the create function the Caffe-to-ONNX converter calls once per layer. Every
// create function makes its node with one call of c2oNode; none keeps state or logs.
//
// Fields are read without presence tests: an unset field reads as the schema's default.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexa/caffe/c2o_object.h"

namespace vexa::c2o {

// ---- pooling and unpooling -------------------------------------------------------------

namespace Pooling {
// "kernel_shape", "strides", "pads" ([top, left, bottom, right]); `pad` together with a
// non-zero `pad_h` or `pad_w` is the conflict error.
AttrMap getPoolingAttri(const caffe::LayerParameter& layer, bool ceil_mode);
// [N, C, H', W'] (twice with `with_indices`). In ceil mode the size rounds upwards, a last
// window that would start inside the padding is dropped as Caffe drops it, and the end pads
// of `dict` are rewritten so that ONNX's floor rounding gives that size.
ShapeList getPoolingOutShape(const ShapeList& input_shape, const caffe::LayerParameter& layer, AttrMap& dict,
                             bool with_indices = false, bool ceil_mode = true);
// MaxPool, AveragePool (counting the padding, as Caffe does within its pads), GlobalMaxPool or
// GlobalAveragePool; two output names shape the indices output too.
C2oNode createPooling(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const ShapeList& input_shape, bool ceil_mode = true);
// For average pooling with pads whose ceil-mode windows reach past the far pad: the ONNX
// pads of a zero Pad to run first (the layer then converts without its pads), so that each
// window averages over its part inside the padded input as Caffe does. None otherwise.
std::optional<std::vector<int64_t>> getPoolingZeroPad(const caffe::LayerParameter& layer, const ShapeList& input_shape,
                                                      bool ceil_mode = true);
}  // namespace Pooling

namespace UnPooling {
// kernel_shape [2, 2], strides [2, 2], pads [0, 0, 0, 0].
AttrMap getUnPoolingAttri(const caffe::LayerParameter& layer);
// [[N, C, 2H, 2W]]; `dict` must hold kernel_shape and strides.
ShapeList getUnPoolingOutShape(const ShapeList& input_shape, const caffe::LayerParameter& layer, const AttrMap& dict);
// `output_shape_` holds the requested size A and the reference size B ([height, width] or
// empty each). B alone: the default size; otherwise the size A with pads B - A.
C2oNode createUnPooling(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                        const Names& outname, const ShapeList& input_shape,
                        const std::optional<ShapeList>& output_shape_ = std::nullopt);
}  // namespace UnPooling

namespace ROIPooling {
// pooled_shape [pooled_h, pooled_w], spatial_scale.
AttrMap getROIPoolingAttri(const caffe::LayerParameter& layer);
// [[R, C, pooled_h, pooled_w]]: R from the regions (input 1), C from the feature map.
ShapeList getROIPoolingOutShape(const ShapeList& input_shape, const AttrMap& dict);
C2oNode createROIPooling(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape);
}  // namespace ROIPooling

// ---- convolution-like ------------------------------------------------------------------

namespace ConvTranspose {
// dilations, group, kernel_shape, pads, strides from convolution_param.
AttrMap getConvTransposeAttri(const caffe::LayerParameter& layer);
// [[N, num_output, (in - 1) s + d (k - 1) + 1 - 2p, ...]].
ShapeList getConvTransposeOutShape(const ShapeList& input_shape, const caffe::LayerParameter& layer,
                                   const AttrMap& dict);
C2oNode createConvTranspose(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                            const Names& outname, const ShapeList& input_shape);
}  // namespace ConvTranspose

namespace Gemm {
// alpha 1.0, beta 1.0, transA 0, transB 1.
AttrMap getGemmAttri(const caffe::LayerParameter& layer);
ShapeList getGemmOutShape(const ShapeList& input_shape, int64_t num_output);
C2oNode createGemm(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                   const Names& outname, const ShapeList& input_shape, int64_t num_output);
}  // namespace Gemm

namespace MatrixMultiplication {
// The first input's shape with the second input's last dimension.
ShapeList getMatrixMultiplicationOutShape(const ShapeList& input_shape);
C2oNode createMatrixMultiplication(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                                   const Names& outname, const ShapeList& input_shape);
}  // namespace MatrixMultiplication

// ---- resizing ----------------------------------------------------------------------------

namespace Upsample {
// mode "nearest".
AttrMap getUpsampleAttri(const caffe::LayerParameter& layer);
// [[N, C, H s, W s]] with s the scale truncated to an integer.
ShapeList getUpsampleOutShape(const ShapeList& input_shape, const caffe::LayerParameter& layer);
C2oNode createUpsample(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                       const Names& outname, const ShapeList& input_shape);
}  // namespace Upsample

namespace Resize {
// "Resize": mode by the first interp_mode code (1 linear, 3 nearest, 4 cubic);
// "Upsample": coordinate_transformation_mode "asymmetric", mode "nearest".
AttrMap getResizeAttri(const caffe::LayerParameter& layer);
struct ResizeShape {
  ShapeList output_shape;
  ShapeList param_shape;                                        // [[4]]
  std::string flag;                                             // "sizes" or "scales"
  std::optional<std::vector<std::vector<double>>> scale_param;  // [[1, 1, height scale, width scale]]
};
// Sizes when height and width are both set; otherwise scales (an Upsample layer's scale is
// written into its resize_param first), the output size floor(dim x scale), an empty size
// being an error naming the layer.
ResizeShape getResizeOutShape(caffe::LayerParameter& layer, const ShapeList& input_shape);
C2oNode createResize(caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                     const Names& outname, const ShapeList& input_shape);
}  // namespace Resize

// ---- element-wise ------------------------------------------------------------------------

namespace Eltwise {
// PROD: Mul, SUM: Sub for coefficients [1, -1] and Add otherwise, MAX: Max. Mul and Max take
// the shape of the input with the most elements, Add and Sub the first input's.
C2oNode createEltwise(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const ShapeList& input_shape);
// The factor each input of a sum is scaled by before the Add (one per input; empty when
// there is nothing to scale: no coefficients, all of them 1, [1, -1], or not a sum). A
// coefficient list of another length than the inputs is an error naming the layer.
std::vector<float> getEltwiseCoeff(const caffe::LayerParameter& layer, size_t inputs);
}  // namespace Eltwise

namespace Mul {
// One input: its shape; otherwise the broadcast shape of the inputs.
ShapeList getMulOutShape(const ShapeList& input_shape);
C2oNode createMul(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                  const Names& outname, const ShapeList& input_shape);
}  // namespace Mul

namespace ReduceL2 {
AttrMap getReduceL2Attri(const caffe::LayerParameter& layer);  // keepdims 1
ShapeList getReduceL2OutShape(const ShapeList& input_shape);   // ones of the first input's rank
C2oNode createReduceL2(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                       const Names& outname, const ShapeList& input_shape);
}  // namespace ReduceL2

// The one-to-one converters: one node of a fixed type, no attributes, the input shapes out.
namespace BNLL {
ShapeList getBNLLOutShape(const ShapeList& input_shape);
C2oNode createBNLL(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                   const Names& outname, const ShapeList& input_shape);  // Softplus
}  // namespace BNLL
namespace Pow {
ShapeList getPowerOutShape(const ShapeList& input_shape);
C2oNode createPow(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                  const Names& outname, const ShapeList& input_shape);
}  // namespace Pow
namespace Clip {
ShapeList getClipOutShape(const ShapeList& input_shape);
C2oNode createClip(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                   const Names& outname, const ShapeList& input_shape);
}  // namespace Clip
namespace Div {
ShapeList getReduceL2OutShape(const ShapeList& input_shape);
C2oNode createDiv(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                  const Names& outname, const ShapeList& input_shape);
}  // namespace Div
namespace PRelu {
ShapeList getPReluOutShape(const ShapeList& input_shape);
C2oNode createPRelu(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                    const Names& outname, const ShapeList& input_shape);
}  // namespace PRelu
namespace TanH {
ShapeList getTanHOutShape(const ShapeList& input_shape);
C2oNode createTanH(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                   const Names& outname, const ShapeList& input_shape);  // Tanh
}  // namespace TanH
namespace Sigmoid {
ShapeList getSigmoidOutShape(const ShapeList& input_shape);
C2oNode createSigmoid(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const ShapeList& input_shape);
}  // namespace Sigmoid
namespace Identity {
ShapeList getIdentityOutShape(const ShapeList& input_shape);
C2oNode createIdentity(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                       const Names& outname, const ShapeList& input_shape);
}  // namespace Identity

// ---- activations -------------------------------------------------------------------------

namespace ReLU {
// Empty for a zero negative_slope, else alpha.
AttrMap getReluAttri(const caffe::LayerParameter& layer);
ShapeList getReluOutShape(const ShapeList& input_shape);
// Relu, or LeakyRelu with the slope.
C2oNode createRelu(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                   const Names& outname, const ShapeList& input_shape);
}  // namespace ReLU

namespace HardSigmoid {
AttrMap getHardSigmoidAttri(const caffe::LayerParameter& layer);  // alpha, beta
ShapeList getHardSigmoidOutShape(const ShapeList& input_shape);
C2oNode createHardSigmoid(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                          const Names& outname, const ShapeList& input_shape);
}  // namespace HardSigmoid

namespace Dropout {
AttrMap getDropoutAttri(const caffe::LayerParameter& layer);  // ratio, training_mode false
ShapeList getDropoutOutShape(const ShapeList& input_shape);
// A Dropout node without attributes.
C2oNode createDropout(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const ShapeList& input_shape);
}  // namespace Dropout

namespace uxActivation {
AttrMap getActivationAttri(const caffe::LayerParameter& layer);  // type: the layer's type
ShapeList getActivationOutShape(const ShapeList& input_shape);
C2oNode createActivation(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape);
}  // namespace uxActivation

// ---- normalisation -----------------------------------------------------------------------

namespace BatchNorm {
// epsilon and momentum of the layer at `index`, or of the layer before it when that one is
// a "Scale" layer.
AttrMap getBNAttri(std::span<const caffe::LayerParameter> layers, size_t index);
ShapeList getBNOutShape(const ShapeList& input_shape);
// A BatchNormalization node made from the layer at `index`.
C2oNode createBN(std::span<const caffe::LayerParameter> layers, const std::string& nodename, const Names& inname,
                 const Names& outname, const ShapeList& input_shape, size_t index);
}  // namespace BatchNorm

namespace Softmax {
AttrMap getSoftmaxAttri(const caffe::LayerParameter& layer);  // axis
ShapeList getSoftmaxOutShape(const ShapeList& input_shape);
// Softmax when the last two dimensions are 1, uxSoftmaxV13 otherwise.
C2oNode createSoftmax(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const ShapeList& input_shape);
}  // namespace Softmax

namespace LpNormalization {
// p 2; axis 1 for a "Normalize" layer (the caller flattens an across-spatial input to
// [N, C x H x W] first, see getLpNormalizationInShape), -1 for any other type.
AttrMap getLpNormalizationAttri(const caffe::LayerParameter& layer);
ShapeList getLpNormalizationOutShape(const ShapeList& input_shape);
// The shapes the node normalises: [N, C x H x W] per sample across space, else unchanged.
ShapeList getLpNormalizationInShape(const caffe::LayerParameter& layer, const ShapeList& input_shape);
C2oNode createLpNormalization(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                              const Names& outname, const ShapeList& input_shape);
}  // namespace LpNormalization

namespace LRN {
AttrMap getLRNAttri(const caffe::LayerParameter& layer);  // alpha, beta, bias 1.0, size
ShapeList getLRNOutShape(const ShapeList& input_shape);
C2oNode createLRN(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                  const Names& outname, const ShapeList& input_shape);
}  // namespace LRN

// ---- shape -------------------------------------------------------------------------------

namespace ArgMax {
AttrMap getArgMaxAttri(const caffe::LayerParameter& layer);  // axis
// The first input's shape with the axis set to 1 (a negative axis counts from the end).
ShapeList getArgMaxOutShape(const ShapeList& input_shape, const AttrMap& dict);
C2oNode createArgMax(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                     const Names& outname, const ShapeList& input_shape);
}  // namespace ArgMax

namespace Flatten {
AttrMap getFlattenAttri(const caffe::LayerParameter& layer);  // axis
// Two dimensions split at the axis.
ShapeList getFlattenOutShape(const ShapeList& input_shape, const AttrMap& dict);
C2oNode createFlatten(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const ShapeList& input_shape);
}  // namespace Flatten

namespace Crop {
// The second input's shape (the reference).
ShapeList getConcatOutShape(const ShapeList& input_shape, const AttrMap& dict);
// A Slice node without attributes; its starts, ends, axes and steps come among `inname`.
C2oNode createCrop(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                   const Names& outname, const ShapeList& input_shape);
C2oNode createSlice(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                    const Names& outname, const ShapeList& input_shape, const ShapeList& output_shape);
}  // namespace Crop

namespace Reverse {
// Axis 0: batch_axis 1, time_axis 0; axis 1: batch_axis 0, time_axis 1; another axis is an
// error naming it.
AttrMap getReverseAttri(const caffe::LayerParameter& layer);
ShapeList getReverseOutShape(const ShapeList& input_shape);
C2oNode createReverse(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const ShapeList& input_shape);  // ReverseSequence
}  // namespace Reverse

}  // namespace vexa::c2o
