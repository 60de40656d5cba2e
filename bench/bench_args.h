// What the model benchmarks share: their command line ([MODEL.onnx] [--runs N] [--warmup N])
// and their timing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vexa::bench {

struct BenchArgs {
  std::string model;  // empty: the benchmark's own default
  int runs = 20;
  int warmup = 3;
};

// The arguments, or none after printing the usage line of `program` (a wrong option).
inline std::optional<BenchArgs> parse_bench_args(int argc, char** argv, const char* program, BenchArgs args = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      args.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--warmup" && i + 1 < argc) {
      args.warmup = std::max(0, std::atoi(argv[++i]));
    } else if (!a.starts_with("--")) {
      args.model = a;
    } else {
      std::fprintf(stderr, "usage: %s [MODEL.onnx] [--runs N] [--warmup N]\n", program);
      return std::nullopt;
    }
  }
  return args;
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vexa::bench
