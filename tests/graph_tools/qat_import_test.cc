// The import of fake-quantised models: records of QuantizeLinear / DequantizeLinear nodes,
// their merging, and whole imports of small graphs checked for their table, their node
// list, a sound model and outputs within one quantisation step of the Q/DQ graph.
#include "vexa/qat_import/qat_import.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/checker.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "../common/node_listing.h"
#include "../common/quant_record.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Hooks : ::testing::Environment {
  void SetUp() override { install_op_extension_hooks(); }
};
const auto* const kHooks = ::testing::AddGlobalTestEnvironment(new Hooks);

std::string dtype(const QuantTab& t, const std::string& n) { return get_text(t.at(n), qkey::dtype, n); }
Doubles reals(const QuantTab& t, const std::string& n, std::string_view k) { return get_reals(t.at(n), k, n); }
Ints ints(const QuantTab& t, const std::string& n, std::string_view k) { return get_ints(t.at(n), k, n); }

// A Q/DQ pair node list over `x` with scalar scale `s` and zero point `z`.
onnx::NodeProto q_node(const std::string& x, const std::string& s, const std::string& z, const std::string& y,
                       const std::string& name) {
  return make_node("QuantizeLinear", {x, s, z}, {y}, name);
}

TEST(QatRecords, FromTheNodeParameters) {
  struct Case {
    Array zp;
    Ints want_zp;
    Doubles want_min, want_max;
  };
  const std::vector<Case> cases = {
      {Array::scalar(uint8_t{130}), {2}, {-65.0}, {62.5}},
      {Array::scalar(int8_t{-3}), {-3}, {-62.5}, {65.0}},
      {Array::scalar(uint8_t{0}), {-128}, {0.0}, {127.5}},
      {Array::scalar(uint8_t{255}), {127}, {-127.5}, {0.0}},
  };
  for (const Case& c : cases) {
    auto ir = ModelBuilder()
                  .input("x", {4})
                  .init("s", Array::scalar(0.5f))
                  .init("z", c.zp)
                  .node(q_node("x", "s", "z", "y", "q"))
                  .output("y", {4}, c.zp.dtype())
                  .ir();
    QuantTab tab;
    create_q_par(*ir, ir->node().Get(0), tab);
    ASSERT_TRUE(tab.contains("y"));
    EXPECT_EQ(get_text(tab.at("y"), qkey::name), "y");
    EXPECT_EQ(dtype(tab, "y"), "int8");
    EXPECT_EQ(reals(tab, "y", qkey::scale), Doubles{0.5});
    EXPECT_EQ(ints(tab, "y", qkey::zero_point), c.want_zp);
    EXPECT_EQ(reals(tab, "y", qkey::min), c.want_min);
    EXPECT_EQ(reals(tab, "y", qkey::max), c.want_max);
  }
  // Per channel: four entries; a node of another type changes nothing; a computed scale stops.
  auto ir = ModelBuilder()
                .input("x", {4, 2})
                .init("s", floats({0.1f, 0.2f, 0.3f, 0.4f}))
                .init("z", Array::from_vector(std::vector<uint8_t>{128, 128, 128, 128}))
                .node("DequantizeLinear", {"x", "s", "z"}, {"y"}, "d")
                .node("Relu", {"y"}, {"r"}, "relu")
                .node("QuantizeLinear", {"r", "r", "z"}, {"bad"}, "q")
                .output("bad", {4, 2}, DType::uint8)
                .ir();
  QuantTab tab;
  create_q_par(*ir, ir->node().Get(0), tab);
  EXPECT_EQ(ints(tab, "x", qkey::zero_point), (Ints{0, 0, 0, 0}));
  EXPECT_EQ(reals(tab, "x", qkey::scale).size(), 4u);
  create_q_par(*ir, ir->node().Get(1), tab);
  EXPECT_EQ(tab.size(), 1u);
  EXPECT_THAT(error_of([&] { create_q_par(*ir, ir->node().Get(2), tab); }), HasSubstr("scale of 'q'"));
}

TEST(QatRecords, MergeIntoPlaceholdersAndConflicts) {
  const QuantRecord arriving =
      quant_record("q", {.min = Doubles{-1.0}, .max = Doubles{1.0}, .scale = Doubles{0.0078}, .zero_point = Ints{0}});
  // Float and integer placeholders take the five keys and keep their name.
  for (const char* dt : {"float16", "int8"}) {
    QuantRecord par;
    set_text(par, qkey::name, "t");
    set_text(par, qkey::dtype, dt);
    update_par(par, arriving);
    EXPECT_EQ(get_text(par, qkey::name), "t");
    EXPECT_EQ(get_text(par, qkey::dtype), "int8");
    EXPECT_EQ(get_reals(par, qkey::scale), Doubles{0.0078});
    EXPECT_EQ(get_reals(par, qkey::min), Doubles{-1.0});
  }
  // Equal ranges change nothing; a different one empties scale and zero point only.
  QuantRecord held = arriving;
  update_par(held, arriving);
  EXPECT_EQ(get_reals(held, qkey::scale), Doubles{0.0078});
  QuantRecord other = arriving;
  set_reals(other, qkey::min, {-2.0});
  update_par(held, other);
  EXPECT_TRUE(is_empty_list(held, qkey::scale));
  EXPECT_TRUE(is_empty_list(held, qkey::zero_point));
  EXPECT_EQ(get_reals(held, qkey::min), Doubles{-1.0});
  EXPECT_EQ(get_reals(held, qkey::max), Doubles{1.0});
}

// Quantised constants come back as float32 values and their records as int8 with ranges.
TEST(QatImport, QuantisedConstantsAndTheirRecords) {
  auto ir = ModelBuilder()
                .input("x", {3})
                .init("c", Array::from_vector(std::vector<uint8_t>{0, 128, 255}))
                .init("k", Array::from_vector(std::vector<int8_t>{-4, 4, 8, -8, 1, 2}, {2, 3}))
                .init("f", floats({1.0f, 2.0f, 3.0f}))
                .node("Add", {"x", "f"}, {"b"}, "add")
                .node("Add", {"b", "c"}, {"d"}, "add_c")
                .node("Add", {"d", "k"}, {"e"}, "add_k")
                .output("e", {2, 3})
                .ir();
  QuantTab tab;
  tab.insert_or_assign("c", quant_record("c", {.dtype = "uint8", .scale = Doubles{0.5}, .zero_point = Ints{128}}));
  tab.insert_or_assign("k", quant_record("k", {.scale = Doubles{0.25, 0.5, 1.0}, .zero_point = Ints{0, 1, 2}}));
  tab.insert_or_assign("f", quant_record("f", {.scale = Doubles{1.0}, .zero_point = Ints{0}}));
  tab.insert_or_assign("gone", quant_record("gone", {.scale = Doubles{1.0}, .zero_point = Ints{0}}));
  QuantTab* const held = &tab;
  EXPECT_EQ(elimate_quant_node2(*ir, tab), 0);
  EXPECT_EQ(held, &tab);
  EXPECT_EQ(ir->get_const("c")->to_vector<float>(), (std::vector<float>{-64.0f, 0.0f, 63.5f}));
  EXPECT_EQ(ir->get_const("k")->to_vector<float>(), (std::vector<float>{-1.0f, 1.5f, 6.0f, -2.0f, 0.0f, 0.0f}));
  EXPECT_EQ(ir->get_const("f")->to_vector<float>(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(ints(tab, "c", qkey::zero_point), Ints{0});
  EXPECT_EQ(reals(tab, "c", qkey::min), Doubles{-64.0});
  EXPECT_EQ(reals(tab, "c", qkey::max), Doubles{63.5});
  // The record of no tensor of the graph is gone before the phases.
  EXPECT_THAT(listing(*ir), ElementsAre("Add(x,f -> b)", "Add(b,c -> d)", "Add(d,k -> e)"));
  EXPECT_FALSE(tab.contains("gone"));
}

// x -> Q -> DQ -> Conv(w int8 per channel, recorded) -> a -> Q -> DQ -> Relu -> AveragePool -> Q -> DQ -> y
onnx::ModelProto conv_relu_qdq(Array zp) {
  const DType zt = zp.dtype();
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("s0", Array::scalar(0.02f))
      .init("s1", Array::scalar(0.05f))
      .init("z", zp)
      .init("w", Array::from_vector(std::vector<int8_t>{10, -20, 30, 40, -50, 60}, {3, 2, 1, 1}))
      .node(q_node("x", "s0", "z", "xq", "q0"))
      .node("DequantizeLinear", {"xq", "s0", "z"}, {"xd"}, "d0")
      .node("Conv", {"xd", "w"}, {"a"}, "conv")
      .node(q_node("a", "s1", "z", "aq", "q1"))
      .node("DequantizeLinear", {"aq", "s1", "z"}, {"ad"}, "d1")
      .node("Relu", {"ad"}, {"r"}, "relu")
      .node("AveragePool", {"r"}, {"p"}, "pool", {attr("kernel_shape", {2, 2})})
      .node(q_node("p", "s1", "z", "pq", "q2"))
      .node("DequantizeLinear", {"pq", "s1", "z"}, {"y"}, "d2")
      .output("y", std::vector<int64_t>{1, 3, 3, 3})
      .value_info("xq", std::vector<int64_t>{1, 2, 4, 4}, zt)
      .build_inferred();
}

// The imported model with its conversions read as Identity.
onnx::ModelProto conversions_as_identity(const IRGraph& ir) {
  onnx::ModelProto m = ir.model;
  for (auto& n : *m.mutable_graph()->mutable_node())
    if (n.op_type() == "uxDtypeCast") {
      n.set_op_type("Identity");
      n.clear_attribute();
    }
  return m;
}

// The imported graph with every per-tensor int8 record of a node output applied as fake
// quantisation (a Q/DQ pair behind the producer), conversions read as Identity.
std::vector<Array> fake_quantised(const IRGraph& ir, const QuantTab& tab, const SessionFeed& feed) {
  onnx::ModelProto m = conversions_as_identity(ir);
  onnx::GraphProto& g = *m.mutable_graph();
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (onnx::NodeProto n : g.node()) {
    std::vector<onnx::NodeProto> after;
    for (int j = 0; j < n.output_size(); ++j) {
      const std::string o = n.output(j);
      auto it = tab.find(o);
      if (it == tab.end() || get_text(it->second, qkey::dtype) != "int8") continue;
      const Doubles s = get_reals(it->second, qkey::scale);
      const Ints z = get_ints(it->second, qkey::zero_point);
      if (s.size() != 1 || z.size() != 1) continue;
      onnx::TensorProto* st = g.add_initializer();
      *st = to_tensor_proto(Array::scalar(static_cast<float>(s[0])), o + "_fq_s");
      onnx::TensorProto* zt = g.add_initializer();
      *zt = to_tensor_proto(Array::scalar(static_cast<int8_t>(z[0])), o + "_fq_z");
      n.set_output(j, o + "_fq_raw");
      after.push_back(
          make_node("QuantizeLinear", {o + "_fq_raw", o + "_fq_s", o + "_fq_z"}, {o + "_fq_q"}, o + "_fq_Q"));
      after.push_back(make_node("DequantizeLinear", {o + "_fq_q", o + "_fq_s", o + "_fq_z"}, {o}, o + "_fq_D"));
    }
    *nodes.Add() = n;
    for (auto& a : after) *nodes.Add() = a;
  }
  *g.mutable_node() = nodes;
  g.clear_value_info();
  IRGraph fq(m, IRGraphOptions{});
  return Session(fq).run(feed);
}

// The imported graph passes the ONNX checker (conversions read as Identity) and, fake-
// quantised from its table, stays within `step` of the Q/DQ graph's outputs.
void expect_sound_and_within_a_step(const IRGraph& ir, const QuantTab& tab, const SessionFeed& feed,
                                    const std::vector<Array>& want, double step) {
  EXPECT_NO_THROW(onnx::checker::check_model(conversions_as_identity(ir)));
  const std::vector<Array> got = fake_quantised(ir, tab, feed);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    const std::vector<float> g = got[k].to_vector<float>(), w = want[k].to_vector<float>();
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], w[i], step + 1e-6) << k << ":" << i;
  }
}

TEST(QatImport, ConvReluPoolBetweenQdqPairs) {
  for (const Array& zp : {Array::scalar(int8_t{0}), Array::scalar(uint8_t{128})}) {
    const onnx::ModelProto model = conv_relu_qdq(zp);
    auto ir = std::make_unique<IRGraph>(model, IRGraphOptions{});
    const SessionFeed feed = seeded_feed(*ir, 7);
    // The reference reads the weights as their real values.
    onnx::ModelProto ref_model = model;
    for (auto& t : *ref_model.mutable_graph()->mutable_initializer())
      if (t.name() == "w")
        t = to_tensor_proto(Array::from_vector(std::vector<float>{0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f}, {3, 2, 1, 1}),
                            "w");
    IRGraph ref(ref_model, IRGraphOptions{});
    const std::vector<Array> want = Session(ref).run(feed);
    QuantTab tab;
    tab.insert_or_assign("w", quant_record("w", {.scale = Doubles{0.01}, .zero_point = Ints{0}}));
    ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
    // The inner pairs go; the pair on the graph input and the one on the graph output become
    // conversions.
    EXPECT_THAT(listing(*ir), ElementsAre("uxDtypeCast(x -> xq float16>int8)", "Conv(xq,w -> a)", "Relu(a -> r)",
                                          "AveragePool(r -> p)", "uxDtypeCast(p -> y int8>float16)"))
        << ::testing::PrintToString(listing(*ir));
    // Records equal the nodes' scales and zero points.
    for (const char* t : {"xq"}) {
      EXPECT_EQ(reals(tab, t, qkey::scale), Doubles{double(0.02f)}) << t;
      EXPECT_EQ(ints(tab, t, qkey::zero_point), Ints{0}) << t;
    }
    for (const char* t : {"a", "r", "p"}) {
      EXPECT_EQ(dtype(tab, t), "int8") << t;
      EXPECT_EQ(reals(tab, t, qkey::scale), Doubles{double(0.05f)}) << t;
      EXPECT_EQ(ints(tab, t, qkey::zero_point), Ints{0}) << t;
    }
    EXPECT_EQ(dtype(tab, "x"), "float16");
    EXPECT_EQ(reals(tab, "x", qkey::min), Doubles{-128 * double(0.02f)});
    EXPECT_EQ(dtype(tab, "y"), "float16");
    EXPECT_EQ(ir->get_const("w")->dtype(), DType::float32);
    for (const auto& [k, v] : tab) EXPECT_FALSE(has_key(v, "node")) << k;
    expect_sound_and_within_a_step(*ir, tab, feed, want, 0.05);
  }
}

// x -> Q/DQ -> Conv(w through a per-channel Q/DQ pair, axis 0) -> a -> Q/DQ -> y: the
// weight pair becomes the weight's per-channel record.
TEST(QatImport, PerChannelConvWeightsThroughQdq) {
  const Doubles sw{0.01, 0.02, 0.04};
  const std::vector<float> w{0.1f, -0.2f, 0.3f, 0.44f, -0.52f, 0.6f};  // on each channel's grid
  const onnx::ModelProto model =
      ModelBuilder(13)
          .input("x", std::vector<int64_t>{1, 2, 4, 4})
          .init("s0", Array::scalar(0.02f))
          .init("s1", Array::scalar(0.05f))
          .init("z", Array::scalar(int8_t{0}))
          .init("w", Array::from_vector(w, {3, 2, 1, 1}))
          .init("sw", Array::from_vector(std::vector<float>{0.01f, 0.02f, 0.04f}))
          .init("zw", Array::from_vector(std::vector<int8_t>{0, 0, 0}))
          .node(q_node("x", "s0", "z", "xq", "q0"))
          .node("DequantizeLinear", {"xq", "s0", "z"}, {"xd"}, "d0")
          .node("QuantizeLinear", {"w", "sw", "zw"}, {"wq"}, "qw", {attr("axis", int64_t{0})})
          .node("DequantizeLinear", {"wq", "sw", "zw"}, {"wd"}, "dw", {attr("axis", int64_t{0})})
          .node("Conv", {"xd", "wd"}, {"a"}, "conv")
          .node(q_node("a", "s1", "z", "aq", "q1"))
          .node("DequantizeLinear", {"aq", "s1", "z"}, {"y"}, "d1")
          .output("y", std::vector<int64_t>{1, 3, 4, 4})
          .build_inferred();
  auto ir = std::make_unique<IRGraph>(model, IRGraphOptions{});
  const SessionFeed feed = seeded_feed(*ir, 11);
  IRGraph ref(model, IRGraphOptions{});
  const std::vector<Array> want = Session(ref).run(feed);
  QuantTab tab;
  ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
  const std::vector<std::string> nodes = listing(*ir);
  EXPECT_THAT(nodes, ::testing::Contains(::testing::HasSubstr("Conv(xq,")));
  for (const std::string& n : nodes) EXPECT_THAT(n, ::testing::Not(HasSubstr("Linear"))) << n;
  // The Conv's weight carries the pair's three scales and zero points.
  std::string wn;
  for (const onnx::NodeProto& n : ir->node())
    if (n.op_type() == "Conv") wn = n.input(1);
  ASSERT_FALSE(wn.empty()) << ::testing::PrintToString(nodes);
  EXPECT_EQ(dtype(tab, wn), "int8");
  const Doubles got = reals(tab, wn, qkey::scale);
  ASSERT_EQ(got.size(), 3u);
  for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], sw[c], 1e-9) << c;
  EXPECT_EQ(ints(tab, wn, qkey::zero_point), (Ints{0, 0, 0}));
  expect_sound_and_within_a_step(*ir, tab, feed, want, 0.05);
}

// x -> Q/DQ -> Split -> (Relu | Neg) -> Q/DQ each -> Concat -> Q/DQ -> y.
TEST(QatImport, SplitAndConcatBranches) {
  const onnx::ModelProto model = ModelBuilder(13)
                                     .input("x", std::vector<int64_t>{4})
                                     .init("s", Array::scalar(0.05f))
                                     .init("s2", Array::scalar(0.1f))
                                     .init("z", Array::scalar(uint8_t{128}))
                                     .node(q_node("x", "s", "z", "xq", "q0"))
                                     .node("DequantizeLinear", {"xq", "s", "z"}, {"xd"}, "d0")
                                     .node("Split", {"xd"}, {"p", "n"}, "split", {attr("axis", int64_t{0})})
                                     .node("Relu", {"p"}, {"pr"}, "relu")
                                     .node("Neg", {"n"}, {"nn"}, "neg")
                                     .node(q_node("nn", "s2", "z", "nq", "q1"))
                                     .node("DequantizeLinear", {"nq", "s2", "z"}, {"nd"}, "d1")
                                     .node("Concat", {"pr", "nd"}, {"c"}, "concat", {attr("axis", int64_t{0})})
                                     .node(q_node("c", "s2", "z", "cq", "q2"))
                                     .node("DequantizeLinear", {"cq", "s2", "z"}, {"y"}, "d2")
                                     .output("y", std::vector<int64_t>{4})
                                     .build_inferred();
  auto ir = std::make_unique<IRGraph>(model, IRGraphOptions{});
  const SessionFeed feed = seeded_feed(*ir, 3);
  IRGraph ref(model, IRGraphOptions{});
  const std::vector<Array> want = Session(ref).run(feed);
  QuantTab tab;
  ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
  EXPECT_THAT(listing(*ir), ElementsAre("uxDtypeCast(x -> xq float16>int8)", "Split(xq -> p,n)", "Relu(p -> pr)",
                                        "Neg(n -> nn)", "Concat(pr,nn -> c)", "uxDtypeCast(c -> y int8>float16)"));
  // The Split's outputs take its input's parameters, the Concat's inputs those of its output
  // where nothing else gave them any (the walk below a Split goes on only through the
  // readers of its last output, here a Neg).
  for (const char* t : {"xq", "p", "n"}) EXPECT_EQ(reals(tab, t, qkey::scale), Doubles{double(0.05f)}) << t;
  for (const char* t : {"pr", "nn", "c"}) EXPECT_EQ(reals(tab, t, qkey::scale), Doubles{double(0.1f)}) << t;
  for (const char* t : {"xq", "p", "nn", "c"}) EXPECT_EQ(ints(tab, t, qkey::zero_point), Ints{0}) << t;
  expect_sound_and_within_a_step(*ir, tab, feed, want, 0.1);
}

// idx -> Gather(int8 table) -> DQ -> Relu -> Q/DQ -> y: the table comes back as real values.
TEST(QatImport, GatherOverAnInt8Table) {
  const onnx::ModelProto model =
      ModelBuilder(13)
          .input("idx", std::vector<int64_t>{3}, DType::int64)
          .init("t", Array::from_vector(std::vector<int8_t>{-100, -5, 0, 7, 20, 60, 90, 127}, {4, 2}), false)
          .init("s", Array::scalar(0.02f))
          .init("z", Array::scalar(int8_t{4}))
          .node("Gather", {"t", "idx"}, {"g"}, "gather", {attr("axis", int64_t{0})})
          .node("DequantizeLinear", {"g", "s", "z"}, {"gd"}, "d0")
          .node("Relu", {"gd"}, {"r"}, "relu")
          .node(q_node("r", "s", "z", "rq", "q1"))
          .node("DequantizeLinear", {"rq", "s", "z"}, {"y"}, "d1")
          .output("y", std::vector<int64_t>{3, 2})
          .build_inferred();
  auto ir = std::make_unique<IRGraph>(model, IRGraphOptions{});
  const SessionFeed feed = seeded_feed(*ir, 5);
  IRGraph ref(model, IRGraphOptions{});
  const std::vector<Array> want = Session(ref).run(feed);
  QuantTab tab;
  ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
  EXPECT_THAT(listing(*ir), ElementsAre("Gather(t,idx -> g)", "Relu(g -> r)", "uxDtypeCast(r -> y int8>float16)"));
  const std::vector<float> table = ir->get_const("t")->to_vector<float>();
  const std::vector<int> q = {-100, -5, 0, 7, 20, 60, 90, 127};
  ASSERT_EQ(table.size(), q.size());
  for (size_t i = 0; i < q.size(); ++i) EXPECT_FLOAT_EQ(table[i], static_cast<float>((q[i] - 4) * double(0.02f)));
  EXPECT_EQ(reals(tab, "t", qkey::scale), Doubles{double(0.02f)});
  EXPECT_EQ(ints(tab, "t", qkey::zero_point), Ints{4});
  EXPECT_EQ(get_text(tab.at("t"), qkey::name), "t");
  expect_sound_and_within_a_step(*ir, tab, feed, want, 0.02);
}

// Two fake-quantisation pairs of different ranges around one Relu: the tensors both reach
// lose their scale and zero point, the pairs stay as conversions, and the conversions around
// the Relu go, leaving it between the two int8 tensors.
TEST(QatImport, ConflictingParameters) {
  const onnx::ModelProto model = ModelBuilder(13)
                                     .input("x", std::vector<int64_t>{4})
                                     .init("s1", Array::scalar(0.1f))
                                     .init("s2", Array::scalar(0.2f))
                                     .init("z", Array::scalar(int8_t{0}))
                                     .node("Neg", {"x"}, {"a"}, "neg")
                                     .node(q_node("a", "s1", "z", "aq", "q1"))
                                     .node("DequantizeLinear", {"aq", "s1", "z"}, {"ad"}, "d1")
                                     .node("Relu", {"ad"}, {"r"}, "relu")
                                     .node(q_node("r", "s2", "z", "rq", "q2"))
                                     .node("DequantizeLinear", {"rq", "s2", "z"}, {"rd"}, "d2")
                                     .node("Neg", {"rd"}, {"y"}, "neg_y")
                                     .output("y", std::vector<int64_t>{4})
                                     .build_inferred();
  auto ir = std::make_unique<IRGraph>(model, IRGraphOptions{});
  const SessionFeed feed = seeded_feed(*ir, 9);
  IRGraph ref(model, IRGraphOptions{});
  const std::vector<Array> want = Session(ref).run(feed);
  QuantTab tab;
  ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
  EXPECT_THAT(listing(*ir), ElementsAre("Neg(x -> a)", "uxDtypeCast(a -> aq float16>int8)", "Relu(aq -> rq)",
                                        "uxDtypeCast(rq -> rd int8>float16)", "Neg(rd -> y)"));
  EXPECT_EQ(reals(tab, "aq", qkey::scale), Doubles{double(0.1f)});
  EXPECT_EQ(reals(tab, "rq", qkey::scale), Doubles{double(0.2f)});
  EXPECT_EQ(dtype(tab, "a"), "float16");
  EXPECT_EQ(reals(tab, "a", qkey::min), reals(tab, "aq", qkey::min));
  EXPECT_FALSE(tab.contains("ad"));
  EXPECT_FALSE(tab.contains("r"));
  expect_sound_and_within_a_step(*ir, tab, feed, want, 0.2);
}

// Between the removal and the rebuild the neighbour queries answer from the tables as they
// stood: after the pairs behind the Relu are gone, the tables still list the removed Q as a
// reader of its output, so the Relu has two readers and its conversions stay (a refresh of
// the tables would find one and remove them).
TEST(QatImport, NeighbourQueriesAnswerFromTheTablesOfTheLastRebuild) {
  auto ir = ModelBuilder(13)
                .input("x", std::vector<int64_t>{4})
                .init("s", Array::scalar(0.1f))
                .init("z", Array::scalar(int8_t{0}))
                .node(q_node("x", "s", "z", "xq", "q0"))
                .node("DequantizeLinear", {"xq", "s", "z"}, {"xd"}, "d0")
                .node("Relu", {"xd"}, {"r"}, "relu")
                .node(q_node("r", "s", "z", "rq", "q1"))
                .node("DequantizeLinear", {"rq", "s", "z"}, {"rd"}, "d1")
                .node(q_node("rd", "s", "z", "rq2", "q2"))
                .node("DequantizeLinear", {"rq2", "s", "z"}, {"y"}, "d2")
                .output("y", std::vector<int64_t>{4})
                .ir();
  QuantTab tab;
  ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
  EXPECT_THAT(listing(*ir),
              ElementsAre("uxDtypeCast(x -> xq float16>int8)", "Relu(xq -> r)", "uxDtypeCast(r -> y int8>float16)"));
  EXPECT_NO_THROW(onnx::checker::check_model(conversions_as_identity(*ir)));
}

// The import's first pass takes out a Cast that keeps the element type (float32 to float32
// between two pairs), so the pairs around it meet.
TEST(QatImport, CastsToTheirOwnTypeGoFirst) {
  auto ir = ModelBuilder(13)
                .input("x", std::vector<int64_t>{4})
                .init("s", Array::scalar(0.1f))
                .init("z", Array::scalar(int8_t{0}))
                .node(q_node("x", "s", "z", "xq", "q0"))
                .node("DequantizeLinear", {"xq", "s", "z"}, {"xd"}, "d0")
                .node("Cast", {"xd"}, {"xc"}, "cast", {attr("to", kF)})
                .node("Relu", {"xc"}, {"r"}, "relu")
                .node(q_node("r", "s", "z", "rq", "q1"))
                .node("DequantizeLinear", {"rq", "s", "z"}, {"y"}, "d1")
                .output("y", std::vector<int64_t>{4})
                .ir();
  QuantTab tab;
  ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
  EXPECT_THAT(listing(*ir),
              ElementsAre("uxDtypeCast(x -> xq float16>int8)", "Relu(xq -> r)", "uxDtypeCast(r -> y int8>float16)"))
      << ::testing::PrintToString(listing(*ir));
}

// The graph boundary: a Q writing a graph output read by nothing hands the name to its
// producer; one whose input is also read elsewhere stays and becomes a conversion.
TEST(QatImport, QuantizeLinearOnAGraphOutput) {
  struct Case {
    bool input_read_elsewhere;
    std::vector<std::string> nodes;
  };
  const std::vector<Case> cases = {
      {false, {"Relu(r -> ri)", "Relu(ri -> y)"}},
      // The float side of the kept node computes in float16 behind a conversion.
      {true,
       {"Relu(r -> ri)", "uxDtypeCast(ri -> ri__float16 int8>float16)", "Relu(ri__float16 -> a)",
        "uxDtypeCast(a -> y float16>int8)", "Neg(a -> n)"}},
  };
  for (const Case& c : cases) {
    ModelBuilder b(13);
    b.input("r", {4})
        .init("s", Array::scalar(0.1f))
        .init("z", Array::scalar(int8_t{0}))
        .node("Relu", {"r"}, {"ri"}, "relu0")
        .node("Relu", {"ri"}, {"a"}, "relu")
        .node(q_node("a", "s", "z", "y", "q"))
        .output("y", {4}, DType::int8);
    if (c.input_read_elsewhere) b.node("Neg", {"a"}, {"n"}, "neg").output("n", {4});
    auto ir = b.ir();
    QuantTab tab;
    tab.insert_or_assign("r", quant_record("r", {.scale = Doubles{double(0.1f)}, .zero_point = Ints{0}}));
    ASSERT_EQ(elimate_quant_node2(*ir, tab), 0);
    EXPECT_EQ(listing(*ir), c.nodes);
    // The graph output is float32 again and keeps its name.
    EXPECT_EQ(ir->graph().output(0).name(), "y");
    EXPECT_EQ(ir->graph().output(0).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
    EXPECT_EQ(reals(tab, "y", qkey::scale), Doubles{double(0.1f)});
  }
}

}  // namespace
}  // namespace vexa
