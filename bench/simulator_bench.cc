// The host simulator against the virtual board and against a float run, in one process, on
// the example model quantised by the build: per inference the median of the facade's
// inference (the call a script makes, through the engine's lock) after init_runtime()
// (simulator) and after init_runtime("qz0400") (virtual board), and of a float evaluator run
// of the whole graph; the ratios board/simulator and
// simulator/float (aim: at most 1.2); and how far the two agree: the
// largest difference and the count of differing elements between board and simulator, and
// each one's cosine against the float outputs.
//
// usage: bench_simulator [MODEL.onnx] [--runs N (1000)] [--warmup N] [--threads N]
// The model defaults to the bundled example, quantised on the bundled dataset; another model
// (e.g. build/bench/zoo/resnet18.onnx) is quantised on eight generated pictures of its input
// size. The three runs take turns in blocks, so that a change of the machine's load reaches
// all three alike; the load average is printed with the figures. The build tree is the
// package root: its adb stand-in speaks for the virtual board, whose files go to a temporary
// folder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "../tests/common/picture.h"
#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "pictures.h"
#include "support/files.h"
#include "vexa/facade/vexa.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_platform/vexa_platform.h"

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

int open(vexa::VEXA& v, std::optional<std::string> target = std::nullopt) {
  return v.init_runtime(std::move(target), std::nullopt, false, false, false, 0, std::nullopt, false, "int8");
}

std::string load_text() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
}

// Eight generated pictures of h x w and their list file.
std::string picture_dataset(const vexa::TempDir& dir, int h, int w) {
  std::string list;
  vexa::bench::write_pictures(dir, "cal", 8, h, w, 40, &list);
  return list;
}

double cosine(const Array& a, const Array& b) {
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) xy += x[i] * y[i], xx += x[i] * x[i], yy += y[i] * y[i];
  return xy / std::sqrt(xx * yy);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string example = std::string(VEXA_SOURCE_DIR) + "/examples/model/small_cnn.onnx";
  const auto parsed = vexa::bench::parse_bench_args(argc, argv, "bench_simulator", {.model = example, .runs = 1000});
  if (!parsed) return 2;
  const std::string& model_path = parsed->model;
  const int runs = parsed->runs, warmup = std::max(1, parsed->warmup);  // the first run builds the session
  try {
    vexa::TempDir board("vexa bench board");
    ::setenv("VEXA_VIRTUAL_BOARD_ROOT", board.file("root").c_str(), 1);
    vexa::PlatformSettings settings = *vexa::platform_settings();
    settings.installed_adb = "/nonexistent";  // the package's adb stand-in, whatever the host has
    vexa::set_platform_settings(settings);
    const std::string load_before = load_text();

    vexa::VEXA facade;
    vexa::VEXABase& e = facade.base();
    // The facade's configuration defaults with the example's settings.
    auto args = std::make_shared<vexa::ConfigArgs>(vexa::VEXA::config_defaults());
    args->insert_or_assign("target_platform", "qz0400");
    args->insert_or_assign("mean_values", vexa::List{Value(vexa::real_list({0, 0, 0}))});
    args->insert_or_assign("std_values", vexa::List{Value(vexa::real_list({255, 255, 255}))});
    args->insert_or_assign("kwargs", Map{});
    if (e.config(args) != 0) throw std::runtime_error("config failed");
    if (e.load_onnx(model_path) != 0) throw std::runtime_error("load_onnx failed");

    const std::string in_name = e.ir->inputs.at(0);
    std::optional<vexa::DimList> dims = e.ir->get_shape(in_name);
    vexa::Shape in_shape;
    for (const auto& d : dims.value_or(vexa::DimList{})) in_shape.push_back(std::get<int64_t>(d));
    if (in_shape.size() != 4) throw std::runtime_error("the model's first input is not an image");
    const std::string dataset =
        model_path == example ? std::string(VEXA_SOURCE_DIR) + "/examples/dataset/dataset.txt"
                              : picture_dataset(board, static_cast<int>(in_shape[2]), static_cast<int>(in_shape[3]));
    if (e.build(true, dataset).code != 0) throw std::runtime_error("the quantised build failed");

    const Map& attr = e.inputs_meta.at("attrs").as_map().at(in_name).as_map();
    const std::string layout = attr.at("layout").as_text();
    const std::vector<double> mean = numbers(attr.at("mean")), stdv = numbers(attr.at("std"));
    // A picture the calibration did not see, as nchw float data.
    const cv::Mat pic = vexa::test::picture(static_cast<int>(in_shape[2]), static_cast<int>(in_shape[3]), 100);
    vexa::Array x(DType::float32, in_shape);
    float* px = x.mutable_data<float>();
    for (int64_t c = 0; c < in_shape[1]; ++c)
      for (int y = 0; y < pic.rows; ++y)
        for (int w = 0; w < pic.cols; ++w) *px++ = pic.at<cv::Vec3b>(y, w)[static_cast<int>(c % 3)];
    const vexa::List inputs{Value(x)};
    const Value data_format(layout);
    // The built graph through the graph's session, which runs the operators the build adds
    // (the input conversions) as well as the standard ones.
    const vexa::Session evaluator(*e.ir);
    vexa::SessionFeed feed;
    feed.insert_or_assign(in_name, vexa::preprocess_input(x, layout, mean, stdv, "float32"));

    // Blocks of runs, each one's warm-up untimed. A block holds 100 runs by default: the
    // board library runs its own copy of the layer code, and its first runs after the
    // simulator's and the float run's blocks are slower for a while (20-run blocks put the
    // ratio 5-10% above its steady value).
    const int blocks = std::min(runs, 10), per_block = (runs + blocks - 1) / blocks;
    std::vector<double> sim_ms, board_ms, float_ms;
    std::vector<Array> sim, brd, ref;
    auto timed = [&](const std::function<std::vector<Array>()>& once, std::vector<Array>& last,
                     std::vector<double>& ms) {
      for (int i = 0; i < warmup + per_block; ++i) {
        const auto t = std::chrono::steady_clock::now();
        last = once();
        if (i >= warmup) ms.push_back(vexa::bench::ms_since(t));
      }
    };
    for (int b = 0; b < blocks; ++b) {
      if (open(facade) != 0) throw std::runtime_error("init_runtime() failed");
      timed([&] { return facade.inference(inputs, data_format).value().outputs; }, sim, sim_ms);
      if (open(facade, "qz0400") != 0) throw std::runtime_error("init_runtime(\"qz0400\") failed");
      timed([&] { return facade.inference(inputs, data_format).value().outputs; }, brd, board_ms);
      timed([&] { return evaluator.run(feed); }, ref, float_ms);
    }
    const double s_ms = vexa::bench::median(sim_ms), b_ms = vexa::bench::median(board_ms),
                 f_ms = vexa::bench::median(float_ms);

    std::printf("model                          %s (quantised int8 by the build)\n", model_path.c_str());
    std::printf("runs                           %d each, in %d blocks (after %d warm-up per block)\n",
                blocks * per_block, blocks, warmup);
    std::printf("load average                   %s before, %s after\n", load_before.c_str(), load_text().c_str());
    std::printf("simulator inference, median    %.3f ms\n", s_ms);
    std::printf("virtual board inference, med.  %.3f ms\n", b_ms);
    std::printf("float evaluator run, median    %.3f ms\n", f_ms);
    std::printf("threads                        %lld\n", static_cast<long long>(vexa::parallel_threads()));
    std::printf("board / simulator              %.3f\n", b_ms / s_ms);
    std::printf("simulator / float              %.3f\n", s_ms / f_ms);
    for (size_t k = 0; k < sim.size() && k < brd.size() && k < ref.size(); ++k) {
      const std::vector<double> s = sim[k].to_vector<double>(), bv = brd[k].to_vector<double>();
      double largest = 0;
      size_t differ = s.size() == bv.size() ? 0 : std::max(s.size(), bv.size());
      for (size_t i = 0; i < s.size() && i < bv.size(); ++i) {
        largest = std::max(largest, std::fabs(s[i] - bv[i]));
        differ += s[i] != bv[i] ? 1 : 0;
      }
      // Integer outputs are compared through their records.
      const std::string& name = e.ir->outputs[k];
      auto real = [&](const Array& a) {
        const auto rec = e.quantizer->quant_tab().find(name);
        if (a.dtype() == DType::float32 || rec == e.quantizer->quant_tab().end()) return a;
        return vexa::dequant_tensor(a, rec->second, "float32", vexa::dtype_name(a.dtype()));
      };
      std::printf("output %zu '%s' (%s)\n", k, name.c_str(), std::string(vexa::dtype_name(sim[k].dtype())).c_str());
      std::printf("  board vs simulator           largest difference %g, %zu of %zu elements differ\n", largest, differ,
                  s.size());
      std::printf("  cosine against float        simulator %.6f, board %.6f\n", cosine(real(sim[k]), ref[k]),
                  cosine(real(brd[k]), ref[k]));
    }
    std::printf("%s\n", vexa::bench::aim_line("simulator / float", s_ms / f_ms, 1.2).c_str());
    e.release();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "bench_simulator: %s\n", ex.what());
    return 1;
  }
  return 0;
}
