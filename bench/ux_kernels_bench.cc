// uxLayerNorm and uxRMSNorm against the evaluator's LayerNormalization on [8, 197, 768],
// uxMeanVarianceNormalization and uxNorm "mean_var" over axes 2 and 3 of [1, 64, 56, 56] (float32
// over two axes: the general path) against the evaluator's InstanceNormalization, and
// uxRfftn over the last two axes of [1, 32, 128, 128] against the evaluator's DFT applied
// axis by axis (the one-sided last axis, then the other), and uxSDPAttention on query, key and
// value [12, 64, 1, 197] against the evaluator's MatMul, Softmax and MatMul on the same data,
// each a graph run through the graph's session, runs alternating. Prints the medians and their
// ratios; the attention's ratio has the aim of at most 1.5.
//
// usage: bench_ux_kernels [--runs N] [--threads T]   (default 30 runs, every core)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "evaluator/parallel.h"
#include "session_race.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace {

using vexa::Array;
using vexa::Shape;
using vexa::bench::add_attr;
using vexa::bench::one_node_model;
using vexa::bench::race;
using vexa::bench::random_array;

// x [1, 32, 128, 128, 1] -> DFT along axis 3, one-sided -> DFT along axis 2 -> y.
onnx::ModelProto dft_by_axis(const std::vector<int64_t>& x_shape) {
  onnx::ModelProto m = one_node_model("DFT", {{"x", x_shape}}, [](onnx::NodeProto* n) {
    add_attr(n, "axis", int64_t{3});
    add_attr(n, "onesided", int64_t{1});
  });
  auto* g = m.mutable_graph();
  g->mutable_node(0)->set_output(0, "half");
  auto* second = g->add_node();
  second->set_op_type("DFT");
  second->set_name("n2");
  second->add_input("half");
  second->add_output("y");
  add_attr(second, "axis", int64_t{2});
  return m;
}

// qt [12, 197, 64] x k [12, 64, 197] -> Softmax over the keys -> x vt [12, 197, 64] -> y.
onnx::ModelProto attention_by_ops() {
  onnx::ModelProto m = one_node_model("MatMul", {{"qt", {12, 197, 64}}, {"k", {12, 64, 197}}, {"vt", {12, 197, 64}}});
  auto* g = m.mutable_graph();
  onnx::NodeProto* first = g->mutable_node(0);
  first->mutable_input()->RemoveLast();
  first->set_output(0, "s");
  auto* softmax = g->add_node();
  softmax->set_op_type("Softmax");
  softmax->set_name("softmax");
  softmax->add_input("s");
  softmax->add_output("p");
  add_attr(softmax, "axis", int64_t{-1});
  auto* second = g->add_node();
  second->set_op_type("MatMul");
  second->set_name("n2");
  second->add_input("p");
  second->add_input("vt");
  second->add_output("y");
  return m;
}

void report(const char* what, double t_ux, double t_ref, const char* ref) {
  std::printf("%s: %.3f ms, %s: %.3f ms, ratio %.2f (load %s)\n", what, t_ux, ref, t_ref, t_ux / t_ref,
              vexa::bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--threads" && i + 1 < argc) {
      vexa::session::parallel_set_threads(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: bench_ux_kernels [--runs N] [--threads T]\n");
      return 2;
    }
  }
  vexa::op_extensions();
  std::mt19937 rng(7);

  const std::vector<int64_t> xs = {8, 197, 768};
  const vexa::SessionFeed feed = {
      {"x", random_array({8, 197, 768}, rng)}, {"w", random_array({768}, rng)}, {"b", random_array({768}, rng)}};
  vexa::IRGraph ln_ir(one_node_model("LayerNormalization", {{"x", xs}, {"w", {768}}, {"b", {768}}},
                                     [](onnx::NodeProto* n) { add_attr(n, "axis", int64_t{-1}); }));
  vexa::IRGraph ux_ln_ir(one_node_model("uxLayerNorm", {{"x", xs}, {"w", {768}}, {"b", {768}}}, [](onnx::NodeProto* n) {
    add_attr(n, "normalized_shape", std::vector<int64_t>{768});
  }));
  vexa::IRGraph rms_ir(one_node_model("uxRMSNorm", {{"x", xs}, {"w", {768}}}));
  const vexa::SessionFeed rms_feed = {{"x", feed.at("x")}, {"w", feed.at("w")}};
  const vexa::Session ln_s(ln_ir), ux_ln_s(ux_ln_ir), rms_s(rms_ir);
  const auto [t_ux_ln, t_ln] = race(ux_ln_s, feed, ln_s, feed, runs);
  report("uxLayerNorm [8, 197, 768]", t_ux_ln, t_ln, "LayerNormalization");
  const auto [t_rms, t_ln2] = race(rms_s, rms_feed, ln_s, feed, runs);
  report("uxRMSNorm [8, 197, 768]", t_rms, t_ln2, "LayerNormalization");

  // Values about 4 with a spread of 1, unit scale and zero shift.
  const std::vector<int64_t> img = {1, 64, 56, 56};
  Array image = random_array(img, rng);
  for (float& v : image.mutable_values<float>()) v += 4.0f;
  const vexa::SessionFeed img_feed = {{"x", image}};
  const vexa::SessionFeed inorm_feed = {{"x", image},
                                        {"s", Array::from_vector(std::vector<float>(64, 1.0f))},
                                        {"b", Array::from_vector(std::vector<float>(64, 0.0f))}};
  vexa::IRGraph mvn_ir(one_node_model("uxMeanVarianceNormalization", {{"x", img}}, [](onnx::NodeProto* n) {
    add_attr(n, "axes", std::vector<int64_t>{2, 3});
  }));
  vexa::IRGraph mean_var_ir(one_node_model("uxNorm", {{"x", img}}, [](onnx::NodeProto* n) {
    add_attr(n, "mode", std::string("mean_var"));
    add_attr(n, "axes", std::vector<int64_t>{2, 3});
  }));
  vexa::IRGraph inorm_ir(one_node_model("InstanceNormalization", {{"x", img}, {"s", {64}}, {"b", {64}}}));
  const vexa::Session mvn_s(mvn_ir), mean_var_s(mean_var_ir), inorm_s(inorm_ir);
  const auto [t_mvn, t_in] = race(mvn_s, img_feed, inorm_s, inorm_feed, runs);
  report("uxMeanVarianceNormalization [1, 64, 56, 56] over axes 2 and 3", t_mvn, t_in, "InstanceNormalization");
  const auto [t_mean_var, t_in2] = race(mean_var_s, img_feed, inorm_s, inorm_feed, runs);
  report("uxNorm mean_var [1, 64, 56, 56] over axes 2 and 3", t_mean_var, t_in2, "InstanceNormalization");

  const Array x = random_array({1, 32, 128, 128}, rng);
  vexa::IRGraph fft_ir(one_node_model("uxRfftn", {{"x", {1, 32, 128, 128}}}, [](onnx::NodeProto* n) {
    add_attr(n, "dim", std::vector<int64_t>{2, 3});
  }));
  vexa::IRGraph dft_ir(dft_by_axis({1, 32, 128, 128, 1}));
  const vexa::Session fft_s(fft_ir), dft_s(dft_ir);
  const auto [t_fft, t_dft] =
      race(fft_s, vexa::SessionFeed{{"x", x}}, dft_s, vexa::SessionFeed{{"x", x.reshape({1, 32, 128, 128, 1})}}, runs);
  report("uxRfftn [1, 32, 128, 128] over axes 2 and 3", t_fft, t_dft, "DFT by axis");

  // The same data both ways: q is qt transposed, v is vt transposed.
  const Array qt = random_array({12, 197, 64}, rng), k = random_array({12, 64, 197}, rng),
              vt = random_array({12, 197, 64}, rng);
  const auto swap_last = [](const Array& a) {
    Array t = Array::uninitialized(a.dtype(), {a.dim(0), a.dim(2), a.dim(1)});
    const float* src = a.data<float>();
    float* dst = t.mutable_data<float>();
    for (int64_t b = 0; b < a.dim(0); ++b)
      for (int64_t i = 0; i < a.dim(1); ++i)
        for (int64_t j = 0; j < a.dim(2); ++j)
          dst[(b * a.dim(2) + j) * a.dim(1) + i] = src[(b * a.dim(1) + i) * a.dim(2) + j];
    return t;
  };
  const std::vector<int64_t> qkv = {12, 64, 1, 197};
  vexa::IRGraph sdpa_ir(one_node_model("uxSDPAttention", {{"q", qkv}, {"k", qkv}, {"v", qkv}}));
  vexa::IRGraph ops_ir(attention_by_ops());
  const vexa::Session sdpa_s(sdpa_ir), ops_s(ops_ir);
  const auto [t_sdpa, t_ops] = race(sdpa_s,
                                    vexa::SessionFeed{{"q", swap_last(qt).reshape({12, 64, 1, 197})},
                                                      {"k", k.reshape({12, 64, 1, 197})},
                                                      {"v", swap_last(vt).reshape({12, 64, 1, 197})}},
                                    ops_s, vexa::SessionFeed{{"qt", qt}, {"k", k}, {"vt", vt}}, runs);
  report("uxSDPAttention [12, 64, 1, 197]", t_sdpa, t_ops, "MatMul, Softmax, MatMul");
  std::printf("%s\n", vexa::bench::aim_line("uxSDPAttention / (MatMul, Softmax, MatMul)", t_sdpa / t_ops, 1.5).c_str());
  return 0;
}
