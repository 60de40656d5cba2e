// Whole-graph transforms: Constant nodes to initializers, float32 conversion, batch expansion.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <google/protobuf/util/message_differencer.h>

#include "../common/graph_fixtures.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;
using google::protobuf::util::MessageDifferencer;

// One argument gives a 1-D array, so i64({0}) has shape [1]. That is the form Reshape, Resize and
// Slice take their shape, sizes, bounds and axes in.
Array i64(std::vector<int64_t> v) { return Array::from_vector(v); }

onnx::AttributeProto tensor_attr(const std::string& name, const Array& a) {
  // The type is set along with the tensor because readers of an AttributeProto use it to tell
  // which field holds the value. The tensor itself gets an empty name, since the node's output
  // names the constant.
  onnx::AttributeProto at;
  at.set_name(name);
  at.set_type(onnx::AttributeProto::TENSOR);
  *at.mutable_t() = to_tensor_proto(a, "");
  return at;
}

// ---- Constant nodes -------------------------------------------------------------------

// x [2, 3] + A -> s; Identity(B) -> i; C feeds the output c directly; D in the list form.
onnx::ModelProto constants_model() {
  // C has no reader and is a graph output itself, which sets it apart from A, B and D once the
  // Constant nodes are converted. The second Add reads a plain initializer, e, so constants of
  // both kinds meet in one graph.
  return ModelBuilder()
      .input("x", {{2, 3}})
      .init("e", iota({2, 3}))
      .node("Constant", {}, {"A"}, "a", {tensor_attr("value", iota({2, 3}))})
      .node("Constant", {}, {"B"}, "b", {tensor_attr("value", i64({1, 2, 3, 4}))})
      .node("Constant", {}, {"C"}, "c", {tensor_attr("value", Array::scalar<float>(5))})
      .node("Constant", {}, {"D"}, "d", {attr("value_ints", std::vector<int64_t>{7, 8})})
      .node("Add", {"x", "A"}, {"s0"}, "add")
      .node("Add", {"s0", "e"}, {"s"}, "add2")
      .node("Identity", {"B"}, {"i"}, "identity")
      .node("Identity", {"D"}, {"j"}, "identity2")
      .output("s", {{2, 3}})
      .output("i", {{4}}, kI64)
      .output("j", {{2}}, kI64)
      .output("C", {})
      .build();
}

TEST(ConstantNodes, ReadsOnlyConstantOutputs) {
  // The names that must give nothing are a graph input, an initializer, two outputs of other nodes
  // and a name the graph does not have. An initializer is thus not a constant to get_constant,
  // though get_const reads it.
  IRGraph ir(constants_model());
  EXPECT_TRUE(ir.get_constant("A")->equals(iota({2, 3})));
  EXPECT_EQ(ir.get_constant("C")->shape(), Shape{});
  EXPECT_TRUE(ir.get_constant("D")->equals(i64({7, 8})));
  for (const char* none : {"x", "e", "i", "s", "nothing"}) EXPECT_FALSE(ir.get_constant(none)) << none;
  // The copy is the caller's.
  Array a = *ir.get_constant("A");
  a.mutable_values<float>()[0] = 9;
  // iota starts at 0, so a buffer shared with the caller's array would show the 9 here.
  EXPECT_EQ(ir.get_constant("A")->at<float>(0), 0.0f);
}

TEST(ConstantNodes, BecomeInitializers) {
  IRGraph ir(constants_model());
  ir.constant_to_initializer();
  // The initializer that was there comes first, then the converted constants in node order. C is
  // missing because it is a graph output: its node "c" stays, as the node list below shows.
  EXPECT_EQ(ir.consts, (std::vector<std::string>{"e", "A", "B", "D"}));
  EXPECT_EQ(node_names(ir.node()), (std::vector<std::string>{"c", "add", "add2", "identity", "identity2"}));
  EXPECT_TRUE(ir.get_const("A")->equals(iota({2, 3})));
  const auto& inputs = ir.graph().input();
  // The converted constants are also declared as graph inputs, after those already there: x, e, A,
  // B, D. That puts B at index 3, with its type and shape taken from its tensor.
  ASSERT_EQ(inputs.size(), 5);
  EXPECT_EQ(inputs[3].name(), "B");
  EXPECT_EQ(inputs[3].type().tensor_type().elem_type(), kI64);
  EXPECT_EQ(inf_shape(inputs[3]), (DimList{4}));
  EXPECT_EQ(ir.get_dtype("B"), DType::int64);

  // Nothing left to convert: no change.
  const onnx::ModelProto before = ir.model;
  // The node "c" is still a Constant here, so this also shows that a constant left in place on the
  // first call does not change the model on the second.
  ir.constant_to_initializer();
  EXPECT_TRUE(MessageDifferencer::Equals(ir.model, before));

  // The numbers are the same.
  IRGraph orig(constants_model());
  // A second graph is built from a fresh model, because ir has already been changed in place. Both
  // sessions get the same x, and the results are compared for exact equality, as moving a constant
  // changes no arithmetic.
  const Array x = random_floats({2, 3}, 5);
  const auto want = graph_session(orig, orig.model).run({{"x", x}});
  const auto got = graph_session(ir, ir.model).run({{"x", x}});
  for (size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(got[k].equals(want[k])) << k;
}

// The record of a name a removed node wrote keeps neither that node as its producer nor the
// shape its value info gave: read as a constant, its producer is none and its shape its data's.
TEST(ConstantNodes, LeaveNoProducerOrShapeBehind) {
  // The value info declares E as [N, 3] while its tensor is a scalar. The two disagree on purpose,
  // so a shape left over from the value info can be told from the one read from the data.
  IRGraph ir(ModelBuilder()
                 .input("x", {{2, 3}})
                 .value_info("E", {{"N", 3}})
                 .node("Relu", {"x"}, {"r"}, "relu")
                 .node("Constant", {}, {"E"}, "e", {tensor_attr("value", Array::scalar<float>(2))})
                 .node("Pow", {"r", "E"}, {"y"}, "pow")
                 .output("y", {{2, 3}})
                 .build());
  // Both inputs of Pow have a producer before the conversion, Relu and the Constant node. Without
  // this check the count of one further down would prove nothing.
  ASSERT_EQ(ir.pre_nodes(*ir.node().Mutable(2)).size(), 2u);
  ir.constant_to_initializer();
  // Pow moves from index 2 to 1, as the Constant node ahead of it is gone.
  const onnx::NodeProto& pow = ir.node().Get(1);
  ASSERT_EQ(pow.op_type(), "Pow");
  const std::vector<const onnx::NodeProto*> pre = std::as_const(ir).pre_nodes(pow);
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0]->name(), "relu");
  EXPECT_TRUE(std::as_const(ir).pre_nodes("E").empty());
  // An empty DimList is the shape of a scalar, which is not the same as an empty optional, that
  // is, no known shape.
  EXPECT_EQ(ir.get_shape("E"), std::optional<DimList>(DimList{}));
}

// ---- float32 conversion ---------------------------------------------------------------

onnx::ModelProto mixed_model() {
  // 1e300 is far above the largest float32, about 3.4e38, so it must become infinity. 0.1 has no
  // exact binary form, so its float32 value shows the rounding.
  Array wd = Array::from_vector(std::vector<double>{1e300, 0.1});
  // The tests find nodes by position, so the order matters: 0 matmul, 1 cast, 2 add, 3 identity, 4
  // fill, 5 fill_int, 6 const_d, 7 const_h, 8 const_b. A node put in between shifts the indices
  // used below. float16 and double are the types to convert; bfloat16 and int64 are there to show
  // what must stay.
  return ModelBuilder()
      .input("x", {{2, 2}}, onnx::TensorProto::FLOAT16)
      .init("wm", iota({2, 2}, DType::float16))
      .init("wd", wd, true, TensorStorage::typed)
      .init("bf", iota({2}, DType::bfloat16))
      .init("n", i64({2}))
      .node("MatMul", {"x", "wm"}, {"mm"}, "matmul")
      .node("Cast", {"mm"}, {"md"}, "cast", {attr("to", int64_t{onnx::TensorProto::DOUBLE})})
      .node("Add", {"md", "wd"}, {"y"}, "add")
      .node("Identity", {"bf"}, {"b"}, "identity")
      .node("ConstantOfShape", {"n"}, {"f"}, "fill",
            {tensor_attr("value", Array::from_vector(std::vector<float>{1.5f}).astype(DType::float16))})
      .node("ConstantOfShape", {"n"}, {"g"}, "fill_int", {tensor_attr("value", i64({3}))})
      .node("Constant", {}, {"kd"}, "const_d", {tensor_attr("value", wd)})
      .node("Constant", {}, {"kh"}, "const_h",
            {tensor_attr("value", Array::from_vector(std::vector<float>{1.5f, -2}).astype(DType::float16))})
      .node("Constant", {}, {"kb"}, "const_b", {tensor_attr("value", iota({2}, DType::bfloat16))})
      .output("y", {{2, 2}}, onnx::TensorProto::DOUBLE)
      .output("b", {{2}}, onnx::TensorProto::BFLOAT16)
      .output("f", {{2}}, onnx::TensorProto::FLOAT16)
      .output("g", {{2}}, kI64)
      .output("kd", {{2}}, onnx::TensorProto::DOUBLE)
      .output("kh", {{2}}, onnx::TensorProto::FLOAT16)
      .output("kb", {{2}}, onnx::TensorProto::BFLOAT16)
      .build();
}

TEST(ConvertToFp32, ConvertsDataTypesAndAttributes) {
  IRGraph ir(mixed_model(), with_store());
  // Checked first because the lines below use at("wm"), which throws when the store lacks the
  // weight.
  ASSERT_TRUE(ir.initializer_dat->count("wm"));
  EXPECT_TRUE(ir.convert_to_fp32());

  // Held apart: a float32 array of the same shape, still no data in the model.
  EXPECT_EQ(ir.initializer_dat->at("wm").dtype(), DType::float32);
  // The values 0 to 3 are exact in float16, so widening them must give exactly the float32 iota.
  EXPECT_TRUE(ir.initializer_dat->at("wm").equals(iota({2, 2})));
  const auto* wm = ir.get_const_tensor("wm");
  EXPECT_EQ(wm->data_type(), onnx::TensorProto::FLOAT);
  EXPECT_TRUE(wm->raw_data().empty());
  // In the model: IEEE rounding, infinities beyond the float range; the typed field is gone.
  const auto* wd = ir.get_const_tensor("wd");
  // wd was built with typed storage, so its doubles lay in double_data. Values left there beside a
  // FLOAT data type would contradict it.
  EXPECT_EQ(wd->double_data_size(), 0);
  const Array d = *ir.get_const("wd");
  EXPECT_EQ(d.dtype(), DType::float32);
  EXPECT_EQ(d.at<float>(0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(d.at<float>(1), 0.1f);
  // Other types stay.
  EXPECT_EQ(ir.get_const_tensor("bf")->data_type(), onnx::TensorProto::BFLOAT16);
  EXPECT_EQ(ir.get_const_tensor("n")->data_type(), kI64);

  // Interface types and the operand records.
  auto elem = [&](const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& list, const std::string& name) {
    // A name that is not in the list gives -1, which is no ONNX element type, so a missing entry
    // fails the comparison instead of passing unseen.
    for (const auto& vi : list)
      if (vi.name() == name) return vi.type().tensor_type().elem_type();
    return -1;
  };
  EXPECT_EQ(elem(ir.graph().input(), "x"), onnx::TensorProto::FLOAT);
  EXPECT_EQ(ir.get_dtype("x"), DType::float32);
  EXPECT_EQ(elem(ir.graph().output(), "y"), onnx::TensorProto::FLOAT);
  EXPECT_EQ(elem(ir.graph().output(), "b"), onnx::TensorProto::BFLOAT16);
  // mm is neither an input nor an output of the graph, so its type stands in the value infos.
  // Those have to follow the conversion too, or they would contradict what MatMul now yields.
  EXPECT_EQ(elem(ir.graph().value_info(), "mm"), onnx::TensorProto::FLOAT);
  EXPECT_EQ(ir.get_dtype("mm"), DType::float32);

  // Cast targets and ConstantOfShape values.
  EXPECT_EQ(ir.get_attr_int(ir.node()[1], "to"), onnx::TensorProto::FLOAT);
  // std::get throws if the attribute holds anything but a tensor, so a value of the wrong kind
  // ends the test here.
  const auto* fill = std::get<const onnx::TensorProto*>(ir.get_attr(ir.node()[4], "value"));
  EXPECT_EQ(fill->data_type(), onnx::TensorProto::FLOAT);
  // The fill value is expected in the typed float_data field, not in raw_data. It is a single
  // element, as ConstantOfShape requires, and 1.5 is exact in float16, so it comes through
  // unchanged.
  ASSERT_EQ(fill->float_data_size(), 1);
  EXPECT_EQ(fill->float_data(0), 1.5f);
  EXPECT_EQ(std::get<const onnx::TensorProto*>(ir.get_attr(ir.node()[5], "value"))->data_type(), kI64);
  // Constant nodes' tensors, as initializers: float32 values, bfloat16 kept.
  const auto constant = [&](int k) { return *std::get<const onnx::TensorProto*>(ir.get_attr(ir.node()[k], "value")); };
  EXPECT_EQ(constant(6).data_type(), onnx::TensorProto::FLOAT);
  // kd was made from the same doubles as the initializer wd, so both paths must give the same
  // array, infinity included.
  EXPECT_TRUE(to_array(constant(6)).equals(d));
  EXPECT_EQ(constant(7).data_type(), onnx::TensorProto::FLOAT);
  EXPECT_TRUE(to_array(constant(7)).equals(Array::from_vector(std::vector<float>{1.5f, -2})));
  EXPECT_EQ(constant(8).data_type(), onnx::TensorProto::BFLOAT16);

  // A second pass finds nothing.
  const onnx::ModelProto after = ir.model;
  // The result says whether anything was converted. The bfloat16 and int64 tensors that remain do
  // not count, so the second call returns false and leaves the model equal to its copy.
  EXPECT_FALSE(ir.convert_to_fp32());
  EXPECT_TRUE(MessageDifferencer::Equals(ir.model, after));
}

TEST(ConvertToFp32, WithoutAStoreAndWithNothingToDo) {
  // With no store the converted weight stays in the model, so its raw_data must hold data, the
  // opposite of what the test above expects for wm.
  IRGraph ir(mixed_model());
  EXPECT_TRUE(ir.convert_to_fp32());
  EXPECT_TRUE(ir.get_const("wm")->equals(iota({2, 2})));
  EXPECT_FALSE(ir.get_const_tensor("wm")->raw_data().empty());

  IRGraph plain(conv_model());
  const onnx::ModelProto before = plain.model;
  EXPECT_FALSE(plain.convert_to_fp32());
  EXPECT_TRUE(MessageDifferencer::Equals(plain.model, before));
}

// ---- batch expansion ------------------------------------------------------------------

// x [1, 3, 4, 4] -> Conv(w) -> c [1, 2, 4, 4] -> Reshape(-1, 16) -> r [2, 16] ->
// Transpose(1, 0) -> t [16, 2] -> Reshape(1, 32) -> y -> Slice(0:1 of axis 0) -> z [1, 32].
onnx::ModelProto batch_net() {
  // At batch 1 the first Reshape drops the batch axis: r is [2, 16], with the channels in front. A
  // larger batch needs an axis of its own there, so at batch 4 the shapes become c [4, 2, 4, 4], r
  // [4, 2, 16], t [4, 16, 2], y [4, 32] and z [4, 32].
  return ModelBuilder()
      .input("x", {{1, 3, 4, 4}})
      .init("w", iota({2, 3, 1, 1}).astype(DType::float32))
      .init("s", i64({-1, 16}))
      .init("s2", i64({1, 32}))
      .init("st", i64({0}))
      .init("en", i64({1}))
      .init("ax", i64({0}))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Reshape", {"c", "s"}, {"r"}, "reshape")
      .node("Transpose", {"r"}, {"t"}, "transpose", {attr("perm", std::vector<int64_t>{1, 0})})
      .node("Reshape", {"t", "s2"}, {"y"}, "reshape2")
      .node("Slice", {"y", "st", "en", "ax"}, {"z"}, "slice")
      .output("z", {{1, 32}})
      .build();
}

TEST(ExpandBatch, BatchOfFourRunsLikeFourSamples) {
  IRGraph ir(batch_net(), with_store());
  // Copied before the expansion, to serve as the one-sample model that the batch is compared with.
  const onnx::ModelProto orig = ir.model;
  // The address is kept to show that expansion edits the nodes in place, so a caller's pointer
  // still refers to the same node afterwards.
  const onnx::NodeProto* conv = &ir.node()[0];
  ASSERT_TRUE(ir.expand_batch(4));
  EXPECT_EQ(ir.expand_batch_size, 4);
  EXPECT_EQ(&ir.node()[0], conv);  // node handles survive
  EXPECT_EQ(inf_shape(ir.graph().input(0)), (DimList{4, 3, 4, 4}));
  EXPECT_EQ(inf_shape(ir.graph().output(0)), (DimList{4, 32}));
  // The -1 cannot take in the batch as well, so a leading 4 is put before it. c then holds 4 * 2 *
  // 16 = 128 elements and -1 resolves to 128 / (4 * 16) = 2, the channels of each sample.
  EXPECT_TRUE(ir.get_const("s")->equals(i64({4, -1, 16})));
  EXPECT_TRUE(ir.get_const("s2")->equals(i64({4, 32})));
  // The slice 0:1 took the whole batch of one. Its end grows to 4, or three of the four samples
  // would be cut off.
  EXPECT_TRUE(ir.get_const("en")->equals(i64({4})));
  // The old perm {1, 0} swapped the two axes of r. With the batch in front each entry moves up by
  // one and 0 is put first, so the swap stays within a sample.
  EXPECT_EQ(ir.get_attr_ints(ir.node()[2], "perm"), (std::vector<int64_t>{0, 2, 1}));

  const Array x = random_floats({4, 3, 4, 4}, 6);
  const Array z = graph_session(ir, ir.model).run({{"x", x}})[0];
  ASSERT_EQ(z.shape(), (Shape{4, 32}));
  // orig was copied after the weights had moved to the store, so it too is run in a session built
  // with ir.
  const auto one = graph_session(ir, orig);
  const auto xs = x.to_vector<float>(), zs = z.to_vector<float>();
  // A sample of x is 3 * 4 * 4 = 48 floats and one of z is 32, so b = 1 takes floats 48 to 95 of
  // the input and 32 to 63 of the output. A mix-up between samples would show as a difference in
  // some b.
  for (int64_t b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    const Array xb =
        Array::from_vector(std::vector<float>(xs.begin() + b * 48, xs.begin() + (b + 1) * 48), {1, 3, 4, 4});
    const Array zb = Array::from_vector(std::vector<float>(zs.begin() + b * 32, zs.begin() + (b + 1) * 32), {1, 32});
    expect_close(zb, one.run({{"x", xb}})[0], 1e-6f);
  }
}

TEST(ExpandBatch, NodeRules) {
  // The check runs on the graph after its expansion to batch 4, so each row states what its rule
  // must leave behind.
  struct Case {
    const char* name;
    onnx::ModelProto model;
    std::function<void(IRGraph&)> check;
  };
  // The vector is captured by value because the returned function runs long after this call has
  // ended. The name is kept as a pointer, which is enough as the callers pass string literals.
  auto const_is = [](const char* name, std::vector<int64_t> v) {
    return [name, v](IRGraph& ir) { EXPECT_TRUE(ir.get_const(name)->equals(i64(v))) << name; };
  };
  // A Constant node's tensor, rewritten in place; the graph runs at batch 4.
  auto constant_is = [](const char* name, std::vector<int64_t> v, Shape x) {
    // The shape x is that of the input at batch 4, not the one the model was built with. Running
    // the graph shows that the rewritten constant fits the nodes around it, not just that its
    // numbers are right.
    return [name, v, x](IRGraph& ir) {
      const auto c = ir.get_constant(name);
      // An ASSERT leaves the function it stands in, here the lambda, so a missing constant skips
      // the dereference below while the loop goes on to the next case.
      ASSERT_TRUE(c) << name;
      EXPECT_TRUE(c->equals(i64(v))) << name;
      EXPECT_NO_THROW(graph_session(ir, ir.model).run({{"x", random_floats(x, 3)}}));
    };
  };
  // With no axes given, Slice has three inputs and ONNX applies the bounds to the leading axes, so
  // a single bound means axis 0. With axes given, a step of 1 is passed too, as the fifth input.
  auto slice_model = [](std::vector<int64_t> ends, std::optional<std::vector<int64_t>> axes) {
    ModelBuilder b;
    b.input("x", {{1, 8}}).init("st", i64({0})).init("en", i64(ends));
    std::vector<std::string> in{"x", "st", "en"};
    if (axes) {
      b.init("ax", i64(*axes)).init("sp", i64({1}));
      in.push_back("ax");
      in.push_back("sp");
    }
    return b.node("Slice", in, {"y"}, "slice").output("y").build();
  };
  // x [1, 8] sliced [0, 1) along `axis`, the bounds held by Constant nodes.
  auto constant_slice = [](int64_t axis) {
    // Along axis 0 the end must grow from 1 to 4. Along axis 1 it picks one of eight elements and
    // has nothing to do with the batch, so it must stay 1.
    return ModelBuilder()
        .input("x", {{1, 8}})
        .constant("st", i64({0}))
        .constant("en", i64({1}))
        .constant("ax", i64({axis}))
        .node("Slice", {"x", "st", "en", "ax"}, {"y"}, "slice")
        .output("y")
        .build();
  };
  // Most rows check one constant or shape after the expansion. In "shared shape constant" two
  // Reshapes read the same s, which must be scaled once: {4, 3, 16}, where scaling it for each
  // reader would give 16 in front. The Concat row with axis -2 has rank 3, so that axis is 1 and
  // the batch is not the one joined.
  const std::vector<Case> cases = {
      {"reshape 1, 3, 16",
       ModelBuilder()
           .input("x", {{1, 48}})
           .init("s", i64({1, 3, 16}))
           .node("Reshape", {"x", "s"}, {"y"}, "r")
           .output("y")
           .build(),
       const_is("s", {4, 3, 16})},
      {"shared shape constant",
       ModelBuilder()
           .input("x", {{1, 48}})
           .init("s", i64({1, 3, 16}))
           .node("Reshape", {"x", "s"}, {"a"}, "r1")
           .node("Relu", {"a"}, {"b"}, "relu")
           .node("Reshape", {"b", "s"}, {"y"}, "r2")
           .output("y")
           .build(),
       const_is("s", {4, 3, 16})},
      {"transpose from axis 0 unchanged",
       ModelBuilder()
           .input("x", {{1, 3, 16}})
           .node("Transpose", {"x"}, {"y"}, "t", {attr("perm", std::vector<int64_t>{0, 2, 1})})
           .output("y")
           .build(),
       [](IRGraph& ir) {
         // This perm already leaves axis 0 in place, so the batch just grows there and no axis is
         // added, unlike the {1, 0} of batch_net.
         EXPECT_EQ(ir.get_attr_ints(ir.node()[0], "perm"), (std::vector<int64_t>{0, 2, 1}));
       }},
      {"resize sizes",
       ModelBuilder()
           .input("x", {{1, 3, 32, 32}})
           .init("sz", i64({1, 3, 64, 64}))
           .node("Resize", {"x", "", "", "sz"}, {"y"}, "rs")
           .output("y")
           .build(),
       const_is("sz", {4, 3, 64, 64})},
      {"reshape shape of a Constant node",
       ModelBuilder()
           .input("x", {{1, 48}})
           .constant("s", i64({1, 3, 16}))
           .node("Reshape", {"x", "s"}, {"y"}, "r")
           .output("y")
           .build(),
       constant_is("s", {4, 3, 16}, {4, 48})},
      {"resize sizes of a Constant node",
       ModelBuilder()
           .input("x", {{1, 3, 4, 4}})
           .constant("sz", i64({1, 3, 8, 8}))
           .node("Resize", {"x", "", "", "sz"}, {"y"}, "rs")
           .output("y")
           .build(),
       constant_is("sz", {4, 3, 8, 8}, {4, 3, 4, 4})},
      {"a constant joined along another axis",
       ModelBuilder()
           .input("x", {{1, 2, 3}})
           .init("tok", iota({1, 1, 3}).astype(DType::float32))
           .node("Concat", {"tok", "x"}, {"y"}, "cat", {attr("axis", int64_t{1})})
           .output("y")
           .build(),
       [](IRGraph& ir) {
         // Concat needs its inputs to agree on every axis but the joined one. x is now [4, 2, 3],
         // so tok, joined along axis 1, must be repeated to a batch of 4.
         EXPECT_EQ(ir.get_const("tok")->shape(), (Shape{4, 1, 3}));
         const Array y = graph_session(ir, ir.model).run({{"x", random_floats({4, 2, 3}, 3)}})[0];
         // y is [4, 3, 3], 9 floats a sample, and tok with its values 0, 1, 2 comes first in each.
         // Its last value therefore lies at b * 9 + 2, for b = 1 at index 11.
         for (int64_t b = 0; b < 4; ++b) EXPECT_EQ(y.at<float>(b * 9 + 2), 2.0f) << b;
       }},
      {"a Constant node's tensor joined along axis -2",
       ModelBuilder()
           .input("x", {{1, 2, 3}})
           .constant("tok", iota({1, 1, 3}).astype(DType::float32))
           .node("Concat", {"x", "tok"}, {"y"}, "cat", {attr("axis", int64_t{-2})})
           .output("y")
           .build(),
       [](IRGraph& ir) { EXPECT_EQ(ir.get_constant("tok")->shape(), (Shape{4, 1, 3})); }},
      {"slice bounds of Constant nodes", constant_slice(0), constant_is("en", {4}, {4, 8})},
      {"slice bounds of Constant nodes on another axis", constant_slice(1), constant_is("en", {1}, {4, 8})},
      {"slice of the batch entry", slice_model({1}, std::vector<int64_t>{0}), const_is("en", {4})},
      {"slice without axes", slice_model({1}, std::nullopt), const_is("en", {4})},
      {"slice of another axis", slice_model({1}, std::vector<int64_t>{1}), const_is("en", {1})},
      {"an omitted optional output",
       ModelBuilder().input("x", {{1, 3}}).node("Dropout", {"x"}, {"y", ""}, "drop").output("y", {{1, 3}}).build(),
       [](IRGraph& ir) {
         // An empty output name means the optional output is left out. It has no shape to look up,
         // and that must not make the expansion fail.
         EXPECT_EQ(inf_shape(ir.graph().output(0)), (DimList{4, 3}));
       }},
      {"output 1 x 1000",
       ModelBuilder().input("x", {{1, 1000}}).node("Relu", {"x"}, {"y"}, "relu").output("y", {{1, 1000}}).build(),
       [](IRGraph& ir) {
         EXPECT_EQ(inf_shape(ir.graph().output(0)), (DimList{4, 1000}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The graph is built anew from each case's model, so no case sees the changes of another.
    IRGraph ir(c.model, with_store());
    EXPECT_TRUE(ir.expand_batch(4));
    c.check(ir);
  }
}

TEST(ExpandBatch, LstmInitialState) {
  const int64_t h = 2;
  // The initial state is laid out as directions, batch, hidden size, so the batch is axis 1 here
  // and not axis 0.
  Array init_h = random_floats({1, 1, h}, 7);
  auto m = ModelBuilder()
               .input("X", {{1, 1, 3}})
               .init("W", random_floats({1, 4 * h, 3}, 8))
               .init("R", random_floats({1, 4 * h, h}, 9))
               .init("initial_h", init_h)
               .node("LSTM", {"X", "W", "R", "", "", "initial_h"}, {"Y"}, "lstm", {attr("hidden_size", h)})
               .output("Y")
               .build();
  IRGraph ir(m, with_store());
  EXPECT_TRUE(ir.expand_batch(4));
  const Array v = *ir.get_const("initial_h");
  // Axis 1 grows while the single direction in front stays 1. Scaling axis 0, as is done for other
  // constants, would give [4, 1, 2].
  ASSERT_EQ(v.shape(), (Shape{1, 4, h}));
  // Each sample starts from the same state, so element b * h + k equals element k of the original:
  // with h = 2, elements 2 and 3 repeat 0 and 1.
  for (int64_t b = 0; b < 4; ++b)
    for (int64_t k = 0; k < h; ++k) EXPECT_EQ(v.at<float>(b * h + k), init_h.at<float>(k));
}

TEST(ExpandBatch, Refusals) {
  struct Case {
    const char* name;
    onnx::ModelProto model;
    const char* warning;
  };
  // The cases are refused for different reasons: an input whose batch is not 1, an operator that
  // cannot be expanded, and a tensor whose shape is not known.
  const std::vector<Case> cases = {
      {"batch of two",
       ModelBuilder().input("x", {{2, 3, 224, 224}}).node("Relu", {"x"}, {"y"}, "relu").output("y").build(),
       "This model does not support expand batch, because the shape[0] of x is not equal to 1!"},
      {"reduction", ModelBuilder().input("x", {{1, 3}}).node("ReduceMean", {"x"}, {"y"}, "mean").output("y").build(),
       "This model does not support expand batch, because there is an OP of type ReduceMean!"},
      {"tensor without a value info", untyped_model(), "This model does not support expand batch!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model, with_store());
    // A refusal must leave no half-made change, so the whole model is compared with this copy and
    // the recorded batch size has to stay 1.
    const onnx::ModelProto before = ir.model;
    LogRecorder log;
    EXPECT_FALSE(ir.expand_batch(4));
    EXPECT_TRUE(log.has(c.warning));
    EXPECT_TRUE(MessageDifferencer::Equals(ir.model, before));
    EXPECT_EQ(ir.expand_batch_size, 1);
  }
}

TEST(ExpandBatch, UnsupportedResizeSizesAndBatchOne) {
  {
    // The sizes begin with 2 although the input's batch is 1, so there is no batch entry of 1 to
    // scale. This is reported by an exception naming the node, not by a warning and a false
    // result.
    auto m = ModelBuilder()
                 .input("x", {{1, 3, 32, 32}})
                 .init("sz", i64({2, 3, 64, 64}))
                 .node("Resize", {"x", "", "", "sz"}, {"y"}, "rs")
                 .output("y")
                 .build();
    IRGraph ir(m, with_store());
    const onnx::ModelProto before = ir.model;
    try {
      ir.expand_batch(4);
      // ADD_FAILURE records the failure and goes on, so the check that the model was restored
      // still runs.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Not support 'sizes' for Resize(rs)!");
    }
    EXPECT_TRUE(MessageDifferencer::Equals(ir.model, before));  // put back
  }

  // Batch 1 only refreshes the shapes.
  IRGraph ir(batch_net(), with_store());
  // Batch 1 counts as success. The leading batch entry that batch 4 puts into s and perm must not
  // appear, so both keep the values batch_net gave them.
  EXPECT_TRUE(ir.expand_batch(1));
  EXPECT_TRUE(ir.get_const("s")->equals(i64({-1, 16})));
  EXPECT_EQ(ir.get_attr_ints(ir.node()[2], "perm"), (std::vector<int64_t>{1, 0}));
}

}  // namespace
}  // namespace vexa
