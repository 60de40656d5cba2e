// The activation kernels uxGelu, uxSwish and uxMish against the evaluator's Tanh on the same
// tensor of 16M floats, each as a one-node graph through the graph's session, runs
// alternating. Prints the medians, their ratios to Tanh and the load average.
//
// usage: bench_activation [--runs N] [--threads T]   (default 20 runs, all threads)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench_args.h"
#include "evaluator/parallel.h"
#include "session_race.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      vexa::session::parallel_set_threads(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: bench_activation [--runs N] [--threads T]\n");
      return 2;
    }
  }
  vexa::op_extensions();
  const std::vector<int64_t> shape = {16, 1024, 1024};
  std::mt19937 rng(7);
  const vexa::SessionFeed feed = {{"x", vexa::bench::random_array(shape, rng, 8.0f)}};
  vexa::IRGraph tanh_ir(vexa::bench::one_node_model("Tanh", {{"x", shape}}));
  const vexa::Session tanh_s(tanh_ir);
  std::printf("16M floats, %d runs, %lld threads\n", runs, static_cast<long long>(vexa::session::parallel_threads()));
  for (const char* op : {"uxGelu", "uxSwish", "uxMish"}) {
    vexa::IRGraph ir(vexa::bench::one_node_model(op, {{"x", shape}}));
    const vexa::Session s(ir);
    const auto [t_op, t_tanh] = vexa::bench::race(s, feed, tanh_s, feed, runs);
    std::printf("  %-8s %8.2f ms  Tanh %8.2f ms  ratio %5.2f  (load %s)\n", op, t_op, t_tanh, t_op / t_tanh,
                vexa::bench::load_average().c_str());
  }
  return 0;
}
