// Inference through the runtime object on the virtual board against a direct evaluator run
// of the same float model, in the same process: the median of set_inputs + run +
// get_outputs against the median of Evaluator::run, their ratio, and the context's memory
// (the board's own profile and the resident-set growth of opening the context). Its target:
// a ratio of at most 1.25 with the outputs bit for bit; a run that misses it says so on a
// "MISSED:" line and exits with 1. Where the board's time goes: the medians of its three
// calls, and of the graph's own node-by-node run (every node on its own, as the board and
// the host simulator run them).
//
// usage: bench_runtime [MODEL.onnx] [--runs N] [--warmup N]
// Without a model, a convolution stack (8 layers of 3x3, 32 channels, 1x3x112x112) is used.
// The build tree is the package root: its adb stand-in speaks for the virtual board, whose
// files go to a temporary folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "evaluator/session.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/fbs/device_model.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace {

using vexa::Array;

// The target: inference through the runtime object costs at most this many times a direct
// evaluator run.
constexpr double kMaxRatio = 1.25;
using vexa::DType;
using vexa::Shape;
using vexa::bench::value_info;

double rss_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Normal values of deviation `scale`.
std::normal_distribution<float> normal(float scale) { return std::normal_distribution<float>(0.0f, scale); }

onnx::ModelProto conv_stack() {
  std::mt19937 rng(7);
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto& g = *m.mutable_graph();
  g.set_name("conv_stack");
  const int64_t side = 112, ch = 32;
  *g.add_input() = value_info("x", {1, 3, side, side});
  std::string last = "x";
  int64_t in_ch = 3;
  for (int i = 0; i < 8; ++i) {
    const std::string w = "w" + std::to_string(i), b = "b" + std::to_string(i), c = "c" + std::to_string(i),
                      r = "r" + std::to_string(i);
    *g.add_initializer() = vexa::to_tensor_proto(vexa::bench::random_array({ch, in_ch, 3, 3}, rng, normal(0.2f)), w);
    *g.add_initializer() = vexa::to_tensor_proto(vexa::bench::random_array({ch}, rng, normal(0.1f)), b);
    onnx::NodeProto& conv = *g.add_node();
    conv.set_op_type("Conv");
    conv.set_name("conv" + std::to_string(i));
    for (const std::string& in : {last, w, b}) conv.add_input(in);
    conv.add_output(c);
    auto* pads = conv.add_attribute();
    pads->set_name("pads");
    pads->set_type(onnx::AttributeProto::INTS);
    for (int k = 0; k < 4; ++k) pads->add_ints(1);
    onnx::NodeProto& relu = *g.add_node();
    relu.set_op_type("Relu");
    relu.set_name("relu" + std::to_string(i));
    relu.add_input(c);
    relu.add_output(r);
    last = r;
    in_ch = ch;
  }
  *g.add_output() = value_info(last, {1, ch, side, side});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = vexa::bench::parse_bench_args(argc, argv, "bench_runtime");
  if (!parsed) return 2;
  const std::string& model_path = parsed->model;
  const int runs = parsed->runs, warmup = parsed->warmup;
  try {
    onnx::ModelProto model;
    if (model_path.empty()) {
      model = conv_stack();
    } else if (!model.ParseFromString(vexa::read_file(model_path))) {
      std::fprintf(stderr, "%s is no ONNX model\n", model_path.c_str());
      return 1;
    }
    vexa::TempDir board("vexa bench board");
    ::setenv("VEXA_VIRTUAL_BOARD_ROOT", board.file("root").c_str(), 1);
    vexa::PlatformSettings settings = *vexa::platform_settings();
    settings.installed_adb = "/nonexistent";  // the package's adb stand-in, whatever the host has
    vexa::set_platform_settings(settings);

    // The device model carries the float model unchanged.
    const onnx::ValueInfoProto& in = model.graph().input(0);
    Shape in_shape;
    for (const auto& d : in.type().tensor_type().shape().dim()) in_shape.push_back(d.dim_value());
    vexa::device_model::Content c;
    c.target_platform = "qz0400";
    c.target = "QZNPU v2";
    c.request_type = "float16";
    vexa::device_model::TensorDesc x;
    x.name = in.name();
    x.dtype = "float32";
    x.layout = in_shape.size() == 4 ? "NHWC" : "UNDEFINED";
    x.shape = in_shape;
    c.inputs.push_back(x);
    for (const auto& o : model.graph().output()) {
      vexa::device_model::TensorDesc t;
      t.name = o.name();
      t.dtype = "float32";
      t.layout = "NCHW";
      for (const auto& d : o.type().tensor_type().shape().dim()) t.shape.push_back(d.dim_value());
      c.outputs.push_back(t);
    }
    c.networks.push_back(model.SerializeAsString());
    const std::string device_model = vexa::device_model::write(c);

    std::mt19937 rng(11);
    const Array input = vexa::bench::random_array(in_shape, rng, normal(1.0f));

    vexa::session::Evaluator evaluator(model);
    vexa::session::Feed feed;
    feed.insert_or_assign(x.name, input);

    vexa::VEXARuntimeOptions options;
    options.root_dir = board.path();
    options.target = "qz0400";
    options.eval_memory = true;
    vexa::VEXARuntime rt(options);
    const double rss0 = rss_mb();
    rt.build_graph(device_model);
    const double rss_context = rss_mb() - rss0;

    vexa::IRGraph graph(model);
    const vexa::Session node_by_node = vexa::Session::node_by_node(graph);
    vexa::session::ValueSteps keep_all;
    keep_all.output = [](int, size_t, Array&, bool) { return true; };

    const std::vector<Array> inputs{input};
    const std::vector<std::string> layouts{"undefined"};
    const std::vector<int64_t> pass{0};
    std::vector<double> direct, board_ms, set_ms, run_ms, get_ms, nodes_ms;
    std::vector<Array> want, got;
    for (int i = 0; i < warmup + runs; ++i) {
      // Interleaved, so that both see the same machine load.
      auto t = std::chrono::steady_clock::now();
      want = evaluator.run(feed);
      if (i >= warmup) direct.push_back(vexa::bench::ms_since(t));
      t = std::chrono::steady_clock::now();
      rt.set_inputs(inputs, layouts, pass);
      const double set = vexa::bench::ms_since(t);
      rt.run();
      const double ran = vexa::bench::ms_since(t);
      got = rt.get_outputs().outputs;
      const double all = vexa::bench::ms_since(t);
      if (i < warmup) continue;
      board_ms.push_back(all);
      set_ms.push_back(set);
      run_ms.push_back(ran - set);
      get_ms.push_back(all - ran);
    }
    // The node-by-node runs on their own afterwards: taking turns with the two above, they
    // would slow the evaluator's runs that follow them.
    for (int i = 0; i < warmup + runs; ++i) {
      const auto t = std::chrono::steady_clock::now();
      (void)node_by_node.run_steps(feed, keep_all, nullptr);
      if (i >= warmup) nodes_ms.push_back(vexa::bench::ms_since(t));
    }
    bool same = want.size() == got.size();
    for (size_t k = 0; same && k < got.size(); ++k) same = got[k].equals(want[k]);

    const std::string mem = rt.get_memory_detail(rt.get_memory_detail_len());
    const double d = vexa::bench::median(direct), r = vexa::bench::median(board_ms);
    std::printf("model                         %s\n",
                model_path.empty() ? "conv stack 8x(3x3, 32ch) 1x3x112x112" : model_path.c_str());
    std::printf("runs                          %d (after %d warm-up)\n", runs, warmup);
    std::printf("evaluator run, median         %.3f ms\n", d);
    std::printf("virtual board inference, med. %.3f ms\n", r);
    const bool fast = r / d <= kMaxRatio;
    std::printf("ratio                         %.3f (target: at most %.2f)\n", r / d, kMaxRatio);
    std::printf("  set_inputs, run, get_outputs %.3f, %.3f, %.3f ms (medians)\n", vexa::bench::median(set_ms),
                vexa::bench::median(run_ms), vexa::bench::median(get_ms));
    const double nodes = vexa::bench::median(nodes_ms);
    std::printf("node-by-node run, median      %.3f ms (%.3f of the evaluator's)\n", nodes, nodes / d);
    std::printf("outputs bit for bit           %s\n", same ? "yes" : "NO");
    std::printf("context RSS growth            %.1f MiB\n", rss_context);
    std::printf("board memory profile:\n%s", mem.c_str());
    rt.release();
    if (!fast)
      std::printf("MISSED: the virtual board took %.2f times the evaluator's time, above the target of %.2f\n", r / d,
                  kMaxRatio);
    if (!same) std::printf("MISSED: the outputs differ from the evaluator's\n");
    if (fast && same) std::printf("met: ratio within the target, outputs bit for bit\n");
    return fast && same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_runtime: %s\n", e.what());
    return 1;
  }
}
