// The accuracy analysis of the example model, quantised by the build from the bundled
// dataset, against one simulator inference of the same engine, in one process: the medians
// of the engine's inference after init_runtime() and of accuracy_analysis without an output
// folder (no snapshots; the report goes to ./snapshot of a temporary working folder), their
// ratio (aim: at most 5), the median of an analysis with snapshots into an output folder,
// and the peak resident memory of each phase.
//
// usage: bench_analysis [MODEL.onnx] [--runs N] [--warmup N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "bench_args.h"
#include "proc_memory.h"
#include "support/files.h"
#include "vexa/facade/vexa.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/vexa_base.h"

namespace {

using vexa::Value;

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = vexa::bench::parse_bench_args(
      argc, argv, "bench_analysis", {.model = std::string(VEXA_SOURCE_DIR) + "/examples/model/small_cnn.onnx"});
  if (!parsed) return 2;
  const int runs = parsed->runs, warmup = parsed->warmup;
  const std::string examples = std::string(VEXA_SOURCE_DIR) + "/examples";
  try {
    vexa::TempDir work("vexa bench analysis");
    std::filesystem::current_path(work.path());

    vexa::VEXA v(false);
    if (v.config({{"target_platform", "qz0400"},
                  {"mean_values", vexa::List{Value(vexa::real_list({0, 0, 0}))}},
                  {"std_values", vexa::List{Value(vexa::real_list({255, 255, 255}))}}}) != 0)
      throw std::runtime_error("config failed");
    if (v.load_onnx(parsed->model) != 0) throw std::runtime_error("load_onnx failed");
    if (v.build(true, examples + "/dataset/dataset.txt").code != 0) throw std::runtime_error("the build failed");
    if (v.init_runtime() != 0) throw std::runtime_error("init_runtime() failed");

    // One image of the model's input shape, values in [0, 255).
    vexa::Shape shape;
    for (const Value& d : v.base().inputs_meta.at("attrs").as_map().begin()->second.as_map().at("shape").as_list())
      shape.push_back(d.as_int());
    std::mt19937 rng(7);
    vexa::Array image = vexa::bench::random_array(shape, rng, 127.5f);
    for (float& x : image.mutable_values<float>()) x += 127.5f;
    const vexa::List inputs{Value(image)};
    const Value data_format("nchw");
    auto timed = [&](const std::function<void()>& once, double& peak_mb) {
      std::vector<double> ms;
      vexa::bench::reset_peak();
      for (int i = 0; i < warmup + runs; ++i) {
        const auto t = std::chrono::steady_clock::now();
        once();
        if (i >= warmup) ms.push_back(vexa::bench::ms_since(t));
      }
      peak_mb = vexa::bench::peak_rss_mb();
      return vexa::bench::median(ms);
    };
    // Standard output carries the analysis' table and progress: silenced while timing.
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    const std::string quiet = work.file("analysis.out");
    if (!std::freopen(quiet.c_str(), "w", stdout)) throw std::runtime_error("cannot redirect standard output");

    double peak_once = 0, peak_inf = 0, peak_plain = 0, peak_snap = 0;
    // One inference of a simulator of its own, its layer sessions built for the call (as the
    // analysis builds its own), and one of the runtime's simulator, whose sessions are kept.
    const double once_ms = timed(
        [&] {
          vexa::Simulator sim(v.base(), {.log = false, .infer_once = true});
          (void)sim.inference(vexa::InputList{image}, {"nchw"}, {0});
        },
        peak_once);
    const double inf_ms = timed(
        [&] {
          if (!v.inference(inputs, data_format)) throw std::runtime_error("inference failed");
        },
        peak_inf);
    const double plain_ms = timed(
        [&] {
          if (v.accuracy_analysis(Value(inputs)) != 0) throw std::runtime_error("the analysis failed");
        },
        peak_plain);
    const std::string out_dir = work.file("analysis");
    const double snap_ms = timed(
        [&] {
          if (v.accuracy_analysis(Value(inputs), out_dir) != 0) throw std::runtime_error("the analysis failed");
        },
        peak_snap);

    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    std::printf("model                            %s (quantised by the build)\n", parsed->model.c_str());
    std::printf("runs                             %d (after %d warm-up)\n", runs, warmup);
    std::printf("load average                     %s\n", load_average().c_str());
    std::printf("files written under              %s\n", work.path().c_str());
    std::printf("one-shot simulator inference     %.3f ms (peak RSS %.1f MB)\n", once_ms, peak_once);
    std::printf("cached simulator inference       %.3f ms (peak RSS %.1f MB)\n", inf_ms, peak_inf);
    std::printf("analysis, no snapshots, median   %.3f ms (peak RSS %.1f MB)\n", plain_ms, peak_plain);
    std::printf("analysis / one-shot inference    %.2f (aim: at most 5)\n", plain_ms / once_ms);
    std::printf("analysis / cached inference      %.2f\n", plain_ms / inf_ms);
    std::printf("analysis with snapshots, median  %.3f ms (peak RSS %.1f MB)\n", snap_ms, peak_snap);
    std::filesystem::current_path("/");
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "bench_analysis: %s\n", ex.what());
    return 1;
  }
  return 0;
}
