// Upsample and the old Resize to the opset-11 form, and the opset-13 Resize form.
#include "upgrade_fixture.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// X of `in` resized by constant scales, at `opset`.
std::unique_ptr<IRGraph> resize(int64_t opset, const std::string& op, Shape in, Floats scales,
                                std::vector<onnx::AttributeProto> attrs, const std::string& name = "up1") {
  // `scales` needs one entry for each dimension of `in`. The tests rely on the names: the constant
  // is "sc", and constants added by the conversion start with the node's name, as in up1_roi.
  return graph_at(opset, [&](ModelBuilder& b) {
    b.input("x", {{in.begin(), in.end()}})
        .init("sc", f32(scales, {static_cast<int64_t>(scales.size())}))
        .node(op, {"x", "sc"}, {"y"}, name, attrs)
        .output("y");
  });
}

TEST(ConvertResize, UpsampleAndResize10BecomeTheOpset11Form) {
  run_upgrade_cases({
      {"linear Upsample: asymmetric",
       [] {
         // Upsample maps an output position back by plain division by the scale, which is the
         // asymmetric mode. Opset 11 defaults to half_pixel, so the mode has to be written out.
         return resize(9, "Upsample", {1, 1, 3, 3}, {1, 1, 2, 2}, {attr("mode", "linear")});
       },
       11, true,
       [](const IRGraph& ir) {
         const auto& n = node_of(ir, "up1");
         EXPECT_EQ(n.op_type(), "Resize");
         // Opset-11 Resize puts roi in front of the scales, so sc moves from input 1 to input 2
         // and an empty float constant fills the roi slot.
         EXPECT_EQ(inputs_of(n), (Names{"x", "up1_roi", "sc"}));
         EXPECT_EQ(attr_s(ir, "up1", "mode"), "linear");
         EXPECT_EQ(attr_s(ir, "up1", "coordinate_transformation_mode"), "asymmetric");
         // Exactly mode and coordinate_transformation_mode: a linear resize gets no nearest_mode.
         EXPECT_EQ(n.attribute_size(), 2);
         const auto roi = ir.get_const("up1_roi");
         EXPECT_EQ(roi->dtype(), DType::float32);
         EXPECT_EQ(roi->shape(), (Shape{0}));
       },
       1e-6f},
      {"Upsample without mode, whole scales: nearest, half_pixel",
       [] {
         // For whole scales half_pixel picks the same pixels as the old floor. By 3, outputs 0, 1,
         // 2 map to -0.33, 0, 0.33 and all round to pixel 0; output 3 maps to 0.67 and rounds to
         // 1.
         return resize(9, "Upsample", {1, 1, 3, 3}, {1, 1, 2, 3}, {});
       },
       11, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_s(ir, "up1", "mode"), "nearest");
         EXPECT_EQ(attr_s(ir, "up1", "coordinate_transformation_mode"), "half_pixel");
         EXPECT_FALSE(has_attr(ir, "up1", "nearest_mode"));
       },
       0},
      {"nearest by 1.1: the old floor rounding is kept",
       [] {
         // Here the two forms part. Output 1 maps to 1 / 1.1 = 0.91, which floors to 0, but
         // half_pixel gives 1.5 / 1.1 - 0.5 = 0.86, which rounds to 1.
         return resize(9, "Upsample", {1, 1, 10, 10}, {1, 1, 1.1f, 1.1f}, {attr("mode", "nearest")});
       },
       11, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_s(ir, "up1", "coordinate_transformation_mode"), "asymmetric");
         EXPECT_EQ(attr_s(ir, "up1", "nearest_mode"), "floor");
       },
       0},
      {"nearest by 1/3 (opset-10 Resize): ceil",
       [] {
         return resize(10, "Resize", {1, 1, 6, 6}, {1, 1, 1.0f / 3, 1.0f / 3}, {});
       },
       11, true, [](const IRGraph& ir) { EXPECT_EQ(attr_s(ir, "up1", "nearest_mode"), "ceil"); }, 0},
      {"nearest by 2 and by 1/2 (opset-10 Resize): floor picks the old pixels on both axes",
       [] {
         // On the halved axis output i maps to exactly 2i, where floor and ceil agree. Only the
         // doubled axis needs floor, so one node does for both.
         return resize(10, "Resize", {1, 1, 4, 6}, {1, 1, 2, 0.5f}, {});
       },
       11, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(ir.node().size(), 1);
         EXPECT_EQ(attr_s(ir, "up1", "nearest_mode"), "floor");
       },
       0},
      {"nearest by 1.5 and by 1/3: the growing axes first (floor), then the shrinking ones (ceil)",
       [] {
         // By 1.5, output 1 maps to 0.67 and has to floor to 0, while the axis shrunk by 1/3 needs
         // ceil. A node holds a single nearest_mode, so the resize is split in two.
         return resize(10, "Resize", {1, 1, 4, 6}, {1, 1, 1.5f, 1.0f / 3}, {});
       },
       11, true,
       [](const IRGraph& ir) {
         ASSERT_EQ(ir.node().size(), 2);
         // The added node comes first and its output carries its own name. The original node keeps
         // the name up1 and the output y, and both share one roi constant. Each scales constant
         // holds 1 on the axes that the other node resizes.
         EXPECT_EQ(inputs_of(node_of(ir, "up1_grow")), (Names{"x", "up1_roi", "up1_grow_scales"}));
         EXPECT_EQ(attr_s(ir, "up1_grow", "nearest_mode"), "floor");
         EXPECT_EQ(ir.get_const("up1_grow_scales")->to_vector<float>(), (Floats{1, 1, 1.5f, 1}));
         EXPECT_EQ(inputs_of(node_of(ir, "up1")), (Names{"up1_grow", "up1_roi", "up1_shrink_scales"}));
         EXPECT_EQ(attr_s(ir, "up1", "nearest_mode"), "ceil");
         EXPECT_EQ(ir.get_const("up1_shrink_scales")->to_vector<float>(), (Floats{1, 1, 1, 1.0f / 3}));
         // The height grows from 4 to 6 in the first node, the width shrinks from 6 to 2 in the
         // second.
         EXPECT_EQ(ir.get_shape("y"), (DimList{1, 1, 6, 2}));
       },
       0},
      {"an unnamed node takes the driver's label",
       [] {
         return resize(9, "Upsample", {1, 1, 2, 2}, {1, 1, 2, 2}, {}, "");
       },
       11, true, [](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_of(ir, "Upsample_y")).at(1), "Upsample_y_roi"); }, 0},
      {"opset 10 to 17: both steps, scales with elements stay",
       [] {
         // The opset-13 step drops a scales input only when its constant is empty. This one has
         // four elements and must survive both steps.
         return resize(10, "Resize", {1, 1, 2, 2}, {1, 1, 2, 2}, {attr("mode", "nearest")});
       },
       17, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "up1")), (Names{"x", "up1_roi", "sc"}));
       },
       0},
      {"opset 11 to 12: nothing",
       [] {
         return resize(11, "Resize", {1, 1, 2, 2}, {1, 1, 2, 2}, {});
       },
       12, false, nullptr, -1},
  });
}

// What the half_pixel form would give instead: other pixels, for both scales.
TEST(ConvertResize, HalfPixelWouldPickOtherPixelsForScalesThatAreNotWhole) {
  // Guards the choice of modes above: should the outputs agree here, the asymmetric form would not
  // be needed. By 1/3, output 1 comes from pixel 3 in the old form and from 1.5 * 3 - 0.5 = 4 in
  // half_pixel.
  for (const auto& [op, opset, scale] : {std::tuple{"Upsample", 9, 1.1f}, {"Resize", 10, 1.0f / 3}}) {
    SCOPED_TRACE(op);
    auto ir = resize(opset, op, {1, 1, 10, 10}, {1, 1, scale, scale}, {});
    const SessionFeed feed = random_feed(*ir);
    const Array before = run_graph(*ir, feed)[0];
    opset_convert(*ir, 11);
    // Both resized axes share one scale, so the conversion gives a single node and index 0 is the
    // Resize itself.
    auto& n = *ir->node().Mutable(0);
    ir->set_attr(n, "coordinate_transformation_mode", std::string("half_pixel"));
    // Without the attribute the default rounding applies, which completes the form used for whole
    // scales.
    ir->remove_attr(n, "nearest_mode");
    EXPECT_NE(run_graph(*ir, feed)[0].to_vector<float>(), before.to_vector<float>());
  }
}

TEST(ConvertResize, Opset13Form) {
  // Sizes given with an empty scales constant: scales becomes an omitted input.
  const auto sized = [] {
    // Opset 11 requires the scales input even when sizes are given, so an empty constant stands in
    // its slot.
    return graph_at(11, [](ModelBuilder& b) {
      b.input("x", {{1, 1, 2, 2}})
          .init("roi", Array(DType::float32, {0}))
          .init("sc", Array(DType::float32, {0}))
          .init("sz", i64({1, 1, 4, 4}))
          .node("Resize", {"x", "roi", "sc", "sz"}, {"y"}, "rz")
          .output("y");
    });
  };
  auto ir = sized();
  NumericCheck numbers(*ir);
  // The result is false although the node's inputs do change, as the next check shows. Don't read
  // false as a promise that the graph is untouched.
  EXPECT_FALSE(opset_convert(*ir, 13));
  // The empty name holds slot 2 open, because sizes has to stay at position 3. The roi constant
  // stays although it is empty too.
  EXPECT_EQ(inputs_of(node_of(*ir, "rz")), (Names{"x", "roi", "", "sz"}));
  numbers.expect_unchanged(0);

  ir = graph_at(11, [](ModelBuilder& b) {
    b.input("x", {{1, 1, 2, 2}})
        .init("roi", Array(DType::float32, {0}))
        .init("sc", f32({1, 1, 2, 2}, {4}))
        .node("Resize", {"x", "roi", "sc"}, {"y"}, "rz",
              {attr("coordinate_transformation_mode", "tf_half_pixel_for_nn")})
        .output("y");
  });
  // Opset 13 no longer has this coordinate mode, so the conversion refuses the node instead of
  // choosing another mode for it.
  EXPECT_EQ(error_of([&] { opset_convert(*ir, 13); }), "Not support 'tf_half_pixel_for_nn' in 'Resize'(opset-11)!");
}

}  // namespace
}  // namespace vexa
