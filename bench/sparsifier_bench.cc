// The weight sparsifier on a ResNet-18-shaped model under ImageNet-normalised pixel inputs,
// against one float inference of the same graph through the evaluator in the same run.
// Reports the median times, their ratio (target at most 1x), the walks' outcome and how
// many weights became zero.
//
//   bench_sparsifier [MODEL.onnx] [--runs N] [--warmup N]   (default: the zoo's resnet18.onnx)
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "support/error.h"
#include "support/files.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/sparsifier/sparsifier.h"

namespace {

using namespace vexa;

int64_t zero_weights(const IRGraph& ir) {
  int64_t n = 0;
  for (const auto& nod : ir.node()) {
    if (nod.op_type() != "Conv" && nod.op_type() != "Gemm") continue;
    const Array w = ir.get_const(nod.input(1)).value();
    for (float v : w.values<float>()) n += v == 0.0f;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = bench::parse_bench_args(argc, argv, "bench_sparsifier", {.model = VEXA_ZOO_DIR "/resnet18.onnx"});
  if (!args) return 2;
  onnx::ModelProto model;
  if (!model.ParseFromString(read_file(args->model))) fail("cannot read the model {}", args->model);
  // Weights held apart in the graph's store, as the engine creates its graphs.
  IRGraph base(std::move(model), {.initializer_dat = std::make_shared<WeightStore>()});

  TempDir dir;
  write_file_atomic(dir.file("dataset.txt"), "picture.jpg\n");
  Map attrs;
  for (const std::string& in : base.inputs)
    attrs.insert_or_assign(
        in, Map{{"mean", Value(List{123.675, 116.28, 103.53})}, {"std", Value(List{58.395, 57.12, 57.375})}});
  const Map meta{{"dataset", Value(dir.file("dataset.txt"))}, {"attrs", Value(attrs)}};

  SessionFeed feed;
  std::mt19937 rng(1);
  for (const std::string& in : base.inputs)
    feed.insert_or_assign(in, bench::random_array(int_dims(*base.get_shape(in), in), rng, 2.0f));

  std::vector<double> t_sparse, t_infer;
  SparsifierResult r;
  int64_t zeros_before = zero_weights(base), zeros_after = 0;
  for (int k = 0; k < args->warmup + args->runs; ++k) {
    auto a = base.deepcopy({});
    auto t0 = std::chrono::steady_clock::now();
    r = sparsifier(*a, meta);
    const double s = bench::ms_since(t0);
    const Session sess(base);
    t0 = std::chrono::steady_clock::now();
    (void)sess.run(feed);
    const double f = bench::ms_since(t0);
    if (k < args->warmup) continue;
    t_sparse.push_back(s);
    t_infer.push_back(f);
    zeros_after = zero_weights(*a);
  }
  const double s = bench::median(t_sparse), f = bench::median(t_infer);
  std::printf("sparsifier %.2f ms, float inference %.2f ms, ratio %.2fx (target at most 1x); load %s\n", s, f, s / f,
              bench::load_average().c_str());
  std::printf("weights rewritten: %s, a weight all zero: %s, zero weights %lld -> %lld\n", r.ret ? "yes" : "no",
              r.fold_const ? "yes" : "no", static_cast<long long>(zeros_before), static_cast<long long>(zeros_after));
  return 0;
}
