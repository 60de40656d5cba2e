// Normalisation converters: batch normalisation, softmax, Lp normalisation and LRN.
#include "vexa/caffe/ops.h"
#include "vexa/caffe/ops/util.h"

namespace vexa::c2o {

// Turns Caffe normalisation layers into ONNX nodes whose output shape equals their input shape.
// The create methods first derive the attributes from the layer's parameters, then hand attributes
// and shapes to c2oNode. Batch normalisation works on a list of layers, because a Scale layer at
// `index` takes its epsilon and momentum from the layer at `index - 1`. For Lp normalisation the
// flattening of the input is a separate step, which createLpNormalization does not run itself.
AttrMap BatchNorm::getBNAttri(std::span<const caffe::LayerParameter> layers, size_t index) {
  if (index >= layers.size()) fail("BatchNorm: no layer at position {} (the list holds {})", index, layers.size());
  size_t source = index;
  if (layers[index].type() == "Scale") {
    if (index == 0) fail("Scale layer '{}' has no layer before it to take its statistics from", layers[index].name());
    // Index 0 was refused above, as the unsigned subtraction would wrap. With BatchNorm at 4 and
    // Scale at 5, index 5 reads the parameters of layer 4.
    source = index - 1;
  }
  const caffe::BatchNormParameter& P = layers[source].batch_norm_param();
  return AttrMap{{"epsilon", P.eps()}, {"momentum", P.moving_average_fraction()}};
}

ShapeList BatchNorm::getBNOutShape(const ShapeList& input_shape) { return input_shape; }

C2oNode BatchNorm::createBN(std::span<const caffe::LayerParameter> layers, const std::string& nodename,
                            const Names& inname, const Names& outname, const ShapeList& input_shape, size_t index) {
  // Must run before the subscript below, since it is the check that `index` lies inside the list.
  // The node is still built from layers[index], the Scale layer included.
  AttrMap dict = getBNAttri(layers, index);
  return c2oNode(layers[index], nodename, "BatchNormalization", inname, outname, input_shape,
                 getBNOutShape(input_shape), std::move(dict));
}

// ---- Softmax -------------------------------------------------------------------------------

AttrMap Softmax::getSoftmaxAttri(const caffe::LayerParameter& layer) {
  return AttrMap{{"axis", int64_t{layer.softmax_param().axis()}}};
}

ShapeList Softmax::getSoftmaxOutShape(const ShapeList& input_shape) { return input_shape; }

C2oNode Softmax::createSoftmax(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                               const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getSoftmaxAttri(layer);
  ShapeList out = getSoftmaxOutShape(input_shape);
  const CaffeShape& d = shape_at(input_shape, 0, "Softmax");
  if (d.empty()) fail("Softmax layer '{}': the input shape is empty", layer.name());
  bool plain = false;
  // The plain operator needs the last two dimensions to be 1: [2, 10, 1, 1] gives Softmax, while
  // [2, 10] and [2, 10, 1] give uxSoftmaxV13. The rank matters just when the last dimension is 1,
  // so [5] passes and [1] fails.
  if (d.back() == 1) {
    if (d.size() < 2) fail("Softmax layer '{}': the input shape [1] has no second-to-last dimension", layer.name());
    plain = d[d.size() - 2] == 1;
  }
  return c2oNode(layer, nodename, plain ? "Softmax" : "uxSoftmaxV13", inname, outname, input_shape, std::move(out),
                 std::move(dict));
}

// ---- LpNormalization -----------------------------------------------------------------------

AttrMap LpNormalization::getLpNormalizationAttri(const caffe::LayerParameter& layer) {
  // A Normalize layer is normalised over axis 1, the channels, another type over its last
  // dimension; p = 2 is the Euclidean norm.
  return AttrMap{{"axis", int64_t{layer.type() == "Normalize" ? 1 : -1}}, {"p", int64_t{2}}};
}

ShapeList LpNormalization::getLpNormalizationOutShape(const ShapeList& input_shape) { return input_shape; }

ShapeList LpNormalization::getLpNormalizationInShape(const caffe::LayerParameter& layer, const ShapeList& input_shape) {
  if (layer.type() != "Normalize" || !layer.norm_param().across_spatial()) return input_shape;
  const CaffeShape& in = shape_at(input_shape, 0, "LpNormalization");
  ShapeList out = input_shape;
  // Folding everything after the batch into axis 1 makes one norm span channels and positions: [2,
  // 3, 4, 5] becomes [2, 60]. Further input shapes stay as they were.
  out[0] = {dim_at(in, 0, "LpNormalization"), product(in, 1)};
  return out;
}

C2oNode LpNormalization::createLpNormalization(const caffe::LayerParameter& layer, const std::string& nodename,
                                               const Names& inname, const Names& outname,
                                               const ShapeList& input_shape) {
  AttrMap dict = getLpNormalizationAttri(layer);
  // The given shape is used as it stands for input and output, so a flattened one has to be passed
  // in already flattened.
  return c2oNode(layer, nodename, "LpNormalization", inname, outname, input_shape,
                 getLpNormalizationOutShape(input_shape), std::move(dict));
}

// ---- LRN -----------------------------------------------------------------------------------

AttrMap LRN::getLRNAttri(const caffe::LayerParameter& layer) {
  const caffe::LRNParameter& P = layer.lrn_param();
  return AttrMap{{"alpha", P.alpha()}, {"beta", P.beta()}, {"bias", 1.0}, {"size", int64_t{P.local_size()}}};
}

ShapeList LRN::getLRNOutShape(const ShapeList& input_shape) { return input_shape; }

C2oNode LRN::createLRN(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                       const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getLRNAttri(layer);
  return c2oNode(layer, nodename, "LRN", inname, outname, input_shape, getLRNOutShape(input_shape), std::move(dict));
}

}  // namespace vexa::c2o
