// The rule engine (GraphOptimizer::fuse_ops with the registry's tables) on real exports: the
// fuse stage alone, timed on a fresh graph of each model, the models taking turns in each
// round. The models are the graphs a build hands to the rule engine (bench/fuse_zoo_prepare.py
// writes them from the zoo). Prints per model the node count before and after and the median
// and fastest times. By default the stage runs without the inputs' description, so it ends
// without the build's closing constant fold (an evaluator run of the model, which takes most
// of its time); --with-fold gives it the description and times the fold too.
//
// usage: bench_fuse_zoo [--runs N] [--with-fold] MODEL.onnx... 2>/dev/null   (progress lines
// go to stderr)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/dtype.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/opt_engine/graph_optimizer.h"

namespace {

using namespace vexa;

struct Model {
  std::string name;
  onnx::ModelProto prepared;
  int nodes_before = 0, nodes_after = 0;
  std::vector<double> ms;
};

onnx::ModelProto read_model(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  onnx::ModelProto m;
  if (!f || !m.ParseFromIstream(&f)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return m;
}

// The description of the model's inputs that the final constant fold reads (fixed shapes,
// no mean or std), as the build keeps it.
Map inputs_meta(const onnx::ModelProto& model) {
  Map attrs;
  for (const onnx::ValueInfoProto& in : model.graph().input()) {
    bool is_const = false;
    for (const auto& t : model.graph().initializer()) is_const |= t.name() == in.name();
    if (is_const) continue;
    List shape;
    for (const auto& d : in.type().tensor_type().shape().dim())
      shape.emplace_back(d.has_dim_value() ? d.dim_value() : 1);
    attrs.insert_or_assign(in.name(),
                           Map{{"is_output", false},
                               {"shape", shape},
                               {"layout", "nchw"},
                               {"mean", List{0.0}},
                               {"std", List{1.0}},
                               {"range", List{}},
                               {"dtype", std::string(dtype_name(dtype_from_onnx(in.type().tensor_type().elem_type())))},
                               {"origin_dynamic", false}});
  }
  return Map{{"attrs", attrs}};
}

double fuse_ms(Model& m, bool with_fold) {
  IRGraph ir(m.prepared);
  Map meta = inputs_meta(m.prepared);
  GraphOptimizer opt(ir, with_fold ? &meta : nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  opt.fuse_ops({.check_disable = true});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  m.nodes_after = ir.node().size();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  bool with_fold = false;
  std::vector<Model> models;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (a == "--with-fold") {
      with_fold = true;
      continue;
    }
    models.push_back({.name = a});
  }
  if (models.empty()) {
    std::fprintf(stderr, "usage: bench_fuse_zoo [--runs N] [--with-fold] MODEL.onnx...\n");
    return 2;
  }
  install_op_extension_hooks();
  for (Model& m : models) {
    m.prepared = read_model(m.name);  // the path until here
    m.nodes_before = m.prepared.graph().node_size();
    m.name = m.name.substr(m.name.find_last_of('/') + 1);
  }
  for (Model& m : models) fuse_ms(m, with_fold);  // warm-up
  for (int r = 0; r < runs; ++r)
    for (Model& m : models) m.ms.push_back(fuse_ms(m, with_fold));
  double total = 0;
  std::printf("%-32s %7s %7s %10s %10s\n", "model", "nodes", "fused", "median ms", "min ms");
  for (Model& m : models) {
    std::sort(m.ms.begin(), m.ms.end());
    const double median = m.ms[m.ms.size() / 2];
    total += median;
    std::printf("%-32s %7d %7d %10.2f %10.2f\n", m.name.c_str(), m.nodes_before, m.nodes_after, median, m.ms.front());
  }
  std::printf("%-32s %7s %7s %10.2f\n", "sum of medians", "", "", total);
  return 0;
}
