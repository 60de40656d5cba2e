// The built-in table, dispatch, user operators and their attribute reader.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "test_op.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/op_extensions/plugin_op.h"

namespace vexa {
namespace {

using namespace test;

// Expected order of the built-in types. The first test compares it element by element with the
// leading keys of the table, so a type that is added, dropped or moved must change here in the
// same place, and the two counts of 26 with it.
const char* const kBuiltins[] = {"uxProposal",     "uxDtypeCast",
                                 "uxReorg",        "uxRoiAlign",
                                 "uxLRN",          "uxActivation",
                                 "uxSoftmaxV13",   "uxLogSoftmaxV13",
                                 "uxLSTM",         "uxGRU",
                                 "uxHardSwish",    "uxLayerNorm",
                                 "uxSwish",        "uxMish",
                                 "uxRfftn",        "uxIRfftn",
                                 "uxGelu",         "uxConvTransposePad",
                                 "uxRMSNorm",      "uxSoftmaxMask",
                                 "uxGlu",          "uxMeanVarianceNormalization",
                                 "uxSDPAttention", "uxMatMul",
                                 "uxNorm",         "uxWindow"};

using test_common::error_of;

TEST(Registry, BuiltinTypesInTableOrderEachResolving) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : op_extensions()) keys.push_back(k);
  // Must stop the test on a short table: the resize below would otherwise fill the missing places
  // with empty strings.
  ASSERT_GE(keys.size(), 26u);
  // Cuts off what other tests in the same process have registered. New types land at the end, so
  // the built-in ones keep the front.
  keys.resize(26);
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kBuiltins), std::end(kBuiltins)));

  IRGraph ir(ModelBuilder().input("x", {{1}}).node("Relu", {"x"}, {"y"}, "r").output("y").build());
  // Types whose kernels are built (tested in kernels_test.cc).
  const std::set<std::string> with_kernels = {"uxSoftmaxV13", "uxLogSoftmaxV13", "uxHardSwish",
                                              "uxMatMul",     "uxDtypeCast",     "uxGelu",
                                              "uxSwish",      "uxMish",          "uxGlu",
                                              "uxNorm",       "uxLSTM",          "uxGRU",
                                              "uxReorg",      "uxLRN",           "uxActivation",
                                              "uxLayerNorm",  "uxRfftn",         "uxIRfftn",
                                              "uxRMSNorm",    "uxSoftmaxMask",   "uxMeanVarianceNormalization",
                                              "uxSDPAttention", "uxConvTransposePad", "uxRoiAlign",
                                              "uxWindow"};
  for (const char* op : kBuiltins) {
    SCOPED_TRACE(op);
    // Only uxProposal gets past this line, so it alone is held to the two "no kernel" messages. A
    // type whose kernel is removed has to leave the set above to be checked here.
    if (with_kernels.count(op)) continue;
    const auto node = make_node(op, {"x"}, {"y"}, "n");
    OrderedMap<std::string, Array> inters;
    EXPECT_TRUE(is_custom_op(op));
    EXPECT_EQ(error_of([&] { extend_infer(ir, node, {iota({1})}, inters, nullptr); }),
              std::string("no reference kernel for ") + op);
    EXPECT_EQ(error_of([&] { extend_shape_infer(ir, node, {{1}}, {DType::float32}); }),
              std::string("no shape inference for ") + op);
  }
  OrderedMap<std::string, Array> inters;
  const auto pseudo = make_node("Reshape_", {"x"}, {"y"}, "n");
  // Looks for the quoted type name only, so the rest of the message is free to change.
  EXPECT_NE(error_of([&] { extend_infer(ir, pseudo, {}, inters, nullptr); }).find("'Reshape_'"), std::string::npos);
}

// A user operator that appends a dimension of 2 and repeats its input along it.
class Twice : public PluginOp {
 public:
  std::string op_type() const override { return "uxTestTwice"; }
  // Needs no values, only shapes: {1, 3} becomes {1, 3, 2}. An unknown element type is passed on
  // as unknown, and at(0) throws if the node has no input.
  ShapeInferResult shape_infer(const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                               const std::vector<std::optional<DType>>& in_dtypes) override {
    DimList s = in_shapes.at(0);
    s.emplace_back(2);
    return {{s}, {in_dtypes.at(0)}};
  }
  // Hands back the first input unchanged and counts the call. The dispatch test therefore compares
  // the result with the {1, 3} input and not with the shape that shape_infer reports.
  std::vector<Array> compute(const onnx::NodeProto&, const std::vector<Array>& inputs) override {
    ++computed;
    return {inputs.at(0)};
  }
  int computed = 0;
};

TEST(Registry, UserOperatorIsDispatchedAndTypesTheGraph) {
  // The table is shared by the whole process, so sizes are compared with a starting value. Nothing
  // here removes an entry again, which is why each test registers names of its own.
  const size_t before = op_extensions().size();
  auto op = std::make_shared<Twice>();
  // The test keeps its own pointer to the operator, so that it can read the counter after the
  // dispatch. Registration also has to come before the graph below is built, because the graph's
  // shapes are read right after its construction.
  ASSERT_TRUE(register_op_extension(op->op_type(), plugin_op_extension(op)));
  ASSERT_EQ(op_extensions().size(), before + 1);
  EXPECT_EQ(std::prev(op_extensions().end())->first, "uxTestTwice");
  // Three refusals that return false without throwing: a type already registered, the pseudo type
  // Reshape_ and the standard type Conv. The size check after them shows that none left an entry
  // behind.
  EXPECT_FALSE(register_op_extension(op->op_type(), plugin_op_extension(op)));
  EXPECT_FALSE(register_op_extension("Reshape_", plugin_op_extension(op)));
  EXPECT_FALSE(register_op_extension("Conv", plugin_op_extension(op)));
  EXPECT_EQ(op_extensions().size(), before + 1);

  IRGraph ir(ModelBuilder()
                 .input("x", {{1, 3}})
                 .node("uxTestTwice", {"x"}, {"t"}, "tw")
                 .node("Sigmoid", {"t"}, {"y"}, "sg")
                 .output("y")
                 .build());
  EXPECT_TRUE(ir.has_op_extensions);
  EXPECT_EQ(ir.operands.at("t").shape, (DimList{1, 3, 2}));
  // Sigmoid keeps the shape of its input, so the trailing 2 shows that the shape from the user
  // operator reached the standard node after it.
  EXPECT_EQ(ir.operands.at("y").shape, (DimList{1, 3, 2}));

  OrderedMap<std::string, Array> inters;
  const auto out = extend_infer(ir, ir.node()[0], {iota({1, 3})}, inters, nullptr);
  // A count of 1 proves that this very object was called, and that building the graph did not run
  // compute.
  EXPECT_EQ(op->computed, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].equals(iota({1, 3})));
}

// Registrations from several threads while others look types up: every type lands once,
// and a lookup finds a type once its registration returned.
TEST(Registry, RegistrationsAndLookupsFromManyThreads) {
  const size_t before = op_extensions().size();
  auto op = std::make_shared<Twice>();
  constexpr int kWriters = 4, kTypes = 200;
  std::atomic<int> done = 0;
  // Threads only raise this flag, and the check is made once after the joins, on the main thread.
  std::atomic<bool> missed = false;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kTypes; ++i) {
        // The writer's number is part of the name, so no two threads try the same type and a
        // refusal cannot be a plain duplicate. Together they add 4 * 200 = 800 types.
        const std::string type = "uxTestMany" + std::to_string(w) + "_" + std::to_string(i);
        // The lookup runs in the thread that has just registered the type, with the other writers
        // still adding theirs.
        if (!register_op_extension(type, plugin_op_extension(op)) || !find_op_extension(type)) missed = true;
      }
      ++done;
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      // Readers keep looking up until the last writer has counted itself in done. Two of the names
      // are built in and Conv is refused by registration, so the right answers stay the same
      // however the table grows.
      while (done < kWriters)
        if (!find_op_extension("uxLayerNorm") || !is_custom_op("uxMatMul") || find_op_extension("Conv")) missed = true;
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(missed);
  EXPECT_EQ(op_extensions().size(), before + kWriters * kTypes);
  // The last name of the last writer, then a standard type and a pseudo type: all three kinds
  // count as reserved. The lower-case softmax below shows that the match is case-sensitive.
  EXPECT_TRUE(reserved_op_type("uxTestMany3_199"));
  EXPECT_TRUE(reserved_op_type("Softmax"));
  EXPECT_TRUE(reserved_op_type("Reshape_"));
  EXPECT_FALSE(reserved_op_type("softmax"));
}

TEST(Registry, UpsampleIsNoStandardTypeForRegistration) {
  auto op = std::make_shared<Twice>();
  // ONNX deprecated Upsample in opset 10. Unlike Conv, the name is free to be taken by a user
  // operator.
  EXPECT_TRUE(register_op_extension("Upsample", plugin_op_extension(op)));
}

TEST(Registry, GetShapeReadsValuesOnly) {
  onnx::TypeProto t;
  auto* s = t.mutable_tensor_type()->mutable_shape();
  s->add_dim()->set_dim_value(1);
  s->add_dim()->set_dim_param("N");
  s->add_dim()->set_dim_value(0);
  s->add_dim()->set_dim_value(224);
  // Only a positive value counts as known: the symbolic N and the 0 both come back as unknown,
  // while 1 and 224 are kept.
  EXPECT_EQ(_get_shape(t), (DimList{1, std::nullopt, std::nullopt, 224}));
  onnx::TypeProto no_shape;
  no_shape.mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  EXPECT_EQ(_get_shape(no_shape), DimList{});
}

TEST(NodeAttr, FirstOfTheNameAsAPlainValue) {
  onnx::AttributeProto strs;
  strs.set_name("names");
  strs.set_type(onnx::AttributeProto::STRINGS);
  strs.add_strings("a");
  // A byte that is not valid UTF-8. Inside a string list it is returned as it stands, whereas a
  // single string attribute with such bytes throws, as checked at the end of this test.
  strs.add_strings("\xff");
  onnx::AttributeProto floats;
  floats.set_name("scales");
  floats.set_type(onnx::AttributeProto::FLOATS);
  floats.add_floats(0.5f);
  floats.add_floats(2.0f);
  onnx::AttributeProto tensor;
  tensor.set_name("value");
  tensor.set_type(onnx::AttributeProto::TENSOR);
  tensor.mutable_t()->set_name("t0");
  const auto node = make_node("uxUser", {"x"}, {"y"}, "u",
                              {attr("axis", int64_t{-1}), attr("axis", int64_t{3}), attr("mode", "nearest"),
                               attr("empty", ""), strs, floats, tensor});

  EXPECT_EQ(std::get<int64_t>(get_node_attr(node, "axis")), -1);
  EXPECT_EQ(std::get<std::string>(get_node_attr(node, "mode")), "nearest");
  EXPECT_EQ(std::get<std::string>(get_node_attr(node, "empty")), "");
  EXPECT_EQ(std::get<std::vector<std::string>>(get_node_attr(node, "names")), (std::vector<std::string>{"a", "\xff"}));
  EXPECT_EQ(std::get<std::vector<double>>(get_node_attr(node, "scales")), (std::vector<double>{0.5, 2.0}));
  // The tensor comes back as a pointer into the node, not as a copy, so it is valid only while the
  // node lives. Index 6 is its place in the attribute list above, counting both axis entries.
  EXPECT_EQ(std::get<const onnx::TensorProto*>(get_node_attr(node, "value")), &node.attribute(6).t());
  // Names are case-sensitive, and a missing attribute gives none where a malformed one throws.
  EXPECT_TRUE(is_none(get_node_attr(node, "Axis")));
  EXPECT_TRUE(is_none(get_node_attr(make_node("uxUser", {}, {}), "axis")));

  const auto bad = make_node("uxUser", {}, {}, "u", {attr("mode", "\xff\xfe")});
  EXPECT_THROW(get_node_attr(bad, "mode"), ValueError);
  // Has a name but no type, so there is no way to tell which field holds its value.
  onnx::AttributeProto untyped;
  untyped.set_name("odd");
  EXPECT_THROW(get_node_attr(make_node("uxUser", {}, {}, "u", {untyped}), "odd"), ValueError);
}

}  // namespace
}  // namespace vexa
