// What the model benchmarks share: their command line ([MODEL.onnx] [--runs N] [--warmup N]),
// their timing helpers and the float32 value infos of the models they build.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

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

inline onnx::ValueInfoProto value_info(const std::string& name, const std::vector<int64_t>& shape) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* t = vi.mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : shape) t->mutable_shape()->add_dim()->set_dim_value(d);
  return vi;
}

}  // namespace vexa::bench
