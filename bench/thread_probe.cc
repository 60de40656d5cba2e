// Runs one model at several thread counts on one feed and names, for each count, the first
// value of the main graph (in node order) whose bits differ from the one-thread run.
//
// usage: bench_thread_probe MODEL.onnx [--threads 1,2,4,9,15] [--fused] [--input X.npy ...]
// --fused compares the graph outputs of the plain (fused) run instead of every node's value.
// --each checks every node on the one-thread run's inputs: each value, once compared, is
// replaced by the one-thread run's, and every node whose value differs is named.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "evaluator/parallel.h"
#include "evaluator/session.h"
#include "support/npy.h"

namespace {

using vexa::Array;

// One recorded value. In the node-by-node run `name` is the output's index within its node and
// `op` the node's type and name; in the fused run `name` is the graph output's name and `node` is
// -1, which the report below tests.
struct Seen {
  std::string name, op;
  int node;
  std::string bytes;
};

// The raw bytes plus one layout character, so equal data in different layouts counts as a
// difference. A float32 array of shape {2, 3} gives 24 + 1 = 25 bytes. Comparing bytes also tells
// 0.0 from -0.0 and lets a NaN equal itself.
std::string bytes_of(const Array& a, bool channels_last) {
  (void)channels_last;
  const auto* p = static_cast<const char*>(a.raw());
  return std::string(p, p + a.nbytes()) + (channels_last ? "L" : "P");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.onnx [--threads LIST] [--fused] [--input X.npy ...]\n", argv[0]);
    return 2;
  }
  std::vector<int64_t> threads{1, 2, 4, 9, 15};
  bool fused = false, each = false;
  std::vector<std::string> inputs;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      // The list replaces the defaults, and its first count becomes the baseline for the others.
      threads.clear();
      std::stringstream s(argv[++i]);
      for (std::string t; std::getline(s, t, ',');) threads.push_back(std::stoll(t));
    } else if (!std::strcmp(argv[i], "--fused")) {
      fused = true;
    } else if (!std::strcmp(argv[i], "--each")) {
      each = true;
    } else if (!std::strcmp(argv[i], "--input") && i + 1 < argc) {
      inputs.push_back(argv[++i]);
    }
  }
  onnx::ModelProto model;
  {
    std::ifstream f(argv[1], std::ios::binary);
    if (!f || !model.ParseFromIstream(&f)) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 2;
    }
  }
  // Collected before the model is moved into the session; the output callback looks these up by
  // node index.
  std::vector<std::string> ops;
  for (const auto& n : model.graph().node()) ops.push_back(n.op_type() + " " + n.name());
  vexa::session::EvaluatorOptions options;
  options.node_by_node = !fused;
  if (std::getenv("PROBE_GROUPS"))
    options.node_timer = [](std::span<const onnx::NodeProto* const> nodes, double) {
      if (nodes.size() < 2) return;
      std::string line;
      for (const onnx::NodeProto* n : nodes) line += " " + n->op_type() + "(" + n->name() + ")";
      std::printf("group%s\n", line.c_str());
    };
  const vexa::session::Evaluator session(std::move(model), std::move(options));
  vexa::session::Feed feed;
  // The fixed seed repeats the same inputs from one program run to the next. The feed is filled
  // once, ahead of the loop over thread counts.
  std::mt19937 rng(7);
  for (size_t i = 0; i < session.get_inputs().size(); ++i) {
    const auto& d = session.get_inputs()[i];
    // Files go to the inputs by position. An input read from a file draws nothing from `rng`, so
    // it shifts the numbers that later generated inputs get.
    if (i < inputs.size()) {
      feed[d.name] = vexa::load_npy(inputs[i]);
      continue;
    }
    vexa::Shape shape;
    // A dimension without a fixed number becomes 1: {N, 3, 224, 224} gives {1, 3, 224, 224}.
    for (const auto& dim : d.shape) shape.push_back(std::holds_alternative<int64_t>(dim) ? std::get<int64_t>(dim) : 1);
    Array a(vexa::DType::float32, shape);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float& v : a.mutable_values<float>()) v = n(rng);
    feed[d.name] = a;
  }
  std::vector<std::vector<Seen>> runs;
  int status = 0;
  for (int64_t t : threads) {
    vexa::session::parallel_set_threads(t);
    std::vector<Seen> seen;
    if (fused) {
      const std::vector<Array> outs = session.run(feed);
      for (size_t k = 0; k < outs.size(); ++k)
        seen.push_back({session.get_outputs()[k].name, "output", -1, bytes_of(outs[k], false)});
    } else {
      vexa::session::ValueSteps steps;
      steps.output = [&](int node, size_t k, Array& value, bool channels_last) {
        const size_t at = seen.size();
        // Recorded before the replacement below, so a differing value is still reported under
        // --each.
        seen.push_back({std::to_string(k), ops[static_cast<size_t>(node)], node, bytes_of(value, channels_last)});
        // `runs` is empty during the first pass, which therefore replaces nothing. Later passes
        // need the same position, node, length and layout character; equal lengths keep the memcpy
        // within both buffers, since nbytes() leaves out the final character.
        if (each && !runs.empty() && at < runs.front().size() && runs.front()[at].node == node &&
            runs.front()[at].bytes.size() == seen.back().bytes.size() &&
            runs.front()[at].bytes.back() == seen.back().bytes.back()) {
          Array same(value.dtype(), value.shape());
          std::memcpy(same.mutable_raw(), runs.front()[at].bytes.data(), value.nbytes());
          value = std::move(same);
        }
        return true;
      };
      session.run(feed, {}, nullptr, steps);
    }
    runs.push_back(std::move(seen));
    // Taken after the push_back, which may move the elements. On the first pass both names refer
    // to the same run, so the baseline prints "same".
    const auto& a = runs.front();
    const auto& b = runs.back();
    std::string first;
    int differ = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (a[i].bytes != b[i].bytes) {
        // A plain node-by-node run names just the first difference, since later ones may merely
        // follow from it; --each and --fused list them all.
        if (first.empty())
          first = a[i].op + " -> " + a[i].name;
        else if (each)
          first += ", " + a[i].op + " -> " + a[i].name;
        else if (a[i].node < 0)
          first += ", " + a[i].name;
        ++differ;
      }
    if (a.size() != b.size()) first += " (another count of values)";
    std::printf("threads %lld: %s\n", static_cast<long long>(t),
                differ ? ("DIFF " + std::to_string(differ) + " values, first " + first).c_str() : "same");
    if (differ) status = 1;
  }
  return status;
}
