// Transposed convolution, fully connected and matrix product converters.
#include "vexa/caffe/ops.h"
#include "vexa/caffe/ops/util.h"

namespace vexa::c2o {

namespace {

// `values` written `times` times over.
std::vector<int64_t> repeated(const google::protobuf::RepeatedField<uint32_t>& values, int times) {
  // The list is repeated as a whole, and the unsigned 32-bit values widen to int64_t. A single [3]
  // written twice gives [3, 3]; an empty list stays empty.
  std::vector<int64_t> out;
  for (int t = 0; t < times; ++t) out.insert(out.end(), values.begin(), values.end());
  return out;
}

}  // namespace

AttrMap ConvTranspose::getConvTransposeAttri(const caffe::LayerParameter& layer) {
  const caffe::ConvolutionParameter& P = layer.convolution_param();
  // The first dilation entry serves both axes: [2] gives [2, 2]. Without an entry the kernel is
  // not spread.
  std::vector<int64_t> dilations{1, 1};
  if (P.dilation_size() > 0) dilations = {P.dilation(0), P.dilation(0)};
  std::vector<int64_t> pads{0, 0, 0, 0};
  // The pad list wins over pad_h and pad_w. One entry [1] becomes [1, 1, 1, 1]; pad_h 1 with pad_w
  // 2 becomes [1, 2, 1, 2], in ONNX's order of all begins, then all ends.
  if (P.pad_size() > 0)
    pads = repeated(P.pad(), 4);
  else if (P.pad_h() != 0 || P.pad_w() != 0)
    pads = {P.pad_h(), P.pad_w(), P.pad_h(), P.pad_w()};
  std::vector<int64_t> strides{1, 1};
  if (P.stride_size() > 0)
    strides = repeated(P.stride(), 2);
  else if (P.stride_h() != 0 || P.stride_w() != 0)
    strides = {P.stride_h(), P.stride_w()};
  std::vector<int64_t> kernel;
  // The precedence is the reverse of that for pads and strides: a non-zero kernel_h or kernel_w
  // wins over kernel_size. So kernel_h 3 and kernel_w 5 give [3, 5], while kernel_size [4] alone
  // gives [4, 4].
  if (P.kernel_size_size() == 0 || P.kernel_h() != 0 || P.kernel_w() != 0)
    kernel = {P.kernel_h(), P.kernel_w()};
  else
    kernel = repeated(P.kernel_size(), 2);
  return AttrMap{{"dilations", ints(dilations)},
                 {"group", static_cast<int64_t>(P.group())},
                 {"kernel_shape", ints(kernel)},
                 {"pads", ints(pads)},
                 {"strides", ints(strides)}};
}

ShapeList ConvTranspose::getConvTransposeOutShape(const ShapeList& input_shape, const caffe::LayerParameter& layer,
                                                  const AttrMap& dict) {
  // The sizes come from the map and not from the layer, so the shape follows the attributes the
  // node will carry.
  const std::vector<int64_t> k = ints_of(dict, "kernel_shape"), p = ints_of(dict, "pads"), s = ints_of(dict, "strides"),
                             d = ints_of(dict, "dilations");
  const CaffeShape& in = shape_at(input_shape, 0, "ConvTranspose");
  const auto get_output_shape = [&](size_t axis) {
    // Checked before indexing, since a map passed in may hold shorter lists.
    if (axis >= k.size() || axis >= p.size() || axis >= s.size() || axis >= d.size())
      fail("ConvTranspose: the attribute map holds too few values");
    // Axis 0 is height and 1 is width, hence the + 2 past N and C. The begin pad counts twice,
    // standing for both sides. Input 14, stride 2, kernel 4, dilation 1 and pad 1 give 13 x 2 + 3
    // + 1 - 2 = 28.
    return (dim_at(in, axis + 2, "ConvTranspose") - 1) * s[axis] + d[axis] * (k[axis] - 1) + 1 - 2 * p[axis];
  };
  return {{dim_at(in, 0, "ConvTranspose"), static_cast<int64_t>(layer.convolution_param().num_output()),
           get_output_shape(0), get_output_shape(1)}};
}

C2oNode ConvTranspose::createConvTranspose(const caffe::LayerParameter& layer, const std::string& nodename,
                                           const Names& inname, const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getConvTransposeAttri(layer);
  // Computed in its own statement because the map is moved in the next one; argument evaluation
  // order is not fixed, so a merged call could read a map already emptied.
  ShapeList out = getConvTransposeOutShape(input_shape, layer, dict);
  return c2oNode(layer, nodename, "ConvTranspose", inname, outname, input_shape, std::move(out), std::move(dict));
}

// ---- Gemm --------------------------------------------------------------------------------

AttrMap Gemm::getGemmAttri(const caffe::LayerParameter&) {
  // transB is 1 because Caffe stores fully connected weights as [outputs, inputs], and Gemm needs
  // them the other way round.
  return AttrMap{{"alpha", 1.0}, {"beta", 1.0}, {"transA", int64_t{0}}, {"transB", int64_t{1}}};
}

ShapeList Gemm::getGemmOutShape(const ShapeList& input_shape, int64_t num_output) {
  // Just the batch size is taken from the input: [8, 9216] with num_output 4096 gives [8, 4096].
  return {{dim_at(shape_at(input_shape, 0, "Gemm"), 0, "Gemm"), num_output}};
}

C2oNode Gemm::createGemm(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape, int64_t num_output) {
  return c2oNode(layer, nodename, "Gemm", inname, outname, input_shape, getGemmOutShape(input_shape, num_output),
                 getGemmAttri(layer));
}

// ---- MatrixMultiplication ------------------------------------------------------------------

ShapeList MatrixMultiplication::getMatrixMultiplicationOutShape(const ShapeList& input_shape) {
  // A copy, as its last dimension is overwritten below: [2, 3, 4] times [2, 4, 5] gives [2, 3, 5].
  CaffeShape out = shape_at(input_shape, 0, "MatrixMultiplication");
  const CaffeShape& b = shape_at(input_shape, 1, "MatrixMultiplication");
  // back() on an empty vector is undefined, so both shapes are checked first.
  if (out.empty() || b.empty()) fail("MatrixMultiplication: an input shape is empty");
  out.back() = b.back();
  return {out};
}

C2oNode MatrixMultiplication::createMatrixMultiplication(const caffe::LayerParameter& layer,
                                                         const std::string& nodename, const Names& inname,
                                                         const Names& outname, const ShapeList& input_shape) {
  return c2oNode(layer, nodename, "MatMul", inname, outname, input_shape, getMatrixMultiplicationOutShape(input_shape));
}

}  // namespace vexa::c2o
