// The correction pass as a whole: log lines, result, check model; the first walk over
// shared constants; the steps every node goes through.
#include <filesystem>
#include <functional>

#include "../common/correct_fixture.h"
#include "../common/error_of.h"
#include "../common/graph_fixtures.h"
#include "support/files.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;
namespace fs = std::filesystem;

// Runs the correction pass as a whole and checks what surrounds the single corrections: log lines,
// the saved check model, refusal of graphs whose sizes depend on data, copies of shared constants,
// and the steps for int32 constants, unread outputs and unnamed nodes. A typical test builds a
// graph, runs the pass and inspects the same graph, which is edited in place; a NumericCheck made
// beforehand compares the numbers. run_correct serves where lines, results or warnings matter,
// correct_ops with error_of where an error text is compared. The Relu graph made here needs no
// correction.
onnx::ModelProto clean_model() {
  return ModelBuilder().input("x", {{1, 4}}).node("Relu", {"x"}, {"y"}, "relu").output("y", {{1, 4}}).build();
}

// A Transpose without perm: one correction.
onnx::ModelProto one_fix_model() {
  return ModelBuilder().input("x", {{2, 3}}).node("Transpose", {"x"}, {"y"}, "tp").output("y", {{3, 2}}).build();
}

TEST(CorrectPass, NothingToCorrectLogsStartDoneAndAnEmptyLine) {
  TempDir dir;
  IRGraphOptions o;
  o.settings.check = true;
  IRGraph ir(clean_model(), o);
  // Counts how often the pass asks for a comparison with the reference: without a change there is
  // nothing to compare, even in check mode.
  int cosine_calls = 0;
  const auto r =
      run_correct(ir, nullptr, {.calc_cosine = [&](std::string_view) { ++cosine_calls; }, .check_dir = dir.path()});
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.lines, (Names{"D correct_ops ...", "D correct_ops done.", "D "}));
  EXPECT_FALSE(fs::exists(dir.file("check2_correct_ops.onnx")));
  EXPECT_EQ(cosine_calls, 0);
}

TEST(CorrectPass, CheckModelAndReferenceComparison) {
  struct Case {
    const char* what;
    // check and verbose are graph settings; check_disable is an option of the call and wins over
    // both. With all three set, neither the file nor the comparison is made.
    bool check, verbose, check_disable;
    bool saved;
    int cosine_calls;
  } cases[] = {
      {"check mode", true, false, false, true, 1},
      {"verbose only", false, true, false, true, 0},
      {"check disabled", true, true, true, false, 0},
      {"neither", false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    IRGraphOptions o;
    o.settings.check = c.check;
    o.settings.verbose = c.verbose;
    IRGraph ir(one_fix_model(), o);
    std::vector<std::string> prefixes;
    const auto r = run_correct(ir, nullptr,
                               {.check_disable = c.check_disable,
                                .calc_cosine = [&](std::string_view p) { prefixes.emplace_back(p); },
                                .check_dir = dir.path()});
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.lines, (Names{"D correct_ops ...", "D correct_ops results:", "D     Transpose (tp): correct perm param",
                              "D correct_ops done.", "D "}));
    EXPECT_EQ(fs::exists(dir.file("check2_correct_ops.onnx")), c.saved);
    // Builds a vector of cosine_calls copies, so 0 expects no call and 1 expects one call with the
    // prefix correct_ops.
    EXPECT_EQ(prefixes, Names(c.cosine_calls, "correct_ops"));
  }
}

TEST(CorrectPass, ChangeListIsNotPrintedWithoutResultPrint) {
  IRGraph ir(one_fix_model());
  LogRecorder log;
  EXPECT_TRUE(correct_ops(ir, nullptr));
  EXPECT_FALSE(log.has("correct_ops results:"));
  EXPECT_FALSE(log.has("correct perm param"));
}

TEST(CorrectPass, AnErrorEndsThePassWithEditsKept) {
  // The Transpose is corrected before the Reshape with a computed shape is refused.
  IRGraph ir(ModelBuilder()
                 .input("x", {{2, 3}})
                 .node("Transpose", {"x"}, {"t"}, "tp")
                 .node("Shape", {"t"}, {"s"}, "shape")
                 .node("Reshape", {"t", "s"}, {"y"}, "rs")
                 .output("y", {{3, 2}})
                 .build());
  LogRecorder log;
  EXPECT_EQ(error_of([&] { correct_ops(ir, nullptr); }),
            "The input 1 of Reshape('rs') need to be constant! It will cause the graph to be a dynamic graph!\n"
            "                  Remove Reshape('rs') manually and try again!");
  // No rollback takes place: a caller that catches the error holds a partly corrected graph. [1,
  // 0] is the reversed order that ONNX uses when perm is absent.
  EXPECT_EQ(ir.get_attr_ints(node_of(ir, "tp"), "perm"), (std::vector<int64_t>{1, 0}));
  EXPECT_FALSE(log.has("correct_ops done."));
}

TEST(CorrectPass, DynamicGraphCheck) {
  struct Case {
    const char* what;
    onnx::ModelProto model;
    // What counts is which inputs decide the size of the result. The omitted roi of Resize is not
    // held against it, a Slice end read from Shape is refused even though x has the fixed shape
    // [4], and a computed Conv weight passes because its values do not affect the output size.
    std::string error;
  } cases[] = {
      {"Resize with empty roi and constant scales passes",
       ModelBuilder()
           .input("x", {{1, 1, 2, 2}})
           .init("sc", f32({1, 1, 2, 2}, {4}))
           .node("Resize", {"x", "", "sc"}, {"y"}, "rsz")
           .output("y")
           .build(),
       "<no error>"},
      {"Slice with a computed end",
       ModelBuilder()
           .input("x", {{4}})
           .init("st", i64({0}))
           .node("Shape", {"x"}, {"e"}, "shape")
           .node("Slice", {"x", "st", "e"}, {"y"}, "sl")
           .output("y")
           .build(),
       "The input 2 of Slice('sl') need to be constant! It will cause the graph to be a dynamic graph!\n"
       "                  Remove Slice('sl') manually and try again!"},
      {"Conv with a computed weight passes",
       ModelBuilder()
           .input("x", {{1, 1, 3, 3}})
           .input("w", {{1, 1, 1, 1}})
           .node("Conv", {"x", "w"}, {"y"}, "conv",
                 {attr("kernel_shape", std::vector<int64_t>{1, 1}), attr("pads", std::vector<int64_t>{0, 0, 0, 0}),
                  attr("strides", std::vector<int64_t>{1, 1}), attr("dilations", std::vector<int64_t>{1, 1})})
           .output("y")
           .build(),
       "<no error>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(c.model);
    EXPECT_EQ(error_of([&] { correct_ops(ir, nullptr); }), c.error);
  }
}

// x [1, 4] -> MatMul "net" -> m [1, 6] -> Reshape [2, 3] -> r -> Sigmoid -> Greater(c) -> k ->
// NonZero "nz" -> y, with `more` nodes before the Greater (reading r and writing c) and after it.
onnx::ModelProto value_sized(const std::function<void(ModelBuilder&)>& more, std::string compared = "s") {
  ModelBuilder b;
  // x [1, 4] times w [4, 6] gives the six values that the Reshape lays out as [2, 3]. w2 is for
  // the case with a late layer, where [3, 2] times [2, 1] gives [3, 1].
  b.input("x", {{1, 4}})
      .init("w", f32(std::vector<float>(24, 0.5f), {4, 6}))
      .init("w2", f32(std::vector<float>(2, 0.5f), {2, 1}))
      .init("rows", i64({2, 3}))
      .init("half", f32({0.5f}, {1}))
      .node("MatMul", {"x", "w"}, {"m"}, "net")
      .node("Reshape", {"m", "rows"}, {"r"}, "rs")
      .node("Sigmoid", {"r"}, {"s"}, "sig");
  // Called here so that the extra nodes follow sig and precede gt, which keeps producers before
  // readers. For the Greater to depend on them, compared must name a tensor they write instead of
  // the default s.
  more(b);
  return b.node("Greater", {compared, "half"}, {"k"}, "gt")
      .node("NonZero", {"k"}, {"y"}, "nz")
      .output("y", kI64)
      .build();
}

TEST(CorrectPass, AValueSizedNodeNamesTheCutBeforeItsPostProcessing) {
  // NonZero is refused for its data input, not for a parameter: the number of indices it returns
  // depends on how many values are non-zero.
  const std::string refused =
      "The input 0 of NonZero('nz') need to be constant! It will cause the graph to be a dynamic graph!\n"
      "                  Remove NonZero('nz') manually and try again!";
  // The advice is appended to the refusal, so a graph without a network layer to cut after gets
  // the first part alone, as in the last case. outputs carries its own brackets and quotes, since
  // it lands inside a call the user can type.
  const auto cut_at = [&](const std::string& outputs) {
    return refused +
           "\n                  A NonZero makes as many values as its data lets through (a detector's "
           "post-processing), which no NPU model holds: cut the model before that post-processing, "
           "vexa.load_onnx(model=..., outputs=" +
           outputs + ") (the tensors it reads from the network), and run the rest on the host.";
  };
  struct Case {
    const char* what;
    onnx::ModelProto model;
    std::string error;
  } cases[] = {
      {"the network's output, past the Reshape that the block reads it through alone",
       value_sized([](ModelBuilder&) {}), cut_at("['r']")},
      {"a Reshape whose input the block reads elsewhere too stays behind it",
       value_sized(
           [](ModelBuilder& b) {
             // The block now needs m for the maximum as well as r. Cutting at r would leave two
             // tensors to output, while m alone yields both, so the Reshape moves to the host
             // side.
             b.node("ReduceMax", {"m"}, {"mm"}, "mmax", {attr("keepdims", int64_t{0})})
                 .node("Add", {"s", "mm"}, {"sm"}, "add");
           },
           "sm"),
       cut_at("['m']")},
      {"a shape read from another layer's output joins nothing",
       value_sized(
           [](ModelBuilder& b) {
             // Shape reads the dimensions of m2, [1, 6], and not its values, so the maximum is 6
             // for any data. The MatMul called other therefore adds no tensor to the cut, although
             // a path leads from it to the Greater.
             b.node("MatMul", {"x", "w"}, {"m2"}, "other")
                 .node("Shape", {"m2"}, {"sh"}, "shape")
                 .node("Cast", {"sh"}, {"shf"}, "cast", {attr("to", int64_t{onnx::TensorProto::FLOAT})})
                 .node("ReduceMax", {"shf"}, {"most"}, "max", {attr("keepdims", int64_t{0})})
                 .node("Div", {"s", "most"}, {"sd"}, "div");
           },
           "sd"),
       cut_at("['r']")},
      {"a layer computed from the block's values is no cut: its tensors are the block's",
       value_sized(
           [](ModelBuilder& b) {
             // late_net is a MatMul like net, but its input comes from s through gt0, so it
             // already belongs to the post-processing. Taking the last such layer as the cut would
             // name late, which does not supply s.
             b.node("Greater", {"s", "half"}, {"k0"}, "gt0")
                 .node("Cast", {"k0"}, {"kf"}, "cast", {attr("to", int64_t{onnx::TensorProto::FLOAT})})
                 .node("Transpose", {"kf"}, {"kt"}, "tp", {attr("perm", std::vector<int64_t>{1, 0})})
                 .node("MatMul", {"kt", "w2"}, {"late"}, "late_net")
                 .node("ReduceMax", {"late"}, {"lm"}, "lmax", {attr("keepdims", int64_t{0})})
                 .node("Add", {"s", "lm"}, {"sl"}, "add");
           },
           "sl"),
       cut_at("['r']")},
      {"no network layer before it: no cut to name",
       ModelBuilder()
           .input("x", {{2, 3}})
           .init("half", f32({0.5f}, {1}))
           .node("Greater", {"x", "half"}, {"k"}, "gt")
           .node("NonZero", {"k"}, {"y"}, "nz")
           .output("y", kI64)
           .build(),
       refused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(c.model);
    EXPECT_EQ(error_of([&] { correct_ops(ir, nullptr); }), c.error);
  }
}

TEST(CorrectPass, IfAndLoopAreRefusedWhateverTheirInputs) {
  onnx::GraphProto branch;
  branch.set_name("b");
  *branch.add_node() = make_node("Identity", {"x"}, {"bo"}, "id");
  *branch.add_output() = vinfo("bo", {{1}});
  // The condition is a constant, so a check for computed inputs would let the node through; If is
  // refused by its type.
  IRGraph ir(ModelBuilder()
                 .input("x", {{1}})
                 .init("c", Array::scalar<bool>(true))
                 .node("If", {"c"}, {"y"}, "if", {attr("then_branch", branch), attr("else_branch", branch)})
                 .output("y", {{1}})
                 .build());
  EXPECT_EQ(error_of([&] { correct_ops(ir, nullptr); }),
            "The If('if') will cause the graph to be a dynamic graph! Remove it manually and try again!\n");
}

// ---- shared constants -----------------------------------------------------------------

TEST(SharedConsts, EveryFurtherReaderGetsItsOwnCopy) {
  // w is read by three nodes, while c is read twice by the single node D. Both count as shared,
  // because sharing is judged per input slot, not per node.
  IRGraph ir(ModelBuilder()
                 .input("x", {{2, 3}})
                 .init("w", f32({1, 2, 3}, {3}))
                 .init("c", f32({0.5f, 0.5f, 0.5f}, {3}))
                 .node("Add", {"x", "w"}, {"a"}, "A")
                 .node("Mul", {"a", "w"}, {"b"}, "B")
                 .node("Sub", {"b", "w"}, {"d"}, "C")
                 .node("Add", {"c", "c"}, {"cc"}, "D")
                 .node("Mul", {"d", "cc"}, {"y"}, "E")
                 .output("y", {{2, 3}})
                 .build());
  NumericCheck numbers(ir);
  const auto r = run_correct(ir);
  // A keeps the original since it comes first; B and C get w_1 and w_2 in node order, and D keeps
  // c in slot 0 and gets c_1 in slot 1.
  EXPECT_EQ(r.results, (Names{"Mul (B): duplicate share const", "Sub (C): duplicate share const",
                              "Add (D): duplicate share const"}));
  EXPECT_EQ(inputs_of(node_of(ir, "A")), (Names{"x", "w"}));
  EXPECT_EQ(inputs_of(node_of(ir, "B")), (Names{"a", "w_1"}));
  EXPECT_EQ(inputs_of(node_of(ir, "C")), (Names{"b", "w_2"}));
  EXPECT_EQ(inputs_of(node_of(ir, "D")), (Names{"c", "c_1"}));
  EXPECT_EQ(const_floats(ir, "w_2"), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(ir.const_share_tab.at("w"), (Names{"w_1", "w_2"}));
  EXPECT_EQ(ir.const_share_tab.at("c"), (Names{"c_1"}));
  // The copies are independent constants.
  ir.set_const("w_1", f32({9, 9, 9}, {3}));
  EXPECT_EQ(const_floats(ir, "w"), (std::vector<float>{1, 2, 3}));
  // Undoes the edit above; with w_1 left at 9 the Mul would give other numbers and the check below
  // would fail.
  ir.set_const("w_1", f32({1, 2, 3}, {3}));
  numbers.expect_unchanged(0);
  // A second pass finds nothing shared.
  EXPECT_FALSE(run_correct(ir).changed);
}

TEST(SharedConsts, CopyNamesNeverReplaceExistingTensors) {
  IRGraph ir(ModelBuilder()
                 .input("x", {{3}})
                 .init("w", f32({1, 2, 3}, {3}))
                 .init("w_1", f32({7, 7, 7}, {3}))
                 .node("Add", {"x", "w"}, {"a"}, "A")
                 .node("Add", {"a", "w_1"}, {"b"}, "B")
                 .node("Mul", {"b", "w"}, {"y"}, "C")
                 .output("y", {{3}})
                 .build());
  NumericCheck numbers(ir);
  run_correct(ir);
  // The first copy of w would be called w_1, but that name belongs to the constant B reads, so a
  // plus sign is added. Reusing it would overwrite 7, 7, 7 and change the sum in B.
  EXPECT_EQ(inputs_of(node_of(ir, "C")), (Names{"b", "w_1+"}));
  EXPECT_EQ(const_floats(ir, "w_1"), (std::vector<float>{7, 7, 7}));
  numbers.expect_unchanged(0);
}

TEST(SharedConsts, QatRecordsAndSharedBiasWarning) {
  const auto conv = [](const std::string& in, const std::string& out, const std::string& name) {
    return make_node("Conv", {in, "w" + name, "bias"}, {out}, name,
                     {attr("kernel_shape", std::vector<int64_t>{1, 1}), attr("pads", std::vector<int64_t>{0, 0, 0, 0}),
                      attr("strides", std::vector<int64_t>{1, 1}), attr("dilations", std::vector<int64_t>{1, 1})});
  };
  ModelBuilder b;
  b.input("x", {{1, 2, 2, 2}})
      .init("wc1", f32({1, 0, 0, 1}, {2, 2, 1, 1}))
      .init("wc2", f32({1, 0, 0, 1}, {2, 2, 1, 1}))
      .init("wc3", f32({1, 0, 0, 1}, {2, 2, 1, 1}))
      .init("bias", f32({0.5f, -0.5f}, {2}));
  *b.graph().add_node() = conv("x", "y1", "c1");
  *b.graph().add_node() = conv("y1", "y2", "c2");
  *b.graph().add_node() = conv("y2", "y", "c3");
  b.output("y", {{1, 2, 2, 2}});
  IRGraph ir(b.build());
  QuantTab qat;
  qat["bias"] = QuantRecord{{"dtype", Value("int32")}, {"scale", Value(List{Value(0.25)})}};
  const auto r = run_correct(ir, &qat);
  // c1 keeps the original bias and draws no warning; the two Convs given a copy do. An int32 bias
  // is usually stored at the scale of input times weight, which can differ between Convs, so one
  // shared record may not suit all three.
  EXPECT_EQ(r.warnings,
            (Names{"The bias of Conv(c2) is an share const in QAT model, this may cause the wrong output!",
                   "The bias of Conv(c3) is an share const in QAT model, this may cause the wrong output!"}));
  ASSERT_TRUE(qat.contains("bias_1") && qat.contains("bias_2"));
  EXPECT_EQ(qat.at("bias_2").at("dtype").as_text(), "int32");
  // The copied record is a record of its own.
  qat.at("bias_1")["dtype"] = Value("int8");
  EXPECT_EQ(qat.at("bias").at("dtype").as_text(), "int32");
}

TEST(SharedConsts, PerSetValuesAreCopiedApart) {
  auto holder = two_set_graph(DynamicDiff{});
  IRGraph& ir = *holder;
  // k is read by a second Mul.
  ir.node().Mutable(2)->set_output(0, "z0");
  // The earlier Mul now writes z0, so mul2 can read that and produce z in its place. Position 3 is
  // right behind that Mul, which keeps producers before readers.
  ir.insert_node(3, make_node("Mul", {"z0", "k"}, {"z"}, "mul2"));
  (*ir.dynamic_diff)["k"] = ArraySets{f32({2}, {1}), f32({3}, {1})};
  run_correct(ir);
  ASSERT_TRUE(ir.dynamic_diff->contains("k_1"));
  // Index 1 is the second shape set, where k is 3. The copied entry must hold arrays of its own:
  // writing 5 through k_1 below must not reach k.
  auto& copy = ir.dynamic_diff->at("k_1");
  EXPECT_EQ(copy[1]->to_vector<float>(), (std::vector<float>{3}));
  copy[1]->mutable_values<float>()[0] = 5;
  EXPECT_EQ(ir.dynamic_diff->at("k")[1]->to_vector<float>(), (std::vector<float>{3}));
}

// ---- int32 widening, optional outputs, names -----------------------------------------

TEST(CommonSteps, Int32IndexConstantsBecomeInt64) {
  struct Case {
    const char* what;
    onnx::ModelProto model;
    // One widening line per node, however many of its constants are widened: three in the Slice
    // case give a single entry.
    Names results;
    // Widening maps the int32 limits to the int64 limits instead of copying the number. Slice
    // bounds use such extremes to mean as far as possible, so 2147483647 becomes the int64
    // maximum, while -1 and 0 keep their values.
    std::vector<std::pair<std::string, std::vector<int64_t>>> int64_consts;
    // Constants checked to keep int32. Converting the PRelu slope, for example, would leave it at
    // odds with the int32 data, since the operator requires one type for both.
    Names int32_consts;
  } cases[] = {
      {"Slice bounds map the int32 limits (shape sets keep the Slice step away)",
       ModelBuilder()
           .input("x", {{2, 4}})
           .init("st", i32({0, -2147483648}))
           .init("en", i32({2147483647, -1}))
           .init("ax", i32({1, 0}))
           .node("Slice", {"x", "st", "en", "ax"}, {"y"}, "sl")
           .output("y")
           .build(),
       {"Slice (sl): correct int32 const param to int64"},
       {{"st", {0, std::numeric_limits<int64_t>::min()}},
        {"en", {std::numeric_limits<int64_t>::max(), -1}},
        {"ax", {1, 0}}},
       {}},
      {"Reshape shape, not its data",
       ModelBuilder()
           .init("d", i32({1, 2, 3, 4}))
           .init("s", i32({2, 2}))
           .node("Reshape", {"d", "s"}, {"y"}, "rs")
           .output("y", {{2, 2}})
           .build(),
       {"Reshape (rs): correct int32 const param to int64"},
       {{"s", {2, 2}}},
       {"d"}},
      {"widening comes first, then the Reshape step",
       ModelBuilder()
           .init("d", i32({1, 2, 3, 4}))
           .init("s", i32({-1}))
           .node("Reshape", {"d", "s"}, {"y"}, "rs")
           .output("y", {{4}})
           .build(),
       {"Reshape (rs): correct int32 const param to int64", "Reshape (rs): correct shape param"},
       {{"s", {4}}},
       {"d"}},
      {"an op type with an empty list widens every input",
       ModelBuilder(17)
           .init("n", Array::scalar(int32_t{4}))
           .node("HannWindow", {"n"}, {"y"}, "hann")
           .output("y")
           .build(),
       {"HannWindow (hann): correct int32 const param to int64"},
       {{"n", {4}}},
       {}},
      // Constants whose type the operator binds to an operand or an output that stays int32.
      {"Range: the output shares the type of its bounds",
       ModelBuilder()
           .init("a", i32({0}))
           .init("l", i32({4}))
           .init("dl", i32({1}))
           .node("Range", {"a", "l", "dl"}, {"r"}, "range")
           .node("Cast", {"r"}, {"y"}, "cast", {attr("to", int64_t{1})})
           .output("y")
           .build(),
       {},
       {},
       {"a", "l", "dl"}},
      {"Clip of int32 data",
       ModelBuilder()
           .input("x", {{4}}, onnx::TensorProto::INT32)
           .init("lo", Array::scalar(int32_t{-1}))
           .init("hi", Array::scalar(int32_t{2}))
           .node("Clip", {"x", "lo", "hi"}, {"y"}, "clip")
           .output("y", std::nullopt, onnx::TensorProto::INT32)
           .build(),
       {},
       {},
       {"lo", "hi"}},
      {"PRelu of int32 data",
       ModelBuilder(16)
           .input("x", {{1, 2}}, onnx::TensorProto::INT32)
           .init("k", i32({3}))
           .node("PRelu", {"x", "k"}, {"y"}, "prelu")
           .output("y", std::nullopt, onnx::TensorProto::INT32)
           .build(),
       {},
       {},
       {"k"}},
      {"CastLike to an int32 target",
       ModelBuilder(15)
           .input("x", {{2}})
           .init("t", i32({0}))
           .node("CastLike", {"x", "t"}, {"y"}, "cl")
           .output("y", std::nullopt, onnx::TensorProto::INT32)
           .build(),
       {},
       {},
       {"t"}},
      {"DequantizeLinear of int32 codes, which takes no int64",
       ModelBuilder()
           .init("q", i32({4, -8}))
           .init("s", Array::scalar(0.5f))
           .init("z", Array::scalar(int32_t{1}))
           .node("DequantizeLinear", {"q", "s", "z"}, {"y"}, "dq")
           .output("y")
           .build(),
       {},
       {},
       {"q", "z"}},
      {"OneHot keeps its int32 depth",
       ModelBuilder()
           .input("i", {{3}}, kI64)
           .init("depth", i32({4}))
           .init("vals", f32({0, 1}, {2}))
           .node("OneHot", {"i", "depth", "vals"}, {"y"}, "oh")
           .output("y")
           .build(),
       {},
       {},
       {"depth"}},
      {"Add is no candidate",
       ModelBuilder()
           .input("x", {{2}}, onnx::TensorProto::INT32)
           .init("c", i32({1, 2}))
           .node("Add", {"x", "c"}, {"y"}, "add")
           .output("y")
           .build(),
       {},
       {},
       {"c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(c.model);
    NumericCheck numbers(ir);
    // The shape set repeats the declared [2, 4]; it is there to keep the later Slice correction
    // out, so the expected constants show the widening alone.
    if (c.model.graph().node(0).op_type() == "Slice")
      ir.update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{int64_t{2}, int64_t{4}}}}});
    const auto r = run_correct(ir);
    // The list is compared in order: for the shape -1 over four elements, the widening line
    // precedes the one that turns -1 into 4.
    EXPECT_EQ(r.results, c.results);
    for (const auto& [name, values] : c.int64_consts) {
      EXPECT_EQ(ir.get_const(name)->dtype(), DType::int64) << name;
      EXPECT_EQ(const_ints(ir, name), values) << name;
    }
    for (const auto& name : c.int32_consts) EXPECT_EQ(ir.get_const(name)->dtype(), DType::int32) << name;
    numbers.expect_unchanged(0);
  }
}

TEST(CommonSteps, UnusedOptionalOutputsAreDropped) {
  // A forward LSTM of hidden size 2 whose graph outputs are `outs`.
  const auto lstm = [](const Names& outs) {
    ModelBuilder b;
    // Four gates times hidden size 2 give the 8 rows of W and R; the last dimension is the input
    // size 2 for W and the hidden size 2 for R.
    b.input("x", {{3, 1, 2}})
        .init("W", f32(std::vector<float>(8 * 2, 0.1f), {1, 8, 2}))
        .init("R", f32(std::vector<float>(8 * 2, 0.2f), {1, 8, 2}))
        .node("LSTM", {"x", "W", "R"}, {"Y", "Y_h", "Y_c"}, "lstm", {attr("hidden_size", int64_t{2})});
    // Being a graph output counts as being read, so outs decides which of Y, Y_h and Y_c must
    // survive.
    for (const auto& o : outs) b.output(o);
    return b.build();
  };
  struct Case {
    const char* what;
    onnx::ModelProto model;
    std::string node;
    Names outputs;
  } cases[] = {
      {"Dropout mask",
       ModelBuilder().input("x", {{2, 2}}).node("Dropout", {"x"}, {"y", "mask"}, "dp").output("y").build(),
       "dp",
       {"y"}},
      {"MaxPool indices that are a graph output stay",
       ModelBuilder()
           .input("x", {{1, 1, 2, 2}})
           .node("MaxPool", {"x"}, {"y", "idx"}, "mp",
                 {attr("kernel_shape", std::vector<int64_t>{1, 1}), attr("pads", std::vector<int64_t>{0, 0, 0, 0}),
                  attr("strides", std::vector<int64_t>{1, 1}), attr("dilations", std::vector<int64_t>{1, 1})})
           .output("y")
           .output("idx", std::nullopt, kI64)
           .build(),
       "mp",
       {"y", "idx"}},
      {"LSTM without readers of Y_h and Y_c", lstm({"Y"}), "lstm", {"Y"}},
      {"LSTM whose Y_c is read but not Y_h", lstm({"Y", "Y_c"}), "lstm", {"Y", "", "Y_c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(c.model);
    NumericCheck numbers(ir);
    const auto r = run_correct(ir);
    // Dropping outputs is no logged change.
    EXPECT_FALSE(r.changed);
    // Outputs are identified by position, so an unread one at the end can be cut off, while one
    // before a used output has to stay as an empty name: Y_c is output 2 and would be taken for
    // Y_h in slot 1.
    EXPECT_EQ(outputs_of(node_of(ir, c.node)), c.outputs);
    numbers.expect_unchanged(0);
  }
}

TEST(CommonSteps, UnnamedNodesAreNamed) {
  IRGraph ir(ModelBuilder()
                 .input("x", {{2}})
                 .node("Relu", {"x"}, {"r"}, "")
                 .node("Neg", {"r"}, {"y"}, "keep")
                 .output("y")
                 .build());
  EXPECT_FALSE(run_correct(ir).changed);
  // The name is made of the operator type and output 0, Relu plus r. An existing name is left as
  // it is, and naming does not count as a change.
  EXPECT_EQ(node_names(ir.node()), (Names{"Relu_r", "keep"}));
}

// An unnamed GRU whose output 0 nothing reads is named after that emptied output, "GRU_";
// one whose outputs all go is named by its position. The names reach the name index.
TEST(CommonSteps, AnUnnamedNodeWithoutItsFirstOutputIsNamedAfterWhatIsLeft) {
  const auto gru = [](bool y_h_read) {
    ModelBuilder b;
    // A GRU has three gates, so hidden size 2 gives 6 rows. Neg supplies a graph output of its
    // own, which leaves the model with one when nothing reads the GRU, and it puts the GRU at
    // position 1.
    b.input("x", {{3, 1, 2}})
        .init("W", f32(std::vector<float>(6 * 2, 0.1f), {1, 6, 2}))
        .init("R", f32(std::vector<float>(6 * 2, 0.2f), {1, 6, 2}))
        .node("Neg", {"x"}, {"n"}, "neg")
        .node("GRU", {"x", "W", "R"}, {"Y", "Y_h"}, "", {attr("hidden_size", int64_t{2})})
        .output("n");
    if (y_h_read) b.output("Y_h");
    return b.build();
  };
  struct Case {
    const char* what;
    bool y_h_read;
    // Unread outputs are dropped before the naming; the other order would give GRU_Y in both
    // cases.
    std::string name;
    Names outputs;
  } cases[] = {
      {"Y_h read: output 0 emptied", true, "GRU_", {"", "Y_h"}},
      {"nothing read: every output goes", false, "GRU_1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(gru(c.y_h_read));
    EXPECT_FALSE(run_correct(ir).changed);
    // The node is still there after losing all its outputs: the pass does not remove it.
    const onnx::NodeProto& n = ir.node().Get(1);
    EXPECT_EQ(n.name(), c.name);
    EXPECT_EQ(outputs_of(n), c.outputs);
    EXPECT_TRUE(ir.has_node_name(c.name));
  }
}

}  // namespace
}  // namespace vexa
