// The one measure of the accuracy figures: the tensors Concats join into an output, the parts
// of very different ranges judged apart, each output and shape set on its own, the worst.
#include <cmath>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_utils/output_figures.h"

namespace vexa {
namespace {

using test::attr;
using test::ModelBuilder;

// boxes x [1, 4, 6] and scores Sigmoid(s) [1, 2, 6] joined on axis 1, transposed to [1, 6, 6]
// and flattened: y. A second output z = Relu(x) joins nothing.
std::unique_ptr<IRGraph> detector() {
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 4, 6}).input("s", std::vector<int64_t>{1, 2, 6});
  b.init("flat", Array::from_vector<int64_t>({36}));
  b.node("Sigmoid", {"s"}, {"p"}, "sig");
  b.node("Concat", {"x", "p"}, {"c"}, "cat", {attr("axis", int64_t{-2})});
  b.node("Transpose", {"c"}, {"t"}, "tp", {attr("perm", std::vector<int64_t>{0, 2, 1})});
  b.node("Reshape", {"t", "flat"}, {"y"}, "rs");
  b.node("Relu", {"x"}, {"z"}, "relu");
  b.output("y").output("z");
  return std::make_unique<IRGraph>(b.build_inferred());
}

TEST(JoinedSources, EachValueOfTheOutputNamesTheTensorItComesFrom) {
  auto ir = detector();
  const std::optional<JoinedSources> s = joined_sources(*ir, "y");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->concats, (std::vector<std::string>{"cat"}));
  EXPECT_EQ(s->tensors, (std::vector<std::string>{"x", "p"}));
  // Value (i, j) of the transposed [6, 6] is c's (j, i): rows 0-3 of c are x's, 4-5 p's.
  std::vector<int32_t> want;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) want.push_back(j < 4 ? 0 : 1);
  EXPECT_EQ(s->of_value, want);
  EXPECT_FALSE(joined_sources(*ir, "z"));  // no Concat joins it
  EXPECT_FALSE(joined_sources(*ir, "nothing"));
}

TEST(JoinedSources, NestedConcatsAndAShapeNotKnown) {
  // Concat(Concat(a, b), a) on the last axis: a met once.
  ModelBuilder b;
  b.input("a", std::vector<int64_t>{2, 1}).input("b", std::vector<int64_t>{2, 2});
  b.node("Concat", {"a", "b"}, {"ab"}, "inner", {attr("axis", int64_t{1})});
  b.node("Concat", {"ab", "a"}, {"y"}, "outer", {attr("axis", int64_t{1})});
  b.output("y");
  IRGraph ir(b.build_inferred());
  const std::optional<JoinedSources> s = joined_sources(ir, "y");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->concats, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(s->tensors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->of_value, (std::vector<int32_t>{0, 1, 1, 0, 0, 1, 1, 0}));

  ModelBuilder open;
  open.input("a", {"N", 1}).input("b", {"N", 2});
  open.node("Concat", {"a", "b"}, {"y"}, "cat", {attr("axis", int64_t{1})});
  open.output("y");
  EXPECT_FALSE(joined_sources(IRGraph(open.build_inferred()), "y"));
}

// The values of `n` samples of y and z: boxes in [3, 240], scores in [0, 1].
struct Samples {
  std::vector<float> y, z;
};
Samples samples(int n, float score_scale = 1) {
  Samples s;
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        s.y.push_back(j < 4 ? 3.0f + 237.0f * static_cast<float>((i * 7 + j * 3 + k) % 11) / 10.0f
                            : score_scale * static_cast<float>((i + j + k) % 5) / 4.0f);
    for (int i = 0; i < 24; ++i) s.z.push_back(static_cast<float>(i % 7 + k));
  }
  return s;
}

Array flat(const std::vector<float>& v) { return Array::from_vector(v, {static_cast<int64_t>(v.size())}); }

TEST(OutputJudge, JoinedTensorsOfVeryDifferentRangesAreJudgedApart) {
  auto ir = detector();
  const OutputJudge judge(*ir);
  const Samples ref = samples(3);
  Samples got = ref;
  for (size_t i = 0; i < got.y.size(); ++i)
    if (i % 6 >= 4) got.y[i] = 0;  // every score lost, as one int8 range for the whole output leaves them
  got.z[5] += 1;

  const std::vector<OutputPart> parts = judge.parts("y", flat(ref.y));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].tensors, (std::vector<std::string>{"x"}));
  EXPECT_EQ(parts[1].name, "p");
  EXPECT_EQ(parts[1].positions.size(), 12u);
  EXPECT_DOUBLE_EQ(parts[1].hi, 1.0);

  const std::vector<OutputFigure> f = judge.judge({"y", "z"}, {flat(ref.y), flat(ref.z)}, {flat(got.y), flat(got.z)});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].part, "x");
  EXPECT_EQ(f[0].distance, 0.0);
  EXPECT_EQ(f[1].part, "p");
  EXPECT_EQ(f[1].distance, 1.0);  // all zeros against scores
  EXPECT_EQ(f[2].output, "z");
  EXPECT_GT(f[2].distance, 0.0);
  EXPECT_EQ(figure_subject(worst_figure(f)), "the part 'p' of 'y'");
  // The whole output's cosine hides the loss.
  std::vector<double> r(ref.y.begin(), ref.y.end()), g(got.y.begin(), got.y.end());
  EXPECT_GT(judged_cosine(r.data(), g.data(), r.size()), 0.999);

  // Ranges within the ratio (scores up to 100): the output is judged whole.
  const Samples alike = samples(2, 100);
  const std::vector<OutputFigure> whole = judge.judge({"y"}, {flat(alike.y)}, {flat(alike.y)});
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].part, "");
  EXPECT_NEAR(whole[0].distance, 0.0, 1e-15);

  EXPECT_THAT(test::error_of([&] { judge.judge({"y"}, {flat(ref.y)}, {flat(ref.z)}); }),
              ::testing::HasSubstr("can't be compared"));
  EXPECT_THAT(test::error_of([&] { judge.judge({"y"}, {flat(std::vector<float>(35, 1.0f))}, {flat(ref.y)}); }),
              ::testing::HasSubstr("not a whole number of samples"));
}

TEST(OutputJudge, EachShapeSetWithItsOwnShapes) {
  // y = Concat(x, Sigmoid(s)) on axis 1 of [1, 4, T] and [1, 1, T], T 2 or 3.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 4, 3}).input("s", std::vector<int64_t>{1, 1, 3});
  b.node("Sigmoid", {"s"}, {"p"}, "sig");
  b.node("Concat", {"x", "p"}, {"y"}, "cat", {attr("axis", int64_t{1})});
  b.output("y");
  auto ir = std::make_unique<IRGraph>(b.build_inferred(), IRGraphOptions{.dynamic_diff = DynamicDiff{}});
  ir->update_dynamic_shapes(
      DynamicShapes{{"x", {DimList{1, 4, 3}, DimList{1, 4, 2}}}, {"s", {DimList{1, 1, 3}, DimList{1, 1, 2}}}});
  ir->update_dynamic_shapes();  // every tensor's shapes per set
  const OutputJudge judge(*ir);
  // Set 1: 10 values a sample; boxes at 100 and 200, scores 0.5.
  std::vector<float> ref{100, 200, 100, 200, 100, 200, 100, 200, 0.5f, 0.5f};
  std::vector<float> got = ref;
  got[8] = 0;
  const std::vector<OutputFigure> f = judge.judge({"y"}, {flat(ref)}, {flat(got)}, 1);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(figure_subject(f[1]), "the part 'p' of 'y' at shape set 1");
  EXPECT_NEAR(f[1].cosine(), std::sqrt(0.5), 1e-12);
  // Ten values are no whole number of set 0's samples (15 values each).
  EXPECT_THAT(test::error_of([&] { judge.judge({"y"}, {flat(ref)}, {flat(got)}, 0); }),
              ::testing::HasSubstr("not a whole number of samples"));
}

TEST(OutputJudge, DistancesOfZerosAndOfValuesNotFinite) {
  const double zero[2] = {0, 0}, one[2] = {1, 0}, minus[2] = {-1, 0}, nan[2] = {1, NAN};
  EXPECT_EQ(judged_distance(zero, zero, 2), 0.0);
  EXPECT_EQ(judged_distance(zero, one, 2), 1.0);
  EXPECT_EQ(judged_distance(one, minus, 2), 2.0);
  EXPECT_EQ(judged_distance(one, nan, 2), 2.0);
  const std::vector<OutputFigure> f{
      {"a", "", std::nullopt, 0.1}, {"b", "", std::nullopt, 0.3}, {"c", "", std::nullopt, 0.3}};
  EXPECT_EQ(worst_figure(f).output, "b");
  EXPECT_THAT(test::error_of([] { worst_figure({}); }), ::testing::HasSubstr("no output"));
}

}  // namespace
}  // namespace vexa
