// The swap table run to its fixed point on transformer-shaped models of about 1k and 10k
// nodes: blocks of MatMul, Reshape, Mul, Add, Relu, Tanh, Reshape, in which the first Reshape
// travels down through the element-wise ops and merges with the second. Prints the median
// time per size (the whole fixed point, and the swap rule's own share of it) and the ratios
// of the two sizes (linear growth gives about 10).
//
// usage: bench_swap [--runs N] [--blocks B1,B2]   (default 5 runs, 143 and 1430 blocks)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_args.h"
#include "support/array.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/rules/swap/swap_rules.h"

namespace {

using vexa::Array;
using vexa::Shape;
using vexa::bench::filled;
using vexa::bench::median;
using vexa::bench::value_info;

onnx::ModelProto transformer_like(int blocks) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* o = m.add_opset_import();
  o->set_domain("");
  o->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("bench");
  *g->add_input() = value_info("x", {1, 128, 64});
  auto init = [&](const std::string& name, const Array& a) { *g->add_initializer() = vexa::to_tensor_proto(a, name); };
  auto node = [&](const std::string& op, std::vector<std::string> in, const std::string& out) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(out);
    for (const auto& i : in) n->add_input(i);
    n->add_output(out);
  };
  std::string cur = "x";
  for (int b = 0; b < blocks; ++b) {
    const std::string p = "b" + std::to_string(b) + "_";
    init(p + "w", filled({64, 64}, 0.01f));
    init(p + "s0", Array::from_vector(std::vector<int64_t>{1, 1024, 8}));
    init(p + "s1", Array::from_vector(std::vector<int64_t>{1, 128, 64}));
    init(p + "c0", filled({1, 1, 8}, 1.5f));
    init(p + "c1", filled({1, 1, 8}, 0.5f));
    node("MatMul", {cur, p + "w"}, p + "mm");
    node("Reshape", {p + "mm", p + "s0"}, p + "r0");
    node("Mul", {p + "r0", p + "c0"}, p + "mul");
    node("Add", {p + "mul", p + "c1"}, p + "add");
    node("Relu", {p + "add"}, p + "relu");
    node("Tanh", {p + "relu"}, p + "tanh");
    node("Reshape", {p + "tanh", p + "s1"}, p + "r1");
    cur = p + "r1";
  }
  *g->add_output() = value_info(cur, {1, 128, 64});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<int> sizes = {143, 1430};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--blocks")) sizes = vexa::bench::int_list(argv[i + 1]);
  }
  // The swap table with every rule call timed.
  double rule_time = 0;
  const vexa::RuleGroups swap = vexa::rules::swap_rules();
  std::vector<vexa::RuleRow> rows(swap.fuse.begin(), swap.fuse.end());
  for (vexa::RuleRow& row : rows)
    row.proc = [&rule_time, inner = row.proc](const vexa::IRGraph& ir, const vexa::MatchedNodes& nodes,
                                              const vexa::RuleContext& cx) {
      const auto t0 = std::chrono::steady_clock::now();
      vexa::RuleResult r = inner(ir, nodes, cx);
      rule_time += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return r;
    };
  std::vector<double> medians, rule_medians;
  for (int blocks : sizes) {
    const onnx::ModelProto model = transformer_like(blocks);
    std::vector<double> times, rule_times;
    size_t fired = 0, nodes_after = 0;
    for (int r = 0; r < runs; ++r) {
      vexa::IRGraph ir(model);
      vexa::GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
      opt.rule_groups = {rows, swap.convert, {}};
      rule_time = 0;
      const auto t0 = std::chrono::steady_clock::now();
      opt.fuse_ops({.check_disable = true});
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      rule_times.push_back(rule_time);
      fired = opt.rules_fired.size();
      nodes_after = static_cast<size_t>(ir.node().size());
    }
    medians.push_back(median(times));
    rule_medians.push_back(median(rule_times));
    std::printf("%6d nodes: %8.3f s median of %d, %.3f s in the swap rule (%zu rules fired, %zu nodes after)\n",
                blocks * 7, medians.back(), runs, rule_medians.back(), fired, nodes_after);
  }
  if (medians.size() == 2)
    std::printf("ratio %.2f (the swap rule %.2f) for %.1fx the nodes\n", medians[1] / medians[0],
                rule_medians[1] / rule_medians[0], static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]));
  return 0;
}
