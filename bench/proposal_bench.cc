// The automatic mixed-precision proposal against float whole-model inferences of the same
// evaluator in the same run: a model calibrated per tensor in int8 on a few generated
// pictures, then a proposal over one sample. Its passes over the layers are about N + M
// whole-model inferences (N layers for the sensitivity, M measured candidates; plus the
// float reference): the time ratio to N + M float inferences, the proposal's peak resident
// set above its start, next to the weights, and the page faults it took. One float pass
// through the proposal's own layer sessions is timed too: the cost of a layer-wise pass
// before fake quantisation.
//
//   bench_proposal MODEL.onnx STATS.json [--images 4] [--side 224] [--runs 5] [--threads N] [--json]
//                  [--plain-edges] [--print-proposal]
//
// --plain-edges: layer sessions hand plain values on (the conversions at each layer edge);
// --print-proposal: the proposed tensors with their comments, one a line, before the report.
//
// STATS.json is the model's stats file (weights_bytes, max_live_activation_bytes). The model's
// first input is fed; its constant chains are folded first, as a build does. The aims: the
// proposal within 1.5 times the N + M float inferences, its peak within the weights and
// twice the largest live activation set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "evaluator/parallel.h"
#include "pictures.h"
#include "proc_memory.h"
#include "support/error.h"
#include "support/files.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/import_verifier/random_data.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/quantizer.h"

namespace {

using namespace vexa;

using bench::median;
using bench::ms_since;

struct Options {
  std::string model, stats;
  int images = 4, side = 224, runs = 5;
  bool json = false, plain_edges = false, print_proposal = false;
};

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) fail("{} needs a value", a);
      return std::stoi(argv[++i]);
    };
    if (a == "--images")
      o.images = value();
    else if (a == "--side")
      o.side = value();
    else if (a == "--runs")
      o.runs = value();
    else if (a == "--threads")
      vexa::session::parallel_set_threads(value());
    else if (a == "--json")
      o.json = true;
    else if (a == "--plain-edges")
      o.plain_edges = true;
    else if (a == "--print-proposal")
      o.print_proposal = true;
    else
      pos.push_back(a);
  }
  if (pos.size() != 2)
    fail(
        "usage: bench_proposal MODEL.onnx STATS.json [--images N] [--side S] [--runs N] [--threads N] [--json] "
        "[--plain-edges] [--print-proposal]");
  if (o.images < 1 || o.runs < 1) fail("--images and --runs must be at least 1");
  o.model = pos[0];
  o.stats = pos[1];
  return o;
}

// Constant chains folded as a build does before quantising: an exporter's computed shapes
// (the target of a class token's Expand) become constants that batch expansion can rewrite.
void fold_as_a_build(IRGraph& ir, const Map& meta, const TempDir& dir) {
  set_fold_input_data([](const std::string& name, const Map& attr, const Shape& shape, int64_t it) {
    return create_random_data(attr, shape, it, name).first;
  });
  Map fold_meta = meta;
  for (auto& [name, rec] : fold_meta.at("attrs").as_map()) rec.as_map().insert_or_assign("range", List{});
  GraphOptimizer opt(ir, &fold_meta, nullptr, nullptr);
  opt.check_dir = dir.path();
  opt.base_optimize(ir.opset);
  opt.fold_constant(nullptr, true);
}

}  // namespace

int main(int argc, char** argv) try {
  const Options opt = parse(argc, argv);
  onnx::ModelProto model;
  if (!model.ParseFromString(read_file(opt.model))) fail("cannot read the model {}", opt.model);
  const nlohmann::json stats = nlohmann::json::parse(read_file(opt.stats));
  const double weights_mb = stats.at("weights_bytes").get<double>() / 1048576.0;
  const double bound_mb = weights_mb + 2.0 * stats.at("max_live_activation_bytes").get<double>() / 1048576.0;

  TempDir dir;
  std::string list;
  const std::vector<std::string> files = bench::write_pictures(dir, "cal", opt.images, opt.side, opt.side, 1, &list);

  // Weights held apart in the graph's store, as the engine creates its graphs.
  IRGraph ir(std::move(model), {.initializer_dat = std::make_shared<WeightStore>()});
  const bench::PictureInput in = bench::picture_input(ir, list);
  const std::string& input = in.name;
  const Shape& shape = in.shape;
  const Map& meta = in.meta;
  fold_as_a_build(ir, meta, dir);
  const QuantParam p{.dtype_w = QDtype::int8,
                     .dtype_a = QDtype::int8,
                     .qtype = QType::asym,
                     .qmethod = QuantMethod::layer,
                     .qalgorithm = QuantAlgorithm::normal,
                     .qnbins = 1024,
                     .inputs_meta = meta};
  Quantizer q(&ir, p);
  q.run(meta);

  // Float whole-model inferences of the one sample, read and prepared as the proposal does.
  const Session whole(ir);
  SessionFeed feed;
  feed.insert_or_assign(input, preprocess_input(get_input_img(Value(files[0]), "nchw", shape, "nchw", false), "nchw",
                                                std::vector<double>(3, bench::kPictureMean),
                                                std::vector<double>(3, bench::kPictureStd), "float32"));
  (void)whole.run(feed);  // warm-up
  std::vector<double> float_ms;
  for (int r = 0; r < opt.runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)whole.run(feed);
    float_ms.push_back(ms_since(t0));
  }
  const double one_float_ms = median(float_ms);

  Map params;
  for (const auto& [name, rec] : q.quant_tab())
    if (text_is(rec, qkey::qmethod, qval::layer)) params.insert_or_assign(name, Map(rec));
  Map cfg{{"custom_quantize_layers", Map()}, {"quantize_parameters", std::move(params)}};
  const double base_mb = bench::rss_mb();
  bench::reset_peak();
  const long faults_before = bench::minor_faults();
  HybridProposal hp(ir, p, q.quant_tab(), cfg);
  hp.held_forms = !opt.plain_edges;
  const auto t0 = std::chrono::steady_clock::now();
  const ProposalResult result = hp.proposal(1);
  const double proposal_ms = ms_since(t0);
  const double peak_mb = bench::peak_rss_mb() - base_mb;
  const long proposal_faults = bench::minor_faults() - faults_before;
  if (opt.print_proposal) {
    std::printf("map %s\n", result.map_comment.value_or("-").c_str());
    for (const auto& [name, dtype] : result.layers) {
      const auto c = result.comments.find(name);
      std::printf("%s %s %s\n", name.c_str(), str(dtype).c_str(), c == result.comments.end() ? "-" : c->second.c_str());
    }
  }

  // One float pass through the proposal's own layer sessions (built beforehand): what each
  // of its passes costs before fake quantisation.
  std::vector<std::unique_ptr<Session>> layer_sess;
  for (const onnx::ModelProto& layer : hp.ir_layers)
    layer_sess.push_back(std::make_unique<Session>(*hp.ir, layer, false, nullptr, hp.held_forms));
  std::vector<double> layerwise_ms;
  for (int r = 0; r < opt.runs + 1; ++r) {
    const auto t1 = std::chrono::steady_clock::now();
    RunningMap inputs_data;
    std::vector<Array> outputs_data;
    for (size_t i = 0; i < layer_sess.size(); ++i)
      hp._infer_by_sess(*layer_sess[i], inputs_data, outputs_data, hp.can_frees[i]);
    if (r > 0) layerwise_ms.push_back(ms_since(t1));
  }
  const double one_layerwise_ms = median(layerwise_ms);

  const auto n = static_cast<int64_t>(hp.ir_layers.size());
  const int64_t m = hp.n_passes - 1 - n;  // the float reference and the sensitivity passes aside
  const double ratio = proposal_ms / (static_cast<double>(n + m) * one_float_ms);
  const nlohmann::json report{
      {"layers", n},
      {"measured_candidates", m},
      {"proposed_tensors", result.layers.size()},
      {"sessions_built", hp.n_sessions},
      {"proposal_ms", proposal_ms},
      {"float_inference_ms", one_float_ms},
      {"ratio_to_n_plus_m", ratio},
      {"layerwise_float_pass_ms", one_layerwise_ms},
      {"ratio_to_n_plus_m_layerwise_passes", proposal_ms / (static_cast<double>(n + m) * one_layerwise_ms)},
      {"peak_mb", peak_mb},
      {"page_faults", proposal_faults},
      {"weights_mb", weights_mb},
      {"bound_mb", bound_mb},
      {"threads", parallel_threads()},
      {"aim_met", ratio <= 1.5 && peak_mb <= bound_mb}};
  if (opt.json) {
    std::puts(report.dump().c_str());
    return 0;
  }
  std::printf(
      "proposal over 1 sample: %.0f ms; %lld layers + %lld measured candidates = %lld float inferences of "
      "%.2f ms: ratio %.2f\n",
      proposal_ms, static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(n + m), one_float_ms,
      ratio);
  std::printf("one float pass through the layer sessions: %.2f ms: ratio to %lld of them %.2f\n", one_layerwise_ms,
              static_cast<long long>(n + m), proposal_ms / (static_cast<double>(n + m) * one_layerwise_ms));
  std::printf(
      "proposal peak RSS above start: %.0f MB (weights %.0f MB); %lld sessions built; %zu tensors proposed; "
      "load average %s\n",
      peak_mb, weights_mb, static_cast<long long>(hp.n_sessions), result.layers.size(), bench::load_average().c_str());
  std::printf("proposal page faults: %ld\n", proposal_faults);
  std::printf("%lld threads\n", static_cast<long long>(parallel_threads()));
  std::printf("%s\n", bench::aim_line("proposal / (N + M) float inferences", ratio, 1.5).c_str());
  std::printf("%s\n", bench::aim_line("peak above start", peak_mb, bound_mb, " MB").c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_proposal: %s\n", e.what());
  return 1;
}
