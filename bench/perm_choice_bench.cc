// The choice of a Transpose permutation that holds in every shape set, on a Transpose of a
// 12-D tensor with K unit axes in the first set and K - 1 in the second (one unit axis of the
// first set filled): PermChoices::start on the first set, then narrow on the second, whose own
// permutation differs from the first set's at that axis. The time should follow the axes (a
// few microseconds at any K), not the K! orderings of the unit axes.
//
// usage: bench_perm_choice [--runs N] [--warmup N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "bench_args.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/rules/common/patch.h"

namespace {

using namespace vexa;

onnx::ValueInfoProto input_info(const std::vector<int64_t>& shape) {
  onnx::ValueInfoProto v;
  v.set_name("x");
  auto* t = v.mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : shape) t->mutable_shape()->add_dim()->set_dim_value(d);
  return v;
}

// x -> Transpose(perm) -> y; the first `units` axes of extent 1, the others 3, the second set
// with the last unit axis filled. The permutation reverses the axes.
struct Case {
  std::unique_ptr<IRGraph> ir;
  onnx::NodeProto later;  // the second set's run of the Transpose: the identity
};

Case make_case(int units) {
  const int rank = 12;
  std::vector<int64_t> s0(rank, 3), s1;
  std::fill(s0.begin(), s0.begin() + units, 1);
  s1 = s0;
  s1[static_cast<size_t>(units - 1)] = 3;
  std::vector<int64_t> perm(rank);
  std::iota(perm.rbegin(), perm.rend(), 0);
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("tp");
  *g->add_input() = input_info(s0);
  auto* n = g->add_node();
  n->set_op_type("Transpose");
  n->set_name("tp");
  n->add_input("x");
  n->add_output("y");
  auto* a = n->add_attribute();
  a->set_name("perm");
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t p : perm) a->add_ints(p);
  g->add_output()->set_name("y");
  Case c;
  c.ir = std::make_unique<IRGraph>(m, IRGraphOptions{.dynamic_diff = DynamicDiff{}});
  DynamicShapes d;
  d["x"].push_back(DimList(s0.begin(), s0.end()));
  d["x"].push_back(DimList(s1.begin(), s1.end()));
  c.ir->update_dynamic_shapes(d);
  // The second set's own permutation: the first's with the second set's unit axes in
  // ascending order, which the first set's own permutation (descending) is not.
  std::vector<int64_t> later = perm;
  for (int k = 0; k < units - 1; ++k) later[static_cast<size_t>(rank - units + 1 + k)] = k;
  c.later = c.ir->node().Get(0);
  auto* la = c.later.mutable_attribute(0);
  la->clear_ints();
  for (int64_t p : later) la->add_ints(p);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::parse_bench_args(argc, argv, "bench_perm_choice", {.runs = 20, .warmup = 2});
  if (!args) return 2;
  std::printf("unit axes  orderings  start + narrow (median of %d, fastest)\n", args->runs);
  for (int units : {2, 4, 6, 7, 8, 9}) {
    Case c = make_case(units);
    IRGraph& ir = *c.ir;
    const rules::Patch none(ir);  // the rule's patch, which writes no shape here
    std::vector<double> times;
    for (int r = 0; r < args->warmup + args->runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      PermChoices choices;
      ir.set_dynamic_idx(0);
      choices.start(ir, none, {&ir.node().Get(0)});
      ir.set_dynamic_idx(1);
      const auto chosen = choices.narrow(ir, none, {&c.later});
      ir.set_dynamic_idx(std::nullopt);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (chosen.size() != 1) {
        std::fprintf(stderr, "bench_perm_choice: no permutation chosen at %d unit axes\n", units);
        return 1;
      }
      if (r >= args->warmup) times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    double orderings = 1;
    for (int k = 2; k <= units; ++k) orderings *= k;
    std::printf("%9d  %9.0f  %12.1f us  %8.1f us\n", units, orderings, times[times.size() / 2] * 1e6, times[0] * 1e6);
  }
  return 0;
}
