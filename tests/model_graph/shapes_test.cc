// Shape and element-type reads and the shape write.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// A DimList entry holds either a number or a symbolic name such as "N"; this builds the all-number
// kind that most expectations compare with.
DimList d(std::initializer_list<int64_t> v) { return DimList(v.begin(), v.end()); }

// x [1, 3, 4, 4] -> Relu -> t -> Reshape(t, s) -> y; w a stored weight; n a scalar.
IRGraph shapes_graph() {
  // The shapes agree by count: t has 1*3*4*4 = 48 elements, which the Reshape turns into [1, 48],
  // and the two 1x1 filters of w give z two channels. No shape is declared for t or c, so reads of
  // them rest on shape inference.
  auto m = ModelBuilder()
               .input("x", {{1, 3, 4, 4}})
               .init("s", Array::from_vector(std::vector<int64_t>{1, 48}))
               .init("w", iota({2, 3, 1, 1}))
               .init("n", Array::scalar<float>(2.0f))
               .node("Relu", {"x"}, {"t"}, "relu")
               .node("Reshape", {"t", "s"}, {"y"}, "reshape")
               .node("Conv", {"x", "w"}, {"c"}, "conv")
               .node("Mul", {"c", "n"}, {"z"}, "mul")
               .output("y", {{1, 48}})
               .output("z", {{1, 2, 4, 4}})
               .build();
  IRGraphOptions o;
  // Each call makes its own store, so a write to w in one graph cannot reach the graph of another
  // case.
  o.initializer_dat = std::make_shared<WeightStore>();
  return IRGraph(m, o);
}

TEST(ShapeReads, ByKindOfTensor) {
  IRGraph ir = shapes_graph();
  struct Case {
    const char* name;
    std::optional<DimList> shape;
    std::optional<int64_t> size;
    std::optional<DType> dtype;
  };
  // An unknown name reads as no value at all, while the scalar n has a known shape without
  // dimensions, whose count is the empty product 1.
  const std::vector<Case> cases = {
      {"x", d({1, 3, 4, 4}), 48, DType::float32},
      {"t", d({1, 3, 4, 4}), 48, DType::float32},
      {"w", d({2, 3, 1, 1}), 6, DType::float32},
      {"n", DimList{}, 1, DType::float32},
      {"s", d({2}), 2, DType::int64},
      {"unknown", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ir.get_shape(c.name), c.shape);
    EXPECT_EQ(ir.get_size(c.name), c.size);
    EXPECT_EQ(ir.get_dtype(c.name), c.dtype);
  }
  // A shape handed out is the caller's own list.
  auto shape = *ir.get_shape("t");
  shape[0] = int64_t{9};
  EXPECT_EQ(ir.get_shape("t"), d({1, 3, 4, 4}));
}

TEST(ShapeReads, ElementCountThatOverflowsIsAnError) {
  // Each dimension fits int64_t, but the product is 2^80. The write below has the same product
  // beside its -1, and it too must throw instead of resolving the entry from a wrapped count.
  const int64_t big = int64_t{1} << 40;
  auto m = ModelBuilder().input("x", {{big, big}}).node("Relu", {"x"}, {"y"}, "r").output("y").build();
  IRGraph ir(m);
  EXPECT_THROW(ir.get_size("x"), ValueError);
  EXPECT_THROW(ir.set_shape("x", DimList{-1, big, big}), ValueError);
}

TEST(ShapeReads, SymbolicDimensionsAndSets) {
  auto m = ModelBuilder().input("x", {"N", 3}).node("Relu", {"x"}, {"y"}, "r").output("y").build();
  IRGraph ir(m);
  EXPECT_EQ(ir.get_shape("x"), (DimList{std::string("N"), 3}));
  // A known shape with a symbolic dimension counts as -1, unlike an unknown tensor, which has no
  // size.
  EXPECT_EQ(ir.get_size("x"), -1);

  // With a set selected: the set's records, then the committed sets, then the graph.
  ir.n_dynamic = 2;
  DynamicShapes committed;
  // One shape per set, so index 1 selects [4, 3].
  committed["x"] = ShapeSets{d({2, 3}), d({4, 3})};
  ir.dynamic_shapes = committed;
  ir.dynamic_idx = 1;
  EXPECT_EQ(ir.get_shape("x"), d({4, 3}));
  // The write goes to the selected set's record alone: slot 0 stays empty, and the committed [4,
  // 3] shows again with from_set off. y is in neither map, so its read falls through to the graph.
  ir.set_shape("x", d({8, 3}), {.dtype = DType::float32});
  EXPECT_EQ(ir.get_shape("x"), d({8, 3}));
  EXPECT_EQ(ir.get_shape("x", /*from_set=*/false), d({4, 3}));
  EXPECT_EQ(ir.get_shape("y"), (DimList{std::string("N"), 3}));
  EXPECT_EQ(ir.dynamic_dtypes_set.at("x")[1], DType::float32);
  EXPECT_FALSE(ir.dynamic_shapes_set.at("x")[0]);
  ir.dynamic_idx.reset();
  EXPECT_EQ(ir.get_shape("x"), (DimList{std::string("N"), 3}));
}

TEST(ShapeWrites, WrittenEverywhereTheGraphKeepsThem) {
  struct Case {
    const char* name;
    DimList shape;
    DimList expect;
  };
  // The element count stays the same in each case. For t the -1 becomes 48 / (1 * 16) = 3.
  const std::vector<Case> cases = {
      {"t", DimList{1, -1, 16}, d({1, 3, 16})},  // -1 resolved
      {"y", d({48}), d({48})},                   // a graph output
      {"x", d({3, 16}), d({3, 16})},             // a graph input
      {"w", d({6}), d({6})},                     // a stored constant
      {"s", d({1, 2}), d({1, 2})},               // an inline constant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir = shapes_graph();
    const DimList asked = c.shape;
    EXPECT_TRUE(ir.set_shape(c.name, c.shape));
    EXPECT_EQ(c.shape, asked);  // the caller's list is not resolved in place
    EXPECT_EQ(ir.get_shape(c.name), c.expect);
    // The constant's own records agree.
    if (ir.initializer_dat->count(c.name)) {
      EXPECT_EQ(to_dims(ir.initializer_dat->at(c.name).shape()), c.expect);
    }
    // Null for a tensor that is no constant. A stored weight has its dimensions in two places, the
    // store's array and the graph's tensor, and both must follow the write.
    if (const auto* t = ir.get_const_tensor(c.name)) {
      EXPECT_EQ(DimList(t->dims().begin(), t->dims().end()), c.expect);
    }
  }
  IRGraph ir = shapes_graph();
  // The six values keep their order under the new shape, which must also outlast a rebuild.
  ir.set_shape("w", d({6}));
  EXPECT_TRUE(ir.get_const("w")->equals(iota({6})));
  ir.rebuild();
  EXPECT_EQ(ir.get_shape("w"), d({6}));
}

TEST(ShapeWrites, OptionsAndNewNames) {
  IRGraph ir = shapes_graph();
  // Without the operand update the write does not show in get_shape.
  ir.set_shape("t", d({48}), {.update_operands = false});
  EXPECT_EQ(ir.get_shape("t"), d({1, 3, 4, 4}));
  // c had 1*2*4*4 = 32 elements, so five are accepted only with the size check off.
  ir.set_shape("c", d({5}), {.check_size = false});
  EXPECT_EQ(ir.get_shape("c"), d({5}));
  // A name the graph does not have needs a type. Its record is appended as the last value_info,
  // yet get_shape still finds nothing.
  ir.set_shape("fresh", d({2, 2}), {.dtype = DType::int8});
  EXPECT_FALSE(ir.get_shape("fresh"));
  const auto& vi = ir.graph().value_info(ir.graph().value_info_size() - 1);
  EXPECT_EQ(vi.name(), "fresh");
  EXPECT_EQ(vi.type().tensor_type().elem_type(), onnx::TensorProto::INT8);
  // Equal shape: nothing is written.
  EXPECT_TRUE(ir.set_shape("x", d({1, 3, 4, 4})));
}

TEST(ShapeWrites, RefusedWrites) {
  struct Case {
    const char* name;
    std::string tensor;
    DimList shape;
    bool check_size;
    const char* message;
  };
  // Of two -1 entries only the last is resolved, to 48, and the message shows that list. Turning
  // check_size off does not help a constant, as the two values of s cannot fill [3], nor a
  // symbolic dimension.
  const std::vector<Case> cases = {
      {"another element count", "t", d({5, 5}), true, "t: set shape = [5, 5] fail, ori_shape = [1, 3, 4, 4]"},
      {"two -1 entries", "t", DimList{-1, -1}, true, "set shape = [-1, 48] fail"},
      {"a constant's data must keep its count", "s", d({3}), false, "s: set shape = [3] fail"},
      {"a symbolic dimension", "t", DimList{std::string("N"), 48}, false, "symbolic dimension"},
      {"a new name without a type", "fresh", d({1}), true, "Can't set the shape of the unknown tensor 'fresh'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir = shapes_graph();
    const auto before = ir.get_shape(c.tensor);
    try {
      ir.set_shape(c.tensor, c.shape, {.check_size = c.check_size});
      FAIL() << "written";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // A refused write leaves the shape as it was; for "fresh" that means still none.
    EXPECT_EQ(ir.get_shape(c.tensor), before);
  }
}

}  // namespace
}  // namespace vexa
