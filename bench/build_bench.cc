// The whole build, float and quantised, as a user runs it: a model built without
// quantisation, then built w8a8 (the configuration's default types) with each calibration
// algorithm over N generated pictures; beside them the N float inferences of those pictures
// through the evaluator. Per build its time and its peak resident set above the process's
// resident set before it; per quantised build the ratio of its time to (float build + the N
// inferences), aim at most 2.
//
//   bench_build MODEL.onnx [--images 8] [--algorithms normal,kl_divergence] [--threads N]
//               [--tables DIR] [--json]
//
// With --tables each quantised build's quantisation table and entropy scores are written to
// DIR/MODEL.ALGORITHM.tab (one line per record, numbers at full precision), for a byte-for-
// byte comparison between two builds of the program. The model's first input is fed with
// pictures of its size; the build tree is the package root (the compiler library).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "pictures.h"
#include "proc_memory.h"
#include "support/error.h"
#include "support/files.h"
#include "support/thread_pool.h"
#include "vexa/facade/vexa.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_base/vexa_base.h"

namespace {

using namespace vexa;

struct Options {
  std::string model;
  int images = 8;
  std::vector<std::string> algorithms{"normal", "kl_divergence"};
  std::string tables;
  bool json = false;
};

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) fail("{} needs a value", a);
      return std::string(argv[++i]);
    };
    if (a == "--images") {
      o.images = std::stoi(value());
    } else if (a == "--algorithms") {
      o.algorithms.clear();
      const std::string list = value();
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) o.algorithms.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--threads") {
      parallel_set_threads(std::max(1, std::stoi(value())));
    } else if (a == "--tables") {
      o.tables = value();
    } else if (a == "--json") {
      o.json = true;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 1)
    fail("usage: bench_build MODEL.onnx [--images N] [--algorithms A,B] [--threads N] [--tables DIR] [--json]");
  o.model = pos[0];
  if (o.images < 1) fail("--images must be at least 1");
  return o;
}

// An engine configured for the pictures (their mean and deviation) with `algorithm`, the
// model loaded.
std::unique_ptr<VEXABase> loaded(const std::string& model, const std::string& algorithm) {
  auto e = std::make_unique<VEXABase>("", false);
  auto args = std::make_shared<ConfigArgs>(VEXA::config_defaults());
  args->insert_or_assign("target_platform", "qz0400");
  args->insert_or_assign("mean_values", List{Value(real_list(std::vector<double>(3, bench::kPictureMean)))});
  args->insert_or_assign("std_values", List{Value(real_list(std::vector<double>(3, bench::kPictureStd)))});
  args->insert_or_assign("quantized_algorithm", algorithm);
  args->insert_or_assign("kwargs", Map{});
  if (e->config(args) != 0) fail("config failed");
  if (e->load_onnx(model) != 0) fail("load_onnx of {} failed", model);
  return e;
}

struct Built {
  double ms = 0, peak_mb = 0;
};

Built timed_build(VEXABase& e, bool quantize, const std::string& dataset) {
  const double base_mb = bench::rss_mb();
  bench::reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  if (e.build(quantize, quantize ? std::optional<std::string>(dataset) : std::nullopt).code != 0)
    fail("the {} build failed", quantize ? "quantised" : "float");
  return {bench::ms_since(t0), bench::peak_rss_mb() - base_mb};
}

// The table in its order, then the entropy scores: one line each.
std::string table_text(const Quantizer& q) {
  std::string out;
  for (const auto& [name, r] : q.quant_tab()) out += name + " " + repr(Value(r)) + "\n";
  for (const auto* scores : {&q.entropy(), &q.entropy_w()})
    if (*scores)
      for (const auto& [name, s] : **scores) out += fmt::format("entropy {} {}\n", name, repr(Value(s)));
  return out;
}

std::string stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string s = slash == std::string::npos ? path : path.substr(slash + 1);
  if (s.ends_with(".onnx")) s.resize(s.size() - 5);
  return s;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options opt = parse(argc, argv);
  TempDir dir("vexa bench build");

  // The float build, and the graph it starts from for the float inferences.
  std::unique_ptr<VEXABase> e = loaded(opt.model, "normal");
  const bench::PictureInput in = bench::picture_input(*e->ir, "");
  if (in.shape.size() != 4) fail("the model's first input is not an image");
  std::string list;
  const std::vector<std::string> pictures = bench::write_pictures(dir, "cal", opt.images, static_cast<int>(in.shape[2]),
                                                                  static_cast<int>(in.shape[3]), 1, &list);
  std::vector<SessionFeed> feeds;
  for (const std::string& f : pictures) {
    SessionFeed feed;
    feed.insert_or_assign(in.name, preprocess_input(get_input_img(Value(f), "nchw", in.shape, "nchw", false), "nchw",
                                                    std::vector<double>(3, bench::kPictureMean),
                                                    std::vector<double>(3, bench::kPictureStd), "float32"));
    feeds.push_back(std::move(feed));
  }
  double infer_ms = 0;
  {
    const Session whole(*e->ir);
    (void)whole.run(feeds[0]);  // the session's first run prepares its kernels
    const auto t0 = std::chrono::steady_clock::now();
    for (const SessionFeed& feed : feeds) (void)whole.run(feed);
    infer_ms = bench::ms_since(t0);
  }
  const Built fl = timed_build(*e, false, list);
  e.reset();

  nlohmann::json report{{"model", opt.model},
                        {"images", opt.images},
                        {"threads", parallel_threads()},
                        {"load", bench::load_average()},
                        {"float_build_ms", fl.ms},
                        {"float_build_peak_mb", fl.peak_mb},
                        {"float_inferences_ms", infer_ms}};
  const double bound_ms = fl.ms + infer_ms;
  bool met = true;
  nlohmann::json quantised = nlohmann::json::object();
  for (const std::string& alg : opt.algorithms) {
    e = loaded(opt.model, alg);
    const Built q = timed_build(*e, true, list);
    const double ratio = q.ms / bound_ms;
    met = met && ratio <= 2.0;
    quantised[alg] = {{"build_ms", q.ms}, {"peak_mb", q.peak_mb}, {"ratio", ratio}};
    if (!opt.tables.empty()) {
      if (!e->quantizer) fail("the {} build left no quantiser", alg);
      write_file_atomic(fmt::format("{}/{}.{}.tab", opt.tables, stem(opt.model), alg), table_text(*e->quantizer));
    }
    e.reset();
  }
  report["w8a8"] = quantised;
  report["aim_met"] = met;
  if (opt.json) {
    std::puts(report.dump().c_str());
    return 0;
  }
  std::printf("model %s, %d pictures, %lld threads, load %s\n", opt.model.c_str(), opt.images,
              static_cast<long long>(parallel_threads()), bench::load_average().c_str());
  std::printf("float build: %.0f ms, peak %.0f MB; %d float inferences: %.0f ms\n", fl.ms, fl.peak_mb, opt.images,
              infer_ms);
  for (const std::string& alg : opt.algorithms) {
    const nlohmann::json& q = quantised[alg];
    std::printf("w8a8 build (%s): %.0f ms, peak %.0f MB\n", alg.c_str(), q["build_ms"].get<double>(),
                q["peak_mb"].get<double>());
    std::printf("%s\n", bench::aim_line(fmt::format("w8a8 ({}) / (float build + inferences)", alg),
                                        q["ratio"].get<double>(), 2.0)
                            .c_str());
  }
  return met ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_build: %s\n", e.what());
  return 1;
}
