// Rule-engine-shaped work over every node of a 1k-, a 10k- and a 20k-node model: the time
// per run should grow about linearly with the node count (the ratios are printed).
//
// Three loops on a chain of blocks Relu -> Neg -> Neg -> Add(w), one constant shared by the Adds:
//   - "rule engine": GraphOptimizer::fuse_ops with a Neg-Neg row that bypasses the pair and a
//     row at every Add that reads its constant input and single consumer, then declines;
//   - "match and edit": a hand loop asking the name index for positions, constants and single
//     consumers at every node and bypassing and removing each Neg pair;
//   - "shared reads": GraphOptimizer::fuse_ops with a row that bypasses every Add, so each
//     firing drops one reader of the constant all the Adds read.
//
// And one patch that rewires every input of a Concat of 5k, 10k and 20k inputs (the time should
// double with the inputs):
//   - "edit one value": Concat(x, x, ...) edited to read y at every input;
//   - "edit n values": Concat(r0, r1, ...) of Relus of x, edited to read x at every input;
//   - "rewire n values": the same Concat, each Relu's readers rewired to x (replace_value).
//
// usage: bench_graph_edit [RUNS [BLOCKS]] 2>/dev/null   (the rule engine's progress lines go to
// stderr; BLOCKS: one chain of that many blocks only). The three sizes take turns in each of the
// RUNS rounds; a row gives the median times and their ratios, then in brackets the ratios of the
// fastest runs (the least disturbed by other work on the host).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_args.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/rules/common/patch.h"

namespace {

using namespace vexa;

onnx::ValueInfoProto float_info(const std::string& name, int64_t width) {
  onnx::ValueInfoProto v;
  v.set_name(name);
  auto* t = v.mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  t->mutable_shape()->add_dim()->set_dim_value(1);
  t->mutable_shape()->add_dim()->set_dim_value(width);
  return v;
}

// `blocks` blocks of four nodes: x -> Relu -> Neg -> Neg -> Add(., w) -> ... -> y.
onnx::ModelProto chain_model(int64_t blocks) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("chain");
  *g->add_input() = float_info("x", 4);
  *g->add_initializer() = to_tensor_proto(Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 4}), "w");
  std::string prev = "x";
  auto add = [&](const std::string& op, std::vector<std::string> in, const std::string& out) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(out + "_" + op);
    for (auto& i : in) n->add_input(i);
    n->add_output(out);
    prev = out;
  };
  for (int64_t b = 0; b < blocks; ++b) {
    const std::string p = "t" + std::to_string(b) + "_";
    add("Relu", {prev}, p + "r");
    add("Neg", {prev}, p + "n0");
    add("Neg", {prev}, p + "n1");
    add("Add", {prev, "w"}, b + 1 == blocks ? std::string("y") : p + "a");
  }
  *g->add_output() = float_info("y", 4);
  return m;
}

RuleResult bypass_neg_pair(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  rules::Patch p(ir);
  if (!p.replace_value(n[1]->output(0), n[0]->input(0))) return decline("the pair's output stays");
  p.remove(n);
  return p;
}

RuleResult inspect_add(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  const bool has_const = ir.const_input(*n[0], 1).has_value();
  const onnx::NodeProto* next = ir.single_consumer(*n[0]);
  return decline("inspected (constant {}, consumer {})", has_const, next ? next->name() : "none");
}

double rule_engine_ms(const onnx::ModelProto& model) {
  IRGraph ir(model);
  static const RuleRow rows[] = {
      {.key = "bypass_neg_pair", .ops = {"Neg", "Neg"}, .proc = bypass_neg_pair},
      {.key = "inspect_add", .ops = {"Add"}, .proc = inspect_add},
  };
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = {.fuse = rows};
  const auto start = std::chrono::steady_clock::now();
  opt.fuse_ops({.check_disable = true});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (ir.node().size() * 2 != model.graph().node_size()) std::abort();
  return ms;
}

RuleResult bypass_add(const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
  rules::Patch p(ir);
  if (!p.bypass(*n[0])) return decline("the sum's output stays");
  p.remove(*n[0]);
  return p;
}

double shared_reads_ms(const onnx::ModelProto& model) {
  IRGraph ir(model);
  static const RuleRow rows[] = {{.key = "bypass_add", .ops = {"Add"}, .proc = bypass_add}};
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = {.fuse = rows};
  const auto start = std::chrono::steady_clock::now();
  opt.fuse_ops({.check_disable = true});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (ir.node().size() * 4 != model.graph().node_size() * 3) std::abort();
  return ms;
}

// Out of line so that a profiler can count the timed loop alone.
[[gnu::noinline]] int64_t match_and_edit(IRGraph& ir) {
  std::vector<onnx::NodeProto*> remove;
  int64_t checks = 0;
  for (int i = 0; i < ir.node().size(); ++i) {
    onnx::NodeProto& node = *ir.node().Mutable(i);
    checks += ir.index(node) == i;
    for (const auto& in : node.input()) checks += ir.is_const(in) || ir.is_graph_input(in);
    onnx::NodeProto* next = ir.single_consumer(node);
    if (node.op_type() != "Neg" || !next || next->op_type() != "Neg") continue;
    if (!ir.replace_value(next->output(0), node.input(0))) std::abort();
    remove.push_back(&node);
    remove.push_back(next);
    ++i;
  }
  ir.remove_nodes(remove);
  return checks;
}

double match_and_edit_ms(const onnx::ModelProto& model) {
  IRGraph ir(model);
  const auto start = std::chrono::steady_clock::now();
  const int64_t checks = match_and_edit(ir);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (checks == 0 || ir.node().size() * 2 != model.graph().node_size()) std::abort();
  return ms;
}

// x -> Relu -> y; a Concat of `inputs` inputs, each x (`distinct` false) or a Relu of x of its
// own, on axis 1.
onnx::ModelProto wide_model(int64_t inputs, bool distinct) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("wide");
  *g->add_input() = float_info("x", 1);
  auto add = [&](const std::string& op, const std::string& in, const std::string& out) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(out + "_" + op);
    n->add_input(in);
    n->add_output(out);
    return n;
  };
  add("Relu", "x", "y");
  auto* concat = g->add_node();
  concat->set_op_type("Concat");
  concat->set_name("concat");
  auto* axis = concat->add_attribute();
  axis->set_name("axis");
  axis->set_type(onnx::AttributeProto::INT);
  axis->set_i(1);
  for (int64_t i = 0; i < inputs; ++i) {
    const std::string r = distinct ? "r" + std::to_string(i) : std::string("x");
    if (distinct) add("Relu", "x", r);
    concat->add_input(r);
  }
  // The Concat after its producers.
  g->mutable_node()->SwapElements(1, g->node_size() - 1);
  concat->add_output("z");
  *g->add_output() = float_info("z", inputs);
  *g->add_output() = float_info("y", 1);
  return m;
}

onnx::NodeProto* find_concat(IRGraph& ir) {
  for (auto& n : *ir.graph().mutable_node())
    if (n.op_type() == "Concat") return &n;
  std::abort();
}

// apply_patch of one patch, timed alone.
double patch_ms(IRGraph& ir, rules::Patch& p) {
  const auto start = std::chrono::steady_clock::now();
  apply_patch(ir, p, {.rule = "bench"});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Every input of the Concat edited to read y (the Concat of x alone) or x (that of the Relus).
double edit_every_input_ms(int64_t inputs, bool distinct) {
  IRGraph ir(wide_model(inputs, distinct));
  const onnx::NodeProto& concat = *find_concat(ir);
  const std::string to = distinct ? "x" : "y";
  rules::Patch p(ir);
  for (int i = 0; i < concat.input_size(); ++i) p.edit(concat).set_input(i, to);
  const double ms = patch_ms(ir, p);
  // x is read by the first Relu and the Concat's, y by the Concat alone, once per input.
  if (ir.operands.at(to).outputs.size() != static_cast<size_t>(distinct ? 2 * inputs + 1 : inputs)) std::abort();
  return ms;
}

double rewire_values_ms(int64_t inputs) {
  IRGraph ir(wide_model(inputs, true));
  rules::Patch p(ir);
  for (int64_t i = 0; i < inputs; ++i) p.replace_value("r" + std::to_string(i), "x");
  const double ms = patch_ms(ir, p);
  if (ir.operands.at("x").outputs.size() != static_cast<size_t>(2 * inputs + 1)) std::abort();
  return ms;
}

struct Times {
  std::vector<double> ms;
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double best() const { return *std::min_element(ms.begin(), ms.end()); }
};

// One row: `run(i)` for the three sizes in turn, `runs` rounds; the medians, their ratios and
// the ratios of the fastest runs.
template <class Run>
void print_row(const char* what, int runs, const Run& run) {
  Times t[3];
  for (int r = 0; r < runs; ++r)
    for (int i = 0; i < 3; ++i) t[i].ms.push_back(run(i));
  const double b0 = t[0].best(), b1 = t[1].best(), b2 = t[2].best();
  double ms[3];
  for (int i = 0; i < 3; ++i) ms[i] = t[i].median();
  std::printf("%-16s %9.2f ms %9.2f ms %9.2f ms %9.1f %9.1f   (%.1f %.1f)\n", what, ms[0], ms[1], ms[2], ms[1] / ms[0],
              ms[2] / ms[1], b1 / b0, b2 / b1);
}

}  // namespace

int main(int argc, char** argv) try {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  install_op_extension_hooks();
  using Loop = double (*)(const onnx::ModelProto&);
  const std::pair<const char*, Loop> loops[] = {
      {"rule engine", &rule_engine_ms}, {"match and edit", &match_and_edit_ms}, {"shared reads", &shared_reads_ms}};
  if (argc > 2) {  // one chain of BLOCKS blocks, for profiling
    const onnx::ModelProto model = chain_model(std::max(1, std::atoi(argv[2])));
    for (const auto& [what, f] : loops) {
      Times t;
      for (int r = 0; r < runs; ++r) t.ms.push_back(f(model));
      std::printf("%-16s %9.2f ms\n", what, t.median());
    }
    return 0;
  }
  // A slower spell of the host falls on all three sizes alike.
  const onnx::ModelProto models[] = {chain_model(250), chain_model(2500), chain_model(5000)};
  std::printf("%-16s %12s %12s %12s %9s %9s   (median of %d runs; best run's ratio)\n", "loop", "1k nodes", "10k nodes",
              "20k nodes", "10k/1k", "20k/10k", runs);
  for (const auto& [what, f] : loops) print_row(what, runs, [&, f = f](int i) { return f(models[i]); });
  using Wide = double (*)(int64_t);
  const std::pair<const char*, Wide> wide[] = {
      {"edit one value", [](int64_t n) { return edit_every_input_ms(n, false); }},
      {"edit n values", [](int64_t n) { return edit_every_input_ms(n, true); }},
      {"rewire n values", &rewire_values_ms}};
  const int64_t widths[] = {5000, 10000, 20000};
  std::printf("%-16s %12s %12s %12s %9s %9s\n", "one patch", "5k inputs", "10k inputs", "20k inputs", "10k/5k",
              "20k/10k");
  for (const auto& [what, f] : wide) print_row(what, runs, [&, f = f](int i) { return f(widths[i]); });
  std::printf("load average %s\n", bench::load_average().c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_graph_edit: %s\n", e.what());
  return 2;
}
