// Latency and memory of the evaluator on one model: median run time at the model's input
// shapes (batch 1) over a number of runs after warm-up, and the peak resident set.
//
// usage: bench_session MODEL.onnx [RUNS] [STATS.json]
// STATS.json (from make_resnet18.py) gives the weight bytes and the largest live
// activation set, to print the memory bound next to the measurement.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/session/parallel.h"
#include "platform/session/session.h"

namespace {

using vexa::Array;
using vexa::DType;

double rss_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

Array random_input(const vexa::session::TensorDesc& d, std::mt19937& rng) {
  vexa::Shape shape;
  for (const auto& dim : d.shape) shape.push_back(std::holds_alternative<int64_t>(dim) ? std::get<int64_t>(dim) : 1);
  if (d.dtype && *d.dtype != DType::float32) vexa::fail("input '{}': only float inputs are generated", d.name);
  Array a(DType::float32, shape);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (float& v : a.mutable_values<float>()) v = n(rng);
  return a;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.onnx [RUNS] [STATS.json]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  const double base_mb = rss_mb();
  onnx::ModelProto model;
  {
    std::ifstream f(argv[1], std::ios::binary);
    if (!f || !model.ParseFromIstream(&f)) vexa::fail("cannot read the model {}", argv[1]);
  }
  const double read_mb = rss_mb();
  const auto t0 = std::chrono::steady_clock::now();
  const vexa::session::Session session(std::move(model));
  const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double built_mb = rss_mb(), built_peak_mb = peak_rss_mb();

  std::mt19937 rng(7);
  vexa::session::Feed feed;
  for (const auto& d : session.get_inputs()) feed[d.name] = random_input(d, rng);
  for (int i = 0; i < 3; ++i) session.run(feed);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto s = std::chrono::steady_clock::now();
    session.run(feed);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("model            %s\n", argv[1]);
  std::printf("threads          %lld\n", static_cast<long long>(vexa::session::parallel_threads()));
  std::printf("session build    %.1f ms\n", load_ms);
  std::printf("latency median   %.2f ms over %d runs (min %.2f, max %.2f)\n", ms[ms.size() / 2], runs, ms.front(),
              ms.back());
  std::printf("rss at start     %.1f MB\n", base_mb);
  std::printf("rss model read   %.1f MB\n", read_mb);
  std::printf("rss session      %.1f MB (peak while building %.1f MB)\n", built_mb, built_peak_mb);
  std::printf("rss after runs   %.1f MB\n", rss_mb());
  std::printf("peak rss         %.1f MB\n", peak_rss_mb());
  if (argc > 3) {
    std::ifstream f(argv[3]);
    const nlohmann::json stats = nlohmann::json::parse(f);
    const double w = stats.at("weights_bytes").get<double>() / 1048576.0;
    const double live = stats.at("max_live_activation_bytes").get<double>() / 1048576.0;
    std::printf("weights          %.1f MB, largest live activation set %.1f MB\n", w, live);
    std::printf("bound            %.1f MB (start + weights + 2 x live); peak above start %.1f MB\n",
                base_mb + w + 2 * live, peak_rss_mb() - base_mb);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
