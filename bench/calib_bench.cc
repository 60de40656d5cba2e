// Calibration against float inference of the same evaluator: a model calibrated on N
// generated pictures (int8, per channel), then N float runs on the same pictures; the
// time ratio, calibration's peak resident set next to what its batches should hold, and
// the cosine of the simulated int8 outputs to the float ones on other pictures.
//
//   bench_calib MODEL.onnx STATS.json [--images 100] [--test-images 10] [--side 224] [--threads N]
//               [--check] [--json] [--mmse]
//
// The aims: calibration within 1.5 times the float runs, its peak within the bound. With
// --check the pictures are calibrated a second time layer by layer (every value of a batch
// held, then reduced), and the two tables are compared bit for bit.
//
// With --mmse the MMSE range search then refines the calibrated table over the same
// pictures: its time against the float runs, its peak resident set next to the weights and
// two stores (float and quantised) of the largest live activation set per picture, and the
// simulated cosine of the refined table.
//
// STATS.json is the model's stats file (weights_bytes, max_live_activation_bytes). The
// model's first input is fed; pictures are written into a temporary folder.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "../tests/common/layer_wise_calibrator.h"
#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "pictures.h"
#include "proc_memory.h"
#include "support/error.h"
#include "support/files.h"
#include "support/thread_pool.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/mmse_search.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_log/logger.h"

namespace {

using namespace vexa;

using bench::peak_rss_mb;
using bench::reset_peak;
using bench::rss_mb;

using bench::ms_since;
using bench::write_pictures;

struct Options {
  std::string model, stats;
  int images = 100, test_images = 10, side = 224;
  bool json = false;
  bool mmse = false;
  bool check = false;
};

// The records of `b` that differ from those of `a` (values, or a zero's sign), or that one
// table lacks; tables in another order count every record.
int64_t differing_records(const QuantTab& a, const QuantTab& b) {
  if (a.keys() != b.keys()) return static_cast<int64_t>(std::max(a.size(), b.size()));
  int64_t n = 0;
  for (const auto& [name, ra] : a) {
    const QuantRecord& rb = b.at(name);
    bool same = Value(ra) == Value(rb);
    for (std::string_view key : {qkey::min, qkey::max})
      if (same && has_key(ra, key) && !is_empty_list(ra, key, name))
        same = std::signbit(get_reals(ra, key, name)[0]) == std::signbit(get_reals(rb, key, name)[0]);
    if (!same && n < 3)
      std::fprintf(stderr, "record '%s' differs: %s against %s\n", name.c_str(), repr(Value(rb)).c_str(),
                   repr(Value(ra)).c_str());
    n += same ? 0 : 1;
  }
  return n;
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) fail("{} needs a value", a);
      return std::string(argv[++i]);
    };
    if (a == "--images")
      o.images = std::stoi(value());
    else if (a == "--test-images")
      o.test_images = std::stoi(value());
    else if (a == "--side")
      o.side = std::stoi(value());
    else if (a == "--json")
      o.json = true;
    else if (a == "--mmse")
      o.mmse = true;
    else if (a == "--check")
      o.check = true;
    else if (a == "--threads")
      parallel_set_threads(std::max(1, std::stoi(value())));
    else
      pos.push_back(a);
  }
  if (pos.size() != 2)
    fail(
        "usage: bench_calib MODEL.onnx STATS.json [--images N] [--test-images N] [--side S] [--threads N] [--check] "
        "[--json] [--mmse]");
  o.model = pos[0];
  o.stats = pos[1];
  if (o.images < 1 || o.test_images < 1) fail("--images and --test-images must be at least 1");
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options opt = parse(argc, argv);
  onnx::ModelProto model;
  if (!model.ParseFromString(read_file(opt.model))) fail("cannot read the model {}", opt.model);
  const nlohmann::json stats = nlohmann::json::parse(read_file(opt.stats));
  const double weights_mb = stats.at("weights_bytes").get<double>() / 1048576.0;
  const double live_mb = stats.at("max_live_activation_bytes").get<double>() / 1048576.0;

  TempDir dir;
  std::string calib_list, test_list;
  const std::vector<std::string> calib = write_pictures(dir, "cal", opt.images, opt.side, opt.side, 1, &calib_list);
  const std::vector<std::string> test =
      write_pictures(dir, "test", opt.test_images, opt.side, opt.side, 100001, &test_list);

  IRGraph ir(std::move(model));
  ir.rebuild({.clean_shape = true});  // exports may leave value infos without shapes
  bench::PictureInput in = bench::picture_input(ir, calib_list);
  const std::string& input = in.name;
  const Shape& shape = in.shape;
  Map& meta = in.meta;
  // The outputs' records, as the engine's description has them.
  for (const std::string& out : ir.outputs) {
    List odims;
    const std::optional<DimList> out_dims = ir.get_shape(out);
    if (!out_dims) fail("the output '{}' has no shape", out);
    for (const Dim& d : *out_dims) odims.emplace_back(d.value());
    meta.at("attrs").as_map().insert_or_assign(
        out, Map{{"is_output", true}, {"idx", 0}, {"shape", odims}, {"dtype", "float32"}, {"layout", "nchw"}});
  }
  int64_t all_activation_bytes = 0;
  int64_t max_feature_size = 0;
  for (const auto& [name, op] : ir.operands) all_activation_bytes += 4 * ir.get_size(name).value_or(0);
  for (const auto& frees : ir.can_frees)
    for (const std::string& name : frees) max_feature_size = std::max(max_feature_size, ir.get_size(name).value_or(0));
  const CalibBatches plan = calib_batches(opt.images, max_feature_size, false);

  // The graph as calibration starts from it, for the layer-by-layer check (a calibration
  // edits its graph).
  std::unique_ptr<IRGraph> unchanged = opt.check ? ir.deepcopy() : nullptr;

  // Calibration, its peak resident set taken before any float run.
  const double base_mb = rss_mb();
  reset_peak();
  QuantParam p{.dtype_w = QDtype::int8,
               .dtype_a = QDtype::int8,
               .qtype = QType::asym,
               .qmethod = QuantMethod::channel,
               .qalgorithm = QuantAlgorithm::normal,
               .qnbins = 1024,
               .inputs_meta = meta};
  Quantizer q(&ir, p);
  auto t0 = std::chrono::steady_clock::now();
  q.run(meta);
  const double calib_ms = ms_since(t0);
  const double calib_peak_mb = peak_rss_mb() - base_mb;
  // The same pictures layer by layer, its time and its table.
  std::optional<double> layer_wise_ms;
  std::optional<int64_t> differing;
  if (opt.check) try {
      Quantizer lw(unchanged.get(), p);
      lw.set_calibrator(std::make_shared<test::LayerWiseMinMax>(p));
      t0 = std::chrono::steady_clock::now();
      lw.run(meta);
      layer_wise_ms = ms_since(t0);
      differing = differing_records(lw.quant_tab(), q.quant_tab());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_calib: the layer-by-layer calibration failed: %s\n", e.what());
    }

  // The same pictures through the whole graph, read and prepared as calibration does.
  const Session whole(ir);
  auto prepared = [&](const std::string& path) {
    return preprocess_input(get_input_img(Value(path), "nchw", shape, "nchw", false), "nchw",
                            std::vector<double>(3, bench::kPictureMean), std::vector<double>(3, bench::kPictureStd),
                            "float32");
  };
  t0 = std::chrono::steady_clock::now();
  for (const std::string& f : calib) {
    SessionFeed feed;
    feed.insert_or_assign(input, prepared(f));
    (void)whole.run(feed);
  }
  const double float_ms = ms_since(t0);

  // Simulated int8 against float on pictures the calibration never saw.
  const auto simulated_cosine = [&](QuantTab& tab) {
    Simulator sim(ir, meta, tab, {.log = false});
    double ab = 0, aa = 0, bb = 0;
    for (const std::string& f : test) {
      SessionFeed feed;
      feed.insert_or_assign(input, prepared(f));
      const std::vector<double> want = whole.run(feed).at(0).to_vector<double>();
      const std::vector<double> got = sim.inference(InputList{f}, {"nchw"}, {0}).at(0).to_vector<double>();
      for (size_t i = 0; i < want.size(); ++i) ab += want[i] * got[i], aa += want[i] * want[i], bb += got[i] * got[i];
    }
    return ab / std::sqrt(aa * bb);
  };
  // The simulator splits the graph into layer models, which the checker refuses for some raw
  // exports (a value without a shape): the cosine is then not available.
  std::optional<double> cosine;
  try {
    cosine = simulated_cosine(q.quant_tab());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_calib: no simulated cosine: %s\n", e.what());
  }

  if (opt.mmse) {
    QuantTab tab = q.quant_tab();
    const double mmse_base_mb = rss_mb();
    reset_peak();
    t0 = std::chrono::steady_clock::now();
    MmseQaunt2(ir, p, tab).run();
    const double mmse_ms = ms_since(t0);
    const double mmse_peak_mb = peak_rss_mb() - mmse_base_mb;
    compute_param(ir, tab, p);
    const double mmse_cosine = simulated_cosine(tab);
    const double mmse_bound_mb = weights_mb + 2.0 * static_cast<double>(opt.images) * live_mb;
    const nlohmann::json report{{"images", opt.images},
                                {"mmse_ms", mmse_ms},
                                {"float_ms", float_ms},
                                {"time_ratio", mmse_ms / float_ms},
                                {"mmse_peak_mb", mmse_peak_mb},
                                {"weights_plus_two_stores_mb", mmse_bound_mb},
                                {"peak_over_bound", mmse_peak_mb / mmse_bound_mb},
                                {"normal_int8_cosine", cosine.value_or(std::nan(""))},
                                {"mmse_int8_cosine", mmse_cosine}};
    if (opt.json) {
      std::puts(report.dump().c_str());
      return 0;
    }
    std::printf("MMSE search over %d pictures: %.0f ms; %d float runs: %.0f ms; ratio %.1f (target <= 200)\n",
                opt.images, mmse_ms, opt.images, float_ms, mmse_ms / float_ms);
    std::printf(
        "search peak RSS above start: %.0f MB; weights + 2 x pictures x largest live set: %.0f MB (%.2fx, target "
        "< 1.5)\n",
        mmse_peak_mb, mmse_bound_mb, mmse_peak_mb / mmse_bound_mb);
    std::printf("simulated int8 cosine on %d other pictures: normal %.5f, mmse %.5f\n", opt.test_images,
                cosine.value_or(std::nan("")), mmse_cosine);
    return 0;
  }

  const double bound_mb = weights_mb + static_cast<double>(plan.run_batch_size) * live_mb;
  const double all_mb =
      weights_mb + static_cast<double>(opt.images) * static_cast<double>(all_activation_bytes) / 1048576.0;
  nlohmann::json report{{"images", opt.images},
                        {"run_batch_size", plan.run_batch_size},
                        {"n_batchs", plan.n_batchs},
                        {"calib_ms", calib_ms},
                        {"float_ms", float_ms},
                        {"time_ratio", calib_ms / float_ms},
                        {"calib_peak_mb", calib_peak_mb},
                        {"weights_plus_batch_live_mb", bound_mb},
                        {"weights_plus_all_activations_mb", all_mb},
                        {"peak_over_batch_live", calib_peak_mb / bound_mb},
                        {"int8_cosine", cosine ? nlohmann::json(*cosine) : nlohmann::json()},
                        {"threads", parallel_threads()},
                        {"aim_met", calib_ms / float_ms <= 1.5 && calib_peak_mb <= bound_mb}};
  if (layer_wise_ms) {
    report["layer_wise_ms"] = *layer_wise_ms;
    report["records_differing_from_layer_wise"] = *differing;
  }
  if (opt.json) {
    std::puts(report.dump().c_str());
    return 0;
  }
  std::printf("calibration of %d pictures: %.0f ms; %d float runs: %.0f ms; ratio %.2f; %lld threads, load %s\n",
              opt.images, calib_ms, opt.images, float_ms, calib_ms / float_ms,
              static_cast<long long>(parallel_threads()), bench::load_average().c_str());
  std::printf("batches: %lld of %lld samples\n", static_cast<long long>(plan.n_batchs),
              static_cast<long long>(plan.run_batch_size));
  std::printf(
      "calibration peak RSS above start: %.0f MB; bound, weights + batch x largest live set: %.0f MB (%.2fx); "
      "weights + all activations of all pictures: %.0f MB\n",
      calib_peak_mb, bound_mb, calib_peak_mb / bound_mb, all_mb);
  if (cosine) std::printf("simulated int8 cosine on %d other pictures: %.6f\n", opt.test_images, *cosine);
  if (layer_wise_ms)
    std::printf(
        "layer-by-layer calibration: %.0f ms; its table %s\n", *layer_wise_ms,
        *differing == 0 ? "equals this one bit for bit" : fmt::format("differs in {} records", *differing).c_str());
  std::printf("%s\n", bench::aim_line("calibration / float runs", calib_ms / float_ms, 1.5).c_str());
  std::printf("%s\n", bench::aim_line("peak / bound", calib_peak_mb / bound_mb, 1.0).c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_calib: %s\n", e.what());
  return 1;
}
