// Native memory over repeated engine cycles in one process, as a service runs them through the
// library (vexa::VEXA): per cycle an engine is made, configured for qz0300, loads the example
// model, builds it w8a8 over the example dataset and is released; with --mode simulator it
// also opens the host simulator and runs one inference before the release, with --mode board
// the virtual board (qz0300, in a temporary folder). The resident set (VmRSS) and the heap in
// use (malloc's) are printed every --every cycles; after --warmup cycles, their least-squares
// slope in kB per cycle and the rise from the warm-up's last sample to the last one. Aim: the
// resident set rises at most 1 MiB (MISSED, exit status 1). bench/cycle_memory.py runs the
// same cycles through the binding and this program side by side.
//
//   bench_cycle_memory [--cycles 2000] [--every 100] [--warmup 200] [--mode plain|simulator|board]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "proc_memory.h"
#include "support/error.h"
#include "support/files.h"
#include "vexa/facade/vexa.h"
#include "vexa/host_package/host_package.h"

namespace {

using namespace vexa;

struct Options {
  int cycles = 2000, every = 100, warmup = 200;
  std::string mode = "plain";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) fail("{} needs a value", a);
      return std::string(argv[++i]);
    };
    if (a == "--cycles") {
      o.cycles = std::stoi(value());
    } else if (a == "--every") {
      o.every = std::stoi(value());
    } else if (a == "--warmup") {
      o.warmup = std::stoi(value());
    } else if (a == "--mode") {
      o.mode = value();
    } else {
      fail("usage: bench_cycle_memory [--cycles N] [--every K] [--warmup W] [--mode plain|simulator|board]");
    }
  }
  if (o.mode != "plain" && o.mode != "simulator" && o.mode != "board")
    fail("--mode is plain, simulator or board, not '{}'", o.mode);
  if (o.every < 1 || o.cycles < o.every || o.warmup < 0 || o.warmup >= o.cycles)
    fail("--every must be at least 1 and at most --cycles, --warmup below --cycles");
  return o;
}

double heap_kb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

struct Sample {
  int cycle;
  double rss_kb, heap_kb;
};

// Least-squares slope of y over the cycles.
double slope(const std::vector<Sample>& s, double Sample::*y) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Sample& p : s) {
    const double x = p.cycle;
    n += 1, sx += x, sy += p.*y, sxx += x * x, sxy += x * (p.*y);
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d : 0.0;
}

void cycle(const Options& o, const std::string& source, const Value& picture) {
  VEXA v;
  v.config(Map{{"target_platform", "qz0300"},
               {"mean_values", List{Value(real_list({0, 0, 0}))}},
               {"std_values", List{Value(real_list({255, 255, 255}))}}});
  if (v.load_onnx(source + "/examples/model/small_cnn.onnx") != 0) fail("load_onnx failed");
  if (v.build(true, source + "/examples/dataset/dataset.txt").code != 0) fail("the build failed");
  if (o.mode != "plain") {
    const std::optional<std::string> target = o.mode == "board" ? std::optional<std::string>("qz0300") : std::nullopt;
    if (v.init_runtime(target) != 0) fail("init_runtime failed");
    if (!v.inference(List{picture})) fail("the inference failed");
  }
  v.release();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    const std::string source = VEXA_SOURCE_DIR;
    TempDir board("vexa cycle memory board");
    ::setenv("VEXA_VIRTUAL_BOARD_ROOT", board.file("root").c_str(), 1);
    ::setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300", 1);
    PlatformSettings settings = *platform_settings();
    settings.installed_adb = "/nonexistent";  // the package's adb stand-in, whatever the host has
    set_platform_settings(settings);
    // A 32 x 32 colour picture, height x width x channels, as a script passes one.
    Array pixels(DType::uint8, {32, 32, 3});
    uint8_t* p = pixels.mutable_data<uint8_t>();
    for (int64_t i = 0; i < pixels.size(); ++i) p[i] = static_cast<uint8_t>((i * 37) % 251);
    const Value picture(pixels);

    std::printf("mode %s, %d cycles, warm-up %d, load %s\n", o.mode.c_str(), o.cycles, o.warmup,
                bench::load_average().c_str());
    std::vector<Sample> after;
    for (int c = 1; c <= o.cycles; ++c) {
      cycle(o, source, picture);
      if (c % o.every != 0) continue;
      const Sample s{c, bench::rss_mb() * 1024.0, heap_kb()};
      std::printf("cycle %d rss %.0f kB heap %.0f kB\n", s.cycle, s.rss_kb, s.heap_kb);
      std::fflush(stdout);
      if (c >= o.warmup) after.push_back(s);
    }
    if (after.size() < 2) fail("fewer than two samples after the warm-up: lower --every or --warmup");
    const double rise = after.back().rss_kb - after.front().rss_kb;
    std::printf("after cycle %d: rss %.3f kB a cycle (rise %.0f kB), heap %.3f kB a cycle (rise %.0f kB)\n",
                after.front().cycle, slope(after, &Sample::rss_kb), rise, slope(after, &Sample::heap_kb),
                after.back().heap_kb - after.front().heap_kb);
    const bool met = rise <= 1024.0;
    std::printf("aim: resident set rise over cycles %d to %d %.0f kB <= 1024 kB: %s\n", after.front().cycle,
                after.back().cycle, rise, met ? "met" : "MISSED");
    return met ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cycle_memory: %s\n", e.what());
    return 2;
  }
}
