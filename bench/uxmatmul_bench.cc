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
#include "platform/session/ir/ir_session.h"
#include "platform/session/parallel.h"
#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace {

using vexa::Array;
using vexa::DType;
using vexa::Shape;
using vexa::bench::median;
using vexa::bench::value_info;

// One node of `op` reading x and w, writing y.
onnx::ModelProto one_node(const std::string& op, const Shape& x, const Shape& w) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* o = m.add_opset_import();
  o->set_domain("");
  o->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("bench");
  *g->add_input() = value_info("x", x);
  *g->add_input() = value_info("w", w);
  auto* n = g->add_node();
  n->set_op_type(op);
  n->set_name("mm");
  n->add_input("x");
  n->add_input("w");
  n->add_output("y");
  g->add_output()->set_name("y");
  return m;
}

Array random_array(const Shape& shape, std::mt19937& rng) {
  Array a(DType::float32, shape);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : a.mutable_values<float>()) v = u(rng);
  return a;
}

double ms_of(const vexa::Session& s, const vexa::SessionFeed& feed) {
  const auto t0 = std::chrono::steady_clock::now();
  s.run(feed);
  return vexa::bench::ms_since(t0);
}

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

  vexa::IRGraph ux(one_node("uxMatMul", {1, k, 1, n}, {1, k, 1, m}));
  vexa::IRGraph mm(one_node("MatMul", {n, k}, {k, m}));
  const vexa::Session ux_s(ux), mm_s(mm);
  const vexa::SessionFeed ux_feed{{"x", a}, {"w", b}}, mm_feed{{"x", at}, {"w", b.reshape({k, m})}};
  // Three warm-up runs each, then the two alternate so that both see the same machine load.
  for (int i = 0; i < 3; ++i) ms_of(ux_s, ux_feed), ms_of(mm_s, mm_feed);
  std::vector<double> ux_t, mm_t;
  for (int i = 0; i < runs; ++i) {
    ux_t.push_back(ms_of(ux_s, ux_feed));
    mm_t.push_back(ms_of(mm_s, mm_feed));
  }
  const double t_ux = median(ux_t), t_mm = median(mm_t);
  std::printf("product [%lld x %lld] x [%lld x %lld], %d runs\n", static_cast<long long>(n), static_cast<long long>(k),
              static_cast<long long>(k), static_cast<long long>(m), runs);
  std::printf("  MatMul    %8.3f ms\n  uxMatMul  %8.3f ms\n  ratio     %8.3f\n", t_mm, t_ux, t_ux / t_mm);
  return 0;
}
