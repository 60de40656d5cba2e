// Constant folding: shape chains, per-set folding, If branches, constant outputs, QAT
// parameters, and the folded graph against the original through the evaluator.
#include <gtest/gtest.h>

#include <filesystem>

#include "../common/error_of.h"
#include "../common/graph_validity.h"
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

// Runs constant folding over small models and checks which nodes remain, what the new initializers
// hold, and that the evaluator gives the same numbers before and after. A test puts its graph and
// the description of its inputs into a `Folded`, runs the original for reference, folds in place,
// then runs the result. Folding draws input data from a generator registered once for the process,
// so a test that removes it must put it back. Tests that read the optimizer's recorded shapes, or
// hand it reference outputs, create the optimizer themselves instead of calling `fold`.
Array load_check_data(const std::string& name, const Map& attr, const Shape& shape, int64_t it) {
  return create_random_data(attr, shape, it, name).first;
}

// As the engine does when it is made: folding feeds the inputs with the load check's data.
const bool kInputDataSet = [] {
  // The registration sits in the initializer of a constant so that it happens without a call from
  // each test; the returned `true` merely gives that constant a value.
  set_fold_input_data(load_check_data);
  return true;
}();

Value dims(const Shape& s) {
  // The description holds generic values, so a shape has to be turned into a `List` of its extents
  // first.
  List l;
  for (int64_t d : s) l.emplace_back(d);
  return l;
}

// The description of model inputs of the given shapes (float32, no mean or std).
Map meta_of(const std::vector<std::pair<std::string, Shape>>& inputs, bool origin_dynamic = false) {
  // The entries end up one level down, under "attrs", keyed by input name; tests that add or
  // change an entry go through that key.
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

// A new session is made for each run, so a graph that was folded in between is read afresh.
std::vector<Array> run_graph(IRGraph& ir, const SessionFeed& feed) { return Session(ir).run(feed); }

// The optimizer is given the graph and the description by reference and a path into the directory,
// so one object keeps the three alive together for the length of a test.
struct Folded {
  std::unique_ptr<IRGraph> ir;
  Map meta;
  TempDir dir{"fold-"};
};

// The optimizer is local, so whatever it recorded is gone on return; only changes to the graph,
// the description, the directory and `qat_inf` can be seen by the caller.
void fold(Folded& f, QuantTab* qat_inf = nullptr) {
  GraphOptimizer opt(*f.ir, &f.meta, nullptr, nullptr);
  opt.check_dir = f.dir.path();
  opt.fold_constant(qat_inf);
}

// x [2, 3, 4] -> Reshape(x, Concat(Unsqueeze(Gather(Shape(x), 0)), [-1])) -> y [2, 12]
onnx::ModelProto shape_chain() {
  // Shape gives [2, 3, 4], Gather with a scalar index gives the scalar 2, Unsqueeze makes it [2],
  // and Concat appends -1 for [2, -1]. Reshape resolves the -1 to 3 * 4 = 12.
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
  // The reference run has to come first, because folding rewrites `f.ir` itself.
  const std::vector<Array> before = run_graph(*f.ir, {{"x", x}});
  fold(f);
  ASSERT_EQ(op_types(*f.ir), std::vector<std::string>{"Reshape"});
  const onnx::NodeProto& rs = f.ir->node().Get(0);
  EXPECT_EQ(rs.name(), "reshape");
  const std::optional<Array> shape = f.ir->get_const(rs.input(1));
  ASSERT_TRUE(shape);
  // The initializer holds what Concat produces, so the -1 stays as it is and is not resolved to
  // 12.
  EXPECT_EQ(shape->to_vector<int64_t>(), (std::vector<int64_t>{2, -1}));
  // Reshape moves values without computing, so the tolerance is zero.
  expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 0.0f);
}

// Without the load check's generator (an optimizer used without the engine) folding stops
// before it touches the graph.
TEST(FoldConstant, WithoutAnInputGeneratorTheFoldStopsBeforeTouchingTheGraph) {
  install_op_extension_hooks();
  Folded f;
  f.ir = std::make_unique<IRGraph>(shape_chain());
  f.meta = meta_of({{"x", {2, 3, 4}}});
  // The serialized bytes are kept, so that even a change to a name or an initializer would show.
  const std::string before = f.ir->model.SerializeAsString();
  // The generator is shared by the tests of this process, so it is absent only for the one fold
  // below.
  set_fold_input_data(nullptr);
  try {
    fold(f);
    // Reaching this line means the fold returned normally, which has to fail the test explicitly.
    ADD_FAILURE() << "folded without an input generator";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot import name 'create_random_data'"), std::string::npos) << e.what();
  }
  // Later tests fold with generated inputs and depend on this being put back.
  set_fold_input_data(load_check_data);
  EXPECT_EQ(f.ir->model.SerializeAsString(), before);
}

TEST(FoldConstant, TwoShapeSetsFoldPerSet) {
  // The index is the vector [2], so Gather already returns a one-element vector and the chain
  // needs no Unsqueeze, unlike `shape_chain`.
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
  // Height 4 in the first set and 8 in the second make the Reshape target [4, -1] or [8, -1]:
  // constant within a set, different between them.
  sets["x"] = ShapeSets{DimList{int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}},
                        DimList{int64_t{1}, int64_t{3}, int64_t{8}, int64_t{8}}};
  f.ir->update_dynamic_shapes(sets);
  f.meta = meta_of({{"x", {1, 3, 4, 4}}}, true);
  fold(f);
  ASSERT_EQ(op_types(*f.ir), std::vector<std::string>{"Reshape"});
  const std::string c = f.ir->node().Get(0).input(1);
  // The initializer in the graph itself carries the value of the first set.
  EXPECT_EQ(f.ir->get_const(c)->to_vector<int64_t>(), (std::vector<int64_t>{4, -1}));
  // A single initializer cannot serve both sets, so the values of each set are kept beside the
  // graph under the same tensor name, in the order of the sets.
  ASSERT_TRUE(f.ir->dynamic_diff);
  ASSERT_TRUE(f.ir->dynamic_diff->contains(c));
  const ArraySets& per_set = f.ir->dynamic_diff->at(c);
  // The size is asserted before the two entries are indexed.
  ASSERT_EQ(per_set.size(), 2u);
  EXPECT_EQ(per_set[0]->to_vector<int64_t>(), (std::vector<int64_t>{4, -1}));
  EXPECT_EQ(per_set[1]->to_vector<int64_t>(), (std::vector<int64_t>{8, -1}));
}

// The branch declares no inputs: as ONNX allows in a subgraph, `x` and `k` are taken from the
// graph around the If.
onnx::GraphProto branch(const std::string& op) {
  onnx::GraphProto g;
  g.set_name(op + "_branch");
  *g.add_node() = make_node(op, {"x", "k"}, {"b_out"}, op + "_in_branch");
  *g.add_output() = vinfo("b_out", std::nullopt);
  return g;
}

TEST(FoldConstant, AnIfWithAConstantConditionIsReplacedByItsTakenBranch) {
  install_op_extension_hooks();
  // Both conditions are run, so that a fold which picked one branch regardless would fail in one
  // of the rounds.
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
    // The branch writes `b_out`, yet the model's output must keep the name `y` after the branch
    // takes the If's place.
    EXPECT_EQ(f.ir->outputs, std::vector<std::string>{"y"});
    expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 0.0f);
  }
}

// ---- an If whose condition folds and whose taken branch reads graph inputs -----------------

// The branch reads the graph inputs (and what `reads` names): the If's place goes to the
// branch, and nothing downstream of it is a constant.
onnx::GraphProto branch_of(const std::string& name, const std::function<void(GraphBuilder&)>& body,
                           const std::vector<std::string>& outputs) {
  onnx::GraphProto g;
  // The builder writes into `g` through the pointer, so `g` is complete once the body and the
  // outputs have been added.
  GraphBuilder b(&g, name);
  body(b);
  // An If matches its outputs with those of a branch by position, so the order of this list
  // matters.
  for (const std::string& o : outputs) b.output(o);
  return g;
}

// A voice-activity-detector form: Equal(sr, 16000) chooses the branch; the branches alone read
// x [1, 4] and state [2, 1, 3]; Identities read the If's two outputs.
onnx::ModelProto detector_model() {
  // The prefix `p` keeps the names of the two branches apart. The inner lambda copies `p` and
  // `gain`, because it is called after this one has returned.
  const auto body = [](const std::string& p, float gain) {
    return [=](GraphBuilder& b) {
      b.init(p + "_gain", Array::scalar(gain), false)
          .node("Mul", {"x", p + "_gain"}, {p + "_m"}, p + "_mul")
          .node("Sigmoid", {p + "_m"}, {p + "_out"}, p + "_sigmoid")
          .node("Mul", {"state", p + "_gain"}, {p + "_state"}, p + "_mul_state");
    };
  };
  // `sr` is a scalar input, so Equal is constant only when the description fixes its value, as the
  // test does with 16000; the then branch, gain 2, is taken in that case.
  return ModelBuilder(16)
      .input("x", {{1, 4}})
      .input("state", {{2, 1, 3}})
      .input("sr", std::vector<int64_t>{}, DType::int64)
      .constant("rate", Array::scalar(int64_t{16000}))
      .node("Equal", {"sr", "rate"}, {"is16k"}, "equal")
      .node("If", {"is16k"}, {"o", "s"}, "if",
            {attr("then_branch", branch_of("then", body("then", 2.0f), {"then_out", "then_state"})),
             attr("else_branch", branch_of("else", body("else", 3.0f), {"else_out", "else_state"}))})
      .node("Identity", {"o"}, {"output"}, "id_o")
      .node("Identity", {"s"}, {"stateN"}, "id_s")
      .output("output", {{1, 4}})
      .output("stateN", {{2, 1, 3}})
      .build();
}

// Not(flag) -> If(then | else: Neg(x)) -> a, `head` before the If and `tail` after it; the
// then branch is Relu(x) unless given.
struct IfModel {
  bool flag = false;  // the then branch is taken when false
  // This one has no default and `if_model` calls it unconditionally, so each use must set it; it
  // is also where the graph's output gets declared.
  std::function<void(ModelBuilder&)> tail;
  // A replacement body has to write the tensor that `then_out` names.
  std::function<void(GraphBuilder&)> then_body = [](GraphBuilder& b) { b.node("Relu", {"x"}, {"t_out"}, "t_relu"); };
  std::string then_out = "t_out";
  // It does nothing by default; a case sets it when the branch reads a value that a node outside
  // has to compute.
  std::function<void(ModelBuilder&)> head = [](ModelBuilder&) {};
};
onnx::ModelProto if_model(const IfModel& k) {
  const auto neg = [](GraphBuilder& b) { b.node("Neg", {"x"}, {"e_out"}, "e_neg"); };
  ModelBuilder m;
  m.input("x", {{1, 4}})
      .init("k", Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 4}))
      .init("flag", Array::scalar(k.flag));
  // The head's nodes must stand before the If in the node list, as ONNX wants nodes in topological
  // order and a branch may read what they write.
  k.head(m);
  m.node("Not", {"flag"}, {"cond"}, "not")
      .node("If", {"cond"}, {"a"}, "if",
            {attr("then_branch", branch_of("then", k.then_body, {k.then_out})),
             attr("else_branch", branch_of("else", neg, {"e_out"}))});
  // The tail comes last because it reads `a`, the output of the If.
  k.tail(m);
  return m.build();
}

// If(cond) -> out: then `then_op`(in), else `else_op`(in).
onnx::NodeProto unary_if(const std::string& name, const std::string& in, const std::string& out,
                         const std::string& then_op, const std::string& else_op) {
  // Node and tensor names are built from the If's own name, so two of these in one model do not
  // collide. The condition is the outer value `cond`, which the surrounding model has to provide.
  const auto on_in = [&](const std::string& op, const std::string& o) {
    return [=](GraphBuilder& b) { b.node(op, {in}, {o}, o + "_node"); };
  };
  return make_node("If", {"cond"}, {out}, name,
                   {attr("then_branch", branch_of(name + "_then", on_in(then_op, name + "_t"), {name + "_t"})),
                    attr("else_branch", branch_of(name + "_else", on_in(else_op, name + "_e"), {name + "_e"}))});
}

// Not(flag) -> If -> (c, r) -> Add -> y: then (c [4, 3, 2, 1], Relu(x)), else (Neg(x), Abs(x)).
onnx::ModelProto two_output_if() {
  // `t_c` is an initializer of the branch and at the same time its first output, so no node could
  // be renamed to write `c`; the inlined graph must supply the constant to the Add in another way.
  const auto then_body = [](GraphBuilder& b) {
    b.init("t_c", Array::from_vector(std::vector<float>{4, 3, 2, 1}, {1, 4}), false)
        .node("Relu", {"x"}, {"t_r"}, "t_relu");
  };
  const auto else_body = [](GraphBuilder& b) {
    b.node("Neg", {"x"}, {"e_c"}, "e_neg").node("Abs", {"x"}, {"e_r"}, "e_abs");
  };
  return ModelBuilder()
      .input("x", {{1, 4}})
      .init("flag", Array::scalar(false))
      .node("Not", {"flag"}, {"cond"}, "not")
      .node("If", {"cond"}, {"c", "r"}, "if",
            {attr("then_branch", branch_of("then", then_body, {"t_c", "t_r"})),
             attr("else_branch", branch_of("else", else_body, {"e_c", "e_r"}))})
      .node("Add", {"c", "r"}, {"y"}, "add")
      .output("y", {{1, 4}})
      .build();
}

TEST(FoldConstant, WhatAnInlinedBranchComputesFromGraphInputsIsNoConstant) {
  install_op_extension_hooks();
  struct Case {
    std::string name;
    onnx::ModelProto model;
    std::vector<std::pair<std::string, Shape>> inputs;  // the live inputs
    Names ops;                                          // after the fold
    bool fixed_sr = false;                              // sr holds 16000, as input_initial_val gives it
  };
  // This tail is shared by several cases: an Exp of the If's output shows whether a value
  // downstream of the inlined branch is wrongly taken for a constant.
  const auto exp = [](ModelBuilder& m) { m.node("Exp", {"a"}, {"y"}, "exp").output("y", {{1, 4}}); };
  // The second If reads `a` inside its branches, not as an input of the node, so the dependence on
  // `x` is visible only by looking into the branch.
  const auto second_if = [](ModelBuilder& m) {
    m.node(unary_if("if2", "a", "y", "Sigmoid", "Tanh")).output("y", {{1, 4}});
  };
  // The expected op lists give both halves of the rule: the condition's nodes and the If
  // disappear, and whatever depends on `x` or `state` remains. With `flag` true, for example, Not
  // gives false, so Neg and then Tanh are left.
  const std::vector<Case> cases = {
      {"two outputs read by Identities, the condition from a fixed input",
       detector_model(),
       {{"x", {1, 4}}, {"state", {2, 1, 3}}},
       {"Mul", "Sigmoid", "Mul", "Identity", "Identity"},
       true},
      {"the output read by an Add with a constant",
       if_model({.tail =
                     [](ModelBuilder& m) {
                       m.node("Add", {"a", "k"}, {"y"}, "add").output("y", {{1, 4}});
                     }}),
       {{"x", {1, 4}}},
       {"Relu", "Add"}},
      {"a second If whose branch reads the first one's output",
       if_model({.flag = true, .tail = second_if}),
       {{"x", {1, 4}}},
       {"Neg", "Tanh"}},
      // kk = k + k, a value the fold computes: the inlined Mul reads it as a constant.
      {"a branch that also reads a folded value",
       if_model({.tail = exp,
                 .then_body =
                     [](GraphBuilder& b) {
                       // `kk` is [1, 2, 3, 4] added to itself, [2, 4, 6, 8]; its Add folds away,
                       // and the inlined Mul must still find the value.
                       b.node("Mul", {"x", "kk"}, {"t_out"}, "t_mul");
                     },
                 .head =
                     [](ModelBuilder& m) {
                       m.node("Add", {"k", "k"}, {"kk"}, "add_kk");
                     }}),
       {{"x", {1, 4}}},
       {"Mul", "Exp"}},
      // Another walk folds what the inlined nodes compute from shapes and constants alone.
      {"a Shape chain in the branch",
       if_model({.tail = exp,
                 .then_body =
                     [](GraphBuilder& b) {
                       // The shape of `x` is fixed, so `t_s` is a constant [1, 4], but that can be
                       // found only after the branch has been inlined.
                       b.node("Shape", {"x"}, {"t_s"}, "t_shape").node("Reshape", {"x", "t_s"}, {"t_out"}, "t_rs");
                     }}),
       {{"x", {1, 4}}},
       {"Reshape", "Exp"}},
      {"an If in the branch on the outer condition",
       if_model({.tail = exp,
                 .then_body = [](GraphBuilder& b) { b.node(unary_if("t_if", "x", "t_out", "Sigmoid", "Tanh")); }}),
       {{"x", {1, 4}}},
       {"Sigmoid", "Exp"}},
      // Output 0 of the then branch is its own constant, which no node of it writes.
      {"a branch output no node of it writes", two_output_if(), {{"x", {1, 4}}}, {"Relu", "Add"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folded f;
    f.ir = std::make_unique<IRGraph>(c.model);
    f.meta = meta_of(c.inputs);
    SessionFeed feed;
    // The seed advances per input, so `x` and `state` get different data.
    uint32_t seed = 20;
    for (const auto& [name, shape] : c.inputs) feed.insert_or_assign(name, random_floats(shape, seed++));
    // Two feeds are needed: the original graph still reads `sr`, while the folded one is expected
    // not to.
    SessionFeed feed_before = feed;
    if (c.fixed_sr) {
      // `meta_of` supplies a complete description of a scalar, from which the type is then
      // corrected and the fixed value added.
      Map sr = meta_of({{"sr", {}}}).at("attrs").as_map().at("sr").as_map();
      sr.insert_or_assign("dtype", "int64");
      sr.insert_or_assign("values", List{Array::scalar(int64_t{16000})});
      f.meta.at("attrs").as_map().insert_or_assign("sr", sr);
      feed_before.insert_or_assign("sr", Array::scalar(int64_t{16000}));
    }
    const std::vector<Array> before = run_graph(*f.ir, feed_before);
    // A refusal is reported under the case's name, and the loop goes on to the remaining cases.
    try {
      fold(f);
    } catch (const ValueError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(op_types(*f.ir), c.ops);
    EXPECT_EQ(graph_faults(*f.ir), std::vector<std::string>{});
    // Asserted because the comparison further down pairs the two lists of results by index.
    ASSERT_EQ(f.ir->outputs.size(), before.size()) << "an output became a constant";
    // The fold drops the inputs that nothing reads any more.
    SessionFeed feed_after;
    // `feed` has no entry for `sr`, so `at` throws if the folded graph still lists it as an input.
    for (const std::string& name : f.ir->inputs) feed_after.insert_or_assign(name, feed.at(name));
    const std::vector<Array> after = run_graph(*f.ir, feed_after);
    for (size_t k = 0; k < after.size(); ++k) expect_close(after[k], before[k], 0.0f);
  }
}

TEST(FoldConstant, NothingFoldableLeavesTheGraphAsItWas) {
  // The recorder is created before the fold so that its opening line is captured as well.
  LogRecorder log;
  Folded f;
  f.ir = chain({"Relu", "Sigmoid"});
  f.meta = meta_of({{"x", {1, 4}}});
  const std::string before = f.ir->model.SerializeAsString();
  fold(f);
  EXPECT_EQ(f.ir->model.SerializeAsString(), before);
  EXPECT_TRUE(log.has("D fold_constant ..."));
  EXPECT_TRUE(log.has("D fold_constant done."));
  // The start and end lines appear even when nothing folds; the line about removed nodes must not.
  EXPECT_FALSE(log.has("fold_constant remove nodes"));
}

// A GRU whose Y nothing reads (left out, its name empty, as the correction pass leaves it) and
// whose last state a Flatten reads: the fold runs the GRU alone and leaves the graph as it was.
TEST(FoldConstant, AnOptionalOutputLeftOutStaysOut) {
  // A GRU keeps three weight blocks per hidden unit, hence 48 = 3 * 16 rows in both `w` and `r`.
  // The empty first output name means that Y is not asked for.
  install_op_extension_hooks();
  auto m = ModelBuilder()
               .input("x", {{5, 1, 8}})
               .init("w", random_floats({1, 48, 8}, 1))
               .init("r", random_floats({1, 48, 16}, 2))
               .node("GRU", {"x", "w", "r"}, {"", "h"}, "gru", {attr("hidden_size", int64_t{16})})
               .node("Flatten", {"h"}, {"y"}, "flatten", {attr("axis", int64_t{2})})
               .output("y", {{1, 1, 16}})
               .build();
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  f.meta = meta_of({{"x", {5, 1, 8}}});
  const Array x = random_floats({5, 1, 8}, 3);
  const std::vector<Array> before = run_graph(*f.ir, {{"x", x}});
  const std::string graph = f.ir->model.SerializeAsString();
  fold(f);
  // Comparing the bytes shows that the empty name was neither filled in nor dropped.
  EXPECT_EQ(f.ir->model.SerializeAsString(), graph);
  expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 0.0f);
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
  // `add_ab` and `exp` become one initializer for the first Mul, and `mul_zero` becomes a constant
  // of zeros. The last Add still stands: folding replaces values that are constant, and does not
  // drop an addition of zeros.
  EXPECT_EQ(op_types(*f.ir), (std::vector<std::string>{"Mul", "Relu", "Add"}));
  expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 1e-6f);
}

// y = x + Conv(x, w) and y = x + Mul(x, k): the Conv and the Mul fold only when their
// constant is zero in every element. Tiny values are no zeros: what they make varies with x.
TEST(FoldConstant, AConvOrMulFoldsOnlyByZeros) {
  install_op_extension_hooks();
  const struct {
    const char* op;
    float value;  // every element of the constant; -0 counts as 0
    bool folds;
  } cases[] = {{"Conv", 0.0f, true},   {"Conv", -0.0f, true}, {"Conv", 1.9e-9f, false}, {"Conv", 1e-8f, false},
               {"Conv", 2e-8f, false}, {"Mul", 0.0f, true},   {"Mul", 1e-9f, false},    {"Mul", 1e-8f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} by {}", c.op, c.value));
    const bool conv = std::string_view(c.op) == "Conv";
    // A Conv weight is [out, in, 1, 1], so 2x2 keeps the two channels; the Mul constant has one
    // factor per channel and broadcasts over the picture.
    const Shape k_shape = conv ? Shape{2, 2, 1, 1} : Shape{1, 2, 1, 1};
    const std::vector<float> values(static_cast<size_t>(shape_size(k_shape)), c.value);
    auto m = ModelBuilder()
                 .input("x", {{1, 2, 3, 3}})
                 .init("k", Array::from_vector(values, k_shape))
                 .node(c.op, {"x", "k"}, {"p"}, "product")
                 .node("Add", {"x", "p"}, {"y"}, "add")
                 .output("y", {{1, 2, 3, 3}})
                 .build();
    Folded f;
    f.ir = std::make_unique<IRGraph>(m);
    f.meta = meta_of({{"x", {1, 2, 3, 3}}});
    const Array x = random_floats({1, 2, 3, 3}, 7);
    const std::vector<Array> before = run_graph(*f.ir, {{"x", x}});
    fold(f);
    // When the product folds, the Add reads a constant in its place and is the one node left.
    const std::vector<std::string> kept =
        c.folds ? std::vector<std::string>{"Add"} : std::vector<std::string>{c.op, "Add"};
    // The op list is the deciding check here: in float32, x + 1e-8 * x rounds back to x, so the
    // outputs of the Mul rows would agree even if the tiny constant had been treated as zero.
    EXPECT_EQ(op_types(*f.ir), kept);
    expect_close(run_graph(*f.ir, {{"x", x}})[0], before[0], 0.0f);
  }
}

// x [1, 2, 3] joined after a class token expanded to a target computed from constants
// (ConstantOfShape, Mul, Equal, Where: how an exporter writes expand(1, -1, -1)), then
// MatMul(w) -> y [1, 3, 2]. Only folding makes the target known, so batch expansion
// follows the fold as in a build; the token is then the same for every sample.
TEST(FoldConstant, AComputedExpandTargetFoldsAndTheGraphExpandsToABatch) {
  // The target comes out in four steps: ones = [1, 1, 1], keep = [-1, -1, -1], is_keep = [false,
  // true, true], and Where takes 1 at the two kept places and the target's own 1 at the first,
  // giving [1, 1, 1].
  install_op_extension_hooks();
  // The attribute is built by hand because ConstantOfShape takes its fill value as a one-element
  // tensor; left out, the fill would be float 0 and not the int64 1 needed here.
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
    // Before folding, the Expand target is still computed by nodes, so the expansion to batch 4 is
    // refused.
    EXPECT_FALSE(raw.expand_batch(4));
    EXPECT_TRUE(log.has("The shape of 'tokens' is not known at batch 4.")) << "the refusal names the tensor";
  }
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  f.meta = meta_of({{"x", {1, 2, 3}}});
  fold(f);
  // Asserted, as the run below feeds four samples and makes sense only for an expanded graph.
  ASSERT_TRUE(f.ir->expand_batch(4));
  const Array x = random_floats({4, 2, 3}, 13);
  const Array y = run_graph(*f.ir, {{"x", x}})[0];
  ASSERT_EQ(y.shape(), (Shape{4, 3, 2}));
  // The reference is the unfolded model at batch 1, run once for each sample.
  IRGraph one_sample(m);
  const auto xs = x.to_vector<float>(), ys = y.to_vector<float>();
  for (int64_t b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    // One sample of `x` has 2 * 3 = 6 values and one of `y` has 3 * 2 = 6, so the same step of 6
    // cuts both buffers.
    const Array xb = Array::from_vector(std::vector<float>(xs.begin() + b * 6, xs.begin() + (b + 1) * 6), {1, 2, 3});
    const Array yb = Array::from_vector(std::vector<float>(ys.begin() + b * 6, ys.begin() + (b + 1) * 6), {1, 3, 2});
    expect_close(yb, run_graph(one_sample, {{"x", xb}})[0], 1e-6f);
  }
}

TEST(FoldConstant, OutputsThatBecameConstantsLeaveTheModelAndAreSavedAsNpy) {
  install_op_extension_hooks();
  // `both` decides whether `y`, which depends on `x`, is an output too; without it the constant
  // `c/0:k` is the sole output.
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
    // The reference outputs stand in the order of the model's outputs, one each, so removing an
    // output must remove its entry here as well.
    std::vector<Array> truth = {Array(DType::float32, {1, 4}), Array(DType::float32, {1, 4})};
    // `fold` passes no reference outputs, so this test sets up the optimizer itself.
    GraphOptimizer opt(*f.ir, &f.meta, nullptr, &truth);
    opt.check_dir = f.dir.path();
    opt.fold_constant();
    EXPECT_EQ(f.ir->outputs, std::vector<std::string>{"y"});
    EXPECT_EQ(truth.size(), 1u);
    // The description must drop the output too, or it would go on naming a tensor that the model
    // no longer returns.
    EXPECT_FALSE(f.meta.at("attrs").as_map().contains("c/0:k"));
    // The characters `/` and `:` of the tensor name become `_` in the file name, which gives
    // `c_0_k.npy`.
    const Array saved = load_npy(f.dir.file("c_0_k.npy"));
    EXPECT_EQ(saved.to_vector<float>(), (std::vector<float>{-1, -2, -3, -4}));
    EXPECT_TRUE(log.has("These outputs ['c/0:k'] of model are constants, remove it from VEXA model!"));
  }
  Folded f;
  f.ir = std::make_unique<IRGraph>(build(false));
  f.meta = meta_of({{"x", {1, 4}}});
  EXPECT_EQ(error_of([&] { fold(f); }),
            "All outputs ['c/0:k'] of model are constants: they depend on no input of the model ('c/0:k' of shape "
            "[1, 4] holds [-1. -2. -3. -4.]), so no model is left to compute!");
  // The refusal comes before any output is saved, so the directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

// x [1, 4] -> Relu, read by nothing; each output the Identity of a constant: the build stops,
// naming each output with what it holds.
TEST(FoldConstant, EveryOutputConstantNamesWhatEachHolds) {
  install_op_extension_hooks();
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Array>> outputs;
    std::string holds;
  };
  // The ramp runs from 0.5 * 0 - 1 = -1 to 0.5 * 11 - 1 = 4.5; its 12 elements exceed the 10 up to
  // which values are printed one by one.
  std::vector<float> ramp(12);
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = 0.5f * static_cast<float>(k) - 1;
  // The wording depends on the content: an empty tensor, a single element, one value everywhere (0
  // and -0 count as equal), a short list, or a range. Several outputs are joined by semicolons.
  const std::vector<Case> cases = {
      {"zeros of both signs",
       {{"z", Array::from_vector(std::vector<float>{0, -0.0f, 0}, {1, 1, 3})}},
       "'z' of shape [1, 1, 3] is 0.0 everywhere"},
      {"one element", {{"z", Array::from_vector(std::vector<float>{2.5f}, {1})}}, "'z' of shape [1] is 2.5"},
      {"more than 10 elements: their range",
       {{"z", Array::from_vector(ramp, {1, 12})}},
       "'z' of shape [1, 12] holds values from -1.0 to 4.5"},
      {"integers", {{"n", Array::from_vector(std::vector<int64_t>{3, 5}, {2})}}, "'n' of shape [2] holds [3 5]"},
      {"empty", {{"z", Array(DType::float32, {1, 0})}}, "'z' of shape [1, 0] is empty"},
      {"two outputs",
       {{"a", Array::from_vector(std::vector<float>{1, 1}, {2})},
        {"b", Array::from_vector(std::vector<int64_t>{7}, {1})}},
       "'a' of shape [2] is 1.0 everywhere; 'b' of shape [1] is 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    b.input("x", {{1, 4}}).node("Relu", {"x"}, {"r"}, "relu");
    std::vector<std::string> names;
    for (const auto& [name, value] : c.outputs) {
      // The value is stored under a separate name and passed through an Identity, so the output is
      // first written by a node and becomes constant through folding.
      b.init(name + "_k", value)
          .node("Identity", {name + "_k"}, {name}, name)
          .output(name, value.shape(), value.dtype());
      names.push_back("'" + name + "'");
    }
    Folded f;
    f.ir = std::make_unique<IRGraph>(b.build());
    f.meta = meta_of({{"x", {1, 4}}});
    EXPECT_EQ(error_of([&] { fold(f); }), fmt::format("All outputs [{}] of model are constants: they depend on no "
                                                      "input of the model ({}), so no model is left to compute!",
                                                      fmt::join(names, ", "), c.holds));
  }
}

// x [1, 5, 4, 4] cut by Split [2, 0, 3] into p, the empty q and r (with `split`), and what
// reads the pieces: an empty tensor is a constant, its producer and its siblings are not.
struct EmptyPiece {
  std::string name;
  // It adds the nodes that read the pieces and also declares the graph's outputs.
  std::function<void(ModelBuilder&)> readers;
  Names ops;      // the op types the fold leaves
  Names outputs;  // the graph outputs it leaves
  // Left empty when the case has no Concat, and the check on its inputs is then skipped.
  Names concat;   // the inputs of the Concat it leaves
  // Set to false by the cases that cut `x` with a Slice of their own.
  bool split = true;
};

TEST(FoldConstant, AnEmptyTensorFoldsAloneBesideTheValuesItComesWith) {
  install_op_extension_hooks();
  // In a Reshape target a 0 copies the input's extent at that place; here this is the empty axis
  // of `q`, so the result is empty again.
  const Array shape0 = Array::from_vector(std::vector<int64_t>{1, 0, 4, 4});
  const EmptyPiece cases[] = {
      {.name = "the empty piece unread",
       .readers =
           [](ModelBuilder& b) {
             // `q` is constant because it has no elements, but Split also writes `p` and `r`, so
             // the node has to remain.
             b.output("p", {{1, 2, 4, 4}}).output("r", {{1, 3, 4, 4}});
           },
       .ops = {"Split"},
       .outputs = {"p", "r"}},
      {.name = "the empty piece read by a Relu, an output of its own",
       .readers =
           [](ModelBuilder& b) {
             // `qq` is an empty constant and therefore leaves the outputs, while `p` stays.
             b.node("Relu", {"q"}, {"qq"}, "relu").output("p", {{1, 2, 4, 4}}).output("qq", {{1, 0, 4, 4}});
           },
       .ops = {"Split"},
       .outputs = {"p"}},
      {.name = "the pieces joined again",
       .readers =
           [](ModelBuilder& b) {
             // The empty piece adds nothing along the axis, so the Concat is left with `p` and
             // `r`.
             b.node("Concat", {"p", "q", "r"}, {"y"}, "concat", {attr("axis", int64_t{1})}).output("y", {{1, 5, 4, 4}});
           },
       .ops = {"Split", "Concat"},
       .outputs = {"y"},
       .concat = {"p", "r"}},
      {.name = "a Reshape and an Expand of the empty piece joined with the others",
       .readers =
           [&](ModelBuilder& b) {
             b.init("s0", shape0)
                 .node("Reshape", {"q", "s0"}, {"qr"}, "reshape")
                 .node("Expand", {"q", "s0"}, {"qe"}, "expand")
                 .node("Concat", {"p", "qr", "qe", "r"}, {"y"}, "concat", {attr("axis", int64_t{1})})
                 .output("y", {{1, 5, 4, 4}});
           },
       .ops = {"Split", "Concat"},
       .outputs = {"y"},
       .concat = {"p", "r"}},
      {.name = "an empty Slice of x joined with x",
       .readers =
           [](ModelBuilder& b) {
             // Start 2 and end 2 on axis 1 select no elements, so `e` is [1, 0, 4, 4] whatever `x`
             // holds.
             b.init("two", Array::from_vector(std::vector<int64_t>{2}))
                 .init("one", Array::from_vector(std::vector<int64_t>{1}))
                 .node("Slice", {"x", "two", "two", "one"}, {"e"}, "slice")
                 .node("Concat", {"x", "e"}, {"y"}, "concat", {attr("axis", int64_t{1})})
                 .output("y", {{1, 5, 4, 4}});
           },
       .ops = {"Concat"},
       .outputs = {"y"},
       .concat = {"x"},
       .split = false},
      // The bounds are an empty Slice of Shape(x): a Slice of nothing.
      {.name = "a Slice of x whose bounds are empty",
       .readers =
           [](ModelBuilder& b) {
             // The slice 0 to 0 of the shape vector is empty and folds. With no starts, ends or
             // axes the second Slice returns the whole of `x`, so it must not be mistaken for an
             // empty result.
             b.init("zero", Array::from_vector(std::vector<int64_t>{0}))
                 .node("Shape", {"x"}, {"s"}, "shape")
                 .node("Slice", {"s", "zero", "zero"}, {"none"}, "bounds")
                 .node("Slice", {"x", "none", "none", "none"}, {"y"}, "slice")
                 .output("y", {{1, 5, 4, 4}});
           },
       .ops = {"Slice"},
       .outputs = {"y"},
       .split = false},
  };
  for (const EmptyPiece& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {{1, 5, 4, 4}});
    if (c.split)
      b.init("sizes", Array::from_vector(std::vector<int64_t>{2, 0, 3}))
          .node("Split", {"x", "sizes"}, {"p", "q", "r"}, "split", {attr("axis", int64_t{1})});
    c.readers(b);
    Folded f;
    f.ir = std::make_unique<IRGraph>(b.build());
    f.meta = meta_of({{"x", {1, 5, 4, 4}}});
    const Array x = random_floats({1, 5, 4, 4}, 7);
    // Folding can shorten the list of outputs, so the old names are kept to find the matching
    // reference result.
    const Names outputs_before = f.ir->outputs;
    const std::vector<Array> before = run_graph(*f.ir, {{"x", x}});
    fold(f);
    EXPECT_EQ(op_types(*f.ir), c.ops);
    ASSERT_EQ(f.ir->outputs, c.outputs);
    if (!c.concat.empty()) {
      EXPECT_EQ(inputs_of(node_of(*f.ir, "concat")), c.concat);
    }
    // A constant among the outputs should have been taken out of the model.
    for (const std::string& name : f.ir->outputs) EXPECT_FALSE(f.ir->is_const(name)) << name;
    for (const auto& problem : graph_faults(*f.ir)) ADD_FAILURE() << problem;
    const std::vector<Array> after = run_graph(*f.ir, {{"x", x}});
    for (size_t k = 0; k < after.size(); ++k) {
      // Results are paired by name, since a removed output shifts the positions of those after it.
      const auto at = std::find(outputs_before.begin(), outputs_before.end(), f.ir->outputs[k]);
      expect_close(after[k], before[static_cast<size_t>(at - outputs_before.begin())], 0.0f);
    }
  }
}

// x [1, N, 4] with N 2 and 5 in two shape sets: a tensor empty in one set alone, or empty for
// the generated values alone, is no constant.
TEST(FoldConstant, ATensorEmptyForTheFeedAloneStaysComputed) {
  install_op_extension_hooks();
  const struct {
    std::string name;
    std::function<void(ModelBuilder&)> reader;  // of x, writing the output y
    Names ops;
  } cases[] = {
      {"channels 2 to 5, empty in the first set",
       [](ModelBuilder& b) {
         // Elements 2 to 5 on axis 1 are none when N is 2 and three when N is 5, so the emptiness
         // seen with the first set does not hold for the second.
         b.init("two", Array::from_vector(std::vector<int64_t>{2}))
             .init("five", Array::from_vector(std::vector<int64_t>{5}))
             .init("one", Array::from_vector(std::vector<int64_t>{1}))
             .node("Slice", {"x", "two", "five", "one"}, {"y"}, "slice")
             .output("y");
       },
       {"Slice", "Relu"}},
      {"the indices of the elements of Relu(-|x|) that are not 0",
       [](ModelBuilder& b) {
         // Relu(-|x|) is zero for each finite x, so NonZero finds nothing in the generated data.
         // That follows from the values and not from the shapes, so the whole chain has to stay.
         b.node("Abs", {"x"}, {"a"}, "abs")
             .node("Neg", {"a"}, {"n"}, "neg")
             .node("Relu", {"n"}, {"r"}, "zeros")
             .node("NonZero", {"r"}, {"y"}, "nonzero")
             .output("y", DType::int64);
       },
       {"Abs", "Neg", "Relu", "NonZero", "Relu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {{1, 5, 4}});
    c.reader(b);
    // A second output that is never empty leaves the model something to compute, whatever happens
    // to `y`.
    b.node("Relu", {"x"}, {"z"}, "relu").output("z");
    Folded f;
    f.ir = std::make_unique<IRGraph>(b.build());
    DynamicShapes sets;
    // The first set, N = 2, is the one the description below also gives, so it supplies the shape
    // for which the sliced tensor is empty.
    sets["x"] = ShapeSets{DimList{int64_t{1}, int64_t{2}, int64_t{4}}, DimList{int64_t{1}, int64_t{5}, int64_t{4}}};
    f.ir->update_dynamic_shapes(sets);
    f.meta = meta_of({{"x", {1, 2, 4}}}, true);
    fold(f);
    EXPECT_EQ(op_types(*f.ir), c.ops);
    EXPECT_EQ(f.ir->outputs, (Names{"y", "z"}));
  }
}

// A value read as more than a shape: x [1, 2, 3, 3] made NaN everywhere by Sqrt(-|x| - 1)
// and read by a Mul or a Conv by zeros (which fold to the NaN the values give); Relu(x) read
// by NonZero (whose count the values give). The walk keeps such values as computed.
TEST(FoldConstant, AValueReadAsMoreThanAShapeStaysComputed) {
  install_op_extension_hooks();
  const struct {
    std::string name;
    std::function<void(ModelBuilder&)> reader;  // of the NaN value "s", writing "p"
    Names ops;
  } cases[] = {
      {"a Mul by zeros",
       [](ModelBuilder& b) {
         // NaN times 0 is NaN, so folding this product to plain zeros would change the result. The
         // fold has to look at the values of `s`, and not just at the zeros in `k`.
         b.init("k", Array(DType::float32, {1, 2, 1, 1})).node("Mul", {"s", "k"}, {"p"}, "product");
       },
       {"Add"}},
      {"a Conv by zero weights",
       [](ModelBuilder& b) {
         // The same holds for a Conv: each output element is a sum of NaN times 0.
         b.init("k", Array(DType::float32, {2, 2, 1, 1})).node("Conv", {"s", "k"}, {"p"}, "product");
       },
       {"Add"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {{1, 2, 3, 3}})
        .init("one", Array::scalar(1.0f))
        .node("Abs", {"x"}, {"a"}, "abs")
        .node("Neg", {"a"}, {"n"}, "neg")
        .node("Sub", {"n", "one"}, {"m"}, "sub")
        .node("Sqrt", {"m"}, {"s"}, "sqrt");
    c.reader(b);
    b.node("Add", {"x", "p"}, {"y"}, "add").output("y", {{1, 2, 3, 3}});
    Folded f;
    f.ir = std::make_unique<IRGraph>(b.build());
    f.meta = meta_of({{"x", {1, 2, 3, 3}}});
    fold(f);
    // With `p` a constant, nothing reads `s` any more, so the chain from Abs to Sqrt goes as well.
    EXPECT_EQ(op_types(*f.ir), c.ops);
    const std::optional<Array> p = f.ir->get_const("p");
    ASSERT_TRUE(p);
    // Each element must be NaN; a zero here would mean that the values of `s` had been ignored.
    for (float v : p->to_vector<float>()) ASSERT_TRUE(std::isnan(v)) << v;
  }
  // NonZero over Relu(x), x [1, N, 4] in two shape sets: the count of the first set's
  // generated values above 0.
  auto m = ModelBuilder()
               .input("x", {{1, 5, 4}})
               .node("Relu", {"x"}, {"r"}, "relu")
               .node("NonZero", {"r"}, {"nz"}, "nonzero")
               .output("nz", DType::int64)
               .build();
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  DynamicShapes sets;
  sets["x"] = ShapeSets{DimList{int64_t{1}, int64_t{2}, int64_t{4}}, DimList{int64_t{1}, int64_t{5}, int64_t{4}}};
  f.ir->update_dynamic_shapes(sets);
  f.meta = meta_of({{"x", {1, 2, 4}}}, true);
  // The recorded shapes are read after the fold, so the optimizer has to outlive it and `fold`
  // cannot be used.
  GraphOptimizer opt(*f.ir, &f.meta, nullptr, nullptr);
  opt.check_dir = f.dir.path();
  opt.fold_constant();
  // The same generator, asked again with the same name, description and shape, is expected to
  // repeat what the fold fed for its first set; the count below rests on that.
  const Array x = load_check_data("x", f.meta.at("attrs").as_map().at("x").as_map(), {1, 2, 4}, 0);
  int64_t above = 0;
  for (float v : x.to_vector<float>()) above += v > 0;
  // With no positive value the expected count would be 0, and the comparison would say little
  // about whether the real values were used.
  ASSERT_GT(above, 0);
  ASSERT_TRUE(opt.shapes_rt.contains("nz"));
  // NonZero returns one row per axis of its input and one column per element found, hence 3 by
  // `above`.
  EXPECT_EQ(opt.shapes_rt.at("nz"), (Shape{3, above}));
}

// x -> Relu -> Conv -> Relu -> y, the Conv over a value the walk does not keep: the shape
// the walk records for the Conv's output is the one the whole Conv gives, per window (strides,
// pads, dilations, auto_pad, groups, 1 to 3 spatial axes, a bias); the Shape of a value not
// kept folds as that of the value.
TEST(FoldConstant, AConvOverAValueNotKeptRecordsTheShapeTheWholeConvGives) {
  // The leading Relu makes the Conv's input a computed value instead of a graph input, and the
  // trailing one shows that the recorded shape carries on to the next node.
  install_op_extension_hooks();
  const struct {
    std::string name;
    Shape x, w;
    std::vector<onnx::AttributeProto> attrs;
    bool bias = false;
  } cases[] = {
      {"3x3, pads 1", {1, 3, 7, 6}, {4, 3, 3, 3}, {attr("pads", std::vector<int64_t>{1, 1, 1, 1})}, true},
      {"strides 2, uneven pads",
       {2, 3, 9, 8},
       {4, 3, 3, 2},
       {attr("strides", std::vector<int64_t>{2, 2}), attr("pads", std::vector<int64_t>{0, 1, 2, 0})}},
      {"dilations 2", {1, 2, 9, 9}, {3, 2, 3, 3}, {attr("dilations", std::vector<int64_t>{2, 2})}},
      {"SAME_UPPER, strides 2",
       {1, 2, 7, 5},
       {2, 2, 3, 3},
       {attr("auto_pad", std::string("SAME_UPPER")), attr("strides", std::vector<int64_t>{2, 2})}},
      {"SAME_LOWER, strides 3",
       {1, 2, 8, 8},
       {2, 2, 2, 2},
       {attr("auto_pad", std::string("SAME_LOWER")), attr("strides", std::vector<int64_t>{3, 3})}},
      {"VALID", {1, 2, 6, 6}, {2, 2, 3, 3}, {attr("auto_pad", std::string("VALID"))}},
      {"2 groups", {1, 4, 5, 5}, {6, 2, 3, 3}, {attr("group", int64_t{2})}, true},
      {"depthwise", {1, 4, 5, 5}, {4, 1, 3, 3}, {attr("group", int64_t{4})}},
      {"1-D", {1, 3, 10}, {2, 3, 4}, {attr("strides", std::vector<int64_t>{3})}},
      {"3-D, pads in time",
       {1, 2, 4, 6, 6},
       {3, 2, 3, 3, 3},
       {attr("pads", std::vector<int64_t>{1, 0, 1, 1, 0, 1})},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {c.x}).init("w", random_floats(c.w, 3));
    Names conv_in{"r", "w"};
    if (c.bias) {
      // The bias has one value per output channel, which is the weight's first extent.
      b.init("b", random_floats({c.w[0]}, 4));
      conv_in.push_back("b");
    }
    b.node("Relu", {"x"}, {"r"}, "relu")
        .node("Conv", conv_in, {"c"}, "conv", c.attrs)
        .node("Relu", {"c"}, {"y"}, "relu_out")
        .output("y");
    Folded f;
    f.ir = std::make_unique<IRGraph>(b.build());
    f.meta = meta_of({{"x", c.x}});
    const Array x = random_floats(c.x, 5);
    // The expected shape is taken from an evaluator run of the unfolded graph, so the cases need
    // no shapes written out by hand.
    const Array want = run_graph(*f.ir, {{"x", x}})[0];
    GraphOptimizer opt(*f.ir, &f.meta, nullptr, nullptr);
    opt.check_dir = f.dir.path();
    opt.fold_constant();
    ASSERT_TRUE(opt.shapes_rt.contains("c"));
    // For the uneven pads the height is (9 + 0 + 2 - 3) / 2 + 1 = 5 and the width (8 + 1 + 0 - 2)
    // / 2 + 1 = 4 with the division rounded down, so `c` is [2, 4, 5, 4].
    EXPECT_EQ(opt.shapes_rt.at("c"), want.shape());
    EXPECT_EQ(opt.shapes_rt.at("y"), want.shape());
    expect_close(run_graph(*f.ir, {{"x", x}})[0], want, 0.0f);
  }
  // Reshape(Relu(Conv(x)), Concat(Gather(Shape(Relu(Conv(x))), 0), [-1])): the chain folds.
  auto m = ModelBuilder()
               .input("x", {{2, 3, 5, 5}})
               .init("w", random_floats({4, 3, 3, 3}, 6))
               .init("i0", Array::scalar(int64_t{0}))
               .init("ax", Array::from_vector(std::vector<int64_t>{0}))
               .init("m1", Array::from_vector(std::vector<int64_t>{-1}))
               .node("Conv", {"x", "w"}, {"c"}, "conv")
               .node("Relu", {"c"}, {"r"}, "relu")
               .node("Shape", {"r"}, {"s"}, "shape")
               .node("Gather", {"s", "i0"}, {"g"}, "gather", {attr("axis", int64_t{0})})
               .node("Unsqueeze", {"g", "ax"}, {"u"}, "unsqueeze")
               .node("Concat", {"u", "m1"}, {"t"}, "concat", {attr("axis", int64_t{0})})
               .node("Reshape", {"r", "t"}, {"y"}, "reshape")
               .output("y")
               .build();
  Folded f;
  f.ir = std::make_unique<IRGraph>(m);
  f.meta = meta_of({{"x", {2, 3, 5, 5}}});
  const Array x = random_floats({2, 3, 5, 5}, 7);
  const Array want = run_graph(*f.ir, {{"x", x}})[0];
  fold(f);
  // The Conv gives [2, 4, 3, 3]; the nodes from Shape to Concat need just that shape, so they fold
  // even though the data flowing through the Conv depends on `x`.
  ASSERT_EQ(op_types(*f.ir), (Names{"Conv", "Relu", "Reshape"}));
  // Node 2 is the Reshape, as the assertion above has established, and its second input is the
  // target.
  const std::optional<Array> target = f.ir->get_const(f.ir->node().Get(2).input(1));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->to_vector<int64_t>(), (std::vector<int64_t>{2, -1}));
  expect_close(run_graph(*f.ir, {{"x", x}})[0], want, 0.0f);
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
  // The table is filled by the fold through the pointer; in the other tests that pointer is null.
  QuantTab qat;
  fold(f, &qat);
  ASSERT_EQ(op_types(*f.ir), std::vector<std::string>{"Add"});
  // Only the tensor that survives is listed: `w` disappears into the Reshape, and its parameters
  // move on to `w2`, the initializer the Add reads.
  ASSERT_EQ(qat.size(), 1u);
  ASSERT_TRUE(qat.contains("w2"));
  // Scale and zero point are stored as lists, of one element here because both were given as
  // scalars for the whole tensor.
  EXPECT_EQ(Value(qat.at("w2")), Value(Map{{"dtype", "int8"}, {"scale", List{0.5}}, {"zero_point", List{int64_t{3}}}}));
}

}  // namespace
}  // namespace vexa::test
