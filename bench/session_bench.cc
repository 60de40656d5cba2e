// Latency and memory of the evaluator on one model: session build time, every timed run
// at the model's input shapes after warm-up, and the peak resident set.
//
// usage: bench_session MODEL.onnx [--runs N] [--warmup N] [--threads N] [--input X.npy]
//                      [--output Y.npy] [--stats STATS.json] [--json] [--nodes NODES.json]
// --input feeds the model's next input, once per input in order (random normal values
// otherwise); --output writes
// its first output. STATS.json (from make_zoo.py) gives the weight bytes and the largest live
// activation set, to print the memory bound next to the measurement. --json prints one JSON
// line (build_ms, run_ms, peak_rss_mb, ...) instead of the text report. --nodes writes the
// timed runs' per-node profile: each entry the evaluator ran (a node, or a fusion group named
// after its head) with its op types and its time in every timed run, in microseconds.
// --caller-work sets the work under which a node runs on the calling thread alone (0: none;
// default the evaluator's); given a list, one session per value takes its turn run by run in
// this one process (the host's load falls on each alike): it prints the times of each, and
// --nodes writes each one's per-node times.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "evaluator/parallel.h"
#include "evaluator/session.h"
#include "proc_memory.h"
#include "support/npy.h"

namespace {

using vexa::Array;
using vexa::DType;

using vexa::bench::peak_rss_mb;
using vexa::bench::rss_compiled_code_mb;
using vexa::bench::reset_peak;
using vexa::bench::rss_file_mb;
using vexa::bench::rss_mb;

Array random_input(const vexa::session::TensorDesc& d, std::mt19937& rng) {
  vexa::Shape shape;
  for (const auto& dim : d.shape) shape.push_back(std::holds_alternative<int64_t>(dim) ? std::get<int64_t>(dim) : 1);
  if (d.dtype && *d.dtype != DType::float32) vexa::fail("input '{}': only float inputs are generated", d.name);
  Array a(DType::float32, shape);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (float& v : a.mutable_values<float>()) v = n(rng);
  return a;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct Options {
  std::string model, output, stats, nodes;
  std::vector<std::string> inputs;
  std::vector<int64_t> compare;  // --caller-work A,B,...: sessions of each, run in turn
  int runs = 30, warmup = 3, threads = 0;
  int64_t caller_work = vexa::session::kCallerWork;
  bool json = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) vexa::fail("{} needs a value", a);
      return argv[++i];
    };
    if (a == "--runs")
      o.runs = std::max(1, std::stoi(value()));
    else if (a == "--warmup")
      o.warmup = std::max(0, std::stoi(value()));
    else if (a == "--threads")
      o.threads = std::stoi(value());
    else if (a == "--input")
      o.inputs.push_back(value());
    else if (a == "--output")
      o.output = value();
    else if (a == "--stats")
      o.stats = value();
    else if (a == "--nodes")
      o.nodes = value();
    else if (a == "--caller-work") {
      std::stringstream list(value());
      for (std::string v; std::getline(list, v, ',');) o.compare.push_back(std::max<int64_t>(0, std::stoll(v)));
      if (o.compare.empty()) vexa::fail("--caller-work needs a value");
      o.caller_work = o.compare.front();
      if (o.compare.size() == 1) o.compare.clear();
    } else if (a == "--json")
      o.json = true;
    else if (!a.empty() && a[0] != '-' && o.model.empty())
      o.model = a;
    else
      vexa::fail("unknown argument '{}'", a);
  }
  if (o.model.empty()) vexa::fail("no model given");
  return o;
}

// Sessions of each --caller-work value, run in turn on one feed; prints each value's timed runs.
int compare_caller_work(const Options& opt, const onnx::ModelProto& model) {
  std::vector<vexa::session::Evaluator> sessions;
  // Per session: entry name -> its times in the timed runs (with --nodes).
  std::vector<std::map<std::string, std::vector<double>>> profiles(opt.compare.size());
  bool timing = false;
  for (size_t k = 0; k < opt.compare.size(); ++k) {
    vexa::session::EvaluatorOptions options;
    options.caller_work = opt.compare[k];
    if (!opt.nodes.empty())
      options.node_timer = [&profiles, &timing, k](std::span<const onnx::NodeProto* const> nodes, double us) {
        if (timing) profiles[k][nodes[0]->name()].push_back(us);
      };
    sessions.emplace_back(onnx::ModelProto(model), std::move(options));
  }
  std::mt19937 rng(7);
  vexa::session::Feed feed;
  for (const auto& d : sessions.front().get_inputs()) feed[d.name] = random_input(d, rng);
  for (size_t i = 0; i < opt.inputs.size() && i < feed.size(); ++i)
    feed[sessions.front().get_inputs()[i].name] = vexa::load_npy(opt.inputs[i]);
  std::vector<std::vector<double>> ms(sessions.size());
  for (int i = 0; i < opt.warmup + opt.runs; ++i)
    for (size_t k = 0; k < sessions.size(); ++k) {
      timing = i >= opt.warmup;
      const auto s = std::chrono::steady_clock::now();
      const std::vector<Array> out = sessions[k].run(feed);
      if (i >= opt.warmup) ms[k].push_back(ms_since(s));
    }
  nlohmann::json j = nlohmann::json::object();
  j["threads"] = vexa::session::parallel_threads();
  for (size_t k = 0; k < sessions.size(); ++k) j["run_ms"][std::to_string(opt.compare[k])] = ms[k];
  if (!opt.nodes.empty()) {
    nlohmann::json nodes = nlohmann::json::object();
    for (size_t k = 0; k < sessions.size(); ++k) nodes[std::to_string(opt.compare[k])] = profiles[k];
    std::ofstream f(opt.nodes);
    f << nodes.dump() << "\n";
    if (!f) vexa::fail("cannot write {}", opt.nodes);
  }
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s MODEL.onnx [--runs N] [--warmup N] [--threads N] [--input X.npy] [--output Y.npy] "
                 "[--stats STATS.json] [--json] [--nodes NODES.json] [--caller-work UNITS[,UNITS...]]\n",
                 argv[0]);
    return 2;
  }
  const Options opt = parse(argc, argv);
  if (opt.threads > 0) vexa::session::parallel_set_threads(opt.threads);
  const double base_mb = rss_mb(), base_file_mb = rss_file_mb(), base_jit_mb = rss_compiled_code_mb();
  // Code paged in or compiled since the start: the libraries' and oneDNN's kernels.
  auto code_mb = [&] { return rss_file_mb() - base_file_mb + rss_compiled_code_mb() - base_jit_mb; };
  onnx::ModelProto model;
  {
    std::ifstream f(opt.model, std::ios::binary);
    if (!f || !model.ParseFromIstream(&f)) vexa::fail("cannot read the model {}", opt.model);
  }
  const double read_mb = rss_mb();
  if (!opt.compare.empty()) return compare_caller_work(opt, model);
  // Per-node profile of the timed runs: entry name -> op types and times.
  struct Entry {
    std::vector<std::string> ops;
    std::vector<double> us;
  };
  std::vector<std::pair<std::string, Entry>> profile;
  std::unordered_map<std::string, size_t> entry_of;
  bool timing = false;
  vexa::session::EvaluatorOptions options;
  options.caller_work = opt.caller_work;
  if (!opt.nodes.empty())
    options.node_timer = [&](std::span<const onnx::NodeProto* const> nodes, double us) {
      if (!timing) return;
      const std::string& name = nodes[0]->name();
      auto [it, fresh] = entry_of.try_emplace(name, profile.size());
      if (fresh) {
        profile.emplace_back(name, Entry{});
        for (const onnx::NodeProto* n : nodes) profile.back().second.ops.push_back(n->op_type());
      }
      profile[it->second].second.us.push_back(us);
    };
  const auto t0 = std::chrono::steady_clock::now();
  const vexa::session::Evaluator session(std::move(model), std::move(options));
  const double build_ms = ms_since(t0);
  const double built_mb = rss_mb(), built_peak_mb = peak_rss_mb();
  reset_peak();

  std::mt19937 rng(7);
  vexa::session::Feed feed;
  for (const auto& d : session.get_inputs()) feed[d.name] = random_input(d, rng);
  if (opt.inputs.size() > session.get_inputs().size())
    vexa::fail("{} inputs given, the model has {}", opt.inputs.size(), session.get_inputs().size());
  for (size_t i = 0; i < opt.inputs.size(); ++i) feed[session.get_inputs()[i].name] = vexa::load_npy(opt.inputs[i]);
  // The first run makes the kernels' plans (compiled primitives, packed weights).
  const auto f0 = std::chrono::steady_clock::now();
  std::vector<Array> out = session.run(feed);
  const double first_ms = ms_since(f0);
  // The outputs of a run are dropped before the next one: the peak is the session's own, not
  // that of a caller holding two runs' results.
  for (int i = 1; i < opt.warmup; ++i) {
    out.clear();
    out = session.run(feed);
  }
  const double warm_peak_mb = peak_rss_mb();
  reset_peak();
  std::vector<double> ms;
  timing = true;
  for (int i = 0; i < opt.runs; ++i) {
    out.clear();
    const auto s = std::chrono::steady_clock::now();
    out = session.run(feed);
    ms.push_back(ms_since(s));
  }
  timing = false;
  if (!opt.nodes.empty()) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& [name, e] : profile) j.push_back({{"name", name}, {"ops", e.ops}, {"us", e.us}});
    std::ofstream f(opt.nodes);
    f << j.dump() << "\n";
    if (!f) vexa::fail("cannot write {}", opt.nodes);
  }
  if (!opt.output.empty() && !out.empty()) vexa::save_npy(opt.output, out.front());
  const int64_t threads = vexa::session::parallel_threads();
  if (opt.json) {
    const nlohmann::json j = {{"build_ms", build_ms},
                              {"run_ms", ms},
                              {"threads", threads},
                              {"base_mb", base_mb},
                              {"peak_mb", peak_rss_mb()},
                              {"warmup_peak_mb", warm_peak_mb},
                              {"build_peak_mb", built_peak_mb},
                              {"code_mb", code_mb()},
                              {"jit_mb", rss_compiled_code_mb() - base_jit_mb},
                              {"first_ms", first_ms},
                              {"arena_mb", static_cast<double>(session.arena_stats().slab_bytes) / 1048576.0},
                              {"arena_apart", session.arena_stats().apart}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("model            %s\n", opt.model.c_str());
  std::printf("threads          %lld\n", static_cast<long long>(threads));
  std::printf("session build    %.1f ms, first run %.1f ms (plans made)\n", build_ms, first_ms);
  std::printf("latency median   %.2f ms over %d runs (min %.2f, max %.2f)\n", sorted[sorted.size() / 2], opt.runs,
              sorted.front(), sorted.back());
  std::printf("rss at start     %.1f MB\n", base_mb);
  std::printf("rss model read   %.1f MB\n", read_mb);
  std::printf("rss session      %.1f MB (peak while building %.1f MB)\n", built_mb, built_peak_mb);
  std::printf("rss after runs   %.1f MB (%.1f MB of it mapped files: library code; %.1f MB compiled code)\n", rss_mb(),
              rss_file_mb(), rss_compiled_code_mb());
  std::printf("peak rss         %.1f MB in the warm-up runs (plans made), %.1f MB in the timed runs\n", warm_peak_mb,
              peak_rss_mb());
  const vexa::session::ArenaStats arena = session.arena_stats();
  std::printf("activation arena %.1f MB; last run: %llu buffers from it, %llu apart\n",
              static_cast<double>(arena.slab_bytes) / 1048576.0, static_cast<unsigned long long>(arena.served),
              static_cast<unsigned long long>(arena.apart));
  if (!opt.stats.empty()) {
    std::ifstream f(opt.stats);
    const nlohmann::json stats = nlohmann::json::parse(f);
    const double w = stats.at("weights_bytes").get<double>() / 1048576.0;
    const double live = stats.at("max_live_activation_bytes").get<double>() / 1048576.0;
    std::printf("weights          %.1f MB, largest live activation set %.1f MB\n", w, live);
    const double peak = peak_rss_mb() - base_mb, code = code_mb();
    std::printf(
        "bound            %.1f MB above start (weights + 2 x live); timed-run peak above start %.1f MB, "
        "%.1f MB without the code paged in or compiled since\n",
        w + 2 * live, peak, peak - code);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
