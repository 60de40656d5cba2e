// The MMSE search's per-sample batched runs of one Conv layer (views into the stacked
// input, outputs stacked into one array) against as many direct evaluator runs over
// separate per-sample arrays whose outputs are kept: medians of the runs, with the load
// average beside them.
//
// The two alternate which goes first from round to round.
//
//   bench_mmse [--samples 16] [--runs 15] [--threads N]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "evaluator/parallel.h"
#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/quantizer/mmse_search.h"

namespace {

using vexa::Array;
using vexa::bench::median;
using vexa::bench::ms_since;
using vexa::bench::one_node_model;
using vexa::bench::random_array;

// x (1, 32, 56, 56) -> Conv 3x3, 64 channels, pads 1 -> y
onnx::ModelProto conv_model(std::mt19937& rng) {
  onnx::ModelProto m = one_node_model("Conv", {{"x", {1, 32, 56, 56}}}, [](onnx::NodeProto* n) {
    for (const char* in : {"w", "b"}) n->add_input(in);
    for (auto [name, v] : {std::pair{"kernel_shape", 3}, std::pair{"pads", 1}}) {
      onnx::AttributeProto* a = n->add_attribute();
      a->set_name(name);
      a->set_type(onnx::AttributeProto::INTS);
      for (int k = 0; k < (v == 3 ? 2 : 4); ++k) a->add_ints(v);
    }
  });
  *m.mutable_graph()->add_initializer() = vexa::to_tensor_proto(random_array({64, 32, 3, 3}, rng), "w");
  *m.mutable_graph()->add_initializer() = vexa::to_tensor_proto(random_array({64}, rng), "b");
  return m;
}

}  // namespace

int main(int argc, char** argv) try {
  int64_t samples = 16;
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--samples")
      samples = std::stoll(argv[i + 1]);
    else if (a == "--runs")
      runs = std::stoi(argv[i + 1]);
    else if (a == "--threads")
      vexa::session::parallel_set_threads(std::stoll(argv[i + 1]));
    else
      vexa::fail("usage: bench_mmse [--samples N] [--runs N] [--threads N]");
  }
  std::mt19937 rng(1);
  vexa::IRGraph ir(conv_model(rng));
  vexa::QuantTab tab;
  // A record for the input, as after calibration: looked up, not simulated.
  tab.insert_or_assign("x", vexa::QuantRecord{{"name", "x"}, {"dtype", "int8"}, {"qtype", "asym"}});
  const vexa::QuantParam param{.dtype_w = vexa::QDtype::int8, .dtype_a = vexa::QDtype::int8};
  vexa::MmseQaunt2 m(ir, param, tab);
  m.batch_size = samples;
  const vexa::Session sess(*m.ir, m.ir->create_ir_layers().ir_layers.at(0), true);

  const Array stacked = random_array({samples, 1, 32, 56, 56}, rng);
  std::vector<Array> apart;
  for (int64_t i = 0; i < samples; ++i) apart.push_back(vexa::sample_view(stacked, i, "x").copy());

  std::vector<double> batched_ms, direct_ms, ratios;
  const auto batched = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    vexa::SessionFeed feed{{"x", stacked}};
    const std::vector<Array> out = m._sess_run(sess, feed);
    if (out.at(0).dim(0) != samples) vexa::fail("the batched run stacked {} samples", out[0].dim(0));
    return ms_since(t0);
  };
  const auto direct = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<Array>> outs;  // kept, as a caller of the runs keeps them
    for (int64_t i = 0; i < samples; ++i)
      outs.push_back(sess.run(vexa::SessionFeed{{"x", apart[static_cast<size_t>(i)]}}));
    return ms_since(t0);
  };
  for (int r = 0; r < runs + 1; ++r) {  // the first round warms up
    double b = 0, d = 0;
    if (r % 2)
      b = batched(), d = direct();
    else
      d = direct(), b = batched();
    if (r > 0) batched_ms.push_back(b), direct_ms.push_back(d), ratios.push_back(b / d);
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  const double b = median(batched_ms), d = median(direct_ms);
  // The ratio of each round's pair: the two share that round's load.
  std::printf(
      "Conv 32->64 3x3 on 56x56, %lld samples, %lld thread(s), medians of %d runs: batched per-sample runs "
      "%.2f ms, direct runs %.2f ms, ratio %.3f (median of the rounds' ratios; target <= 1.1); load average %.1f\n",
      static_cast<long long>(samples), static_cast<long long>(vexa::session::parallel_threads()), runs, b, d,
      median(ratios), load[0]);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_mmse: %s\n", e.what());
  return 1;
}
