// The weight and activation balancers, the calibration with each of its searches, the bias
// correction, the mixed-precision proposal and the layer-wise simulator on the table, at
// every thread count: the same weights, table, proposal and simulated outputs bit for bit. The
// activations are large enough for the range, histogram and search loops to be split.
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "../common/calib_cnns.h"
#include "../common/thread_counts.h"
#include "vexa/act_balancer/act_balancer.h"
#include "vexa/bias_fixer/bias_fixer.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/weight_balancer/weight_balancer.h"

namespace vexa {
namespace {

using namespace test;

// Both models depend on these extents. Patches of 8 x 8 give 96/8 * 128/8 = 12 * 16 = 192 tokens,
// the number written into token_net's "tokens" shape constant, so a change here has to be carried
// there.
constexpr int64_t kH = 96, kW = 128;

// Conv and Relu (32 channels of 96 x 128), MaxPool, a depthwise and a 3x3 Conv with a
// residual Add, global pooling, Gemm.
onnx::ModelProto wide_cnn() {
  // A 3 x 3 kernel with padding of one on every side keeps the extents. The residual Add relies on
  // it: c2 and p1 are both {1, 32, 48, 64} once the pooling has halved 96 x 128.
  const std::vector<onnx::AttributeProto> k3 = {attr("kernel_shape", ints({3, 3})), attr("pads", ints({1, 1, 1, 1}))};
  ModelBuilder b(13);
  b.input("x", ints({1, 3, kH, kW}))
      .init("w1", he({32, 3, 3, 3}, 1))
      .init("b1", random_array({32}, 2, -0.1f, 0.1f))
      .init("wd", he({32, 1, 3, 3}, 3))
      .init("w2", he({32, 32, 3, 3}, 4))
      .init("b2", random_array({32}, 6, -0.1f, 0.1f))
      .init("wg", he({10, 32}, 5))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", k3)
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("MaxPool", {"r1"}, {"p1"}, "pool", {attr("kernel_shape", ints({2, 2})), attr("strides", ints({2, 2}))})
      .node("Conv", {"p1", "wd"}, {"d"}, "depthwise", {attr("pads", ints({1, 1, 1, 1})), attr("group", int64_t{32})})
      .node("Conv", {"d", "w2", "b2"}, {"c2"}, "conv2", k3)
      .node("Add", {"c2", "p1"}, {"s"}, "add")
      .node("Relu", {"s"}, {"r2"}, "relu2")
      .node("GlobalAveragePool", {"r2"}, {"g"}, "gap")
      .node("Flatten", {"g"}, {"f"}, "flatten")
      .node("Gemm", {"f", "wg"}, {"out"}, "fc", {attr("transB", int64_t{1})});
  return b.output("out", ints({1, 10})).build();
}

// Patches of 8 x 8 into 192 tokens of 64, LayerNorm, a single-head attention (Softmax over the
// tokens), Gelu as exported (Erf), a residual Add, the mean over the tokens (pooled, so that
// the proposal may stack the samples) and Gemm.
onnx::ModelProto token_net() {
  const auto f = [](float v) { return Array::from_vector(std::vector<float>{v}); };
  // LayerNormalization joined the ONNX operator set at version 17, so wide_cnn's 13 would not do
  // here.
  ModelBuilder b(17);
  // The shapes run {1, 64, 12, 16} from the patches, {1, 64, 192} after the Reshape and {1, 192,
  // 64} once transposed; the scores are 192 x 192. Gelu is 0.5 * o * (1 + erf(o / sqrt 2)). The
  // tokens move back to the last axis before the mean because GlobalAveragePool averages from axis
  // 2 on.
  b.input("x", ints({1, 3, kH, kW}))
      .init("wp", he({64, 3, 8, 8}, 11))
      .init("bp", random_array({64}, 12, -0.1f, 0.1f))
      .init("tokens", Array::from_vector(std::vector<int64_t>{1, 64, 192}))
      .init("ls", random_array({64}, 13, 0.5f, 1.5f))
      .init("lb", random_array({64}, 14, -0.1f, 0.1f))
      .init("wq", he({64, 64}, 15))
      .init("wv", he({64, 64}, 16))
      .init("sqrt2", f(1.4142135f))
      .init("one", f(1.0f))
      .init("half", f(0.5f))
      .init("wg", he({10, 64}, 17))
      .node("Conv", {"x", "wp", "bp"}, {"p"}, "patches",
            {attr("kernel_shape", ints({8, 8})), attr("strides", ints({8, 8}))})
      .node("Reshape", {"p", "tokens"}, {"t0"}, "flat")
      .node("Transpose", {"t0"}, {"t"}, "tokens_first", {attr("perm", ints({0, 2, 1}))})
      .node("LayerNormalization", {"t", "ls", "lb"}, {"n"}, "norm", {attr("axis", int64_t{-1})})
      .node("MatMul", {"n", "wq"}, {"q"}, "query")
      .node("Transpose", {"n"}, {"nt"}, "keys", {attr("perm", ints({0, 2, 1}))})
      .node("MatMul", {"q", "nt"}, {"scores"}, "scores")
      .node("Softmax", {"scores"}, {"a"}, "softmax", {attr("axis", int64_t{-1})})
      .node("MatMul", {"n", "wv"}, {"v"}, "values")
      .node("MatMul", {"a", "v"}, {"o"}, "attend")
      .node("Div", {"o", "sqrt2"}, {"gd"}, "gelu_div")
      .node("Erf", {"gd"}, {"ge"}, "gelu_erf")
      .node("Add", {"ge", "one"}, {"ga"}, "gelu_add")
      .node("Mul", {"o", "ga"}, {"gm"}, "gelu_mul")
      .node("Mul", {"gm", "half"}, {"gelu"}, "gelu_half")
      .node("Add", {"gelu", "t"}, {"r"}, "residual")
      .node("Transpose", {"r"}, {"rt"}, "channels_first", {attr("perm", ints({0, 2, 1}))})
      .node("GlobalAveragePool", {"rt"}, {"g"}, "mean")
      .node("Flatten", {"g"}, {"m"}, "flatten")
      .node("Gemm", {"m", "wg"}, {"out"}, "fc", {attr("transB", int64_t{1})});
  return b.output("out", ints({1, 10})).build();
}

// Serves both models, since they share the names x and out and the output shape {1, 10}.
Map wide_meta(const std::string& dataset) {
  const Map out{{"is_output", true}, {"idx", 0}, {"shape", List{1, 10}}, {"dtype", "float32"}, {"layout", "nchw"}};
  return inputs_meta(dataset, Map{{"x", input_record(0, {1, 3, kH, kW}, 127.5, 64.0)}, {"out", out}});
}

// The names of the records that differ between two tables.
std::string differing(const QuantTab& a, const QuantTab& b) {
  std::string names;
  // Called with the single-thread table as `a`, so a record missing at another thread count is
  // named along with the changed ones.
  for (const auto& [name, r] : a)
    if (!b.contains(name) || !(b.at(name) == r)) names += " " + name;
  return names;
}

// The defaults leave the optional steps off: a case written with {} still calibrates and
// simulates.
struct Steps {
  bool balance = false, fix_bias = false, propose = false;
};

struct Result {
  // Held in the order of the model's initializers, so index k means the same constant in two
  // results of one model.
  std::vector<Array> constants;  // weights and biases after the steps
  QuantTab tab;
  std::string proposal;  // its layers and comments
  std::vector<Array> simulated;
};

// One string lets the whole proposal be compared at once; "-" stands for an absent map comment.
std::string proposal_text(const ProposalResult& r) {
  std::string text = r.map_comment.value_or("-");
  for (const auto& [name, dtype] : r.layers) text += " " + name + "=" + dtype.as_text();
  for (const auto& [name, comment] : r.comments) text += " " + name + ":" + comment;
  return text;
}

// Runs the whole chain on a graph built afresh from `model`. The balancers and the bias correction
// work on the graph's constants, so a graph shared by two runs would start the second from changed
// weights.
Result quantise_at(const onnx::ModelProto& model, int64_t threads, const QuantParam& param, Steps steps,
                   const std::string& pictures) {
  session::parallel_set_threads(threads);
  auto ir = graph_of(model);
  Map meta = param.inputs_meta;
  Result r;
  // Before the Quantizer, so that the table is calibrated on the balanced weights. No table exists
  // yet, hence the empty one.
  if (steps.balance) {
    QuantTab none;
    Weight_Balancer(*ir, param, none).run();
    Act_Balancer(*ir, param, none).run();
  }
  Quantizer q(ir.get(), param);
  q.run(meta);
  r.tab = q.quant_tab();
  // The correction needs the calibrated table. It and compute_param are given r.tab, which the
  // proposal and the simulator below use as well.
  if (steps.fix_bias) {
    IBC(*ir, param, r.tab).run();
    compute_param(*ir, r.tab, param);
  }
  // Looked up by the model's names but read from the graph, so that the balanced and corrected
  // values are the ones compared.
  for (const onnx::TensorProto& t : model.graph().initializer()) r.constants.push_back(*ir->get_const(t.name()));
  if (steps.propose) {
    // Records of another qmethod, such as "channel", stay out of the proposal's parameters.
    Map params;
    for (const auto& [name, rec] : r.tab)
      if (text_is(rec, "qmethod", "layer")) params.insert_or_assign(name, Map(rec));
    Map cfg{{"custom_quantize_layers", Map()}, {"quantize_parameters", params}};
    // Every candidate measured: the similarity target does not end the proposal early.
    ::setenv("GEN_HYBRID_MODEL", "1", 1);
    r.proposal = proposal_text(HybridProposal(*ir, param, r.tab, cfg).proposal(3));
    ::unsetenv("GEN_HYBRID_MODEL");
  }
  Simulator sim(*ir, meta, r.tab, {.log = false});
  // One picture at a time, keeping the first output; the test compares the entries by index.
  for (const DatasetSample& s : get_input_paths(pictures))
    r.simulated.push_back(sim.inference(InputList{s[0]}, {"nchw"}, {0}).at(0));
  return r;
}

struct CalibrationCase {
  const char* model;
  // A function pointer, so that the model is built inside the running test and not while the list
  // of cases is set up.
  onnx::ModelProto (*make)();
  const char* qmethod;
  const char* algorithm;
  Steps steps;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a case would be printed
// as the raw bytes of the struct.
void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.model << " " << c.qmethod << " " << c.algorithm; }

// One case per test, so that each stays short under the sanitisers on a busy machine.
class CalibrationAtThreadCounts : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationAtThreadCounts, SameTableWeightsProposalAndSimulatedOutputs) {
  const CalibrationCase& c = GetParam();
  // quantise_at leaves the thread count as it set it, so this object is held until the test ends.
  const AllCores restore;
  TempDir dir;
  const std::string calib = write_dataset(dir, "cal", 3, kH, kW, std::nullopt, 1);
  const std::string other = write_dataset(dir, "test", 2, kH, kW, std::nullopt, 11);
  const onnx::ModelProto model = c.make();
  const QuantParam param = int8_param(wide_meta(calib), c.qmethod, c.algorithm);
  ::testing::internal::CaptureStderr();
  const Result ref = quantise_at(model, 1, param, c.steps, other);
  for (const int64_t threads : thread_counts()) {
    SCOPED_TRACE(fmt::format("threads {}", threads));
    const Result got = quantise_at(model, threads, param, c.steps, other);
    // Both vectors have one entry per initializer of the same model, so indexing needs no size
    // check.
    for (size_t k = 0; k < got.constants.size(); ++k)
      EXPECT_TRUE(same_bits(got.constants[k], ref.constants[k])) << "constant " << k;
    EXPECT_TRUE(got.tab == ref.tab) << differing(ref.tab, got.tab);
    EXPECT_EQ(got.proposal, ref.proposal);
    ASSERT_EQ(got.simulated.size(), ref.simulated.size());
    for (size_t k = 0; k < got.simulated.size(); ++k) EXPECT_TRUE(same_bits(got.simulated[k], ref.simulated[k])) << k;
  }
  (void)::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    ThreadCounts, CalibrationAtThreadCounts,
    ::testing::Values(CalibrationCase{"cnn", wide_cnn, "layer", "normal", {.balance = true, .propose = true}},
                      CalibrationCase{"cnn", wide_cnn, "channel", "normal", {.fix_bias = true}},
                      CalibrationCase{"cnn", wide_cnn, "channel", "kl_divergence", {}},
                      CalibrationCase{"cnn", wide_cnn, "channel", "mmse", {}},
                      CalibrationCase{"tokens", token_net, "channel", "kl_divergence", {.propose = true}},
                      CalibrationCase{"tokens", token_net, "layer", "mmse", {}}),
    [](const ::testing::TestParamInfo<CalibrationCase>& info) {
      const CalibrationCase& c = info.param;
      // GoogleTest wants unique names without spaces or dashes. The first case becomes
      // cnn_layer_normal_balanced_proposal.
      std::string name = fmt::format("{}_{}_{}", c.model, c.qmethod, c.algorithm);
      if (c.steps.balance) name += "_balanced";
      if (c.steps.fix_bias) name += "_bias_fixed";
      if (c.steps.propose) name += "_proposal";
      return name;
    });

}  // namespace
}  // namespace vexa
