// Constant reads and writes through the weight store and the initializers, and the
// defaults of left-out optional inputs.
#include <gtest/gtest.h>

#include <limits>

#include "../common/graph_fixtures.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// w: Conv weight (moves to the store); k: raw inline; f: float_data; i: int64_data.
IRGraph constants_graph(bool store = true) {
  // x holds 1*2*2*2 = 8 elements and keeps that count up to the Reshape, so i = {1, 8} is a valid
  // target. The four constants cover different storage: a Conv weight, raw bytes and two typed
  // fields.
  auto m = ModelBuilder()
               .input("x", {{1, 2, 2, 2}})
               .init("w", iota({2, 2, 1, 1}))
               .init("k", iota({2}))
               .init("f", iota({2}), true, TensorStorage::typed)
               .init("i", Array::from_vector(std::vector<int64_t>{1, 8}), true, TensorStorage::typed)
               .node("Conv", {"x", "w"}, {"c"}, "conv")
               .node("Add", {"c", "k"}, {"a"}, "add")
               .node("Mul", {"a", "f"}, {"m"}, "mul")
               .node("Reshape", {"m", "i"}, {"y"}, "reshape")
               .output("y")
               .build();
  IRGraphOptions o;
  // With store = false the pointer stays null, so a test that passes false must check
  // initializer_dat before it looks anything up.
  if (store) o.initializer_dat = std::make_shared<WeightStore>();
  return IRGraph(m, o);
}

Array values(std::vector<float> v, Shape s) { return Array::from_vector(v, std::move(s)); }

TEST(ConstantWrites, RoundTripsKeepTheDataWhereItLies) {
  struct Case {
    const char* name;
    Array value;
    bool in_store;
    // Element counts expected in the typed fields of the initializer after the write. Together
    // with raw they tell which field holds the data; for w all of them are empty, because the
    // store has it.
    int float_data, int64_data;
    bool raw;
  };
  // The values have the dtype and shape of the constants they replace but other contents, so a
  // read that still returned the old data would fail.
  const std::vector<Case> cases = {
      {"w", values({9, 8, 7, 6}, {2, 2, 1, 1}), true, 0, 0, false},
      {"k", values({5, 4}, {2}), false, 0, 0, true},
      {"f", values({3, 2}, {2}), false, 2, 0, false},
      {"i", Array::from_vector(std::vector<int64_t>{8, 1}), false, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph for each case keeps one write from affecting the next.
    IRGraph ir = constants_graph();
    // A copy, not a reference: comparing against the live list would hold whatever set_const did
    // to it.
    const auto consts_before = ir.consts;
    ir.set_const(c.name, c.value);
    EXPECT_TRUE(ir.get_const(c.name)->equals(c.value));
    EXPECT_EQ(ir.initializer_dat->count(c.name) > 0, c.in_store);
    const onnx::TensorProto* t = ir.get_const_tensor(c.name);
    EXPECT_EQ(t->float_data_size(), c.float_data);
    EXPECT_EQ(t->int64_data_size(), c.int64_data);
    EXPECT_EQ(!t->raw_data().empty(), c.raw);
    EXPECT_EQ(ir.consts, consts_before);
    // The value must also survive the tables being derived again. For i the new target {8, 1}
    // still multiplies to 8, so the Reshape remains valid when the graph is rebuilt.
    ir.rebuild();
    EXPECT_TRUE(ir.get_const(c.name)->equals(c.value));
  }
}

TEST(ConstantWrites, StoreEntriesAreReadOnlyAndSharedOnRequest) {
  IRGraph ir = constants_graph();
  const Array mine = values({1, 2, 3, 4}, {2, 2, 1, 1});
  // With ref = true the store takes the caller's buffer itself instead of a copy, which is why the
  // read-only mark also shows on mine.
  ir.set_const("w", mine, /*ref=*/true);
  EXPECT_TRUE(ir.initializer_dat->at("w").shares_buffer_with(mine));
  EXPECT_TRUE(ir.initializer_dat->at("w").readonly());
  // Handed over: no handle of the caller writes the stored weight any more.
  EXPECT_TRUE(mine.readonly());
  // Copying an Array gives another handle on the same buffer, so the refusal to write has to hold
  // for the copy as well.
  Array alias = mine;
  EXPECT_THROW(alias.mutable_data<float>(), ValueError);
  const Array other = values({1, 2, 3, 4}, {2, 2, 1, 1});
  // With ref = false the entry gets a buffer of its own: the stored array is read-only while the
  // caller's stays writable.
  ir.set_const("w", other, /*ref=*/false);
  EXPECT_FALSE(ir.initializer_dat->at("w").shares_buffer_with(other));
  EXPECT_TRUE(ir.initializer_dat->at("w").readonly());
  EXPECT_FALSE(other.readonly());
}

TEST(ConstantWrites, NewShapeReplacesTheConstantInPlace) {
  IRGraph ir = constants_graph();
  // Both lists are copied before the write, since the test is that k keeps its position in them
  // although its length goes from 2 to 3.
  const auto consts = ir.consts;
  const auto inputs = ir.inputs_with_const;
  const Array bigger = iota({3});
  ir.set_const("k", bigger);
  EXPECT_EQ(ir.consts, consts);
  EXPECT_EQ(ir.inputs_with_const, inputs);
  EXPECT_TRUE(ir.get_const("k")->equals(bigger));
  // The position in inputs_with_const is used as the index into the graph inputs, so the two must
  // be in the same order. The declared input shape has to follow the constant, here dim 0 from 2
  // to 3.
  const int p = static_cast<int>(std::find(inputs.begin(), inputs.end(), "k") - inputs.begin());
  EXPECT_EQ(ir.graph().input(p).type().tensor_type().shape().dim(0).dim_value(), 3);
  // The name already in the store keeps its data there, whatever its size.
  ir.set_const("w", iota({1}));
  EXPECT_TRUE(ir.initializer_dat->count("w"));
  // The initializer stays as a description without data: its dims drop from four to one, while the
  // single float, just 4 bytes, lives in the store.
  EXPECT_TRUE(ir.get_const_tensor("w")->raw_data().empty());
  EXPECT_EQ(ir.get_const_tensor("w")->dims_size(), 1);
}

TEST(ConstantWrites, NewConstantsByteThreshold) {
  struct Case {
    const char* name;
    int64_t elements;  // float32
    bool store, in_store;
  };
  // The limit counts bytes and is inclusive for inline data: 262144 floats * 4 = 1048576 bytes,
  // exactly 1 MiB, stay in the model, and 262145 * 4 = 1048580 bytes go to the store if there is
  // one.
  const std::vector<Case> cases = {
      {"exactly 1 MiB stays inline", 262144, true, false},
      {"one element more goes to the store", 262145, true, true},
      {"without a store always inline", 262145, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir = constants_graph(c.store);
    const Array big(DType::float32, Shape{c.elements});
    ir.set_const("big", big);
    // A name that was not a constant before is appended to the end of both lists, so existing
    // positions do not shift.
    EXPECT_EQ(ir.consts.back(), "big");
    EXPECT_EQ(ir.inputs_with_const.back(), "big");
    // The pointer is tested first because the last case has no store. The reads below must give
    // the same answer wherever the data went.
    EXPECT_EQ(ir.initializer_dat && ir.initializer_dat->count("big"), c.in_store);
    EXPECT_EQ(ir.get_const_tensor("big")->dims(0), c.elements);
    EXPECT_TRUE(ir.get_const("big")->equals(big));
  }
}

TEST(ConstantWrites, AGivenModelIsWrittenAlone) {
  IRGraph ir = constants_graph();
  // A full copy of the message, so writes to it cannot reach the graph's own model.
  onnx::ModelProto copy = ir.model;
  ir.set_const("extra", iota({2}), true, &copy);
  ir.set_const("k", iota({5}), true, &copy);
  // extra adds an initializer to the copy and k replaces the one it had, hence a difference of one
  // and not two.
  EXPECT_EQ(copy.graph().initializer_size(), ir.graph().initializer_size() + 1);
  EXPECT_EQ(std::count(ir.consts.begin(), ir.consts.end(), "extra"), 0);
  // The copy received five elements, but the graph's own k still has its two.
  EXPECT_EQ(ir.get_const_tensor("k")->dims(0), 2);
}

TEST(ConstantWrites, MismatchesAndUnsupportedData) {
  IRGraph ir = constants_graph();
  onnx::TensorProto* k = ir.get_const_tensor("k");
  // A differing dtype or shape is answered with false, not an exception. The second call has the
  // same two elements as k, yet [1, 2] is not [2], so an equal element count is not enough.
  EXPECT_FALSE(ir.set_array(*k, iota({2}, DType::float64)));
  EXPECT_FALSE(ir.set_array(*k, iota({1, 2})));
  // Here dtype and shape do match the array, so false is not the answer. The tensor has no data
  // field filled, and that is reported by throwing.
  onnx::TensorProto empty;
  empty.set_name("e");
  empty.set_data_type(onnx::TensorProto::FLOAT);
  empty.add_dims(0);
  try {
    ir.set_array(empty, Array(DType::float32, Shape{0}));
    FAIL() << "written";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupport const data type!");
  }
}

TEST(ConstantWrites, RefusedWritesChangeNothing) {
  // An unread quantisation annotation keeps no graph input: it can't be re-created in place.
  auto m = ModelBuilder()
               .input("x", {{1, 3}})
               .init("x_quant_scale", iota({1}), /*as_input=*/false)
               .node("Relu", {"x"}, {"y"}, "r")
               .output("y", {{1, 3}})
               .build();
  IRGraph ir(m, with_store());
  ASSERT_EQ(ir.consts, std::vector<std::string>{"x_quant_scale"});
  // Going from one element to two means replacing the constant, which needs its graph input. The
  // two checks below show that the old value is intact and nothing was put in the store.
  EXPECT_THROW(ir.set_const("x_quant_scale", iota({2})), ValueError);
  EXPECT_TRUE(ir.get_const("x_quant_scale")->equals(iota({1})));
  EXPECT_TRUE(ir.initializer_dat->empty());

  // A shape set that does not exist: no recording is left behind.
  ir.dynamic_idx = 0;
  // The shape equals the stored one, so this write would fit; it is the selected set that makes it
  // throw.
  EXPECT_THROW(ir.set_const("x_quant_scale", iota({1})), ValueError);
  EXPECT_THROW(ir.set_shape("x_quant_scale", {1, 1}), ValueError);
  EXPECT_THROW(ir.set_shape("y", {3}), ValueError);
  // Looking a name up with operator[] before checking the index would leave an empty entry here
  // even though the call threw.
  EXPECT_TRUE(ir.dynamic_diff_set.empty());
  EXPECT_TRUE(ir.dynamic_shapes_set.empty());
  EXPECT_TRUE(ir.dynamic_dtypes_set.empty());
}

TEST(ConstantReads, ByNameAndBySet) {
  IRGraph ir = constants_graph();
  EXPECT_FALSE(ir.get_const("x"));  // a graph input
  EXPECT_FALSE(ir.get_const("c"));  // a node output
  EXPECT_FALSE(ir.get_const("nope"));
  // A null tensor is accepted and reads as no value.
  EXPECT_EQ(ir.get_array(nullptr), std::nullopt);
  // Inline constants read as read-only arrays; a copy is the caller's.
  Array k = *ir.get_const("k");
  EXPECT_TRUE(k.readonly());
  EXPECT_THROW(k.mutable_values<float>(), ValueError);
  Array mine = *ir.get_const("k", {.ref = false});
  // Writing through the copy must not show in the graph, which the next read of k confirms.
  mine.mutable_values<float>()[0] = 5;
  EXPECT_TRUE(ir.get_const("k")->equals(iota({2})));
  // Scalars stored as raw bytes read as rank-0 arrays.
  ir.set_const("s", Array::scalar<int32_t>(7));
  EXPECT_EQ(ir.get_const("s")->shape(), Shape{});
  EXPECT_EQ(ir.get_const("s")->at<int32_t>(0), 7);

  // Shape set 1 of 3 selected: writes go to the set; reads see them first.
  ir.n_dynamic = 3;
  // The index counts from zero, so of the three slots recorded for k the middle one is filled and
  // the others stay empty.
  ir.dynamic_idx = 1;
  const Array set_value = values({-1, -2}, {2});
  ir.set_const("k", set_value);
  ASSERT_TRUE(ir.dynamic_diff_set.contains("k"));
  const auto& slots = ir.dynamic_diff_set.at("k");
  EXPECT_FALSE(slots[0]);
  EXPECT_TRUE(slots[1]->equals(set_value));
  EXPECT_FALSE(slots[2]);
  EXPECT_TRUE(ir.get_const("k")->equals(set_value));
  // from_set = false passes over what was just recorded in dynamic_diff_set, so the initializer
  // shows again.
  EXPECT_TRUE(ir.get_const("k", {.from_set = false})->equals(iota({2})));
  DynamicDiff committed;
  committed["k"] = ArraySets{std::nullopt, values({10, 20}, {2}), std::nullopt};
  ir.dynamic_diff = committed;
  // dynamic_diff is still consulted with from_set = false: its slot 1, {10, 20}, comes before the
  // initializer.
  EXPECT_TRUE(ir.get_const("k", {.from_set = false})->equals(values({10, 20}, {2})));
  ir.dynamic_idx = 0;  // set 0 has no value of its own: the initializer
  EXPECT_TRUE(ir.get_const("k")->equals(iota({2})));
  // With no set selected, the values held for set 1 in both maps are ignored.
  ir.dynamic_idx.reset();
  EXPECT_TRUE(ir.get_const("k")->equals(iota({2})));
}

TEST(OptionalInputs, DefaultsOfLeftOutInputs) {
  auto m = ModelBuilder()
               .input("x", {{1, 3, 4, 4}})
               .input("h", {{2}}, onnx::TensorProto::FLOAT16)
               .input("u8", {{2}}, onnx::TensorProto::UINT8)
               .init("starts", Array::from_vector(std::vector<int64_t>{0, 0, 1}))
               .init("ends", Array::from_vector(std::vector<int64_t>{1, 2, 3}))
               .init("steps", Array::from_vector(std::vector<int64_t>{1, 1, 2}))
               .input("huge_starts", {{int64_t{1} << 40}}, kI64)
               .node("Slice", {"x", "starts", "ends", "", "steps"}, {"s"}, "slice")
               .node("Slice", {"x", "huge_starts", "huge_starts"}, {"sh"}, "slice_huge")
               .node("Shape", {"x"}, {"axes_out"}, "shape")
               .node("Slice", {"x", "starts", "ends", "axes_out"}, {"s2"}, "slice_axes_out")
               .node("ReduceMean", {"x"}, {"r"}, "mean")
               .node("ReduceSum", {"x"}, {"r2"}, "sum_noop", {attr("noop_with_empty_axes", int64_t{1})})
               .node("Split", {"x"}, {"p0"}, "split")
               .node("Pad", {"x", "starts"}, {"pd"}, "pad")
               .node("Clip", {"x"}, {"c"}, "clip")
               .node("Clip", {"h"}, {"ch"}, "clip_h")
               .node("Clip", {"u8"}, {"cu"}, "clip_u8")
               .node("Dropout", {"x"}, {"d"}, "drop")
               .node("Conv", {"x", "starts"}, {"cv"}, "conv")
               .output("s")
               .build();
  IRGraph ir(m);
  auto node = [&](const char* name) -> const onnx::NodeProto& {
    for (const auto& n : ir.node())
      if (n.name() == name) return n;
    // Throwing on an unknown name means the lambda has no path that ends without a node to refer
    // to.
    throw std::runtime_error(name);
  };
  const float fmax = std::numeric_limits<float>::max();
  struct Case {
    const char* node;
    int64_t idx;
    std::optional<Array> expect;
  };
  // Slice axes and steps take their length from starts: three entries give {0, 1, 2} and {1, 1,
  // 1}. ReduceMean and Pad axes follow the rank of x, so four. Clip bounds are the limits of the
  // input's own dtype, such as 65504 for float16. An empty float64 array is a default without
  // entries, whereas nullopt means there is no default, as for the Conv bias or an index past the
  // operator's inputs.
  const std::vector<Case> cases = {
      {"slice", 3, Array::from_vector(std::vector<int64_t>{0, 1, 2})},
      {"slice", 4, Array::from_vector(std::vector<int64_t>{1, 1, 2})},  // present constant
      {"slice", 1, Array::from_vector(std::vector<int64_t>{0, 0, 1})},
      {"slice", 9, std::nullopt},
      {"slice_axes_out", 3, Array::from_vector(std::vector<int64_t>{0, 1, 2})},  // not a constant
      {"slice_axes_out", 4, Array::from_vector(std::vector<int64_t>{1, 1, 1})},
      {"mean", 1, Array::from_vector(std::vector<int64_t>{0, 1, 2, 3})},
      {"mean", 2, std::nullopt},
      {"sum_noop", 1, Array(DType::float64, Shape{0})},
      {"split", 1, Array(DType::float64, Shape{0})},
      {"pad", 2, Array::scalar<int64_t>(0)},
      {"pad", 3, Array::from_vector(std::vector<int64_t>{0, 1, 2, 3})},
      {"clip", 1, Array::scalar<float>(-fmax)},
      {"clip", 2, Array::scalar<float>(fmax)},
      {"clip_h", 2, Array::scalar<float16_t>(float16_t(65504.0f))},
      {"clip_u8", 1, Array::scalar<uint8_t>(0)},
      {"clip_u8", 2, Array::scalar<uint8_t>(255)},
      {"drop", 1, Array::scalar<double>(0.5)},
      {"drop", 2, Array::scalar<bool>(false)},
      {"conv", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " input " + std::to_string(c.idx));
    const auto got = ir.get_const_optional(node(c.node), c.idx);
    // Stops the test on a mismatch, so that expect is dereferenced below just when it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (got) {
      EXPECT_TRUE(got->equals(*c.expect)) << dtype_name(got->dtype()) << " " << shape_str(got->shape());
    }
  }
  // A Slice whose starts have no known shape, or a crafted length, cannot give defaults.
  const auto loose = make_node("Slice", {"x", "unknown_starts"}, {"o"}, "loose");
  // Default axes need the length of starts, which comes from its shape. 2^40 = 1099511627776
  // entries of int64 would take 8 TiB, so the length has to be refused before an array is made for
  // it.
  for (const auto& [n, msg] :
       {std::pair{&loose, "Slice('loose'): the shape of starts 'unknown_starts' is unknown!"},
        {&node("slice_huge"),
         "Slice('slice_huge'): starts 'huge_starts' has 1099511627776 entries, more than the 65536 allowed!"}}) {
    try {
      ir.get_const_optional(*n, 3);
      FAIL() << "read";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
}

// A weight that moves to the store leaves its initializer without data, and without the
// memory that held it (a cleared string keeps its buffer).
TEST(ConstantWrites, WeightsMovedToTheStoreLeaveNoBufferBehind) {
  // Raw bytes sit in a string and typed floats in a repeated field, and each keeps its memory in
  // its own way, so both are tried.
  for (const auto storage : {TensorStorage::raw, TensorStorage::typed}) {
    SCOPED_TRACE(storage == TensorStorage::raw ? "raw" : "typed");
    auto m = ModelBuilder()
                 .input("x", {{1, 64, 2, 2}})
                 .init("w", iota({64, 64, 1, 1}), true, storage)
                 .node("Conv", {"x", "w"}, {"y"}, "conv")
                 .output("y")
                 .build();
    IRGraphOptions o;
    o.initializer_dat = std::make_shared<WeightStore>();
    IRGraph ir(m, o);
    ASSERT_TRUE(ir.initializer_dat->count("w"));
    EXPECT_TRUE(ir.get_const("w")->equals(iota({64, 64, 1, 1})));
    const onnx::TensorProto* t = ir.get_const_tensor("w");
    EXPECT_EQ(t->raw_data().size(), 0u);
    // An empty string may report a small built-in capacity, so zero can't be demanded. The weight
    // took 64 * 64 * 4 = 16384 bytes, so a kept buffer would be far above 64.
    EXPECT_LT(t->raw_data().capacity(), 64u);
    EXPECT_EQ(t->float_data().Capacity(), 0);
  }
}

}  // namespace
}  // namespace vexa
