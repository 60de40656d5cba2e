// The uxRoiAlign kernel: its shapes, the batch indices of column 0, what reaches RoiAlign,
// the refused nodes and inputs, and bit-for-bit agreement with a one-node RoiAlign-10 model
// run by the evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/run_graph.h"
#include "evaluator/session.h"
#include "support/array_math.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// Builds the three attributes the kernel has no default for; leaving out any one of them is a
// refusal tested below.
std::vector<onnx::AttributeProto> sizes(int64_t oh, int64_t ow, double scale) {
  return {attr("output_height", oh), attr("output_width", ow), attr("spatial_scale", scale)};
}

// The node's name "roi" is part of every error text expected below. The input names only label the
// node, since the kernel receives its arrays by position; the one-node model reuses them as feed
// keys.
onnx::NodeProto roi_node(std::vector<onnx::AttributeProto> attrs, std::vector<std::string> inputs = {"x", "rois"}) {
  return make_node("uxRoiAlign", inputs, {"y"}, "roi", attrs);
}

// Goes through the registry's dispatch rather than calling the kernel directly. The kernel must
// return one array and record no intermediates; at(0) throws if the output list is empty, so a
// failed size check cannot lead to a read past the end.
Array roi_align(const onnx::NodeProto& node, const std::vector<Array>& inputs) {
  OrderedMap<std::string, Array> inters;
  auto out = extend_infer(any_graph(), node, inputs, inters, nullptr);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(inters.empty());
  return out.at(0);
}

// A box table of rows {batch index, x1, y1, x2, y2, ...}.
Array table(const std::vector<std::vector<double>>& rows, DType dtype = DType::float32) {
  // The column count comes from the first row, so there must be at least one row and all rows must
  // be equally long for the flat data to fill the shape. Values start as double and are rounded to
  // the element type only at the end.
  std::vector<double> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return Array::from_vector(flat, {static_cast<int64_t>(rows.size()), static_cast<int64_t>(rows.at(0).size())})
      .astype(dtype);
}

// Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ, while NaNs with equal
// bits match. Type and shape are checked first, so both buffers hold the same number of bytes when
// memcmp runs.
bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

// The operator rewritten as the standard RoiAlign of a one-node model (operator set 12, so
// RoiAlign-10) with the batch indices as a third input, run by the evaluator.
Array one_node_model_route(const onnx::NodeProto& node, const Array& x, const Array& rois) {
  onnx::NodeProto ra;
  ra.set_op_type("RoiAlign");
  ra.add_input(node.input(0));
  ra.add_input(node.input(1));
  ra.add_input("batch_indices");
  ra.add_output(node.output(0));
  // Only these three attributes are copied. Anything else on the custom node, such as a mode,
  // stays behind, and the standard operator uses its own defaults.
  for (const auto& a : node.attribute())
    if (a.name() == "output_height" || a.name() == "output_width" || a.name() == "spatial_scale")
      *ra.add_attribute() = a;
  const int64_t r = rois.dim(0);
  // Columns 1 to 4 become the [R, 4] boxes, and column 0 becomes a rank-1 int64 array, the form in
  // which RoiAlign takes batch indices. The range end of 5 is exclusive, so any further columns
  // are dropped.
  const Array boxes = slice(rois, {1}, {5}, {1});
  const Array idx = slice(rois, {0}, {1}, {1}).reshape({r}).astype(DType::int64);
  int64_t oh = 0, ow = 0;
  for (const auto& a : node.attribute()) {
    if (a.name() == "output_height") oh = a.i();
    if (a.name() == "output_width") ow = a.i();
  }
  // The template gives the model its output type and shape: 12 boxes on a map of 4 channels with a
  // 7 by 7 window make {12, 4, 7, 7}.
  const Array out_template = Array(x.dtype(), {r, x.dim(1), oh, ow});
  const onnx::ModelProto model = gen_onnx(ra, {x, boxes, idx}, {false, false, false}, {out_template}, "infer");
  // The version matters to the result: from operator set 16 on, RoiAlign shifts box coordinates by
  // half a pixel by default, so a newer set would sample other points.
  EXPECT_EQ(model.opset_import(0).version(), 12);
  session::Evaluator ev(model);
  return ev.run(session::Feed{{node.input(0), x}, {node.input(1), boxes}, {"batch_indices", idx}}).at(0);
}

TEST(RoiAlign, ShapeInference) {
  struct Case {
    const char* what;
    std::vector<DimList> shapes;
    std::optional<DType> dtype;
    int64_t oh, ow;
    DimList want;
  } cases[] = {
      {"boxes by channels by the window", {{2, 256, 32, 32}, {10, 5}}, DType::float32, 7, 7, {10, 256, 7, 7}},
      {"the feature map's type as given, the batch left aside",
       {{9, 3, 4, 4}, {2, 6}},
       DType::float16,
       2,
       3,
       {2, 3, 2, 3}},
      {"open box count and channels pass through",
       {{1, std::nullopt, 8, 8}, {std::nullopt, 5}},
       DType::float64,
       1,
       4,
       {std::nullopt, std::nullopt, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The nodes carry no spatial_scale, which the kernel insists on but the output shape does not
    // depend on. The box table is float32 in every case, so the float16 and float64 rows show that
    // the result's type follows the feature map.
    const auto r = extend_shape_infer(any_graph(), roi_node({attr("output_height", c.oh), attr("output_width", c.ow)}),
                                      c.shapes, {c.dtype, DType::float32});
    EXPECT_EQ(r.shapes, std::vector<DimList>{c.want});
    EXPECT_EQ(r.dtypes, std::vector<std::optional<DType>>{c.dtype});
  }
}

// Each case's output against the one of the equivalent plain node and boxes.
TEST(RoiAlign, WhatReachesTheOperator) {
  const Array x = random_floats({2, 3, 8, 8}, 5);
  // The two boxes draw on different images, the first on image 1 and the second on image 0, so a
  // mix-up of batch indices changes the output.
  const Array five = table({{1, 0, 0, 6, 5}, {0, 2.5, 1, 7, 7}});
  const auto plain = roi_node(sizes(3, 2, 0.5));
  const Array want = roi_align(plain, {x, five});
  EXPECT_EQ(want.shape(), (Shape{2, 3, 3, 2}));
  EXPECT_EQ(want.dtype(), DType::float32);
  struct Case {
    const char* what;
    onnx::NodeProto node;
    Array rois;
  } cases[] = {
      {"1.9 in column 0 pools from image 1", plain, table({{1.9, 0, 0, 6, 5}, {0, 2.5, 1, 7, 7}})},
      {"-0.5 truncates to image 0", plain, table({{1, 0, 0, 6, 5}, {-0.5, 2.5, 1, 7, 7}})},
      {"a sixth column is dropped", plain, table({{1, 0, 0, 6, 5, 99}, {0, 2.5, 1, 7, 7, -4}})},
      {"the node's own mode and sampling ratio do not reach it",
       [] {
         auto a = sizes(3, 2, 0.5);
         a.push_back(attr("mode", "max"));
         a.push_back(attr("sampling_ratio", int64_t{2}));
         a.push_back(attr("coordinate_transformation_mode", "half_pixel"));
         return roi_node(a);
       }(),
       five},
  };
  // The kernel truncates column 0 toward zero, so 1.9 selects image 1 and -0.5 selects image 0.
  // Each variant must therefore match the plain result exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_bits(roi_align(c.node, {x, c.rois}), want));
  }
  // Image 0 gives other values than image 1 for the first box.
  const Array other = roi_align(plain, {x, table({{0, 0, 0, 6, 5}, {0, 2.5, 1, 7, 7}})});
  // Guards the comparisons above: if the images gave equal values, a kernel that ignored column 0
  // would pass them as well.
  EXPECT_FALSE(same_bits(other, want));
}

TEST(RoiAlign, RefusedNodesAndInputs) {
  const Array x = random_floats({2, 3, 8, 8}, 5);
  const Array rois = table({{1, 0, 0, 6, 5}});
  const auto node = roi_node(sizes(2, 2, 1.0));
  // The whole message is compared, so wording, node name, box number and shape format are all
  // fixed by this table. For a batch of 2 the valid images are 0 and 1: index 2 is refused, and so
  // is -1, whereas -0.5 is accepted in the test above because it truncates to 0.
  struct Case {
    const char* what;
    onnx::NodeProto node;
    std::vector<Array> inputs;
    std::string error;
  } cases[] = {
      {"no output_height",
       roi_node({attr("output_width", 2), attr("spatial_scale", 1.0)}),
       {x, rois},
       "uxRoiAlign('roi'): no default for the attribute 'output_height' of the op type 'uxRoiAlign'!"},
      {"no output_width",
       roi_node({attr("output_height", 2), attr("spatial_scale", 1.0)}),
       {x, rois},
       "uxRoiAlign('roi'): no default for the attribute 'output_width' of the op type 'uxRoiAlign'!"},
      {"no spatial_scale",
       roi_node({attr("output_height", 2), attr("output_width", 2)}),
       {x, rois},
       "uxRoiAlign('roi'): no default for the attribute 'spatial_scale' of the op type 'uxRoiAlign'!"},
      {"a batch index past the batch",
       node,
       {x, table({{0, 0, 0, 1, 1}, {2, 0, 0, 6, 5}})},
       "uxRoiAlign('roi'): box 1 names batch image 2 of a batch of 2"},
      {"a negative batch index",
       node,
       {x, table({{-1, 0, 0, 6, 5}})},
       "uxRoiAlign('roi'): box 0 names batch image -1 of a batch of 2"},
      {"a NaN batch index",
       node,
       {x, table({{NAN, 0, 0, 6, 5}})},
       "uxRoiAlign('roi'): box 0 names batch image nan of a batch of 2"},
      {"a box table of another type",
       node,
       {x, table({{1, 0, 0, 6, 5}}, DType::float64)},
       "uxRoiAlign('roi'): the box table is float64, the feature map float32: RoiAlign takes both in one element "
       "type"},
      {"four columns",
       node,
       {x, table({{0, 0, 6, 5}})},
       "uxRoiAlign('roi'): the box table of shape (1, 4) is not [R, 5] (batch index, x1, y1, x2, y2)"},
      {"a box table of one axis",
       node,
       {x, Array::from_vector(std::vector<float>{1, 0, 0, 6, 5})},
       "uxRoiAlign('roi'): the box table of shape (5,) is not [R, 5] (batch index, x1, y1, x2, y2)"},
      {"no box table", node, {x}, "uxRoiAlign('roi'): takes the feature map and the box table, 1 inputs given"},
      {"a third input",
       node,
       {x, rois, rois},
       "uxRoiAlign('roi'): takes the feature map and the box table, 3 inputs given"},
      {"a feature map of three axes",
       node,
       {random_floats({3, 8, 8}, 1), rois},
       "uxRoiAlign('roi'): the feature map of shape (3, 8, 8) is not [N, C, H, W]"},
      {"an integer feature map",
       node,
       {x.astype(DType::int32), rois.astype(DType::int32)},
       "uxRoiAlign('roi'): the feature map is int32: RoiAlign takes float16, float32 or float64"},
      {"a corner that is not finite",
       node,
       {x, table({{0, 0, INFINITY, 6, 5}})},
       "uxRoiAlign('roi'): RoI coordinate inf is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { roi_align(c.node, c.inputs); }), c.error);
  }
  // The output count is a property of the node, not of the arrays, so this case needs its own node
  // and stays outside the table.
  auto two_out = node;
  two_out.add_output("z");
  EXPECT_EQ(error_of([&] { roi_align(two_out, {x, rois}); }), "uxRoiAlign('roi'): has 2 outputs, RoiAlign makes one");
  // Shape inference makes its own check: with the feature map's shape alone it reports input 1 as
  // missing.
  EXPECT_EQ(error_of([&] {
              extend_shape_infer(any_graph(), node, {{2, 3, 8, 8}}, {DType::float32});
            }),
            "uxRoiAlign('roi'): needs the shape of input 1, 1 given");
}

// Random feature maps and boxes, some reaching past the borders or swapped, at several window
// sizes, scales and element types: the same bits as the one-node model, of the shape and
// type that shape inference reports.
TEST(RoiAlign, SameBitsAsTheOneNodeRoiAlign10Model) {
  install_op_extension_hooks();
  struct Case {
    Shape x;
    int64_t boxes, oh, ow;
    double scale;
    DType dtype;
  } cases[] = {
      {{2, 4, 16, 16}, 12, 7, 7, 0.25, DType::float32}, {{1, 3, 9, 13}, 5, 2, 5, 1.0, DType::float32},
      {{3, 2, 8, 8}, 7, 4, 3, 0.5, DType::float64},     {{2, 5, 6, 10}, 6, 3, 3, 0.125, DType::float16},
      {{1, 1, 1, 1}, 3, 2, 2, 1.0, DType::float32},
  };
  // The seed advances twice per case, once for the boxes and once for the feature map, so the
  // first case uses 11 and 12 and the second 13 and 14. Inserting a case changes the data of those
  // after it.
  uint64_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.x) + " " + std::string(dtype_name(c.dtype)));
    std::mt19937_64 rng(seed++);
    // Corners over the map's frame widened by a half on each side, in box coordinates.
    const double w = static_cast<double>(c.x[3]) / c.scale, h = static_cast<double>(c.x[2]) / c.scale;
    // Boxes are scaled by spatial_scale before pooling, so the map size is divided by it here. A
    // width of 16 at scale 0.25 gives w = 64 and x corners from -32 to 96, which land between -8
    // and 24 on the map.
    std::uniform_real_distribution<double> ux(-0.5 * w, 1.5 * w), uy(-0.5 * h, 1.5 * h);
    // Both bounds of an integer distribution are inclusive, hence the minus 1.
    std::uniform_int_distribution<int64_t> ub(0, c.x[0] - 1);
    std::vector<std::vector<double>> rows;
    // The corners are drawn independently, so x2 can fall below x1 and y2 below y1. A braced list
    // is evaluated from left to right, which keeps the order of the draws, and with it the data,
    // fixed.
    for (int64_t i = 0; i < c.boxes; ++i)
      rows.push_back({static_cast<double>(ub(rng)), ux(rng), uy(rng), ux(rng), uy(rng)});
    const Array x = seeded_array(c.dtype, c.x, seed++);
    // The kernel refuses a box table whose type differs from the feature map's, so the boxes are
    // cast to the case's type. Both routes then start from the same rounded coordinates, which
    // matters most for float16.
    const Array rois = table(rows, c.dtype);
    const auto node = roi_node(sizes(c.oh, c.ow, c.scale));
    const Array got = roi_align(node, {x, rois});
    EXPECT_TRUE(same_bits(got, one_node_model_route(node, x, rois)));
    const auto s =
        extend_shape_infer(any_graph(), node, {to_dims(x.shape()), to_dims(rois.shape())}, {c.dtype, c.dtype});
    // Inference sees only shapes and types, so this ties what it predicts to what the kernel
    // returned for the same node.
    EXPECT_EQ(s.shapes, std::vector<DimList>{to_dims(got.shape())});
    EXPECT_EQ(s.dtypes, std::vector<std::optional<DType>>{got.dtype()});
  }
}

}  // namespace
}  // namespace vexa
