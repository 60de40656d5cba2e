// The layer outputs' fake quantisation in place, as a layer-wise pass applies it to each value
// a layer makes (still in cache): float16 and int8 per-tensor records over activation-sized
// tensors, against the float16 rounding as two steps per block (the extremes scan, then the
// kernel library's rounding) in the same run.
//
//   bench_fake_outputs [--runs 7] [--threads N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "support/array_math.h"
#include "support/error.h"
#include "support/thread_pool.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"

namespace {

using namespace vexa;

// The median time of one call of `f`, in ns per element of an n-element tensor, over `runs`
// rounds of as many calls as make about 64M elements.
double ns_per_element(int runs, int64_t n, const std::function<void()>& f) {
  const int64_t calls = std::max<int64_t>(1, (int64_t{1} << 26) / n);
  f();  // warm-up
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t c = 0; c < calls; ++c) f();
    t.push_back(bench::ms_since(t0) * 1e6 / static_cast<double>(calls * n));
  }
  return bench::median(t);
}

QuantRecord record(const std::string& dtype, std::vector<double> scale, std::vector<double> zp) {
  QuantRecord r;
  set_text(r, qkey::name, "t");
  set_text(r, qkey::dtype, dtype);
  set_text(r, qkey::qmethod, qval::layer);
  set_reals(r, qkey::scale, std::move(scale));
  set_reals(r, qkey::zero_point, std::move(zp));
  return r;
}

// The rounding as two steps over blocks of 8192 values: each block's extremes, then the
// kernel library's rounding of it.
void two_step_fp16(Array& x) {
  constexpr int64_t kBlock = 8192;
  const int64_t n = x.size(), blocks = (n + kBlock - 1) / kBlock;
  std::vector<FloatExtremes> part(static_cast<size_t>(blocks));
  parallel_for(blocks, grain_for(2 * kBlock), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t begin = b * kBlock, len = std::min(kBlock, n - begin);
      const size_t at = static_cast<size_t>(begin) * sizeof(float);
      Array run(DType::float32, {len}, x.buffer(), x.offset() + at);
      part[static_cast<size_t>(b)] = float_extremes(run.data<float>(), len);
      nativeops2::fake_fp16_into(run, run);
    }
  });
  if (joined_extremes(part).nan) fail("a NaN in the bench's values");
}

}  // namespace

int main(int argc, char** argv) try {
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) fail("{} needs a value", a);
    if (a == "--runs")
      runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--threads")
      parallel_set_threads(std::stoi(argv[++i]));
    else
      fail("usage: bench_fake_outputs [--runs N] [--threads N]");
  }
  const QuantRecord f16 = record("float16", {}, {});
  const QuantRecord i8 = record("int8", {0.05}, {3});
  std::printf("ns per element, median of %d rounds, %lld threads\n", runs,
              static_cast<long long>(parallel_threads()));
  std::printf("%-22s %10s %10s %10s %10s\n", "shape", "float16", "two-step", "ratio", "int8");
  for (const Shape& shape : {Shape{1, 197, 384}, Shape{1, 197, 1536}, Shape{1, 32, 112, 112}, Shape{1, 96, 56, 56},
                             Shape{1, 320, 7, 7}}) {
    Array x = Array::uninitialized(DType::float32, shape);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 4.0f);
    for (float& v : x.mutable_values<float>()) v = dist(rng);
    Array y = x.copy();
    const double fp16 = ns_per_element(runs, x.size(), [&] {
      if (!fake_tensor_in_place(x, &f16)) fail("no float16 result");
    });
    const double two = ns_per_element(runs, y.size(), [&] { two_step_fp16(y); });
    Array z = x.copy();
    const double int8 = ns_per_element(runs, z.size(), [&] {
      if (!fake_tensor_in_place(z, &i8)) fail("no int8 result");
    });
    std::printf("%-22s %10.3f %10.3f %10.2f %10.3f\n", shape_str(shape).c_str(), fp16, two, fp16 / two, int8);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_fake_outputs: %s\n", e.what());
  return 1;
}
