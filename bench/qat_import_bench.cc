// The QAT import (elimate_quant_node2) on a ResNet-18-shaped fake-quantised model (a stem,
// four stages of two residual blocks, pooling and a classifier, every activation behind a
// QuantizeLinear / DequantizeLinear pair, int8 weights recorded as the constant folding
// leaves them) and on stacks of four and sixteen times as many blocks. The time per node
// should stay about the same (no walk over the whole graph per node).
//
// usage: bench_qat_import [RUNS] 2>/dev/null   (the pre-pass prints progress lines on stderr)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_args.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/qat_import/qat_import.h"
#include "vexa/quant_vocab/record.h"

namespace {

using namespace vexa;

// Each convolution maps kC channels to kC at an unchanged kHw x kHw size, so both inputs of a
// residual Add have the same shape at any depth.
constexpr int64_t kC = 8, kHw = 8;

struct QatModel {
  onnx::ModelProto model;
  QuantTab qat_inf;  // the records of the int8 weights
};

QatModel resnet_shaped(int64_t blocks_per_stage) {
  QatModel out;
  onnx::ModelProto& m = out.model;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("qat_resnet");
  *g->add_input() = bench::value_info("x", {1, kC, kHw, kHw});
  *g->add_initializer() = to_tensor_proto(Array::scalar(0.05f), "s");
  *g->add_initializer() = to_tensor_proto(Array::scalar(uint8_t{128}), "z");
  int64_t serial = 0;
  // Appends one node and returns its output name, so calls nest: the inner call runs first, which
  // keeps the node list in topological order. Node names derive from out_name, so that must be
  // unique in the graph.
  auto add = [&](const std::string& op, std::vector<std::string> in, const std::string& out_name,
                 std::vector<onnx::AttributeProto> attrs = {}) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(out_name + "_" + op);
    for (auto& i : in) n->add_input(i);
    n->add_output(out_name);
    for (auto& a : attrs) *n->add_attribute() = a;
    return out_name;
  };
  // Consumers must read the returned "_dq" name, not t. All pairs share the scalars "s" and "z".
  // Calling this twice on one tensor would define "_q" and "_dq" twice.
  auto fq = [&](const std::string& t) {
    const std::string q = add("QuantizeLinear", {t, "s", "z"}, t + "_q");
    return add("DequantizeLinear", {q, "s", "z"}, t + "_dq");
  };
  auto ints = [](const char* name, std::vector<int64_t> v) {
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a.add_ints(x);
    return a;
  };
  auto conv = [&](const std::string& in, int64_t k) {
    const std::string w = fmt::format("w{}", serial++);
    std::vector<int8_t> vals(static_cast<size_t>(kC * kC * k * k));
    // A repeating pattern within -127 .. 127: i = 0 gives -127, i = 7 gives 259 % 255 - 127 =
    // -123. -128 never occurs.
    for (size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<int8_t>(static_cast<int64_t>(i * 37 % 255) - 127);
    *g->add_initializer() = to_tensor_proto(Array::from_vector(vals, {kC, kC, k, k}), w);
    // The int8 initializer feeds Conv directly, with no DequantizeLinear between, so its scale and
    // zero point exist only in this record, keyed by the weight's name.
    QuantRecord r;
    set_text(r, qkey::name, w);
    set_text(r, qkey::dtype, "int8");
    set_reals(r, qkey::scale, {0.01});
    set_ints(r, qkey::zero_point, {0});
    out.qat_inf.insert_or_assign(w, std::move(r));
    // Keeps the spatial size at stride 1: k = 3 pads by 1, k = 1 by 0.
    const int64_t p = k / 2;
    return add("Conv", {in, w}, w + "_out", {ints("kernel_shape", {k, k}), ints("pads", {p, p, p, p})});
  };
  std::string t = fq("x");
  t = fq(add("Relu", {conv(t, 3)}, "stem_relu"));
  t = fq(add("MaxPool", {t}, "stem_pool", {ints("kernel_shape", {3, 3}), ints("pads", {1, 1, 1, 1})}));
  for (int64_t stage = 0; stage < 4; ++stage)
    for (int64_t b = 0; b < blocks_per_stage; ++b) {
      const std::string p = fmt::format("s{}b{}", stage, b);
      // The first block of a stage has a 1x1 convolution on its shortcut, three nodes more than
      // the other blocks, which add their input directly.
      const std::string shortcut = b == 0 ? fq(conv(t, 1)) : t;
      const std::string a = fq(add("Relu", {conv(t, 3)}, p + "_relu1"));
      const std::string c = fq(conv(a, 3));
      t = fq(add("Relu", {add("Add", {c, shortcut}, p + "_add")}, p + "_relu2"));
    }
  t = fq(add("GlobalAveragePool", {t}, "gap"));
  add("Flatten", {t}, "y");
  *g->add_output() = bench::value_info("y", {1, kC});
  return out;
}

// The graph and the table are fresh copies made before the clock starts, so the import changes
// neither q nor the next run's input.
double import_ms(const QatModel& q) {
  IRGraph ir(q.model);
  QuantTab tab = q.qat_inf;
  const auto start = std::chrono::steady_clock::now();
  elimate_quant_node2(ir, tab);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) try {
  // Text that is not a number reads as 0 and becomes one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  install_op_extension_hooks();
  // A model has 44 * blocks + 25 nodes: 113, 377 and 1433 here.
  const QatModel models[] = {resnet_shaped(2), resnet_shaped(8), resnet_shaped(32)};
  const char* names[] = {"resnet-18 shape", "4x deeper", "16x deeper"};
  std::vector<double> times[3];
  // The models take turns within a round, so a drift in machine load falls on all three.
  for (int r = 0; r < runs; ++r)
    for (int i = 0; i < 3; ++i) times[i].push_back(import_ms(models[i]));
  std::printf("%-16s %8s %12s %12s %10s   (median of %d runs)\n", "model", "nodes", "import", "per node", "ratio",
              runs);
  double base = 0;
  for (int i = 0; i < 3; ++i) {
    const double ms = bench::median(times[i]);
    const int nodes = models[i].model.graph().node_size();
    const double per_node_us = ms * 1000.0 / nodes;
    // The smallest model is the base, so its ratio is 1.00. Linear cost keeps the others near 1;
    // quadratic cost would bring them towards 377 / 113 = 3.3 and 1433 / 113 = 12.7.
    if (i == 0) base = per_node_us;
    std::printf("%-16s %8d %9.2f ms %9.2f us %10.2f\n", names[i], nodes, ms, per_node_us, per_node_us / base);
  }
  std::printf("load average %s\n", bench::load_average().c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_qat_import: %s\n", e.what());
  return 2;
}
