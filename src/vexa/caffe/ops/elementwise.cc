// Element-wise and activation converters, the one-to-one ones among them.
#include <algorithm>

#include "support/loops.h"
#include "vexa/caffe/ops.h"
#include "vexa/caffe/ops/util.h"

namespace vexa::c2o {

namespace {

// One node of type `op`, no attributes, the input shapes as output shapes.
C2oNode plain(const caffe::LayerParameter& layer, const std::string& nodename, const char* op, const Names& inname,
              const Names& outname, const ShapeList& input_shape) {
  // The same list goes in as input and output shapes, so the node gets as many output shapes as
  // the caller lists inputs. The wrappers below pass the result of their own out-shape function
  // here; if one stopped returning its argument unchanged, the recorded input shapes would change
  // with it.
  return c2oNode(layer, nodename, op, inname, outname, input_shape, input_shape);
}

// The shape of the input with the most elements (the earlier one on a tie).
ShapeList largest_input(const caffe::LayerParameter& layer, const ShapeList& input_shape) {
  // Starting at 0 with a strict comparison leaves out a shape with a zero dimension. If no shape
  // qualifies, chosen stays null and the layer is reported by name.
  int64_t best = 0;
  const CaffeShape* chosen = nullptr;
  for (const CaffeShape& s : input_shape) {
    const int64_t count = product(s);
    // Strictly less keeps the earlier shape on a tie. For [1, 64, 1, 1] and [1, 64, 56, 56] the
    // counts are 64 and 200704, so the second is chosen.
    if (best < count) {
      best = count;
      chosen = &s;
    }
  }
  if (!chosen) fail("Eltwise layer '{}': no input holds an element", layer.name());
  // The pointer refers into input_shape; the shape is copied here into a list of one, so nothing
  // returned depends on the caller's list.
  return {*chosen};
}

// Exact float comparison is enough, as 1 and -1 are represented exactly. The order matters: [-1,
// 1] is not a difference and goes the scaled Add way. Node type and scale factors both rest on
// this test, so they stay in step.
bool is_difference(const google::protobuf::RepeatedField<float>& coeff) {
  return coeff.size() == 2 && coeff.Get(0) == 1.0f && coeff.Get(1) == -1.0f;
}

}  // namespace

C2oNode Eltwise::createEltwise(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                               const Names& outname, const ShapeList& input_shape) {
  const caffe::EltwiseParameter& P = layer.eltwise_param();
  switch (P.operation()) {
    case caffe::EltwiseParameter::PROD:
      return c2oNode(layer, nodename, "Mul", inname, outname, input_shape, largest_input(layer, input_shape));
    case caffe::EltwiseParameter::SUM: {
      // No search for the largest shape here: for a sum, the input whose shape is the result has
      // to come first.
      ShapeList out{shape_at(input_shape, 0, "Eltwise")};
      // Coefficients other than [1, -1] leave no trace in the node. With [0.5, 0.5] it is a plain
      // Add, and the scaling has to happen on its inputs, using the factors from getEltwiseCoeff.
      return c2oNode(layer, nodename, is_difference(P.coeff()) ? "Sub" : "Add", inname, outname, input_shape,
                     std::move(out));
    }
    case caffe::EltwiseParameter::MAX:
      return c2oNode(layer, nodename, "Max", inname, outname, input_shape, largest_input(layer, input_shape));
    default:
      // Nothing follows the switch, so this branch relies on fail not returning.
      fail("Eltwise layer '{}': operation {} does not convert (only PROD, SUM and MAX)", layer.name(),
           static_cast<int>(P.operation()));
  }
}

std::vector<float> Eltwise::getEltwiseCoeff(const caffe::LayerParameter& layer, size_t inputs) {
  const caffe::EltwiseParameter& P = layer.eltwise_param();
  // Coefficients on a product or maximum are ignored, whatever their number.
  if (P.operation() != caffe::EltwiseParameter::SUM || P.coeff_size() == 0) return {};
  // This comes before the two shortcuts below, so [1, -1] on three inputs is an error and not
  // taken for a subtraction.
  if (static_cast<size_t>(P.coeff_size()) != inputs)
    fail("Eltwise layer '{}' has {} coefficients for {} inputs", layer.name(), P.coeff_size(), inputs);
  // createEltwise turns this pair into Sub, which already holds the minus sign. Returning the
  // factors as well would negate the second input twice.
  if (is_difference(P.coeff())) return {};
  if (std::all_of(P.coeff().begin(), P.coeff().end(), [](float c) { return c == 1.0f; })) return {};
  // All factors are returned once one of them matters, the ones equal to 1 included, so that index
  // i belongs to input i: [1, 0.5] comes back as both values.
  return {P.coeff().begin(), P.coeff().end()};
}

// ---- Mul -----------------------------------------------------------------------------------

ShapeList Mul::getMulOutShape(const ShapeList& input_shape) {
  // A single shape needs no broadcasting and is handed back as it is.
  if (input_shape.size() == 1) return input_shape;
  // The returned shape is not used; the call is made for its check that a first input exists,
  // before an empty list reaches the broadcast.
  shape_at(input_shape, 0, "Mul");
  std::vector<const Shape*> shapes;
  // Pointers into input_shape, not copies. The loop variable must stay a reference, or each
  // pointer would dangle after its iteration.
  for (const CaffeShape& s : input_shape) shapes.push_back(&s);
  // The result can be larger than each input: [3, 1] and [1, 4] give [3, 4].
  const std::optional<Shape> out = broadcast_shapes(shapes);
  if (!out) {
    std::string text;
    // The separator is left out while text is still empty, so " and " stands between shapes and
    // not before the first.
    for (const CaffeShape& s : input_shape) text += (text.empty() ? "" : " and ") + shape_text(s);
    fail("Mul: the input shapes {} do not broadcast", text);
  }
  return {*out};
}

C2oNode Mul::createMul(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                       const Names& outname, const ShapeList& input_shape) {
  return c2oNode(layer, nodename, "Mul", inname, outname, input_shape, getMulOutShape(input_shape));
}

// ---- ReduceL2 ------------------------------------------------------------------------------

AttrMap ReduceL2::getReduceL2Attri(const caffe::LayerParameter&) { return AttrMap{{"keepdims", int64_t{1}}}; }

ShapeList ReduceL2::getReduceL2OutShape(const ShapeList& input_shape) {
  // Parentheses matter: they build as many ones as the input has dimensions, so rank 4 gives [1,
  // 1, 1, 1]. Braces would build a list of two values, the rank and 1.
  return {CaffeShape(shape_at(input_shape, 0, "ReduceL2").size(), 1)};
}

C2oNode ReduceL2::createReduceL2(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                                 const Names& outname, const ShapeList& input_shape) {
  // keepdims 1 is what makes the output keep its rank, so this attribute and the shape of ones
  // must change together. No axes are set here, and ONNX then reduces over all dimensions.
  AttrMap dict = getReduceL2Attri(layer);
  return c2oNode(layer, nodename, "ReduceL2", inname, outname, input_shape, getReduceL2OutShape(input_shape),
                 std::move(dict));
}

// ---- one-to-one ----------------------------------------------------------------------------

ShapeList BNLL::getBNLLOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode BNLL::createBNLL(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape) {
  // Caffe's BNLL computes log(1 + exp(x)), which is ONNX's Softplus.
  return plain(layer, nodename, "Softplus", inname, outname, getBNLLOutShape(input_shape));
}

ShapeList Pow::getPowerOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode Pow::createPow(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                       const Names& outname, const ShapeList& input_shape) {
  // ONNX's Pow takes the exponent as its second input, so inname has to name it after the base.
  return plain(layer, nodename, "Pow", inname, outname, getPowerOutShape(input_shape));
}

ShapeList Clip::getClipOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode Clip::createClip(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape) {
  // No bounds are attached as attributes; limits have to arrive as further names in inname.
  return plain(layer, nodename, "Clip", inname, outname, getClipOutShape(input_shape));
}

// Despite its name this is separate from ReduceL2's function: it returns the shapes unchanged, not
// ones.
ShapeList Div::getReduceL2OutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode Div::createDiv(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                       const Names& outname, const ShapeList& input_shape) {
  return plain(layer, nodename, "Div", inname, outname, getReduceL2OutShape(input_shape));
}

ShapeList PRelu::getPReluOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode PRelu::createPRelu(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                           const Names& outname, const ShapeList& input_shape) {
  // The slope is the second input of ONNX's PRelu, not an attribute.
  return plain(layer, nodename, "PRelu", inname, outname, getPReluOutShape(input_shape));
}

ShapeList TanH::getTanHOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode TanH::createTanH(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape) {
  // ONNX operator names are case-sensitive: the layer kind is TanH, the operator Tanh.
  return plain(layer, nodename, "Tanh", inname, outname, getTanHOutShape(input_shape));
}

ShapeList Sigmoid::getSigmoidOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode Sigmoid::createSigmoid(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                               const Names& outname, const ShapeList& input_shape) {
  return plain(layer, nodename, "Sigmoid", inname, outname, getSigmoidOutShape(input_shape));
}

ShapeList Identity::getIdentityOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode Identity::createIdentity(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                                 const Names& outname, const ShapeList& input_shape) {
  return plain(layer, nodename, "Identity", inname, outname, getIdentityOutShape(input_shape));
}

// ---- activations ---------------------------------------------------------------------------

AttrMap ReLU::getReluAttri(const caffe::LayerParameter& layer) {
  if (layer.relu_param().negative_slope() == 0.0f) return {};
  return AttrMap{{"alpha", layer.relu_param().negative_slope()}};
}
ShapeList ReLU::getReluOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode ReLU::createRelu(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape) {
  // The empty map is the signal that selects Relu. An attribute added to getReluAttri for every
  // layer would turn each Relu into a LeakyRelu. A slope of 0.1 gives LeakyRelu with alpha 0.1.
  AttrMap dict = getReluAttri(layer);
  ShapeList out = getReluOutShape(input_shape);
  if (dict.empty()) return c2oNode(layer, nodename, "Relu", inname, outname, input_shape, std::move(out));
  return c2oNode(layer, nodename, "LeakyRelu", inname, outname, input_shape, std::move(out), std::move(dict));
}

AttrMap HardSigmoid::getHardSigmoidAttri(const caffe::LayerParameter& layer) {
  // Both values are written even when they equal the schema's defaults, so the node does not lean
  // on ONNX's own. The operator computes max(0, min(1, alpha x + beta)): with 0.2 and 0.5, x = 1
  // gives 0.7.
  return AttrMap{{"alpha", layer.hardsigmoid_param().alpha()}, {"beta", layer.hardsigmoid_param().beta()}};
}
ShapeList HardSigmoid::getHardSigmoidOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode HardSigmoid::createHardSigmoid(const caffe::LayerParameter& layer, const std::string& nodename,
                                       const Names& inname, const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getHardSigmoidAttri(layer);
  return c2oNode(layer, nodename, "HardSigmoid", inname, outname, input_shape, getHardSigmoidOutShape(input_shape),
                 std::move(dict));
}

AttrMap Dropout::getDropoutAttri(const caffe::LayerParameter& layer) {
  return AttrMap{{"ratio", layer.dropout_param().dropout_ratio()}, {"training_mode", false}};
}
ShapeList Dropout::getDropoutOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode Dropout::createDropout(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                               const Names& outname, const ShapeList& input_shape) {
  // At inference Dropout passes its data through, hence the unchanged shapes.
  return plain(layer, nodename, "Dropout", inname, outname, getDropoutOutShape(input_shape));
}

// One operator type serves several kinds of activation; the layer's type string in the attribute
// tells them apart.
AttrMap uxActivation::getActivationAttri(const caffe::LayerParameter& layer) { return AttrMap{{"type", layer.type()}}; }
ShapeList uxActivation::getActivationOutShape(const ShapeList& input_shape) { return input_shape; }
C2oNode uxActivation::createActivation(const caffe::LayerParameter& layer, const std::string& nodename,
                                       const Names& inname, const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getActivationAttri(layer);
  return c2oNode(layer, nodename, "uxActivation", inname, outname, input_shape, getActivationOutShape(input_shape),
                 std::move(dict));
}

}  // namespace vexa::c2o
