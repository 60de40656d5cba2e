// The reduce table run to its fixed point on CNN-shaped models of about 1k and 10k nodes:
// blocks of Conv, Transpose to NHWC, Relu, Add of a constant, Mul of a constant, Transpose
// back, an island the mesh rule clears. Counts the rule calls (each a chain that matched and
// was tried) and the mesh rule's own, and prints their ratio between the sizes (linear work
// gives about 10; the bound is 12) beside the ratio of the median times.
//
// usage: bench_mesh [--runs N] [--blocks B1,B2]   (default 3 runs, 167 and 1667 blocks)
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
#include "vexa/rules/reduce/reduce_rules.h"

namespace {

using vexa::Array;
using vexa::Shape;
using vexa::bench::filled;
using vexa::bench::median;
using vexa::bench::value_info;

onnx::ModelProto cnn_with_islands(int blocks) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* o = m.add_opset_import();
  o->set_domain("");
  o->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("bench");
  *g->add_input() = value_info("x", {1, 8, 6, 6});
  auto init = [&](const std::string& name, const Array& a) { *g->add_initializer() = vexa::to_tensor_proto(a, name); };
  auto node = [&](const std::string& op, std::vector<std::string> in, const std::string& out,
                  std::vector<int64_t> perm = {}) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(out);
    for (const auto& i : in) n->add_input(i);
    n->add_output(out);
    if (perm.empty()) return;
    auto* a = n->add_attribute();
    a->set_name("perm");
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t v : perm) a->add_ints(v);
  };
  std::string cur = "x";
  for (int b = 0; b < blocks; ++b) {
    const std::string p = "b" + std::to_string(b) + "_";
    init(p + "w", filled({8, 8, 1, 1}, 0.1f));
    init(p + "c0", filled({1, 6, 6, 8}, 0.5f));
    init(p + "c1", filled({1, 1, 1, 8}, 1.5f));
    node("Conv", {cur, p + "w"}, p + "conv");
    node("Transpose", {p + "conv"}, p + "nhwc", {0, 2, 3, 1});
    node("Relu", {p + "nhwc"}, p + "relu");
    node("Add", {p + "relu", p + "c0"}, p + "add");
    node("Mul", {p + "add", p + "c1"}, p + "mul");
    node("Transpose", {p + "mul"}, p + "nchw", {0, 3, 1, 2});
    cur = p + "nchw";
  }
  *g->add_output() = value_info(cur, {1, 8, 6, 6});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int> sizes = {167, 1667};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--blocks")) sizes = vexa::bench::int_list(argv[i + 1]);
  }
  // The reduce table with every rule call counted.
  int64_t calls = 0, mesh_calls = 0;
  const vexa::RuleGroups reduce = vexa::rules::reduce_rules();
  std::vector<vexa::RuleRow> rows(reduce.fuse.begin(), reduce.fuse.end());
  for (vexa::RuleRow& row : rows)
    row.proc = [&, inner = row.proc, mesh = row.key.starts_with("reduce_tp_in_mesh")](
                   const vexa::IRGraph& ir, const vexa::MatchedNodes& nodes, const vexa::RuleContext& cx) {
      ++calls;
      mesh_calls += mesh ? 1 : 0;
      return inner(ir, nodes, cx);
    };
  std::vector<double> medians;
  std::vector<int64_t> all_calls, all_mesh;
  for (int blocks : sizes) {
    const onnx::ModelProto model = cnn_with_islands(blocks);
    std::vector<double> times;
    size_t fired = 0, nodes_after = 0;
    for (int r = 0; r < runs; ++r) {
      vexa::IRGraph ir(model);
      vexa::GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
      opt.rule_groups = {rows, reduce.convert, {}};
      calls = mesh_calls = 0;
      const auto t0 = std::chrono::steady_clock::now();
      opt.fuse_ops({.check_disable = true});
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      fired = opt.rules_fired.size();
      nodes_after = static_cast<size_t>(ir.node().size());
    }
    medians.push_back(median(times));
    all_calls.push_back(calls);
    all_mesh.push_back(mesh_calls);
    std::printf(
        "%6d nodes: %8.3f s median of %d, %lld rule calls (%lld of the mesh rule), %zu fired, %zu nodes after\n",
        blocks * 6, medians.back(), runs, static_cast<long long>(calls), static_cast<long long>(mesh_calls), fired,
        nodes_after);
  }
  if (medians.size() != 2) return 0;
  const double call_ratio = static_cast<double>(all_calls[1]) / static_cast<double>(all_calls[0]);
  std::printf("rule calls ratio %.2f (mesh %.2f, bound 12) for %.1fx the nodes; time ratio %.2f\n", call_ratio,
              static_cast<double>(all_mesh[1]) / static_cast<double>(all_mesh[0]),
              static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]), medians[1] / medians[0]);
  return call_ratio <= 12.0 ? 0 : 1;
}
