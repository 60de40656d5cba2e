// uxWindow: the elements of [B, C, H, W] moved between image layout and window layout
// [B, C, windows, window area], the windows tiling the last two axes.
#include <fmt/ranges.h>

#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using namespace op_ext_detail;

namespace {

struct WindowAttrs {
  std::string mode;
  // Suffix 0 belongs to the height axis and 1 to the width axis; ws is the extent of a window, nw
  // the number of windows along that axis.
  int64_t ws0 = 0, ws1 = 0, nw0 = 0, nw1 = 0;
};

WindowAttrs window_attrs(IRGraph& ir, const onnx::NodeProto& node) {
  WindowAttrs a;
  a.mode = ir.get_attr_str(node, "mode");
  const std::vector<int64_t> ws = ir.get_attr_ints(node, "window_sizes");
  const std::vector<int64_t> nw = ir.get_attr_ints(node, "num_windows");
  if (ws.size() < 2 || nw.size() < 2)
    fail("{}: window_sizes {} and num_windows {} need two entries each", node_what(node), ws, nw);
  a.ws0 = ws[0];
  a.ws1 = ws[1];
  a.nw0 = nw[0];
  a.nw1 = nw[1];
  return a;
}

// Being noreturn, it ends the last branch of the mode chains, so no code after them sees unset
// shapes.
[[noreturn]] void unsupported(const std::string& mode) { fail("Unsupported mode: {}", mode); }

}  // namespace

ShapeInferResult uxWindow_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<std::optional<DType>>& in_dtypes) {
  const WindowAttrs a = window_attrs(ir, node);
  const DimList& x = shape_at(node, in_shapes, 0);
  if (x.size() != 4) fail("{}: the input has {} dimensions, not 4", node_what(node), x.size());
  DimList out = {x[0], x[1]};
  // Both partition modes give the same shape and differ only in which elements share a window. The
  // sizes come from the attributes alone; uxWindow_infer compares them with the real element
  // count.
  if (a.mode == "partition" || a.mode == "partition_num_first") {
    out.emplace_back(a.nw0 * a.nw1);
    out.emplace_back(a.ws0 * a.ws1);
  } else if (a.mode == "reverse") {
    out.emplace_back(a.nw0 * a.ws0);
    out.emplace_back(a.nw1 * a.ws1);
  } else {
    unsupported(a.mode);
  }
  return ShapeInferResult{{out}, in_dtypes};
}

std::vector<Array> uxWindow_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                  OrderedMap<std::string, Array>&, const QuantTab*) {
  const WindowAttrs a = window_attrs(ir, node);
  const Array& x = input_at(node, inputs, 0);
  if (x.ndim() != 4) fail("{}: the input has {} dimensions, not 4", node_what(node), x.ndim());
  const int64_t b = x.dim(0), c = x.dim(1);
  Shape first, last;
  std::vector<int64_t> axes;
  if (a.mode == "partition") {
    // Each window is a contiguous block. With 2 x 2 windows of 2 x 3, row 1 and column 4 split
    // into window (0, 1) and offset (1, 1), so the element lands in window 1 at position 1 * 3 + 1
    // = 4.
    first = {b, c, a.nw0, a.ws0, a.nw1, a.ws1};
    axes = {0, 1, 2, 4, 3, 5};
    last = {b, c, a.nw0 * a.nw1, a.ws0 * a.ws1};
  } else if (a.mode == "reverse") {
    // Swapping axes 3 and 4 is its own inverse, so the same permutation undoes "partition".
    first = {b, c, a.nw0, a.nw1, a.ws0, a.ws1};
    axes = {0, 1, 2, 4, 3, 5};
    last = {b, c, a.nw0 * a.ws0, a.nw1 * a.ws1};
  } else if (a.mode == "partition_num_first") {
    // Here the offset is the outer factor, so a window gathers elements nw0 rows and nw1 columns
    // apart. In the same 4 x 6 image, row 1 and column 4 give window (1, 0) and offset (0, 2):
    // window 2, position 2.
    first = {b, c, a.ws0, a.nw0, a.ws1, a.nw1};
    axes = {0, 1, 3, 5, 2, 4};
    last = {b, c, a.nw0 * a.nw1, a.ws0 * a.ws1};
  } else {
    unsupported(a.mode);
  }
  int64_t n = 1;
  for (int64_t d : first) {
    // Tested per factor, since two negative extents would multiply to a plausible positive count.
    if (d < 0) fail("{}: the window attributes give a negative extent", node_what(node));
    n *= d;
  }
  if (n != x.size())
    fail("{}: an input of {} elements does not fill {} windows of {} x {} elements of mode {}", node_what(node),
         x.size(), a.nw0 * a.nw1, a.ws0, a.ws1, a.mode);
  return {transpose(x.reshape(first), axes).reshape(last)};
}

}  // namespace vexa::kernels
