// What the benchmarks share: the model benchmarks' command line ([MODEL.onnx] [--runs N]
// [--warmup N] [--threads N]), timing helpers, the line that says whether an aim was met, random float32 arrays and the
// float32 value infos and one-node models they build.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/thread_pool.h"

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
    } else if (a == "--threads" && i + 1 < argc) {
      parallel_set_threads(std::max(1, std::atoi(argv[++i])));
    } else if (!a.starts_with("--")) {
      args.model = a;
    } else {
      std::fprintf(stderr, "usage: %s [MODEL.onnx] [--runs N] [--warmup N] [--threads N]\n", program);
      return std::nullopt;
    }
  }
  return args;
}

// "aim: <what> <= <bound>: met" (or "NOT met") for a figure that must stay at or below `bound`.
inline std::string aim_line(const std::string& what, double value, double bound, const char* unit = "") {
  char text[256];
  std::snprintf(text, sizeof text, "aim: %s %.2f%s <= %.2f%s: %s", what.c_str(), value, unit, bound, unit,
                value <= bound ? "met" : "NOT met");
  return text;
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The 1-, 5- and 15-minute load averages of /proc/loadavg, to print beside timings.
inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A float32 array of `shape` holding `v` everywhere.
inline Array filled(const Shape& shape, float v) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return Array::from_vector(std::vector<float>(static_cast<size_t>(n), v), shape);
}

// "167,1667" -> {167, 1667}.
inline std::vector<int> int_list(const char* s) {
  std::vector<int> out;
  while (*s) {
    out.push_back(std::atoi(s));
    while (*s && *s != ',') ++s;
    if (*s) ++s;
  }
  return out;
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

// float32 values drawn from `dist`.
template <class Dist>
Array random_array(const Shape& shape, std::mt19937& rng, Dist dist) {
  Array a(DType::float32, shape);
  for (float& v : a.mutable_values<float>()) v = dist(rng);
  return a;
}
// float32 values uniform in [-range, range].
inline Array random_array(const Shape& shape, std::mt19937& rng, float range = 1.0f) {
  return random_array(shape, rng, std::uniform_real_distribution<float>(-range, range));
}

// Attributes of the nodes the benchmarks build: INT, STRING and INTS.
inline void add_attr(onnx::NodeProto* n, const std::string& name, int64_t v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}
inline void add_attr(onnx::NodeProto* n, const std::string& name, const std::string& v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(v);
}
inline void add_attr(onnx::NodeProto* n, const std::string& name, const std::vector<int64_t>& v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}

// A model of one node `op` (named "n") over the float32 graph inputs `inputs` (name, shape),
// writing the graph output y; `attrs` adds the node's attributes.
inline onnx::ModelProto one_node_model(const std::string& op,
                                       const std::vector<std::pair<std::string, std::vector<int64_t>>>& inputs,
                                       const std::function<void(onnx::NodeProto*)>& attrs = {}, int64_t opset = 17) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* o = m.add_opset_import();
  o->set_domain("");
  o->set_version(opset);
  auto* g = m.mutable_graph();
  g->set_name("bench");
  auto* n = g->add_node();
  n->set_op_type(op);
  n->set_name("n");
  for (const auto& [name, shape] : inputs) {
    *g->add_input() = value_info(name, shape);
    n->add_input(name);
  }
  n->add_output(std::string("y"));
  if (attrs) attrs(n);
  g->add_output()->set_name("y");
  return m;
}

}  // namespace vexa::bench
