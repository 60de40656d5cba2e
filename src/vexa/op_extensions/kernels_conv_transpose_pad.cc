// uxConvTransposePad: the input of a transposed convolution spread by its strides and framed
// by the kernel size minus each side's pad minus one, so that a stride-1 Conv over it gives
// the transposed convolution. A negative frame cuts rows or columns of the input instead.
#include <cstring>

#include "evaluator/kernel_util.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using namespace op_ext_detail;

namespace {

// The output extent of one spatial axis and the frame before it.
struct PadAxis {
  int64_t begin = 0;   // kernel - pad_begin - 1 (negative: cut)
  int64_t extent = 0;  // (in - 1) * stride + 1 + both frames
  int64_t stride = 1;
};

struct PadGeometry {
  PadAxis h, w;
};

PadGeometry geometry(IRGraph& ir, const onnx::NodeProto& node, int64_t h, int64_t w) {
  const std::vector<int64_t> kernel = ir.get_attr_ints(node, "kernel_shape");
  // An absent stride or pad is 1 or 0 on both axes (also before the graph knows the input).
  const auto ints_or = [&](const char* name, std::vector<int64_t> def) {
    const AttrValue v = ir.get_attr(node, name, false);
    const auto* list = std::get_if<std::vector<int64_t>>(&v);
    return list ? *list : def;
  };
  const std::vector<int64_t> strides = ints_or("strides", {1, 1});
  const std::vector<int64_t> pads = ints_or("pads", {0, 0, 0, 0});
  if (kernel.size() < 2 || strides.size() < 2 || pads.size() < 4)
    fail("{}: kernel_shape {}, strides {} and pads {} need 2, 2 and 4 entries", node_what(node), kernel.size(),
         strides.size(), pads.size());
  const auto axis = [&](int64_t in, int64_t k, int64_t s, int64_t p0, int64_t p1, const char* name) {
    if (s < 1) fail("{}: stride {} along {} is not positive", node_what(node), s, name);
    constexpr int64_t kBig = int64_t{1} << 40;
    if (k < -kBig || k > kBig || p0 < -kBig || p0 > kBig || p1 < -kBig || p1 > kBig || s > kBig)
      fail("{}: the kernel {}, stride {} or pads {}, {} along {} are out of range", node_what(node), k, s, p0, p1, name);
    PadAxis a{.begin = k - p0 - 1, .stride = s};
    // Doubles hold every extent within the cap exactly.
    const double extent = static_cast<double>(in - 1) * static_cast<double>(s) + 1.0 + static_cast<double>(a.begin) +
                          static_cast<double>(k - p1 - 1);
    if (in < 1 || !(extent >= 1) || extent > static_cast<double>(session::kMaxOutputBytes))
      fail("{}: the {} of {} with kernel {}, stride {} and pads {}, {} gives no output extent", node_what(node), name,
           in, k, s, p0, p1);
    a.extent = static_cast<int64_t>(extent);
    return a;
  };
  return {.h = axis(h, kernel[0], strides[0], pads[0], pads[2], "height"),
          .w = axis(w, kernel[1], strides[1], pads[1], pads[3], "width")};
}

const DimList& four_dims(const onnx::NodeProto& node, const DimList& shape) {
  if (shape.size() != 4) fail("{}: the input has {} dimensions, not 4", node_what(node), shape.size());
  return shape;
}

}  // namespace

ShapeInferResult uxConvTransposePad_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                                const std::vector<DimList>& in_shapes,
                                                const std::vector<std::optional<DType>>& in_dtypes) {
  const DimList& x = four_dims(node, shape_at(node, in_shapes, 0));
  if (!x[2].has_value() || !x[3].has_value())
    fail("{}: the input's height and width are not known sizes", node_what(node));
  const PadGeometry g = geometry(ir, node, x[2].value(), x[3].value());
  return ShapeInferResult{{{x[0], x[1], g.h.extent, g.w.extent}}, {in_dtypes.empty() ? std::nullopt : in_dtypes[0]}};
}

// Each input pixel goes to (top + i * sh, left + j * sw) when that lies inside the output;
// every other element is 0. The values are copied as they are, in the input's type.
std::vector<Array> uxConvTransposePad_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                            OrderedMap<std::string, Array>&, const QuantTab*) {
  const Array& x = input_at(node, inputs, 0);
  if (x.ndim() != 4) fail("{}: the input has {} dimensions, not 4", node_what(node), x.ndim());
  const int64_t planes = x.dim(0) * x.dim(1), h = x.dim(2), w = x.dim(3);
  const PadGeometry g = geometry(ir, node, h, w);
  const double bytes = static_cast<double>(planes) * static_cast<double>(g.h.extent) *
                       static_cast<double>(g.w.extent) * static_cast<double>(x.itemsize());
  if (bytes > static_cast<double>(session::kMaxOutputBytes))
    fail("{}: an output of {} x {} x {} x {} exceeds {} bytes", node_what(node), x.dim(0), x.dim(1), g.h.extent,
         g.w.extent, session::kMaxOutputBytes);
  Array out(x.dtype(), {x.dim(0), x.dim(1), g.h.extent, g.w.extent});
  const size_t item = x.itemsize();
  const auto* src = static_cast<const unsigned char*>(x.raw());
  auto* dst = static_cast<unsigned char*>(out.mutable_raw());
  for (int64_t i = 0; i < h; ++i) {
    const int64_t ho = g.h.begin + i * g.h.stride;
    if (ho < 0 || ho >= g.h.extent) continue;
    for (int64_t j = 0; j < w; ++j) {
      const int64_t wo = g.w.begin + j * g.w.stride;
      if (wo < 0 || wo >= g.w.extent) continue;
      for (int64_t p = 0; p < planes; ++p)
        std::memcpy(dst + ((p * g.h.extent + ho) * g.w.extent + wo) * item, src + ((p * h + i) * w + j) * item, item);
    }
  }
  return {out};
}

}  // namespace vexa::kernels
