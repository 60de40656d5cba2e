// Pooling, unpooling and region pooling converters.
#include <cmath>

#include "vexa/caffe/ops.h"
#include "vexa/caffe/ops/util.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::c2o {

namespace {

// Converts pooling layers by working out kernel, strides, pads and output size together, because
// rounding up can change the pads that the node must carry. geometry() runs these steps in order
// and keeps the layer's own pads beside the rewritten ones. createPooling and getPoolingZeroPad
// both start from it, so they agree on whether a window runs past the far pad. Unpooling and
// region pooling stand apart and take their sizes from fixed factors, requested sizes or the
// region list.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// One spatial axis of the pooled size: the window count in floor or ceil rounding; in ceil
// mode a last window starting inside the padding goes (when the layer pads at all, as
// Caffe has it), and a surviving extra window gets the far pad that floor rounding needs.
int64_t pooled_size(int64_t in, int64_t k, int64_t s, std::vector<int64_t>& p, size_t axis, bool padded,
                    bool ceil_mode) {
  if (s == 0) fail("Pooling: stride 0");
  // Divides as doubles to keep the fraction that decides the rounding. Input 112, kernel 3, stride
  // 2 without pads gives 109 / 2 + 1 = 55.5, so 55 windows in floor mode and 56 in ceil mode.
  const double h = static_cast<double>(in - k + p[axis] + p[axis + 2]) / static_cast<double>(s) + 1.0;
  const int64_t t = static_cast<int64_t>(h);
  // A whole result needs no extra window, so both modes agree and the pads stay untouched.
  if (!(h > static_cast<double>(t)) || !ceil_mode) return t;
  const int64_t out = t + 1;
  // Input 5, kernel 2, stride 2 and pads of 1 give 3.5, hence 4 windows; the fourth would start at
  // 6, which is not below 5 + 1, so 3 remain.
  if (padded && (out - 1) * s >= in + p[axis]) return t;
  // For 112, kernel 3, stride 2 and 56 windows this is floor(3 / 2) = 1, and floor rounding then
  // finds (112 - 3 + 1) / 2 + 1 = 56. floor_div rounds down for negative values too, where plain
  // division would round towards zero: -3 over 2 is -2.
  p[axis + 2] = floor_div(out * s - in + k, 2);
  return out;
}

// True when the last window of an axis reaches past the far pad: Caffe averages such a
// window over its part inside the padded input.
bool past_far_pad(int64_t in, int64_t out, int64_t k, int64_t s, int64_t pad) {
  // `pad` stands for both sides, so it has to be the layer's own symmetric pad and not the
  // rewritten far one. Input 112, 56 windows, kernel 3, stride 2, pad 0: 110 + 3 = 113 exceeds
  // 112, so the result is true.
  return (out - 1) * s - pad + k > in + pad;
}

// Result of geometry(): `dict` carries the pads for the node, possibly enlarged at the far side,
// while `pads` tells what the layer itself asked for.
struct PoolGeometry {
  AttrMap dict;
  ShapeList shape;
  std::vector<int64_t> pads;  // the layer's own, before the ceil rewrite
  // Set when the last window of either spatial axis passes the far pad.
  bool past_pad = false;
};

PoolGeometry geometry(const caffe::LayerParameter& layer, const ShapeList& input_shape, bool with_indices,
                      bool ceil_mode) {
  PoolGeometry g;
  g.dict = Pooling::getPoolingAttri(layer, ceil_mode);
  // Has to be copied before the next call, which overwrites "pads" in the map; past_far_pad would
  // otherwise measure against the enlarged margin.
  g.pads = ints_of(g.dict, "pads");
  g.shape = Pooling::getPoolingOutShape(input_shape, layer, g.dict, with_indices, ceil_mode);
  // getPoolingOutShape has already refused a missing shape or one with fewer than four dimensions,
  // so the plain subscripts below hold.
  const CaffeShape& in = input_shape[0];
  const std::vector<int64_t> k = ints_of(g.dict, "kernel_shape"), s = ints_of(g.dict, "strides");
  g.past_pad = past_far_pad(in[2], g.shape[0][2], k[0], s[0], g.pads[0]) ||
               past_far_pad(in[3], g.shape[0][3], k[1], s[1], g.pads[1]);
  return g;
}

}  // namespace

AttrMap Pooling::getPoolingAttri(const caffe::LayerParameter& layer, bool ceil_mode) {
  const caffe::PoolingParameter& P = layer.pooling_param();
  std::vector<int64_t> kernel{P.kernel_size(), P.kernel_size()};
  // A nonzero kernel_h is enough to replace the square kernel, whereas the stride pair below needs
  // both of its values nonzero.
  if (P.kernel_h() != 0) kernel = {P.kernel_h(), P.kernel_w()};
  std::vector<int64_t> strides{P.stride(), P.stride()};
  if (P.stride_h() != 0 && P.stride_w() != 0) strides = {P.stride_h(), P.stride_w()};
  std::vector<int64_t> pads{0, 0, 0, 0};
  if (P.pad() != 0) {
    // A common pad together with a per-axis pad is ambiguous, so it is refused rather than ranked.
    if (P.pad_h() != 0 || P.pad_w() != 0)
      fail(logged, "Pooling Layer: {} pad[{}] is conflicted with pad_h[{}],pad_w[{}]", layer.name(), P.pad(), P.pad_h(),
           P.pad_w());
    pads = {P.pad(), P.pad(), P.pad(), P.pad()};
  } else if (P.pad_h() != 0 || P.pad_w() != 0) {
    // ONNX order: the begins of height and width, then their ends. pad_h 1 and pad_w 2 give [1, 2,
    // 1, 2], which is why pooled_size pairs `axis` with `axis + 2`.
    pads = {P.pad_h(), P.pad_w(), P.pad_h(), P.pad_w()};
  }
  return AttrMap{{"kernel_shape", ints(kernel)}, {"strides", ints(strides)}, {"pads", ints(pads)}};
}

ShapeList Pooling::getPoolingOutShape(const ShapeList& input_shape, const caffe::LayerParameter& layer, AttrMap& dict,
                                      bool with_indices, bool ceil_mode) {
  const CaffeShape& in = shape_at(input_shape, 0, "Pooling");
  dim_at(in, 3, "Pooling");
  const std::vector<int64_t> k = ints_of(dict, "kernel_shape"), s = ints_of(dict, "strides");
  std::vector<int64_t> p = ints_of(dict, "pads");
  if (k.size() < 2 || s.size() < 2 || p.size() < 4) fail("Pooling: the attribute map holds too few values");
  // One flag serves both axes: padding on either lets the last window be dropped on both.
  const bool padded = p[0] != 0 || p[1] != 0;
  int64_t height = pooled_size(in[2], k[0], s[0], p, 0, padded, ceil_mode);
  int64_t width = pooled_size(in[3], k[1], s[1], p, 1, padded, ceil_mode);
  // Puts the far pads changed by pooled_size back into the caller's map, so the node's attributes
  // yield the shape computed here.
  dict.insert_or_assign("pads", ints(p));
  // A kernel height of 0 means that no window size was given, and the output shrinks to one value
  // per channel.
  if (k[0] == 0) height = width = 1;
  ShapeList out{{in[0], in[1], height, width}};
  // The indices have the same shape as the pooled values.
  if (with_indices) out.push_back(out[0]);
  return out;
}

C2oNode Pooling::createPooling(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                               const Names& outname, const ShapeList& input_shape, bool ceil_mode) {
  // Two output names ask for the indices as well, which adds a second output shape.
  PoolGeometry g = geometry(layer, input_shape, outname.size() == 2, ceil_mode);
  const caffe::PoolingParameter& P = layer.pooling_param();
  std::string op;
  AttrMap map;
  if (P.pool() == caffe::PoolingParameter::MAX) {
    op = P.global_pooling() ? "GlobalMaxPool" : "MaxPool";
    // The global operators cover the whole input, so their attribute map stays empty.
    if (!P.global_pooling()) map = g.dict;
  } else if (P.pool() == caffe::PoolingParameter::AVE) {
    op = P.global_pooling() ? "GlobalAveragePool" : "AveragePool";
    if (!P.global_pooling()) {
      map = g.dict;
      // Without pads of its own only the extra ceil-mode margin lies outside the input.
      const bool unpadded = g.pads[0] == 0 && g.pads[1] == 0;
      // With input 112, kernel 3, stride 2 and no pads, the last window covers two real cells and
      // one of margin; 0 makes the average divide by the real ones. A layer with pads keeps 1,
      // because Caffe counts its padding.
      map.insert_or_assign("count_include_pad", int64_t{g.past_pad && unpadded ? 0 : 1});
    }
  } else {
    fail("Pooling layer '{}': pooling method {} does not convert (only MAX and AVE)", layer.name(),
         static_cast<int>(P.pool()));
  }
  return c2oNode(layer, nodename, op, inname, outname, input_shape, std::move(g.shape), std::move(map));
}

std::optional<std::vector<int64_t>> Pooling::getPoolingZeroPad(const caffe::LayerParameter& layer,
                                                               const ShapeList& input_shape, bool ceil_mode) {
  const caffe::PoolingParameter& P = layer.pooling_param();
  if (P.pool() != caffe::PoolingParameter::AVE || P.global_pooling()) return std::nullopt;
  const PoolGeometry g = geometry(layer, input_shape, false, ceil_mode);
  // Picks the average pooling that has pads of its own and also a window past them. There
  // count_include_pad cannot tell the layer's pads, which count, from the extra margin, which does
  // not.
  if (!g.past_pad || (g.pads[0] == 0 && g.pads[1] == 0)) return std::nullopt;
  // Begins of the four axes, then their ends: pads of 1 and 2 give [0, 0, 1, 2, 0, 0, 1, 2],
  // leaving batch and channels unpadded.
  return std::vector<int64_t>{0, 0, g.pads[0], g.pads[1], 0, 0, g.pads[0], g.pads[1]};
}

// ---- UnPooling ---------------------------------------------------------------------------

AttrMap UnPooling::getUnPoolingAttri(const caffe::LayerParameter&) {
  return AttrMap{{"kernel_shape", ints({2, 2})}, {"strides", ints({2, 2})}, {"pads", ints({0, 0, 0, 0})}};
}

ShapeList UnPooling::getUnPoolingOutShape(const ShapeList& input_shape, const caffe::LayerParameter&,
                                          const AttrMap& dict) {
  // The values are dropped; the two calls just make a missing attribute fail with its name. The
  // factor 2 below matches the fixed kernel and stride of getUnPoolingAttri.
  ints_of(dict, "kernel_shape");
  ints_of(dict, "strides");
  const CaffeShape& in = shape_at(input_shape, 0, "UnPooling");
  dim_at(in, 3, "UnPooling");
  return {{in[0], in[1], 2 * in[2], 2 * in[3]}};
}

C2oNode UnPooling::createUnPooling(const caffe::LayerParameter& layer, const std::string& nodename, const Names& inname,
                                   const Names& outname, const ShapeList& input_shape,
                                   const std::optional<ShapeList>& output_shape_) {
  AttrMap dict = getUnPoolingAttri(layer);
  if (!output_shape_ || output_shape_->size() < 2)
    fail("UnPooling layer '{}': needs the requested and the reference size", layer.name());
  const CaffeShape& a = (*output_shape_)[0];
  const CaffeShape& b = (*output_shape_)[1];
  ShapeList out;
  // No requested size but a known reference means plain doubling, 7 x 7 to 14 x 14. When both are
  // empty the other branch refuses them.
  if (a.empty() && !b.empty()) {
    out = getUnPoolingOutShape(input_shape, layer, dict);
  } else {
    if (b.size() < 2 || a.size() < 2)
      fail("UnPooling layer '{}': the requested and the reference size need two entries each", layer.name());
    dict.insert_or_assign("pads", ints({b[0] - a[0], 0, b[1] - a[1], 0}));
    const CaffeShape& in = shape_at(input_shape, 0, "UnPooling");
    out = {{dim_at(in, 0, "UnPooling"), dim_at(in, 1, "UnPooling"), a[0], a[1]}};
  }
  return c2oNode(layer, nodename, "MaxUnpool", inname, outname, input_shape, std::move(out), std::move(dict));
}

// ---- ROIPooling --------------------------------------------------------------------------

AttrMap ROIPooling::getROIPoolingAttri(const caffe::LayerParameter& layer) {
  const caffe::ROIPoolingParameter& P = layer.roi_pooling_param();
  return AttrMap{{"pooled_shape", ints({P.pooled_h(), P.pooled_w()})},
                 {"spatial_scale", static_cast<double>(P.spatial_scale())}};
}

ShapeList ROIPooling::getROIPoolingOutShape(const ShapeList& input_shape, const AttrMap& dict) {
  const std::vector<int64_t> pooled = ints_of(dict, "pooled_shape");
  // One output per region: features [1, 256, 38, 50] and regions [300, 5] with a 7 x 7 target give
  // [300, 256, 7, 7].
  return {{dim_at(shape_at(input_shape, 1, "ROIPooling"), 0, "ROIPooling"),
           dim_at(shape_at(input_shape, 0, "ROIPooling"), 1, "ROIPooling"), pooled.at(0), pooled.at(1)}};
}

C2oNode ROIPooling::createROIPooling(const caffe::LayerParameter& layer, const std::string& nodename,
                                     const Names& inname, const Names& outname, const ShapeList& input_shape) {
  AttrMap dict = getROIPoolingAttri(layer);
  ShapeList out = getROIPoolingOutShape(input_shape, dict);
  return c2oNode(layer, nodename, "MaxRoiPool", inname, outname, input_shape, std::move(out), std::move(dict));
}

}  // namespace vexa::c2o
