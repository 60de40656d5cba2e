// The rule fuzzer's oracle: which models it takes as valid, and the bounds it checks rewrites by.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "child_time.h"
#include "oracle.h"
#include "support/files.h"
#include "support/process.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/rules/common/patch.h"

namespace vexa::fuzz {
namespace {

using test::attr;
using test::ModelBuilder;

const FuzzRow& row_of(const std::string& key) {
  static const std::vector<FuzzRow> rows = all_rows();
  for (const FuzzRow& r : rows)
    if (r.key == key) return r;
  throw std::runtime_error("no row " + key);
}

// The model with every output typed as ONNX's own inference records it.
onnx::ModelProto as_onnx_records(ModelBuilder b) {
  onnx::ModelProto m = b.build();
  EXPECT_TRUE(onnx_infer_shapes(m));
  return m;
}

Array filled(const Shape& shape, float v) {
  Array a(DType::float32, shape);
  for (float& x : a.mutable_values<float>()) x = v;
  return a;
}

struct ValidityCase {
  const char* name;
  onnx::ModelProto model;
  std::map<std::string, Shape> feed;
  bool valid;
};

// A model whose feeds contradict its own records (a mutant that made a dimension unknown or
// changed it, the records left as they were) is no model to rewrite; records ONNX's own
// inference makes where the operator gives another size are a user model's, and stay.
TEST(RuleFuzzOracle, TakesAModelOnlyWhereItsFeedsAgreeWithItsRecords) {
  ModelBuilder past_input(17);
  past_input.input("x", {2, 3, 2}).output("y", {2, 3, 4}).node("Relu", {"x"}, {"y"});
  ModelBuilder unknown_fed(17);
  unknown_fed.input("x", {2, "d"}).output("y", {2, 5}).node("Relu", {"x"}, {"y"});
  ModelBuilder einsum(17);
  einsum.input("x", {3, "d"}).output("y", {2, 3}).node("Einsum", {"x"}, {"y"}, "e", {attr("equation", "ij->ji")});
  ModelBuilder value_info(17);
  value_info.input("x", {2, "d"})
      .value_info("t", {2, 5})
      .output("y", {2, "d"})
      .node("Relu", {"x"}, {"t"})
      .node("Sigmoid", {"t"}, {"y"});
  ModelBuilder agrees(17);
  agrees.input("x", {2, "d"}).output("y", {2, "d"}).node("Relu", {"x"}, {"y"});
  // ONNX records 57 where the operator gives 8 x 8.
  ModelBuilder deconv(17);
  deconv.input("x", {3, 2, 8})
      .init("w", filled({2, 2, 1}, 0.5f), false)
      .output("y")
      .node("ConvTranspose", {"x", "w"}, {"y"}, "d",
            {attr("kernel_shape", std::vector<int64_t>{1}), attr("strides", std::vector<int64_t>{8}),
             attr("auto_pad", "SAME_LOWER")});
  // ONNX counts the window that starts past the input's end (5), the operator does not (4).
  ModelBuilder pool(17);
  pool.input("x", {2, 8, 12})
      .output("y")
      .node("MaxPool", {"x"}, {"y"}, "p",
            {attr("kernel_shape", std::vector<int64_t>{2}), attr("strides", std::vector<int64_t>{3}),
             attr("ceil_mode", 1)});
  const std::vector<ValidityCase> cases = {
      {"an output recorded past its input", past_input.build(), {}, false},
      {"an unknown dimension fed another size than the output records", unknown_fed.build(), {{"x", {2, 3}}}, false},
      {"an Einsum output inference leaves unchecked", einsum.build(), {{"x", {3, 3}}}, false},
      {"a value info the run contradicts", value_info.build(), {{"x", {2, 3}}}, false},
      {"records that agree with the feeds", agrees.build(), {{"x", {2, 3}}}, true},
      {"ONNX's record of a SAME ConvTranspose", as_onnx_records(deconv), {}, true},
      {"ONNX's record of a ceil_mode window", as_onnx_records(pool), {}, true},
  };
  for (const ValidityCase& c : cases) {
    const Outcome o = run_oracle(c.model, c.feed, row_of("fuse_relu_into_clip"), false, 1);
    EXPECT_EQ(o.valid_model, c.valid) << c.name << ": " << o.invalid_why;
  }
}

// The approximations' bounds hold over a fine grid of float32 x, and are that tight.
TEST(RuleFuzzOracle, ApproximationBoundsHoldAndAreTight) {
  double worst = 0;
  for (double x = -12; x <= 12; x += 1e-5) {
    const double f = static_cast<float>(x);
    const double tanh_gelu = 0.5 * f * (1 + std::tanh(std::sqrt(2 / M_PI) * (f + 0.044715 * f * f * f)));
    const double erf_gelu = 0.5 * f * (1 + std::erf(f / std::sqrt(2.0)));
    worst = std::max(worst, std::abs(tanh_gelu - erf_gelu));
  }
  for (const char* row : {"replace_torch_gelu2", "replace_torch_tanh_gelu"}) {
    const Approximation* a = approximation_of(row);
    ASSERT_NE(a, nullptr) << row;
    EXPECT_LT(worst, a->abs) << row;
    EXPECT_GT(worst, 0.95 * a->abs) << row;
  }
  EXPECT_EQ(approximation_of("fuse_two_add"), nullptr);
}

Array scalar_f32(double v) { return Array::from_vector(std::vector<float>{static_cast<float>(v)}, Shape{}); }

Array f16(const std::vector<double>& v, const Shape& shape) {
  return Array::from_vector(v, shape).astype(DType::float16);
}

// Rewrites the oracle must take: the tanh GELU replaced by the erf GELU as its row asks, a
// float16 chain of constant Adds folded in two firings, the first fold's rounding (of the
// large sum c1 + c4) carried into the second's constant c1 + c4 + c7, which is small, and a
// float16 factor folded into a float16 constant whose products are subnormal (rounded by
// half their spacing, 2^-25, not by u |c|), the product with integers then taken in float64,
// and the mirror image: a float16 Mul whose products are subnormal moved past the product.
TEST(RuleFuzzOracle, TakesApproximationsAndFoldsWithinTheirBounds) {
  ModelBuilder gelu(17);
  gelu.input("x", {256})
      .output("y", {256})
      .init("half", scalar_f32(0.5), false)
      .init("three", scalar_f32(3), false)
      .init("k", scalar_f32(0.044715), false)
      .init("s", scalar_f32(std::sqrt(2 / M_PI)), false)
      .init("one", scalar_f32(1), false)
      .node("Mul", {"x", "half"}, {"h"})
      .node("Pow", {"x", "three"}, {"c"})
      .node("Mul", {"c", "k"}, {"ck"})
      .node("Add", {"x", "ck"}, {"in"})
      .node("Mul", {"in", "s"}, {"arg"})
      .node("Tanh", {"arg"}, {"t"})
      .node("Add", {"t", "one"}, {"op"})
      .node("Mul", {"h", "op"}, {"y"});
  constexpr int64_t kN = 2048;
  std::vector<double> c1(kN), c4(kN);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> small(-1, 1);
  for (int64_t i = 0; i < kN; ++i) {
    c1[static_cast<size_t>(i)] = small(rng);
    c4[static_cast<size_t>(i)] = 1024 + static_cast<double>(i % 16);
  }
  std::vector<double> c7(c4);
  for (double& v : c7) v = -v;
  ModelBuilder adds(17);
  adds.input("x", {kN}, DType::float16)
      .output("y", {kN}, DType::float16)
      .init("c1", f16(c1, {kN}), false)
      .init("c4", f16(c4, {kN}), false)
      .init("c7", f16(c7, {kN}), false)
      .node("Add", {"c1", "x"}, {"t3"})
      .node("Add", {"t3", "c4"}, {"t6"})
      .node("Add", {"t6", "c7"}, {"y"});
  ModelBuilder subnormal(13);
  subnormal.input("b", {1, 4, 1, 5}, DType::int64)
      .output("y", {1, 3, 1, 5}, DType::float64)
      .init("a", f16(std::vector<double>(12, 1e-5), {1, 4, 1, 3}), false)
      .init("c", f16({0.11755}, {1, 1, 1, 1}), false)
      .node("uxMatMul", {"a", "b", "c"}, {"y"}, "ux", {attr("c_type", "mul")});
  ModelBuilder subnormal_mul(13);
  subnormal_mul.input("x", {1, 4, 1, 5}, DType::float16)
      .input("o", {1, 4, 1, 3}, DType::int64)
      .output("y", {1, 3, 1, 5}, DType::float64)
      .init("f", f16(std::vector<double>(5, 1e-5), {5}), false)
      .node("Mul", {"x", "f"}, {"xf"})
      .node("uxMatMul", {"o", "xf"}, {"y"}, "ux");
  const struct {
    const char* row;
    onnx::ModelProto model;
  } cases[] = {{"replace_torch_gelu2", gelu.build()},
               {"fuse_two_add", adds.build()},
               {"fuse_uxmatmul_const_scale_mul", subnormal.build()},
               {"fuse_mul_uxmatmul", subnormal_mul.build()}};
  for (const auto& c : cases)
    for (const uint64_t seed : {1, 2, 3}) {
      const Outcome o = run_oracle(c.model, {}, row_of(c.row), false, seed);
      EXPECT_TRUE(o.fired && o.numeric_checked) << c.row;
      EXPECT_EQ(o.failed, Check::none) << c.row << ": " << o.detail;
    }
}

// Where(b, x, y) as c · (x - y) + y, whatever y holds.
RuleResult where_as_arithmetic(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& w = *nodes[0];
  rules::Patch p(ir);
  const int64_t to = to_onnx(*ir.get_dtype(w.input(1)));
  const std::string c = p.op("Cast", {w.input(0)}, {.attrs = {{"to", to}}});
  const std::string m = p.op("Mul", {c, p.op("Sub", {w.input(1), w.input(2)})});
  p.op("Add", {m, w.input(2)}, {.outputs = w.output()});
  p.remove(nodes);
  return p;
}

// Where(v > 0, v, fill): the arithmetic rounds v to the spacing of the fill. The error model
// bounds that rounding, yet a fill of 1e8 rounds v away (0.903 becomes 0), which the element's
// own rounding does not take; a fill of 6 costs values of unit size a few roundings.
TEST(RuleFuzzOracle, ARewriteWhoseArithmeticSwampsASelectedValueFails) {
  static const RuleRow row{.key = "where_as_arithmetic", .ops = {"Where"}, .proc = where_as_arithmetic};
  const FuzzRow fuzz_row{.key = row.key, .where = "test/fuse", .row = row, .groups = {.fuse = RuleTableView(&row, 1)}};
  const auto model = [](DType t, double fill) {
    ModelBuilder b(13);
    b.input("v", {1, 3, 4, 4}, t)
        .output("out", {1, 3, 4, 4}, t)
        .init("zero", Array::scalar(0.0).astype(t), false)
        .init("fill", Array::scalar(fill).astype(t), false)
        .node("Greater", {"v", "zero"}, {"b"})
        .node("Where", {"b", "v", "fill"}, {"out"});
    return b.build();
  };
  const struct {
    DType t;
    double fill;
    Check failed;
  } cases[] = {{DType::float32, 1e8, Check::numeric},
               {DType::float16, 1e4, Check::numeric},
               {DType::float32, 6, Check::none},
               {DType::float16, 6, Check::none}};
  for (const auto& c : cases)
    for (const uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE(fmt::format("{} fill {} seed {}", dtype_name(c.t), c.fill, seed));
      const Outcome o = run_oracle(model(c.t, c.fill), {}, fuzz_row, false, seed);
      EXPECT_TRUE(o.valid_model) << o.invalid_why;
      EXPECT_TRUE(o.fired);
      EXPECT_EQ(o.failed, c.failed) << o.detail;
    }
}

// ReduceMean(x) over axis 1 -> ReduceSum(x) * 1/n, n read from the model's declaration of x
// (set 0's, whichever set is selected): one value in every set, right in set 0 alone.
RuleResult mean_by_first_set(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& mean = *nodes[0];
  const int64_t n = ir.graph().input(0).type().tensor_type().shape().dim(1).dim_value();
  rules::Patch p(ir);
  const std::string sum =
      p.op("ReduceSum", {mean.input(0), Array::from_vector(std::vector<int64_t>{1})}, {.attrs = {{"keepdims", 1}}});
  p.op("Mul", {sum, Array::scalar(1.0f / static_cast<float>(n))}, {.outputs = mean.output()});
  p.remove(mean);
  return p;
}

// With two input-shape sets every set's outputs are checked: a rewrite right in the first set
// alone fails in the second; a model the second set does not fit is none to fuzz with.
TEST(RuleFuzzOracle, EveryShapeSetsOutputsAreChecked) {
  static const RuleRow row{.key = "mean_by_first_set", .ops = {"ReduceMean"}, .proc = mean_by_first_set};
  const FuzzRow fuzz_row{.key = row.key, .where = "test/fuse", .row = row, .groups = {.fuse = RuleTableView(&row, 1)}};
  ModelBuilder mean(13);
  mean.input("x", {2, 6}).output("y", {2, 1}).node("ReduceMean", {"x"}, {"y"}, "m", {attr("axes", test::Ints{1})});
  ModelBuilder tied(13);
  tied.input("x", {2, 6})
      .init("s", Array::from_vector(std::vector<int64_t>{12}), false)
      .output("y", {1})
      .node("Reshape", {"x", "s"}, {"r"})
      .node("ReduceMean", {"r"}, {"y"}, "m", {attr("axes", test::Ints{0}), attr("keepdims", int64_t{1})});
  const std::vector<std::map<std::string, Shape>> sets = {{{"x", {2, 6}}}, {{"x", {2, 3}}}};
  const Outcome one = run_oracle(mean.build(), {}, fuzz_row, false, 1);
  EXPECT_EQ(one.failed, Check::none) << one.detail;
  const Outcome two = run_oracle(mean.build(), {}, fuzz_row, false, 1, std::nullopt, sets);
  EXPECT_TRUE(two.fired);
  EXPECT_EQ(two.failed, Check::shape_sets);
  EXPECT_NE(two.detail.find("shape set 1 (x (2, 3)): output 'y'"), std::string::npos) << two.detail;
  const Outcome untied = run_oracle(tied.build(), {}, fuzz_row, false, 1, std::nullopt, sets);
  EXPECT_FALSE(untied.valid_model);
  EXPECT_NE(untied.invalid_why.find("shape set 1"), std::string::npos) << untied.invalid_why;
}

// What `rule_fuzz --check` prints of `model` first and in all (with `txt` beside it as its
// failure's text file, when given), and its exit status.
struct CheckOutput {
  std::string line;
  int status;
  std::string all;
};
CheckOutput check_output(const onnx::ModelProto& model, const std::string& txt,
                         const std::string& row = "fuse_relu_into_clip") {
  const TempDir tmp("rule_fuzz_check-");  // its own: the tests of several builds run at once
  const std::filesystem::path dir = tmp.path();
  std::ofstream(dir / "case.onnx", std::ios::binary) << model.SerializeAsString();
  if (!txt.empty()) std::ofstream(dir / "case.txt") << txt;
  const ProcessResult r = run_process({RULE_FUZZ_BIN, "--check", (dir / "case.onnx").string(), "--row", row});
  return {r.out.substr(0, r.out.find('\n')), r.signal == 0 ? r.exit_code : -1, r.out};
}

// A failure re-runs with the feed shapes it failed with: those of its text file. A model that
// is not valid checks nothing, which the exit status says.
TEST(RuleFuzzCheck, TakesTheFeedShapesOfTheFailuresTextFile) {
  ModelBuilder b(17);
  b.input("x", {2, "d"}).output("y", {2, 5}).node("Relu", {"x"}, {"y"});
  ModelBuilder scalar(17);
  scalar.input("x", {2, 5}).output("y", test::Ints{}).node("Relu", {"x"}, {"y"});
  const struct {
    onnx::ModelProto model;
    const char* txt;
    const char* valid;
    int status;
  } cases[] = {
      {b.build(), "row: fuse_relu_into_clip\nfeed shapes: x:2,3,;\n", "valid 0", 2},
      {b.build(), "row: fuse_relu_into_clip\nfeed shapes: x:2,5,;\n", "valid 1", 0},
      {scalar.build(), "", "valid 0", 2},
  };
  for (const auto& c : cases) {
    const auto [line, status, all] = check_output(c.model, c.txt);
    EXPECT_EQ(line.substr(0, 7), c.valid) << c.txt << line;
    EXPECT_EQ(status, c.status) << c.txt << line;
  }
}

// Rows of two tables share a key: a failure runs again through the row of the table its text
// file names, the first row of the key without one.
TEST(RuleFuzzCheck, TakesTheRowOfTheTableTheFailuresTextFileNames) {
  ModelBuilder b(17);
  b.input("x", {2, 5}).output("y", {2, 5}).node("Relu", {"x"}, {"y"});
  const char* key = "replace_mean_variance_norm";
  for (const auto& [txt, where] :
       {std::pair{"row: replace_mean_variance_norm (norm/direct)\n", "norm/direct"},
        std::pair{"row: replace_mean_variance_norm (norm/fuse)\n", "norm/fuse"}, std::pair{"", "norm/fuse"}}) {
    const CheckOutput out = check_output(b.build(), txt, key);
    EXPECT_EQ(out.status, 0) << txt << out.all;
    EXPECT_THAT(out.all, ::testing::HasSubstr(fmt::format("  row: {} ({})\n", key, where))) << txt;
  }
}

// Sigmoid(x) and Tanh(x) of a graph input x, each then reading x through an Identity: the
// same outputs, and no second firing.
RuleResult siblings_through_identity(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const std::string& x = nodes[0]->input(0);
  if (!ir.is_graph_input(x) || nodes[1]->input(0) != x) return decline("not two readers of an input");
  rules::Patch p(ir);
  const std::string id = p.op("Identity", {x});
  for (const onnx::NodeProto* n : nodes) p.op(n->op_type(), {id}, {.outputs = n->output()});
  p.remove(nodes);
  return p;
}

// A row that finds its two sibling nodes by their places in the node list fires on one order
// of them only, which the order check finds; found through a pattern's links, it fires on both.
TEST(RuleFuzzOracle, TheOrderCheckFindsARowBoundToTheNodeOrder) {
  static const rules::Pattern siblings = {{"s", "Sigmoid", {"x"}}, {"t", "Tanh", {"x"}}};
  static const RuleRow rows[] = {
      {.key = "by_places", .ops = {"Sigmoid", "Tanh"}, .proc = siblings_through_identity, .n_pre_nodes = {1, 1}},
      {.key = "by_links",
       .ops = {"Sigmoid", "Tanh"},
       .proc = siblings_through_identity,
       .pattern = &siblings,
       .n_pre_nodes = {1, 1}},
  };
  ModelBuilder b(17);
  b.input("x", {2, 3}).output("y", {2, 3});
  b.node("Sigmoid", {"x"}, {"a"}, "s").node("Tanh", {"x"}, {"b"}, "t").node("Add", {"a", "b"}, {"y"}, "add");
  const onnx::ModelProto model = b.build();
  for (const RuleRow& r : rows) {
    SCOPED_TRACE(r.key);
    const FuzzRow row{.key = r.key, .where = "test/fuse", .row = r, .groups = {.fuse = RuleTableView(&r, 1)}};
    const Outcome out = run_oracle(model, {}, row, false, 1);
    EXPECT_TRUE(out.valid_model) << out.invalid_why;
    EXPECT_TRUE(out.fired);
    EXPECT_EQ(out.failed, r.pattern ? Check::none : Check::order) << out.detail;
  }
}

// ---- the time limit of a check in a child -------------------------------------------------

// Spins until the process has used `cpu_s` seconds of processor time.
void spin_for(double cpu_s) {
  timespec t{};
  do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  while (t.tv_sec + t.tv_nsec * 1e-9 < cpu_s);
}

// How a child limited to 1 s of processor time and `wall_s` on the wall clock ends when it
// runs `work`, stopped for `stopped_s` (a loaded machine's, a pause's time) after 0.1 s: a
// limit, or its exit status.
std::string end_of(void (*work)(), double stopped_s, int wall_s) {
  const pid_t pid = fork();
  if (pid == 0) {
    limit_child_time(1, wall_s);
    work();
    _exit(0);
  }
  if (stopped_s > 0) {
    usleep(100000);
    kill(pid, SIGSTOP);
    usleep(static_cast<useconds_t>(stopped_s * 1e6));
    kill(pid, SIGCONT);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  if (ended_by_a_limit(status, use, 1)) return "limit";
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// Time the child spends off the processor (stopped, or waiting for it on a loaded machine)
// does not count against it; the processor time it takes does, and the wall clock ends a
// child that waits for ever.
TEST(RuleFuzzChildTime, TheLimitIsProcessorTimeWithAWallGuard) {
  EXPECT_EQ(end_of([] { spin_for(0.5); }, 2.5, 12), "exit 0");
  EXPECT_EQ(end_of([] { spin_for(30); }, 0, 12), "limit");
  EXPECT_EQ(end_of([] { pause(); }, 0, 2), "limit");
  EXPECT_EQ(end_of([] { std::abort(); }, 0, 12), "signal " + std::to_string(SIGABRT));
}

}  // namespace
}  // namespace vexa::fuzz
