// The pruner on a ResNet-18-shaped model with the first quarter of every convolution's
// filters (and their bias entries) zeroed, against one shape-cleaning rebuild of the same
// graph in the same run. Reports the median times, their ratio and the weight change, and
// the pruner's time against one float inference of the pruned graph (aim: under it).
//
//   bench_pruner [MODEL.onnx] [--runs N] [--warmup N] [--threads N]   (default: the zoo's resnet18.onnx)
#include <algorithm>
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
#include "vexa/pruner/pruner.h"

namespace {

using namespace vexa;

// Zeroes filters 0 .. C/4 - 1 of every Conv: a residual Add keeps them zero on both sides.
void zero_quarter(IRGraph& ir) {
  for (const auto& nod : ir.node()) {
    if (nod.op_type() != "Conv") continue;
    for (int k = 1; k < std::min(nod.input_size(), 3); ++k) {
      Array a = ir.get_const(nod.input(k), {.ref = false}).value();
      const int64_t n = a.shape()[0], block = a.size() / n;
      float* p = a.mutable_data<float>();
      std::fill(p, p + n / 4 * block, 0.0f);
      ir.set_const(nod.input(k), a);
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  auto args = bench::parse_bench_args(argc, argv, "bench_pruner", {.model = VEXA_ZOO_DIR "/resnet18.onnx", .runs = 10});
  if (!args) return 2;
  onnx::ModelProto model;
  if (!model.ParseFromString(read_file(args->model))) fail("cannot read the model {}", args->model);
  // Weights held apart in the graph's store, as the engine creates its graphs.
  IRGraph base(std::move(model), {.initializer_dat = std::make_shared<WeightStore>()});
  zero_quarter(base);
  std::vector<double> t_prune, t_rebuild;
  double before = 0, after = 0;
  for (int r = 0; r < args->warmup + args->runs; ++r) {
    auto a = base.deepcopy({});
    auto b = base.deepcopy({});
    auto t0 = std::chrono::steady_clock::now();
    const bool pruned = pruner(*a);
    auto t1 = std::chrono::steady_clock::now();
    b->rebuild({.clean_shape = true});
    auto t2 = std::chrono::steady_clock::now();
    if (!pruned) fail("nothing was pruned");
    if (r < args->warmup) continue;
    t_prune.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t_rebuild.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    before = base.calc_params_tflops().first;
    after = a->calc_params_tflops().first;
  }
  // Where the time goes: the analysis, then the removal with its rebuild.
  std::vector<double> t_analysis, t_removal;
  for (int r = 0; r < args->runs; ++r) {
    auto a = base.deepcopy({});
    auto t0 = std::chrono::steady_clock::now();
    ZeroChs z = _create_zero_chs(*a);
    _group_conv(*a, z);
    auto t1 = std::chrono::steady_clock::now();
    _pruning(*a, z);
    auto t2 = std::chrono::steady_clock::now();
    t_analysis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t_removal.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("analysis %.2f ms, removal and rebuild %.2f ms\n", median(t_analysis), median(t_removal));
  const double p = median(t_prune), q = median(t_rebuild);
  std::printf("pruner %.2f ms, rebuild(clean_shape) %.2f ms, ratio %.2fx (target at most 5x)\n", p, q, p / q);
  std::printf("weights %.3f MB -> %.3f MB (%.1f%%)\n", before, after, (after - before) * 100 / before);
  // One float inference of the unpruned graph, a random input per graph input.
  auto g = base.deepcopy({});
  const Session sess(*g);
  SessionFeed feed;
  std::mt19937 rng(7);
  for (const session::TensorDesc& d : sess.get_inputs()) {
    Shape shape;
    for (const Dim& x : d.shape) shape.push_back(std::holds_alternative<int64_t>(x) ? std::get<int64_t>(x) : 1);
    feed.insert_or_assign(d.name, bench::random_array(shape, rng));
  }
  std::vector<double> t_float;
  for (int r = 0; r < args->warmup + args->runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    (void)sess.run(feed);
    if (r >= args->warmup) t_float.push_back(bench::ms_since(t0));
  }
  std::printf("one float inference %.2f ms; %lld threads, load %s\n", median(t_float),
              static_cast<long long>(parallel_threads()), bench::load_average().c_str());
  std::printf("%s\n", bench::aim_line("pruner / one float inference", p / median(t_float), 1.0).c_str());
  return 0;
}
