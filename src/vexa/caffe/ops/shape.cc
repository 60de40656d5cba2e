// Shape converters: arg-max, flatten, crop and reverse.
#include "vexa/caffe/ops.h"
#include "vexa/caffe/ops/util.h"

namespace vexa::c2o {

namespace {

// Builds ONNX nodes for layers that pick, regroup, cut or reorder values. ArgMax and Flatten store
// the axis as an attribute and read it back through int_of to derive the output shape, so shape
// and node follow the same value; a missing attribute is an error naming it. Crop takes its output
// shape from the second input or straight from the caller, and Reverse keeps the input shape. The
// results meet in c2oNode.
int64_t int_of(const AttrMap& dict, const char* key) {
  const auto it = dict.find(key);
  if (it == dict.end()) fail("The attribute map has no '{}'", key);
  return it->second.as_int();
}

}  // namespace

AttrMap ArgMax::getArgMaxAttri(const caffe::LayerParameter& layer) {
  return AttrMap{{"axis", int64_t{layer.argmax_param().axis()}}};
}

ShapeList ArgMax::getArgMaxOutShape(const ShapeList& input_shape, const AttrMap& dict) {
  // A copy, as one entry is overwritten next.
  CaffeShape out = shape_at(input_shape, 0, "ArgMax");
  // The searched axis stays with extent 1, matching the ONNX default of keeping dimensions. For
  // [2, 5, 7], axis -1 resolves to 2 and gives [2, 5, 1].
  out[axis_in(int_of(dict, "axis"), out.size(), "ArgMax")] = 1;
  return {out};
}

C2oNode ArgMax::createArgMax(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                             const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getArgMaxAttri(layer);
  // Kept as its own statement: inside the call below, the order of evaluating arguments is
  // unspecified, so `dict` could be moved away before it is read.
  ShapeList out = getArgMaxOutShape(input_shape, dict);
  return c2oNode(layer, nodename, "ArgMax", inname, outname, input_shape, std::move(out), std::move(dict));
}

// ---- Flatten -------------------------------------------------------------------------------

AttrMap Flatten::getFlattenAttri(const caffe::LayerParameter& layer) {
  return AttrMap{{"axis", int64_t{layer.flatten_param().axis()}}};
}

ShapeList Flatten::getFlattenOutShape(const ShapeList& input_shape, const AttrMap& dict) {
  const CaffeShape& in = shape_at(input_shape, 0, "Flatten");
  const int64_t axis = int_of(dict, "axis");
  // ONNX's Flatten also takes the axis equal to the rank.
  const size_t at = axis == static_cast<int64_t>(in.size()) ? in.size() : axis_in(axis, in.size(), "Flatten");
  // [2, 3, 4, 5] with axis 1 gives [2, 60] and with axis -1 gives [24, 5]. Axis 4, the rank, gives
  // [120, 1], since the product of an empty range is 1.
  return {{product(in, 0, at), product(in, at)}};
}

C2oNode Flatten::createFlatten(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                               const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getFlattenAttri(layer);
  ShapeList out = getFlattenOutShape(input_shape, dict);
  return c2oNode(layer, nodename, "Flatten", inname, outname, input_shape, std::move(out), std::move(dict));
}

// ---- Crop ----------------------------------------------------------------------------------

ShapeList Crop::getConcatOutShape(const ShapeList& input_shape, const AttrMap&) {
  // The second input is the size reference, and its whole shape becomes the output; one input
  // alone is an error.
  return {shape_at(input_shape, 1, "Crop")};
}

C2oNode Crop::createCrop(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                         const Names& outname, const ShapeList& input_shape) {
  // Stays empty: the node carries no attributes, as newer ONNX Slice versions take starts and ends
  // as inputs.
  AttrMap dict;
  ShapeList out = getConcatOutShape(input_shape, dict);
  return c2oNode(layer, nodename, "Slice", inname, outname, input_shape, std::move(out), std::move(dict));
}

C2oNode Crop::createSlice(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                          const Names& outname, const ShapeList& input_shape, const ShapeList& output_shape) {
  // The caller's output shape is passed on without a check against the input.
  return c2oNode(layer, nodename, "Slice", inname, outname, input_shape, output_shape, AttrMap{});
}

// ---- Reverse -------------------------------------------------------------------------------

AttrMap Reverse::getReverseAttri(const caffe::LayerParameter& layer) {
  const int32_t axis = layer.reverse_param().axis();
  // ReverseSequence reverses along time_axis and treats batch_axis separately; the two must differ
  // and be 0 or 1. So the layer's axis becomes the time axis and the other one the batch axis.
  if (axis == 0) return AttrMap{{"batch_axis", int64_t{1}}, {"time_axis", int64_t{0}}};
  if (axis == 1) return AttrMap{{"batch_axis", int64_t{0}}, {"time_axis", int64_t{1}}};
  fail("Reverse layer '{}': axis {} does not convert (ReverseSequence reverses axis 0 or 1)", layer.name(), axis);
}

ShapeList Reverse::getReverseOutShape(const ShapeList& input_shape) { return input_shape; }

C2oNode Reverse::createReverse(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                               const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getReverseAttri(layer);
  return c2oNode(layer, nodename, "ReverseSequence", inname, outname, input_shape, getReverseOutShape(input_shape),
                 std::move(dict));
}

}  // namespace vexa::c2o
