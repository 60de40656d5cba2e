// uxRoiAlign: the standard RoiAlign of opset 10 with the batch indices in column 0 of the box
// table, computed by the evaluator's own RoiAlign kernel.
#include <string>

#include "evaluator/kernel.h"
#include "evaluator/nn_kernels.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using op_ext_detail::node_what;
using op_ext_detail::shape_at;

namespace {

// The attributes that reach RoiAlign; any other (a mode, a sampling ratio) does not.
bool passed_on(const std::string& name) {
  return name == "output_height" || name == "output_width" || name == "spatial_scale";
}

bool roi_float(DType d) { return d == DType::float16 || d == DType::float32 || d == DType::float64; }

// Column 0 of the table [R, cols] as batch indices, truncated toward zero; each must name an
// image of the batch of n.
Array batch_indices(const onnx::NodeProto& node, const Array& table, int64_t n) {
  const std::vector<double> col = slice(table, {0}, {1}, {1}).astype(DType::float64).to_vector<double>();
  Array idx = Array::uninitialized(DType::int64, {table.dim(0)});
  int64_t* out = idx.mutable_data<int64_t>();
  for (size_t r = 0; r < col.size(); ++r) {
    const double v = col[r];
    // Truncation lands in [0, n) exactly when v lies in (-1, n); NaN in neither.
    if (!(v > -1.0 && v < static_cast<double>(n)))
      fail("{}: box {} names batch image {} of a batch of {}", node_what(node), r, v, n);
    out[r] = static_cast<int64_t>(v);
  }
  return idx;
}

}  // namespace

ShapeInferResult roialign_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<std::optional<DType>>& in_dtypes) {
  const int64_t oh = ir.get_attr_int(node, "output_height");
  const int64_t ow = ir.get_attr_int(node, "output_width");
  const DimList& x = shape_at(node, in_shapes, 0);
  const DimList& boxes = shape_at(node, in_shapes, 1);
  if (x.size() < 2) fail("{}: the feature map of shape {} has no channel axis", node_what(node), dims_str(x));
  if (boxes.empty()) fail("{}: the box table has no axes", node_what(node));
  if (in_dtypes.empty()) fail("{}: no input element types given", node_what(node));
  return ShapeInferResult{{{boxes[0], x[1], oh, ow}}, {in_dtypes[0]}};
}

std::vector<Array> roialign_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                  OrderedMap<std::string, Array>&, const QuantTab*) {
  const std::string what = node_what(node);
  // All three are needed, though only the attribute copy below hands them on.
  ir.get_attr_int(node, "output_height");
  ir.get_attr_int(node, "output_width");
  ir.get_attr_float(node, "spatial_scale");
  if (inputs.size() != 2) fail("{}: takes the feature map and the box table, {} inputs given", what, inputs.size());
  if (node.output_size() != 1) fail("{}: has {} outputs, RoiAlign makes one", what, node.output_size());
  const Array& x = inputs[0];
  const Array& table = inputs[1];
  if (x.ndim() != 4) fail("{}: the feature map of shape {} is not [N, C, H, W]", what, shape_str(x.shape()));
  if (!roi_float(x.dtype()))
    fail("{}: the feature map is {}: RoiAlign takes float16, float32 or float64", what, dtype_name(x.dtype()));
  if (table.dtype() != x.dtype())
    fail("{}: the box table is {}, the feature map {}: RoiAlign takes both in one element type", what,
         dtype_name(table.dtype()), dtype_name(x.dtype()));
  if (table.ndim() != 2 || table.dim(1) < 5)
    fail("{}: the box table of shape {} is not [R, 5] (batch index, x1, y1, x2, y2)", what, shape_str(table.shape()));
  const Array idx = batch_indices(node, table, x.dim(0));
  const Array boxes = slice(table, {1}, {5}, {1});  // further columns are dropped

  onnx::NodeProto roi;
  roi.set_op_type("RoiAlign");
  for (const std::string& in : node.input()) roi.add_input(in);
  roi.add_input("batch_indices");
  roi.add_output(node.output(0));
  for (const onnx::AttributeProto& a : node.attribute())
    if (passed_on(a.name())) *roi.add_attribute() = a;
  session::KernelContext ctx(roi, 10, std::vector<const Array*>{&x, &boxes, &idx}, nullptr);
  try {
    session::nn::roi_align_10(ctx);
  } catch (const ValueError& e) {
    // The unnamed RoiAlign's messages, named after this node.
    const std::string inner = "RoiAlign(''): ", msg = e.what();
    raise_at(what + ": " + (msg.rfind(inner, 0) == 0 ? msg.substr(inner.size()) : msg), e.where());
  }
  if (ctx.outputs.empty()) fail("{}: RoiAlign gave no output", what);
  return {std::move(ctx.outputs[0])};
}

}  // namespace vexa::kernels
