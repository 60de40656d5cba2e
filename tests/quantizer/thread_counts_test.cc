// The weight and activation balancers, the calibration with each of its searches, the bias
// correction, the mixed-precision proposal and the layer-wise simulator on the table, at
// every thread count: the same weights, table, proposal and simulated outputs bit for bit. The
// activations are large enough for the range, histogram and search loops to be split.
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/calib_cnns.h"
#include "../session/thread_counts.h"
#include "vexa/act_balancer/act_balancer.h"
#include "vexa/bias_fixer/bias_fixer.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/weight_balancer/weight_balancer.h"

namespace vexa {
namespace {

using namespace test;

constexpr int64_t kH = 96, kW = 128;

// Conv and Relu (32 channels of 96 x 128), MaxPool, a depthwise and a 1x1 Conv with a
// residual Add, global pooling, Gemm.
onnx::ModelProto wide_cnn() {
  const std::vector<onnx::AttributeProto> k3 = {attr("kernel_shape", ints({3, 3})), attr("pads", ints({1, 1, 1, 1}))};
  ModelBuilder b(13);
  b.input("x", ints({1, 3, kH, kW}))
      .init("w1", he({32, 3, 3, 3}, 1))
      .init("b1", random_array({32}, 2, -0.1f, 0.1f))
      .init("wd", he({32, 1, 3, 3}, 3))
      .init("w2", he({32, 32, 1, 1}, 4))
      .init("b2", random_array({32}, 6, -0.1f, 0.1f))
      .init("wg", he({10, 32}, 5))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", k3)
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("MaxPool", {"r1"}, {"p1"}, "pool", {attr("kernel_shape", ints({2, 2})), attr("strides", ints({2, 2}))})
      .node("Conv", {"p1", "wd"}, {"d"}, "depthwise", {attr("pads", ints({1, 1, 1, 1})), attr("group", int64_t{32})})
      .node("Conv", {"d", "w2", "b2"}, {"c2"}, "conv2")
      .node("Add", {"c2", "p1"}, {"s"}, "add")
      .node("Relu", {"s"}, {"r2"}, "relu2")
      .node("GlobalAveragePool", {"r2"}, {"g"}, "gap")
      .node("Flatten", {"g"}, {"f"}, "flatten")
      .node("Gemm", {"f", "wg"}, {"out"}, "fc", {attr("transB", int64_t{1})});
  return b.output("out", ints({1, 10})).build();
}

Map wide_meta(const std::string& dataset) {
  const Map out{{"is_output", true}, {"idx", 0}, {"shape", List{1, 10}}, {"dtype", "float32"}, {"layout", "nchw"}};
  return inputs_meta(dataset, Map{{"x", input_record(0, {1, 3, kH, kW}, 127.5, 64.0)}, {"out", out}});
}

// The names of the records that differ between two tables.
std::string differing(const QuantTab& a, const QuantTab& b) {
  std::string names;
  for (const auto& [name, r] : a)
    if (!b.contains(name) || !(b.at(name) == r)) names += " " + name;
  return names;
}

struct Steps {
  bool balance = false, fix_bias = false, propose = false;
};

struct Result {
  std::vector<Array> constants;  // weights and biases after the steps
  QuantTab tab;
  std::string proposal;  // its layers and comments
  std::vector<Array> simulated;
};

std::string proposal_text(const ProposalResult& r) {
  std::string text = r.map_comment.value_or("-");
  for (const auto& [name, dtype] : r.layers) text += " " + name + "=" + dtype.as_text();
  for (const auto& [name, comment] : r.comments) text += " " + name + ":" + comment;
  return text;
}

Result quantise_at(int64_t threads, const QuantParam& param, Steps steps, const std::string& pictures) {
  session::parallel_set_threads(threads);
  auto ir = graph_of(wide_cnn());
  Map meta = param.inputs_meta;
  Result r;
  if (steps.balance) {
    QuantTab none;
    Weight_Balancer(*ir, param, none).run();
    Act_Balancer(*ir, param, none).run();
  }
  Quantizer q(ir.get(), param);
  q.run(meta);
  r.tab = q.quant_tab();
  if (steps.fix_bias) {
    IBC(*ir, param, r.tab).run();
    compute_param(*ir, r.tab, param);
  }
  for (const char* c : {"w1", "b1", "wd", "w2", "b2", "wg"}) r.constants.push_back(*ir->get_const(c));
  if (steps.propose) {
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
  for (const DatasetSample& s : get_input_paths(pictures))
    r.simulated.push_back(sim.inference(InputList{s[0]}, {"nchw"}, {0}).at(0));
  return r;
}

TEST(ThreadCounts, CalibrationSearchesAndSimulator) {
  const AllCores restore;
  TempDir dir;
  const std::string calib = write_dataset(dir, "cal", 3, kH, kW, std::nullopt, 1);
  const std::string other = write_dataset(dir, "test", 2, kH, kW, std::nullopt, 11);
  struct Case {
    const char* qmethod;
    const char* algorithm;
    Steps steps;
  };
  for (const Case& c :
       {Case{"layer", "normal", {.balance = true, .propose = true}}, Case{"channel", "normal", {.fix_bias = true}},
        Case{"channel", "kl_divergence", {}}, Case{"channel", "mmse", {}}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.qmethod, c.algorithm));
    const QuantParam param = int8_param(wide_meta(calib), c.qmethod, c.algorithm);
    ::testing::internal::CaptureStderr();
    const Result ref = quantise_at(1, param, c.steps, other);
    for (const int64_t threads : thread_counts()) {
      SCOPED_TRACE(fmt::format("threads {}", threads));
      const Result got = quantise_at(threads, param, c.steps, other);
      for (size_t k = 0; k < got.constants.size(); ++k)
        EXPECT_TRUE(same_bits(got.constants[k], ref.constants[k])) << "constant " << k;
      EXPECT_TRUE(got.tab == ref.tab) << differing(ref.tab, got.tab);
      EXPECT_EQ(got.proposal, ref.proposal);
      ASSERT_EQ(got.simulated.size(), ref.simulated.size());
      for (size_t k = 0; k < got.simulated.size(); ++k) EXPECT_TRUE(same_bits(got.simulated[k], ref.simulated[k])) << k;
    }
    (void)::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace vexa
