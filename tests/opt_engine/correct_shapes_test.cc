// Reshape shapes, batch-normalisation statistics and Gemm bias shapes.
#include "../common/correct_fixture.h"

namespace vexa {
namespace {

using namespace test;

// `n` Relu nodes in front of the node under test, so that it sits at position n.
ModelBuilder& relus(ModelBuilder& b, const std::string& in, const std::string& out, int n) {
  // With n == 0 the loop does not run and `out` is never produced, so a caller must then feed `in`
  // to the next node itself. For n = 5 with "x" and "t" the chain is x, x_r0, x_r1, x_r2, x_r3, t:
  // the last node writes `out`, so the node under test can name its input without knowing the
  // length.
  std::string cur = in;
  for (int k = 0; k < n; ++k) {
    const std::string next = k + 1 == n ? out : in + "_r" + std::to_string(k);
    b.node("Relu", {cur}, {next}, "relu" + std::to_string(k));
    cur = next;
  }
  return b;
}

TEST(CorrectReshape, ShapeConstantsFollowTheRecordedOutputShape) {
  run_step_cases({
      {"-1 entry: overwritten under its own name",
       [] {
         // The input holds 1 * 2 * 5 = 10 elements, so -1 resolves to 10 and agrees with the
         // recorded output shape {1, 10}. The stored constant differs from the record just by its
         // placeholder, which is why it may be overwritten in place and the node keeps its input
         // names.
         return graph_of(ModelBuilder()
                             .input("x", {{1, 2, 5}})
                             .init("s", i64({1, -1}))
                             .node("Reshape", {"x", "s"}, {"y"}, "rs")
                             .output("y", {{1, 10}}));
       },
       {"Reshape (rs): correct shape param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "rs")), (Names{"x", "s"}));
         EXPECT_EQ(ir.get_const("s")->dtype(), DType::int64);
         EXPECT_EQ(const_ints(ir, "s"), (Ints{1, 10}));
       }},
      {"0 entry: overwritten under its own name",
       [] {
         // In a Reshape shape, 0 copies the input dimension at the same index, here 8. The record
         // {8, 2, 2} holds the same 32 elements as the {8, 4} input.
         return graph_of(ModelBuilder()
                             .input("x", {{8, 4}})
                             .init("s", i64({0, 2, 2}))
                             .node("Reshape", {"x", "s"}, {"y"}, "rs")
                             .output("y", {{8, 2, 2}}));
       },
       {"Reshape (rs): correct shape param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_ints(ir, "s"), (Ints{8, 2, 2}));
       }},
      {"a stale explicit shape goes to a new constant named after the position",
       [] {
         ModelBuilder b;
         b.input("x", {{16}});
         // Five Relu nodes put the Reshape at position 5, which gives the expected constant name
         // shp_5.
         relus(b, "x", "t", 5)
             .init("shp", i64({4, 4}))
             .node("Reshape", {"t", "shp"}, {"y"}, "rs")
             .output("y", {{4, 4}});
         auto ir = graph_of(b);
         // The constant is replaced after the graph was built, so the recorded output shape stays
         // {4, 4} while the constant now says {2, 8}. Both hold 16 elements; setting {2, 8} before
         // the build would leave the two sides without this planned mismatch.
         ir->set_const("shp", i64({2, 8}));
         return ir;
       },
       {"Reshape (rs): correct shape param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "rs")), (Names{"t", "shp_5"}));
         EXPECT_EQ(const_ints(ir, "shp_5"), (Ints{4, 4}));
         // An explicit shape without 0 or -1 is not overwritten: the old constant keeps its value
         // and just the node's input moves to the new name.
         EXPECT_EQ(const_ints(ir, "shp"), (Ints{2, 8}));
       },
       -1},
      {"a shape equal to the record is left alone",
       [] {
         return graph_of(ModelBuilder()
                             .input("x", {{2, 3}})
                             .init("s", i64({3, 2}))
                             .node("Reshape", {"x", "s"}, {"y"}, "rs")
                             .output("y", {{3, 2}}));
       },
       {},
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "rs")), (Names{"x", "s"}));
       }},
      {"an output without a recorded shape is left alone",
       [] {
         // Neither input nor output has a shape here, so there is nothing to resolve -1 against
         // and the constant has to keep it.
         return graph_of(ModelBuilder()
                             .input("x", std::nullopt)
                             .init("s", i64({-1}))
                             .node("Reshape", {"x", "s"}, {"y"}, "rs")
                             .output("y"));
       },
       {},
       [](const IRGraph& ir) { EXPECT_EQ(const_ints(ir, "s"), (Ints{-1})); },
       -1},
  });
}

TEST(CorrectReshape, PerSetShapesWithShapeSets) {
  auto ir = graph_of(ModelBuilder()
                         .input("x", {{1, 3, 4, 4}})
                         .init("s", i64({1, -1}))
                         .node("Reshape", {"x", "s"}, {"y"}, "rs")
                         .output("y", {{1, 48}}),
                     IRGraphOptions{.dynamic_diff = DynamicDiff{}});
  // The sets are attached after the build and before the pass. They share the leading 1 and the 3
  // channels and differ in the last two extents, so -1 resolves differently per set: 3 * 4 * 4 =
  // 48, 3 * 8 * 8 = 192 and 3 * 2 * 2 = 12.
  ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}},
                                                          DimList{int64_t{1}, int64_t{3}, int64_t{8}, int64_t{8}},
                                                          DimList{int64_t{1}, int64_t{3}, int64_t{2}, int64_t{2}}}}});
  const auto r = run_correct(*ir);
  EXPECT_EQ(r.results, (Names{"Reshape (rs): correct shape param"}));
  const auto& sets = ir->dynamic_diff->at("s");
  // A fatal assertion, because the next lines index three entries and would read past the end of a
  // shorter list.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]->to_vector<int64_t>(), (Ints{1, 48}));
  EXPECT_EQ(sets[1]->to_vector<int64_t>(), (Ints{1, 192}));
  EXPECT_EQ(sets[2]->to_vector<int64_t>(), (Ints{1, 12}));
  // The plain constant follows the recorded output shape {1, 48}, which is also the value of the
  // first set.
  EXPECT_EQ(const_ints(*ir, "s"), (Ints{1, 48}));
}

// BatchNormalization(x, scale, B, mean, var) over two channels of a [1, C, 2, 2] input.
ModelBuilder bn_model(const Floats& scale, const Floats& b, const Floats& mean, const Floats& var,
                      std::optional<double> eps, TensorStorage var_storage = TensorStorage::raw, int position = 0) {
  // The channel count comes from `scale` alone, so the other three vectors must have the same
  // length: they are all given the shape {c}.
  const int64_t c = static_cast<int64_t>(scale.size());
  ModelBuilder m;
  m.input("x", {{1, c, 2, 2}});
  relus(m, "x", "t", position);
  // At position 0 no Relu is added and "t" does not exist, so the node has to read the graph input
  // directly.
  const std::string in = position > 0 ? "t" : "x";
  m.init("scale", f32(scale, {c}))
      .init("B", f32(b, {c}))
      .init("mean", f32(mean, {c}))
      .init("var", f32(var, {c}), true, var_storage);
  std::vector<onnx::AttributeProto> attrs;
  // Without a value the attribute is left off entirely, which is different from passing 1e-5: the
  // pass must then supply the operator's default.
  if (eps) attrs.push_back(attr("epsilon", *eps));
  m.node("BatchNormalization", {in, "scale", "B", "mean", "var"}, {"y"}, "bn", attrs).output("y", {{1, c, 2, 2}});
  return m;
}

TEST(CorrectBatchNorm, StatisticsFoldIntoScaleAndBias) {
  run_step_cases({
      {"worked example: eps 1 folds into the parameters",
       [] { return graph_of(bn_model({2}, {1}, {3}, {3}, 1.0, TensorStorage::raw, 7)); },
       {"BatchNormalization (bn): fuse mean/var to scale/B"},
       [](const IRGraph& ir) {
         const auto& bn = node_of(ir, "bn");
         EXPECT_EQ(inputs_of(bn), (Names{"t", "scale_7", "B_7", "mean_7", "var_7"}));
         // The factor is 1 / sqrt(var + eps) = 1 / sqrt(3 + 1) = 0.5. The new scale is 2 * 0.5 = 1
         // and the new bias is B - mean * new scale = 1 - 3 * 1 = -2. Mean 0 and variance 1 then
         // make the normalisation itself neutral.
         EXPECT_EQ(const_floats(ir, "scale_7"), (Floats{1}));
         EXPECT_EQ(const_floats(ir, "B_7"), (Floats{-2}));
         EXPECT_EQ(const_floats(ir, "mean_7"), (Floats{0}));
         EXPECT_EQ(const_floats(ir, "var_7"), (Floats{1}));
         // y = x - 2 exactly: the node's epsilon went into the parameters.
         EXPECT_EQ(ir.get_attr_float(bn, "epsilon"), 0.0);
         // The fold writes to constants suffixed with the node position, here 7, and leaves the
         // original ones as they were.
         EXPECT_EQ(const_floats(ir, "var"), (Floats{3}));
       },
       1e-6f},
      {"no epsilon attribute folds with 1e-05",
       [] {
         // Channel 0 gives 1.5 / sqrt(0.50001), about 2.1213. The node sits at position 0, hence
         // the name scale_0.
         return graph_of(bn_model({1.5f, -2}, {0.5f, 1}, {0.25f, -1}, {0.5f, 4}, std::nullopt));
       },
       {"BatchNormalization (bn): fuse mean/var to scale/B"},
       [](const IRGraph& ir) { EXPECT_NEAR(const_floats(ir, "scale_0")[0], 1.5 / std::sqrt(0.5 + 1e-5), 1e-6); },
       1e-5f},
      {"a non-zero mean with unit variance still folds",
       [] {
         // One channel with a non-zero mean is enough: channel 1 already has mean 0 and variance
         // 1, yet the node is folded. Channel 0 gets 2 / sqrt(1 + 0.5), about 1.633.
         return graph_of(bn_model({2, 2}, {0, 0}, {1, 0}, {1, 1}, 0.5));
       },
       {"BatchNormalization (bn): fuse mean/var to scale/B"},
       [](const IRGraph& ir) { EXPECT_NEAR(const_floats(ir, "scale_0")[0], 2 / std::sqrt(1.5), 1e-6); },
       1e-5f},
      {"neutral statistics: no fold",
       [] {
         // A non-zero epsilon does not cause a fold by itself when all means are 0 and all
         // variances are 1.
         return graph_of(bn_model({2, 3}, {1, 1}, {0, 0}, {1, 1}, 1e-5));
       },
       {},
       [](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_of(ir, "bn"))[1], "scale"); }},
      {"QAT graph below level 3: no fold",
       [] {
         // The statistics are those of the worked example, which do fold under other settings, so
         // the empty result list comes from the options.
         return graph_of(bn_model({2}, {1}, {3}, {3}, 1.0), IRGraphOptions{.settings = {.opt_level = 2, .qat = true}});
       },
       {},
       nullptr},
  });
}

TEST(CorrectBatchNorm, NegativeVariancesAreRepairedInEveryStorageForm) {
  // The variances can be stored as typed floats or as raw bytes, and the repair has to change the
  // values in both.
  for (const auto storage : {TensorStorage::typed, TensorStorage::raw}) {
    SCOPED_TRACE(storage == TensorStorage::typed ? "float_data" : "raw bytes");
    auto ir = graph_of(bn_model({1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0.5f, -0.25f, 2}, 1e-5, storage));
    const auto r = run_correct(*ir);
    // The order matters: the repair must come first, because the fold takes sqrt(var + eps), and
    // -0.25 + 1e-5 has no real root. After the repair that channel uses sqrt(0 + 1e-5).
    EXPECT_EQ(r.results, (Names{"BatchNormalization (bn): correct neg var param",
                                "BatchNormalization (bn): fuse mean/var to scale/B"}));
    // The repair overwrites `var` itself, changing just the negative entry to 0, while the later
    // fold writes to new constants.
    EXPECT_EQ(const_floats(*ir, "var"), (Floats{0.5f, 0, 2}));
    // The repaired channel computes with a zero variance: no NaN reaches the output.
    const auto out = run_graph(*ir, random_feed(*ir));
    for (float v : out[0].to_vector<float>()) EXPECT_FALSE(std::isnan(v));
  }
  // Zero variances are not negative.
  auto ir = graph_of(bn_model({1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0.5f, 0, 2}, 1.0, TensorStorage::typed));
  EXPECT_EQ(run_correct(*ir).results, (Names{"BatchNormalization (bn): fuse mean/var to scale/B"}));
  // A QAT graph below level 3 is repaired but not folded.
  ir = graph_of(bn_model({1, 1}, {0, 0}, {0, 0}, {-1, 1}, 1.0),
                IRGraphOptions{.settings = {.opt_level = 2, .qat = true}});
  // The settings that hold back the fold do not hold back the repair of the -1 entry.
  EXPECT_EQ(run_correct(*ir).results, (Names{"BatchNormalization (bn): correct neg var param"}));
}

TEST(CorrectBatchNorm, ASecondPassChangesNothing) {
  auto ir = graph_of(bn_model({2, 1}, {1, 0}, {3, 1}, {3, 2}, 1.0));
  EXPECT_TRUE(run_correct(*ir).changed);
  // The first pass leaves mean 0 and variance 1 in both channels, which is the neutral case that
  // is not folded again.
  EXPECT_FALSE(run_correct(*ir).changed);
}

// Gemm(a[M, K], b, c) with transB as given.
ModelBuilder gemm_model(Shape a, Shape b, std::optional<Array> c, int64_t trans_b) {
  ModelBuilder m;
  m.input("a", {{a.begin(), a.end()}}).init("b", iota(b));
  std::vector<std::string> ins = {"a", "b"};
  // An absent bias leaves the node with two inputs instead of an empty third one.
  if (c) {
    m.init("c", *c);
    ins.push_back("c");
  }
  // N is the dimension of `b` that is not multiplied away: b = {3, 4} without transB gives 4, and
  // b = {5, 3} with transB gives 5.
  const int64_t n = trans_b ? b[0] : b[1];
  return m.node("Gemm", ins, {"y"}, "gemm", {attr("transB", trans_b)}).output("y", {{a[0], n}});
}

TEST(CorrectGemm, BiasGetsRankTwoAndOneColumnPerChannel) {
  run_step_cases({
      {"no bias",
       [] {
         return graph_of(gemm_model({2, 3}, {3, 4}, std::nullopt, 0));
       },
       {},
       nullptr},
      {"[N] becomes [1, N]",
       [] {
         return graph_of(gemm_model({2, 3}, {3, 4}, f32({1, 2, 3, 4}, {4}), 0));
       },
       {"Gemm (gemm): correct bias shape"},
       [](const IRGraph& ir) {
         // The recorded shape has to change together with the constant; the four values stay the
         // same.
         EXPECT_EQ(ir.get_shape("c"), to_dims({1, 4}));
         EXPECT_EQ(const_floats(ir, "c"), (Floats{1, 2, 3, 4}));
       },
       0},
      {"a scalar bias becomes [1, 1], then [1, out_ch]",
       [] {
         // Two separate steps each report a line: the scalar first gets rank two as [1, 1], then
         // its single column is repeated for the 5 output channels that transB takes from b[0].
         return graph_of(gemm_model({2, 3}, {5, 3}, Array::scalar<float>(0.5f), 1));
       },
       {"Gemm (gemm): correct bias shape", "Gemm (gemm): correct bias shape"},
       [](const IRGraph& ir) {
         EXPECT_EQ(ir.get_const("c")->shape(), (Shape{1, 5}));
         EXPECT_EQ(const_floats(ir, "c"), Floats(5, 0.5f));
       },
       0},
      {"[M, 1] with transB is repeated to [M, N]",
       [] {
         return graph_of(gemm_model({2, 3}, {4, 3}, f32({1, 2}, {2, 1}), 1));
       },
       {"Gemm (gemm): correct bias shape"},
       [](const IRGraph& ir) {
         EXPECT_EQ(ir.get_const("c")->shape(), (Shape{2, 4}));
         // The repetition runs along the columns, so a row keeps its own value: 1 four times, then
         // 2 four times. Repeating the whole column block instead would give 1, 2, 1, 2 and mix
         // the rows.
         EXPECT_EQ(const_floats(ir, "c"), (Floats{1, 1, 1, 1, 2, 2, 2, 2}));
       },
       0},
      {"[M, N] stays",
       [] {
         // The bias already has rank two and N = 4 columns, so neither step applies.
         return graph_of(gemm_model({2, 3}, {3, 4}, iota({2, 4}), 0));
       },
       {},
       nullptr,
       0},
      {"[1, 1] with one output channel stays",
       [] {
         // Here N is b[1] = 1, so a single column is already the full width and there is nothing
         // to repeat.
         return graph_of(gemm_model({2, 3}, {3, 1}, f32({1}, {1, 1}), 0));
       },
       {},
       nullptr,
       0},
  });
}

}  // namespace
}  // namespace vexa
