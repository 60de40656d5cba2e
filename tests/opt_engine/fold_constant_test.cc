// Constant folding: shape chains, per-set folding, If branches, constant outputs, QAT
// parameters, and the folded graph against the original through the evaluator.
#include <gtest/gtest.h>

#include <filesystem>

#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "opt_fixtures.h"
#include "support/files.h"
#include "support/npy.h"
#include "support/tensor_proto.h"
#include "vexa/import_verifier/random_data.h"
#include "vexa/opt_engine/graph_optimizer.h"

namespace vexa::test {
namespace {

Array load_check_data(const Map& attr, const Shape& shape, int64_t it) {
  return create_random_data(attr, shape, it).first;
}

// As the engine does when it is made: folding feeds the inputs with the load check's data.
const bool kInputDataSet = [] {
  set_fold_input_data(load_check_data);
  return true;
}();

Value dims(const Shape& s) {
  List l;
  for (int64_t d : s) l.emplace_back(d);
  return l;
}

// The description of model inputs of the given shapes (float32, no mean or std).
Map meta_of(const std::vector<std::pair<std::string, Shape>>& inputs, bool origin_dynamic = false) {
  Map attrs;
  for (const auto& [name, shape] : inputs)
    attrs.insert_or_assign(name, Map{{"is_output", false},
                                     {"shape", dims(shape)},
                                     {"layout", "nchw"},
                                     {"mean", List{0.0}},
                                     {"std", List{1.0}},
                                     {"range", List{}},
                                     {"dtype", "float32"},
                                     {"origin_dynamic", origin_dynamic}});
  return Map{{"attrs", attrs}};
}

std::vector<Array> run_graph(IRGraph& ir, const SessionFeed& feed) { return Session(ir).run(feed); }

struct Folded {
  std::unique_ptr<IRGraph> ir;
  Map meta;
  TempDir dir{"fold-"};
};

void fold(Folded& f, QuantTab* qat_inf = nullptr) {
  GraphOptimizer opt(*f.ir, &f.meta, nullptr, nullptr);
  opt.check_dir = f.dir.path();
  opt.fold_constant(qat_inf);
}

// x [2, 3, 4] -> Reshape(x, Concat(Unsqueeze(Gather(Shape(x), 0)), [-1])) -> y [2, 12]
onnx::ModelProto shape_chain() {
  return ModelBuilder()
      .input("x", {{2, 3, 4}})
      .init("i0", Array::scalar(int64_t{0}))
      .init("ax", Array::from_vector(std::vector<int64_t>{0}))
      .init("m1", Array::from_vector(std::vector<int64_t>{-1}))
      .node("Shape", {"x"}, {"s"}, "shape")
      .node("Gather", {"s", "i0"}, {"g"}, "gather", {attr("axis", int64_t{0})})
      .node("Unsqueeze", {"g", "ax"}, {"u"}, "unsqueeze")
      .node("Concat", {"u", "m1"}, {"c"}, "concat", {attr("axis", int64_t{0})})
      .node("Reshape", {"x", "c"}, {"y"}, "reshape")
      .output("y", {{2, 12}})
      .build();
}

TEST(FoldConstant, AShapeChainOnConstantsFoldsToOneInitializer) {
  install_op_extension_hooks();
  Folded f;
  f.ir = std::make_unique<IRGraph>(shape_chain());
  f.meta = meta_of({{"x", {2, 3, 4}}});
  const Array x = random_floats({2, 3, 4}, 1);
  const std::vector<Array> before = run_graph(*f.ir, {{"x", x}});
  fold(f);
  ASSERT_EQ(op_types(*f.ir), std::vector<std::string>{"Reshape"});
  const onnx::NodeProto& rs = f.ir->node().Get(0);
  EXPECT_EQ(rs.name(), "reshape");
  const std::optional<Array> shape = f.ir->get_const(rs.input(1));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->to_vector<int64_t>(), (std::vector<int64_t>{2, -1}));
  expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 0.0f);
}

// Without the load check's generator (an optimizer used without the engine) folding stops
// before it touches the graph.
TEST(FoldConstant, WithoutAnInputGeneratorTheFoldStopsBeforeTouchingTheGraph) {
  install_op_extension_hooks();
  Folded f;
  f.ir = std::make_unique<IRGraph>(shape_chain());
  f.meta = meta_of({{"x", {2, 3, 4}}});
  const std::string before = f.ir->model.SerializeAsString();
  set_fold_input_data(nullptr);
  try {
    fold(f);
    ADD_FAILURE() << "folded without an input generator";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot import name 'create_random_data'"), std::string::npos) << e.what();
  }
  set_fold_input_data(load_check_data);
  EXPECT_EQ(f.ir->model.SerializeAsString(), before);
}

TEST(FoldConstant, TwoShapeSetsFoldPerSet) {
  install_op_extension_hooks();
  // Reshape(x, Concat(Gather(Shape(x), [2]), [-1])): the leading extent is the picture height.
  auto m = ModelBuilder()
               .input("x", {{1, 3, 4, 4}})
               .init("i2", Array::from_vector(std::vector<int64_t>{2}))
               .init("m1", Array::from_vector(std::vector<int64_t>{-1}))
               .node("Shape", {"x"}, {"s"}, "shape")
               .node("Gather", {"s", "i2"}, {"g"}, "gather", {attr("axis", int64_t{0})})
               .node("Concat", {"g", "m1"}, {"c"}, "concat", {attr("axis", int64_t{0})})
               .node("Reshape", {"x", "c"}, {"y"}, "reshape")
               .output("y")
               .build();
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  DynamicShapes sets;
  sets["x"] = ShapeSets{DimList{int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}},
                        DimList{int64_t{1}, int64_t{3}, int64_t{8}, int64_t{8}}};
  f.ir->update_dynamic_shapes(sets);
  f.meta = meta_of({{"x", {1, 3, 4, 4}}}, true);
  fold(f);
  ASSERT_EQ(op_types(*f.ir), std::vector<std::string>{"Reshape"});
  const std::string c = f.ir->node().Get(0).input(1);
  EXPECT_EQ(f.ir->get_const(c)->to_vector<int64_t>(), (std::vector<int64_t>{4, -1}));
  ASSERT_TRUE(f.ir->dynamic_diff);
  ASSERT_TRUE(f.ir->dynamic_diff->contains(c));
  const ArraySets& per_set = f.ir->dynamic_diff->at(c);
  ASSERT_EQ(per_set.size(), 2u);
  EXPECT_EQ(per_set[0]->to_vector<int64_t>(), (std::vector<int64_t>{4, -1}));
  EXPECT_EQ(per_set[1]->to_vector<int64_t>(), (std::vector<int64_t>{8, -1}));
}

onnx::GraphProto branch(const std::string& op) {
  onnx::GraphProto g;
  g.set_name(op + "_branch");
  *g.add_node() = make_node(op, {"x", "k"}, {"b_out"}, op + "_in_branch");
  *g.add_output() = vinfo("b_out", std::nullopt);
  return g;
}

TEST(FoldConstant, AnIfWithAConstantConditionIsReplacedByItsTakenBranch) {
  install_op_extension_hooks();
  for (bool cond : {true, false}) {
    SCOPED_TRACE(cond);
    auto m =
        ModelBuilder()
            .input("x", {{1, 4}})
            .init("cond", Array::scalar(cond))
            .init("k", Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 4}))
            .node("If", {"cond"}, {"y"}, "if", {attr("then_branch", branch("Add")), attr("else_branch", branch("Sub"))})
            .output("y", {{1, 4}})
            .build();
    Folded f;
    f.ir = std::make_unique<IRGraph>(m);
    f.meta = meta_of({{"x", {1, 4}}});
    const Array x = random_floats({1, 4}, 2);
    const std::vector<Array> before = run_graph(*f.ir, {{"x", x}});
    fold(f);
    ASSERT_EQ(op_types(*f.ir), std::vector<std::string>{cond ? "Add" : "Sub"});
    EXPECT_EQ(f.ir->outputs, std::vector<std::string>{"y"});
    expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 0.0f);
  }
}

TEST(FoldConstant, NothingFoldableLeavesTheGraphAsItWas) {
  LogRecorder log;
  Folded f;
  f.ir = chain({"Relu", "Sigmoid"});
  f.meta = meta_of({{"x", {1, 4}}});
  const std::string before = f.ir->model.SerializeAsString();
  fold(f);
  EXPECT_EQ(f.ir->model.SerializeAsString(), before);
  EXPECT_TRUE(log.has("D fold_constant ..."));
  EXPECT_TRUE(log.has("D fold_constant done."));
  EXPECT_FALSE(log.has("fold_constant remove nodes"));
}

TEST(FoldConstant, TheFoldedGraphComputesWhatTheOriginalDid) {
  install_op_extension_hooks();
  // y = Relu(x * (a + b)) + Mul(x, zeros): the constant branch and the Mul by zero fold.
  auto m = ModelBuilder()
               .input("x", {{2, 4}})
               .init("a", random_floats({1, 4}, 3))
               .init("b", random_floats({1, 4}, 4))
               .init("z", Array(DType::float32, {1, 4}))
               .node("Add", {"a", "b"}, {"ab"}, "add_ab")
               .node("Exp", {"ab"}, {"e"}, "exp")
               .node("Mul", {"x", "e"}, {"xe"}, "mul")
               .node("Relu", {"xe"}, {"r"}, "relu")
               .node("Mul", {"x", "z"}, {"xz"}, "mul_zero")
               .node("Add", {"r", "xz"}, {"y"}, "add")
               .output("y", {{2, 4}})
               .build();
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  f.meta = meta_of({{"x", {2, 4}}});
  const Array x = random_floats({2, 4}, 5);
  const std::vector<Array> before = run_graph(*f.ir, {{"x", x}});
  fold(f);
  EXPECT_EQ(op_types(*f.ir), (std::vector<std::string>{"Mul", "Relu", "Add"}));
  expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 1e-6f);
}

// x [1, 2, 3] joined after a class token expanded to a target computed from constants
// (ConstantOfShape, Mul, Equal, Where: how an exporter writes expand(1, -1, -1)), then
// MatMul(w) -> y [1, 3, 2]. Only folding makes the target known, so batch expansion
// follows the fold as in a build; the token is then the same for every sample.
TEST(FoldConstant, AComputedExpandTargetFoldsAndTheGraphExpandsToABatch) {
  install_op_extension_hooks();
  onnx::AttributeProto one;
  one.set_name("value");
  one.set_type(onnx::AttributeProto::TENSOR);
  *one.mutable_t() = to_tensor_proto(Array::from_vector(std::vector<int64_t>{1}), "");
  auto m = ModelBuilder()
               .input("x", {{1, 2, 3}})
               .init("token", random_floats({1, 1, 3}, 11))
               .init("w", random_floats({3, 2}, 12))
               .constant("target", Array::from_vector(std::vector<int64_t>{1, -1, -1}))
               .constant("rank", Array::from_vector(std::vector<int64_t>{3}))
               .constant("minus", Array::scalar(int64_t{-1}))
               .node("ConstantOfShape", {"rank"}, {"ones"}, "ones", {one})
               .node("Mul", {"ones", "minus"}, {"keep"}, "mul")
               .node("Equal", {"target", "keep"}, {"is_keep"}, "equal")
               .node("Where", {"is_keep", "ones", "target"}, {"shape"}, "where")
               .node("Expand", {"token", "shape"}, {"tokens"}, "expand")
               .node("Concat", {"tokens", "x"}, {"cat"}, "concat", {attr("axis", int64_t{1})})
               .node("MatMul", {"cat", "w"}, {"y"}, "matmul")
               .output("y", {{1, 3, 2}})
               .build();
  {
    LogRecorder log;
    IRGraph raw(m);
    EXPECT_FALSE(raw.expand_batch(4));
    EXPECT_TRUE(log.has("The shape of 'tokens' is not known at batch 4.")) << "the refusal names the tensor";
  }
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  f.meta = meta_of({{"x", {1, 2, 3}}});
  fold(f);
  ASSERT_TRUE(f.ir->expand_batch(4));
  const Array x = random_floats({4, 2, 3}, 13);
  const Array y = run_graph(*f.ir, {{"x", x}})[0];
  ASSERT_EQ(y.shape(), (Shape{4, 3, 2}));
  IRGraph one_sample(m);
  const auto xs = x.to_vector<float>(), ys = y.to_vector<float>();
  for (int64_t b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    const Array xb = Array::from_vector(std::vector<float>(xs.begin() + b * 6, xs.begin() + (b + 1) * 6), {1, 2, 3});
    const Array yb = Array::from_vector(std::vector<float>(ys.begin() + b * 6, ys.begin() + (b + 1) * 6), {1, 3, 2});
    expect_close(yb, run_graph(one_sample, {{"x", xb}})[0], 1e-6f);
  }
}

TEST(FoldConstant, OutputsThatBecameConstantsLeaveTheModelAndAreSavedAsNpy) {
  install_op_extension_hooks();
  auto build = [](bool both) {
    ModelBuilder b;
    b.input("x", {{1, 4}})
        .init("a", Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 4}))
        .node("Relu", {"x"}, {"y"}, "relu")
        .node("Neg", {"a"}, {"c/0:k"}, "neg");
    if (both) b.output("y", {{1, 4}});
    b.output("c/0:k", {{1, 4}});
    return b.build();
  };
  {
    LogRecorder log;
    Folded f;
    f.ir = std::make_unique<IRGraph>(build(true));
    f.meta = meta_of({{"x", {1, 4}}});
    Map& attrs = f.meta.at("attrs").as_map();
    attrs.insert_or_assign("c/0:k", Map{{"is_output", true}});
    std::vector<Array> truth = {Array(DType::float32, {1, 4}), Array(DType::float32, {1, 4})};
    GraphOptimizer opt(*f.ir, &f.meta, nullptr, &truth);
    opt.check_dir = f.dir.path();
    opt.fold_constant();
    EXPECT_EQ(f.ir->outputs, std::vector<std::string>{"y"});
    EXPECT_EQ(truth.size(), 1u);
    EXPECT_FALSE(f.meta.at("attrs").as_map().contains("c/0:k"));
    const Array saved = load_npy(f.dir.file("c_0_k.npy"));
    EXPECT_EQ(saved.to_vector<float>(), (std::vector<float>{-1, -2, -3, -4}));
    EXPECT_TRUE(log.has("These outputs ['c/0:k'] of model are constants, remove it from VEXA model!"));
  }
  Folded f;
  f.ir = std::make_unique<IRGraph>(build(false));
  f.meta = meta_of({{"x", {1, 4}}});
  EXPECT_THROW(fold(f), ValueError);
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

TEST(FoldConstant, FoldedDequantizationsRecordTheirParametersAndPassThroughNodesCarryThem) {
  install_op_extension_hooks();
  Array q(DType::int8, {4});
  auto m = ModelBuilder()
               .input("x", {{1, 4}})
               .init("wq", q)
               .init("sc", Array::scalar(0.5f))
               .init("zp", Array::scalar(int8_t{3}))
               .init("shape", Array::from_vector(std::vector<int64_t>{1, 4}))
               .node("DequantizeLinear", {"wq", "sc", "zp"}, {"w"}, "dq")
               .node("Reshape", {"w", "shape"}, {"w2"}, "rs")
               .node("Add", {"x", "w2"}, {"y"}, "add")
               .output("y", {{1, 4}})
               .build();
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  f.meta = meta_of({{"x", {1, 4}}});
  QuantTab qat;
  fold(f, &qat);
  ASSERT_EQ(op_types(*f.ir), std::vector<std::string>{"Add"});
  ASSERT_EQ(qat.size(), 1u);
  ASSERT_TRUE(qat.contains("w2"));
  EXPECT_EQ(Value(qat.at("w2")), Value(Map{{"dtype", "int8"}, {"scale", List{0.5}}, {"zero_point", List{int64_t{3}}}}));
}

}  // namespace
}  // namespace vexa::test
