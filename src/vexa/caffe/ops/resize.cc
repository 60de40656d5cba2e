// Upsampling and resizing converters.
#include <cmath>

#include "vexa/caffe/ops.h"
#include "vexa/caffe/ops/util.h"

namespace vexa::c2o {

// Offers two ways to enlarge or resize a picture: an ONNX Upsample node with nearest mode, or a
// Resize node, which serves layers of type Resize and Upsample alike. The Resize path prefers a
// fixed target size and falls back to scales, and reports through `flag` which of the two it used.
// Working out its shape can modify the layer passed in. createResize keeps just the output shape
// from that result.
AttrMap Upsample::getUpsampleAttri(const caffe::LayerParameter&) { return AttrMap{{"mode", "nearest"}}; }

ShapeList Upsample::getUpsampleOutShape(const ShapeList& input_shape, const caffe::LayerParameter& layer) {
  const double scale = layer.upsample_param().scale();
  // Converting NaN or infinity to an integer is undefined in C++, so this must precede the cast.
  if (!std::isfinite(scale)) fail("Upsample layer '{}': scale {} is not a number", layer.name(), scale);
  const int64_t s = static_cast<int64_t>(scale);
  const CaffeShape& in = shape_at(input_shape, 0, "Upsample");
  if (in.size() == 4) return {{in[0], in[1], in[2] * s, in[3] * s}};
  // A single dimension is spread over the four scales: [3] with scale 2 gives [3, 3, 6, 6].
  if (in.size() == 1) return {{in[0], in[0], in[0] * s, in[0] * s}};
  fail("Upsample layer '{}': an input of {} dimensions does not take the scales [1, 1, s, s]", layer.name(), in.size());
}

C2oNode Upsample::createUpsample(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                                 const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getUpsampleAttri(layer);
  ShapeList out = getUpsampleOutShape(input_shape, layer);
  return c2oNode(layer, nodename, "Upsample", inname, outname, input_shape, std::move(out), std::move(dict));
}

// ---- Resize --------------------------------------------------------------------------------

AttrMap Resize::getResizeAttri(const caffe::LayerParameter& layer) {
  AttrMap map;
  if (layer.type() == "Resize") {
    // The field is a repeated one and just its first entry counts, so an empty list has to be
    // refused before entry 0 is read.
    if (layer.resize_param().interp_mode_size() == 0) fail("Resize layer '{}' has no interp_mode", layer.name());
    switch (layer.resize_param().interp_mode(0)) {
      case 1: map.insert_or_assign("mode", "linear"); break;
      case 3: map.insert_or_assign("mode", "nearest"); break;
      case 4: map.insert_or_assign("mode", "cubic"); break;
      // Another code leaves "mode" out, and ONNX then falls back to its default, nearest.
      default: break;
    }
  } else if (layer.type() == "Upsample") {
    // Asymmetric maps output position x to x / scale without a half-pixel shift.
    map.insert_or_assign("coordinate_transformation_mode", "asymmetric");
    map.insert_or_assign("mode", "nearest");
  }
  return map;
}

Resize::ResizeShape Resize::getResizeOutShape(caffe::LayerParameter& layer, const ShapeList& input_shape) {
  const CaffeShape& in = shape_at(input_shape, 0, "Resize");
  // Creates the resize parameters if the layer has none, which is why the layer is taken as
  // mutable.
  caffe::ResizeParameter& R = *layer.mutable_resize_param();
  ResizeShape out;
  out.param_shape = {{4}};
  // Both sizes are needed; a height or width alone is ignored and the scales decide.
  if (R.height() != 0 && R.width() != 0) {
    out.output_shape = {{dim_at(in, 0, "Resize"), dim_at(in, 1, "Resize"), R.height(), R.width()}};
    out.flag = "sizes";
    return out;
  }
  if (layer.type() == "Upsample") {
    // Copies the scale into the layer, so both layer types share the code below; the change
    // outlives the call.
    R.set_height_scale(layer.upsample_param().scale());
    R.set_width_scale(layer.upsample_param().scale());
  }
  const double hs = R.height_scale(), ws = R.width_scale();
  out.scale_param = std::vector<std::vector<double>>{{1.0, 1.0, hs, ws}};
  // Rounds down as ONNX does: 13 at scale 2.5 is 32.5, giving 32.
  const double h = std::floor(static_cast<double>(dim_at(in, 2, "Resize")) * hs);
  const double w = std::floor(static_cast<double>(dim_at(in, 3, "Resize")) * ws);
  // Written as a negation so that NaN fails too. The upper bound stays below the int64_t maximum
  // of about 9.22e18, which keeps the casts below defined; a scale of 0 fails the lower bound.
  if (!(h >= 1.0 && w >= 1.0 && h < 9.0e18 && w < 9.0e18))
    fail("{} layer '{}': the scales {} and {} give an output of {} x {} from {} x {}", layer.type(), layer.name(), hs,
         ws, h, w, in[2], in[3]);
  out.output_shape = {{in[0], in[1], static_cast<int64_t>(h), static_cast<int64_t>(w)}};
  out.flag = "scales";
  return out;
}

C2oNode Resize::createResize(caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                             const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getResizeAttri(layer);
  ShapeList out = getResizeOutShape(layer, input_shape).output_shape;
  return c2oNode(layer, nodename, "Resize", inname, outname, input_shape, std::move(out), std::move(dict));
}

}  // namespace vexa::c2o
