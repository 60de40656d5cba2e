// The host simulator against the virtual board and against a float run, in one process, on
// the example model quantised: per inference the median of the engine's inference after
// init_runtime() (simulator) and after init_runtime("qz0400") (virtual board), and of a float
// evaluator run of the whole graph; the ratios board/simulator (aim: at most 1.25) and
// simulator/float (aim: at most 1.5); and how far the two agree: the largest difference and
// the count of differing elements between board and simulator, and each one's cosine
// against the float outputs.
//
// usage: bench_simulator [MODEL.onnx] [--runs N] [--warmup N]
// The model defaults to the bundled example; it is calibrated on random images (the ranges
// of every tensor over eight inputs, per-channel weight ranges). The build tree is the
// package root: its adb stand-in speaks for the virtual board, whose files go to a
// temporary folder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "../tests/simulator/quant_fixture.h"
#include "bench_args.h"
#include "platform/facade/vexa.h"
#include "platform/session/session.h"
#include "support/files.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_platform/vexa_platform.h"
#include "vexa/vexa_utils/inputs.h"

namespace {

using vexa::Array;
using vexa::DType;
using vexa::Map;
using vexa::Value;

std::vector<double> numbers(const Value& v) {
  std::vector<double> out;
  if (v.is_list())
    for (const Value& x : v.as_list()) out.push_back(x.as_number());
  return out;
}

int open(vexa::VEXABase& e, std::optional<std::string> target = std::nullopt) {
  return e.init_runtime(std::move(target), std::nullopt, false, false, false, 0, std::nullopt, false, "int8");
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = vexa::bench::parse_bench_args(
      argc, argv, "bench_simulator", {.model = std::string(VEXA_SOURCE_DIR) + "/examples/model/small_cnn.onnx"});
  if (!parsed) return 2;
  const std::string& model_path = parsed->model;
  const int runs = parsed->runs, warmup = parsed->warmup;
  try {
    vexa::TempDir board("vexa bench board");
    ::setenv("VEXA_VIRTUAL_BOARD_ROOT", board.file("root").c_str(), 1);
    vexa::PlatformSettings settings = *vexa::platform_settings();
    settings.installed_adb = "/nonexistent";  // the package's adb stand-in, whatever the host has
    vexa::set_platform_settings(settings);

    vexa::VEXABase e("", false);
    // The facade's configuration defaults with the example's settings.
    auto args = std::make_shared<vexa::ConfigArgs>(vexa::VEXA::config_defaults());
    args->insert_or_assign("target_platform", "qz0400");
    args->insert_or_assign("mean_values", vexa::List{Value(vexa::real_list({0, 0, 0}))});
    args->insert_or_assign("std_values", vexa::List{Value(vexa::real_list({255, 255, 255}))});
    args->insert_or_assign("kwargs", Map{});
    if (e.config(args) != 0) throw std::runtime_error("config failed");
    if (e.load_onnx(model_path) != 0) throw std::runtime_error("load_onnx failed");
    if (e.build(false).code != 0) throw std::runtime_error("the float build failed");

    // The quantisation table from eight random images, the device model generated from it.
    const std::string in_name = e.ir->inputs.at(0);
    const Map& attr = e.inputs_meta.at("attrs").as_map().at(in_name).as_map();
    vexa::Shape in_shape;
    for (const Value& d : attr.at("shape").as_list()) in_shape.push_back(d.as_int());
    const std::string layout = attr.at("layout").as_text();
    const std::vector<double> mean = numbers(attr.at("mean")), stdv = numbers(attr.at("std"));
    auto image = [&](uint32_t seed) { return vexa::test::random_array(in_shape, seed, 0, 255); };
    std::vector<vexa::FeatureMap> feeds;
    for (uint32_t s = 0; s < 8; ++s) {
      vexa::FeatureMap f;
      f.insert_or_assign(in_name, vexa::preprocess_input(image(s), layout, mean, stdv, "float32"));
      feeds.push_back(std::move(f));
    }
    e.quantizer = std::make_unique<vexa::Quantizer>(e.ir.get(), vexa::QuantParam{.dtype_w = "int8",
                                                                                 .dtype_a = "int8",
                                                                                 .qtype = "asym",
                                                                                 .qmethod = "channel",
                                                                                 .qalgorithm = "normal",
                                                                                 .qnbins = 1024});
    e.quantizer->quant_tab = vexa::test::calibrate(*e.ir, e.inputs_meta, feeds);
    if (e._generate_vexa() != std::optional<int64_t>(0)) throw std::runtime_error("the device model build failed");

    const Array x = image(100);
    const vexa::List inputs{Value(x)};
    const Value data_format(layout);
    onnx::ModelProto whole;  // the graph with its weights from the store
    if (!whole.ParseFromString(e.serialized_model(*e.ir))) throw std::runtime_error("the graph does not serialise");
    vexa::session::Evaluator evaluator(whole);
    vexa::session::Feed feed;
    feed.insert_or_assign(in_name, vexa::preprocess_input(x, layout, mean, stdv, "float32"));

    auto timed = [&](const std::function<std::vector<Array>()>& once, std::vector<Array>& last) {
      std::vector<double> ms;
      for (int i = 0; i < warmup + runs; ++i) {
        const auto t = std::chrono::steady_clock::now();
        last = once();
        if (i >= warmup) ms.push_back(vexa::bench::ms_since(t));
      }
      return vexa::bench::median(ms);
    };
    std::vector<Array> sim, brd, ref;
    if (open(e) != 0) throw std::runtime_error("init_runtime() failed");
    const double sim_ms = timed([&] { return e.inference(inputs, data_format).value().outputs; }, sim);
    if (open(e, "qz0400") != 0) throw std::runtime_error("init_runtime(\"qz0400\") failed");
    const double board_ms = timed([&] { return e.inference(inputs, data_format).value().outputs; }, brd);
    const double float_ms = timed([&] { return evaluator.run(feed); }, ref);

    std::printf("model                          %s (quantised int8)\n", model_path.c_str());
    std::printf("runs                           %d (after %d warm-up)\n", runs, warmup);
    std::printf("simulator inference, median    %.3f ms\n", sim_ms);
    std::printf("virtual board inference, med.  %.3f ms\n", board_ms);
    std::printf("float evaluator run, median    %.3f ms\n", float_ms);
    std::printf("board / simulator              %.3f (aim: at most 1.25)\n", board_ms / sim_ms);
    std::printf("simulator / float              %.3f (aim: at most 1.5)\n", sim_ms / float_ms);
    for (size_t k = 0; k < sim.size() && k < brd.size() && k < ref.size(); ++k) {
      const std::vector<double> s = sim[k].to_vector<double>(), b = brd[k].to_vector<double>();
      double largest = 0;
      size_t differ = s.size() == b.size() ? 0 : std::max(s.size(), b.size());
      for (size_t i = 0; i < s.size() && i < b.size(); ++i) {
        largest = std::max(largest, std::fabs(s[i] - b[i]));
        differ += s[i] != b[i] ? 1 : 0;
      }
      std::printf("output %zu '%s'\n", k, e.ir->outputs[k].c_str());
      std::printf("  board vs simulator           largest difference %g, %zu of %zu elements differ\n", largest, differ,
                  s.size());
      std::printf("  cosine against float        simulator %.6f, board %.6f\n", vexa::test::cosine(sim[k], ref[k]),
                  vexa::test::cosine(brd[k], ref[k]));
    }
    e.release();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "bench_simulator: %s\n", ex.what());
    return 1;
  }
  return 0;
}
