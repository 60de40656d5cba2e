// The uxMatMul kernel against the evaluator's MatMul on the same product, both run as a
// one-node graph through the graph's session, runs alternating: A [1, K, 1, N] and B [1, K, 1, M] for
// uxMatMul, A^T [N, K] and B [K, M] for MatMul. Prints the medians and their ratio.
//
// usage: bench_uxmatmul [--runs N] [--k K] [--n N] [--m M] [--threads T]   (default 50 runs, 768, 3072, 197)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "evaluator/parallel.h"
#include "session_race.h"
#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace {

using vexa::Array;
using vexa::DType;
using vexa::Shape;
using vexa::bench::one_node_model;
using vexa::bench::random_array;

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  int64_t k = 768, n = 3072, m = 197;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) {
      std::fprintf(stderr, "bench_uxmatmul: %s needs a positive number\n", opt.c_str());
      return 2;
    }
    if (opt == "--runs")
      runs = static_cast<int>(v);
    else if (opt == "--k")
      k = v;
    else if (opt == "--n")
      n = v;
    else if (opt == "--m")
      m = v;
    else if (opt == "--threads")
      vexa::session::parallel_set_threads(v);
    else {
      std::fprintf(stderr, "usage: bench_uxmatmul [--runs N] [--k K] [--n N] [--m M] [--threads T]\n");
      return 2;
    }
  }
  vexa::op_extensions();
  std::mt19937 rng(7);
  const Array a = random_array({1, k, 1, n}, rng), b = random_array({1, k, 1, m}, rng);
  const Array at = vexa::transpose(a.reshape({k, n}), {1, 0});

  vexa::IRGraph ux(one_node_model("uxMatMul", {{"x", {1, k, 1, n}}, {"w", {1, k, 1, m}}}, {}, 13));
  vexa::IRGraph mm(one_node_model("MatMul", {{"x", {n, k}}, {"w", {k, m}}}, {}, 13));
  const vexa::Session ux_s(ux), mm_s(mm);
  const vexa::SessionFeed ux_feed{{"x", a}, {"w", b}}, mm_feed{{"x", at}, {"w", b.reshape({k, m})}};
  // Three warm-up runs each, then the two alternate.
  const auto [t_ux, t_mm] = vexa::bench::race(ux_s, ux_feed, mm_s, mm_feed, runs, 3);
  std::printf("product [%lld x %lld] x [%lld x %lld], %d runs\n", static_cast<long long>(n), static_cast<long long>(k),
              static_cast<long long>(k), static_cast<long long>(m), runs);
  std::printf("  MatMul    %8.3f ms\n  uxMatMul  %8.3f ms\n  ratio     %8.3f\n", t_mm, t_ux, t_ux / t_mm);
  return 0;
}
