// The session over the intermediate graph: weights from the graph's store, one-layer
// models, the registry's kernels with their internal tensors.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using test::attr;
using test::floats;
using test::kUntyped;
using test::ModelBuilder;

std::vector<float> values(const Array& a) { return a.to_vector<float>(); }

// x (1, K) @ w (K, 2) + b, with w over the 1 MB from which the graph holds a constant in
// its store.
constexpr int64_t kK = 140000;

Array weights(float scale) {
  std::vector<float> w(static_cast<size_t>(kK * 2));
  for (int64_t i = 0; i < kK; ++i) {
    w[static_cast<size_t>(2 * i)] = scale;
    w[static_cast<size_t>(2 * i + 1)] = -scale;
  }
  return Array::from_vector(w, {kK, 2});
}

std::unique_ptr<IRGraph> graph() {
  ModelBuilder b(17);
  b.input("x", {1, kK}, DType::float32).init("w", weights(1), false).init("b", floats({10, 20}, {2}), false);
  b.output("y", kUntyped);
  b.node("MatMul", {"x", "w"}, {"m"}, "mm");
  b.node("Add", {"m", "b"}, {"y"}, "add");
  IRGraphOptions o;
  o.initializer_dat = std::make_shared<WeightStore>();
  auto ir = std::make_unique<IRGraph>(b.model, o);
  ir->set_const("w", weights(1));
  return ir;
}

Array ones() { return Array::from_vector(std::vector<float>(static_cast<size_t>(kK), 1.0f), {1, kK}); }

// The one-layer model of the MatMul node, its weight copied without data as the graph's
// layer models hold it.
onnx::ModelProto matmul_layer(const IRGraph& ir) {
  onnx::ModelProto m;
  *m.mutable_opset_import() = ir.model.opset_import();
  auto* g = m.mutable_graph();
  *g->add_node() = ir.node().Get(0);
  for (const auto& v : ir.graph().input())
    if (v.name() == "x" || v.name() == "w") *g->add_input() = v;
  for (const auto& t : ir.graph().initializer())
    if (t.name() == "w") *g->add_initializer() = t;
  g->add_output()->set_name("m");
  return m;
}

TEST(GraphSession, RunsTheGraphAndItsLayersOnTheStoredWeights) {
  auto ir = graph();
  ASSERT_TRUE(ir->initializer_dat->count("w"));
  const Session whole(*ir);
  ASSERT_EQ(whole.get_inputs().size(), 1u);
  EXPECT_EQ(whole.get_inputs()[0].name, "x");
  EXPECT_EQ(whole.get_inputs()[0].type, "tensor(float)");
  EXPECT_EQ(whole.get_outputs()[0].name, "y");
  const std::vector<Array> r = whole.run({{"x", ones()}});
  EXPECT_EQ(values(r[0]), (std::vector<float>{kK + 10, -kK + 20}));

  const onnx::ModelProto layer = matmul_layer(*ir);
  const Session before(*ir, layer, /*forbit_release=*/true);
  EXPECT_EQ(before.get_node0_name(), "mm");
  ir->set_const("w", weights(2));  // reaches sessions made from now on only
  const Session after(*ir, layer);
  EXPECT_EQ(values(before.run({{"x", ones()}})[0]), (std::vector<float>{kK, -kK}));
  EXPECT_EQ(values(after.run({{"x", ones()}})[0]), (std::vector<float>{2 * kK, -2 * kK}));
  // A fed constant replaces the stored one for the run.
  EXPECT_EQ(values(after.run({{"x", ones()}, {"w", weights(3)}})[0]), (std::vector<float>{3 * kK, -3 * kK}));
}

// A graph holding its weights in the model: raw data, typed data and an empty one.
// Sessions over it (plain and observable) decode them from the graph's own tensors: the
// results are those of an evaluator given the whole model, and the graph's model is the
// same message afterwards, its initializers back in their order.
TEST(GraphSession, WeightsHeldInTheModelAreReadFromTheGraphItself) {
  ModelBuilder b(17);
  b.input("x", {1, 3}, DType::float32)
      .init("w", floats({1, 2, 3, 4, 5, 6}, {3, 2}), false)
      .init("b", floats({10, 20}, {2}), false, TensorStorage::typed)
      .init("none", Array(DType::float32, {1, 0}), false)
      .output("y", kUntyped)
      .node("MatMul", {"x", "w"}, {"m"}, "mm")
      .node("Add", {"m", "b"}, {"a"}, "add")
      .node("Concat", {"a", "none"}, {"y"}, "cat", {attr("axis", int64_t{1})});
  IRGraph ir(b.model);
  const std::string before = ir.model.SerializeAsString();
  const Array x = floats({1, -1, 2}, {1, 3});
  const std::vector<float> want = values(session::Evaluator(ir.model).run({{"x", x}})[0]);
  ASSERT_EQ(want, (std::vector<float>{1 - 3 + 10 + 10, 2 - 4 + 12 + 20}));
  const Session plain(ir);
  const Session observed = Session::observable(ir);
  EXPECT_EQ(ir.model.SerializeAsString(), before);
  EXPECT_EQ(values(plain.run({{"x", x}})[0]), want);
  EXPECT_EQ(values(observed.run_observed({{"x", x}}, [](const session::ObservedValue&, bool) {})[0]), want);
  EXPECT_EQ(ir.get_const("w")->to_vector<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// uxTestInter: y = x + 1; records x * 3 in the internal map under its "q_inter" attribute
// and the size of the quantisation table it was given (-1: none).
void register_inter_op() {
  static const bool once = [] {
    OpExtension e;
    e.infer = [](IRGraph&, const onnx::NodeProto& node, const std::vector<Array>& in,
                 OrderedMap<std::string, Array>& inters, const QuantTab* tab) {
      Array y = in.at(0).copy(), t = in.at(0).copy();
      for (float& v : y.mutable_values<float>()) v += 1;
      for (float& v : t.mutable_values<float>()) v *= 3;
      inters[node.attribute(0).s()] = t;
      inters["tab_size"] = Array::scalar<int64_t>(tab ? static_cast<int64_t>(tab->size()) : -1);
      return std::vector<Array>{y};
    };
    e.shape_infer = [](IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& s,
                       const std::vector<std::optional<DType>>& d) {
      return ShapeInferResult{{s.at(0)}, {d.at(0)}};
    };
    return register_op_extension("uxTestInter", e);
  }();
  ASSERT_TRUE(once);
}

TEST(GraphSession, CustomKernelsFillTheInternalTensorMap) {
  register_inter_op();
  ModelBuilder b(17);
  b.input("x", {2}, DType::float32).output("y", kUntyped);
  b.node("uxTestInter", {"x"}, {"y"}, "ux", {attr("q_inter", "ux_inter")});
  IRGraph ir(b.model);
  const Session s(ir);
  SessionInters inters;
  QuantTab tab;
  tab["x"] = QuantRecord{};
  const std::vector<Array> r = s.run({{"x", floats({1, 2}, {2})}}, inters, &tab);
  EXPECT_EQ(values(r[0]), (std::vector<float>{2, 3}));
  ASSERT_TRUE(inters.contains("ux_inter"));
  EXPECT_EQ(values(inters.at("ux_inter")), (std::vector<float>{3, 6}));
  EXPECT_EQ(inters.at("tab_size").at<int64_t>(0), 1);
  EXPECT_EQ(values(s.run({{"x", floats({1, 2}, {2})}}, std::nullopt, nullptr)[0]), (std::vector<float>{2, 3}));
}

TEST(GraphSession, BuiltInTypeWithoutKernelIsNamed) {
  auto ir = graph();
  ModelBuilder layer(17);
  layer.input("x", {1}, DType::float32).output("y", kUntyped);
  layer.node("uxProposal", {"x"}, {"y"}, "prop");
  const Session s(*ir, layer.model);
  try {
    s.run({{"x", floats({1}, {1})}});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "uxProposal('prop'): no reference kernel for uxProposal");
  }
}

}  // namespace
}  // namespace vexa
