// The parallel-Slice grouping search on 24 and on 48 candidates made of equal pairs ([0, 2]
// twice, [2, 4] twice, ...): every pair doubles the longest chains a branching search walks,
// while the search itself grows with the square of the count. Prints the median time per
// call for each size, alternating the sizes round by round, and their ratio (at most 16
// expected; quadratic growth gives about 4).
//
// usage: bench_slice_search [--runs N]   (default 15 rounds)
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_args.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace {

using vexa::rules::SliceCandidate;

std::vector<SliceCandidate> equal_pairs(int n) {
  std::vector<SliceCandidate> c;
  for (int i = 0; i < n; ++i) c.push_back({.start = (i / 2) * 2, .end = (i / 2) * 2 + 2});
  return c;
}

// Median-worthy time of one call, in microseconds, over enough calls to last a millisecond.
double us_per_call(const std::vector<SliceCandidate>& c) {
  int calls = 1;
  for (;;) {
    const auto t = std::chrono::steady_clock::now();
    size_t sink = 0;
    for (int i = 0; i < calls; ++i) sink += vexa::rules::find_max_length_gourp(c, 0, true).size();
    const double ms = vexa::bench::ms_since(t);
    if (sink != static_cast<size_t>(calls) * c.size() / 2) std::fprintf(stderr, "unexpected chain length\n");
    if (ms >= 1.0) return ms * 1000.0 / calls;
    calls *= 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::parse_bench_args(argc, argv, "bench_slice_search", {.runs = 15});
  if (!args) return 2;
  const std::vector<SliceCandidate> small = equal_pairs(24), large = equal_pairs(48);
  std::vector<double> t24, t48;
  for (int r = 0; r < args->runs; ++r) {
    t24.push_back(us_per_call(small));
    t48.push_back(us_per_call(large));
  }
  const double m24 = vexa::bench::median(t24), m48 = vexa::bench::median(t48);
  std::printf("load %s, %d rounds\n", vexa::bench::load_average().c_str(), args->runs);
  std::printf("24 candidates: %.3f us per search\n48 candidates: %.3f us per search\nratio 48/24: %.2f\n", m24, m48,
              m48 / m24);
  return 0;
}
