// The calibration's KL threshold search on one large activation against one min/max pass
// over the same values (both on the evaluator's thread pool): medians of the runs, with
// the load average beside them.
//
//   bench_kl [--elements 4194304] [--runs 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"

#include "evaluator/broadcast.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/quantizer/kl_search.h"
#include "vexa/quantizer/quantizer.h"

using vexa::bench::median;
using vexa::bench::ms_since;

int main(int argc, char** argv) try {
  int64_t elements = 4 << 20;
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--elements")
      elements = std::stoll(argv[i + 1]);
    else if (a == "--runs")
      runs = std::stoi(argv[i + 1]);
    else
      vexa::fail("usage: bench_kl [--elements N] [--runs N]");
  }
  // A Gaussian activation with a few far outliers.
  vexa::Array t(vexa::DType::float32, {elements});
  std::mt19937 gen(1);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (float& x : t.mutable_values<float>()) x = n(gen);
  t.mutable_values<float>()[0] = 40;
  t.mutable_values<float>()[1] = -35;
  const vexa::Quantizer q(nullptr);

  std::vector<double> mm_ms, kl_ms, hist_ms;
  std::pair<double, double> range;
  for (int r = 0; r < runs + 1; ++r) {  // the first round warms up
    auto t0 = std::chrono::steady_clock::now();
    const vexa::Extremes e = vexa::min_max(t, vexa::session::kPool);
    const double a = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    range = q._threshold_distribution_opt(t, e.min, e.max, 1024, 8, false);
    const double b = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    (void)vexa::histogram(t, 1024, 0.0, std::max(-e.min, e.max), true);
    const double h = ms_since(t0);
    if (r > 0) mm_ms.push_back(a), kl_ms.push_back(b), hist_ms.push_back(h);
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  const double mm = median(mm_ms), kl = median(kl_ms);
  std::printf(
      "%lld floats, medians of %d runs: min/max %.2f ms, KL threshold search %.2f ms (its histogram %.2f ms), "
      "ratio %.2f (target <= 4); range [%.4f, %.4f]; load average %.1f\n",
      static_cast<long long>(elements), runs, mm, kl, median(hist_ms), kl / mm, range.first, range.second, load[0]);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_kl: %s\n", e.what());
  return 1;
}
