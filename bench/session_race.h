// Two one-graph sessions timed against each other: runs alternate so that both see the
// same machine load.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"

namespace vexa::bench {

inline double ms_of(const Session& s, const SessionFeed& feed) {
  const auto t0 = std::chrono::steady_clock::now();
  s.run(feed);
  return ms_since(t0);
}

// Medians of `a` and `b` run alternating on their feeds, after `warmup` runs of each.
inline std::pair<double, double> race(const Session& a, const SessionFeed& fa, const Session& b, const SessionFeed& fb,
                                      int runs, int warmup = 1) {
  for (int i = 0; i < warmup; ++i) ms_of(a, fa), ms_of(b, fb);
  std::vector<double> ta, tb;
  for (int r = 0; r < runs; ++r) {
    ta.push_back(ms_of(a, fa));
    tb.push_back(ms_of(b, fb));
  }
  return {median(ta), median(tb)};
}

}  // namespace vexa::bench
