// Fake quantisation and float16 rounding of 16M float32 elements through the kernel
// library, against a copy of the same array in the same run (each allocates its result). And
// a convolution input's samples faked one after another into one sample's storage, whole and
// at the pixels a 1x1 convolution of stride 4 reads alone (runs).
//
// usage: bench_native_bridge [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "vexa/native_bridge/native_bridge.h"

namespace {

using vexa::Array;
using vexa::DType;

double median_ms(int runs, const std::function<Array()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Array r = f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.size() == 0) std::abort();
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int64_t n = int64_t{1} << 24;
  Array x(DType::float32, {16, 64, 128, 128});
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 4.0f);
  for (float& v : x.mutable_values<float>()) v = dist(rng);
  Array per_channel_s(DType::float32, {16, 1, 1, 1});
  for (float& v : per_channel_s.mutable_values<float>()) v = 0.03f;
  const Array layer_s = Array::from_vector(std::vector<float>{0.05f});
  const Array layer_z = Array::from_vector(std::vector<float>{3.0f});
  const Array channel_z(DType::float32, {16, 1, 1, 1});
  vexa::nativeops2::fake_fp16(layer_s);  // opens the library outside the timings

  const double copy = median_ms(runs, [&] { return x.copy(); });
  const double fake_layer = median_ms(runs, [&] { return vexa::nativeops2::fake(x, layer_s, layer_z, -128, 127); });
  const double fake_channel =
      median_ms(runs, [&] { return vexa::nativeops2::fake(x, per_channel_s, channel_z, -128, 127); });
  const double fp16 = median_ms(runs, [&] { return vexa::nativeops2::fake_fp16(x); });
  const double bf16 = median_ms(runs, [&] { return vexa::nativeops2::fake_bfp16(x); });
  std::printf("%lld float32 elements, median of %d runs\n", static_cast<long long>(n), runs);
  std::printf("%-22s %8.2f ms\n", "copy", copy);
  std::printf("%-22s %8.2f ms  %.2fx copy\n", "fake (per layer)", fake_layer, fake_layer / copy);
  std::printf("%-22s %8.2f ms  %.2fx copy\n", "fake (per channel)", fake_channel, fake_channel / copy);
  std::printf("%-22s %8.2f ms  %.2fx copy\n", "fake_fp16", fp16, fp16 / copy);
  std::printf("%-22s %8.2f ms  %.2fx copy\n", "fake_bfp16", bf16, bf16 / copy);

  // 8 samples of [9498 pixels, 257 channels] channels-last (the melspectrogram model's first
  // strided convolution's input over 3 s clips), each faked into one sample's storage.
  const int64_t pixels = 9498, ch = 257, samples = 8;
  Array stacked(DType::float32, {samples, pixels, ch});
  for (float& v : stacked.mutable_values<float>()) v = dist(rng);
  Array one(DType::float32, {pixels, ch});
  const auto sample = [&](int64_t i) {
    return Array(DType::float32, {pixels, ch}, stacked.buffer(), static_cast<size_t>(i * pixels * ch) * sizeof(float));
  };
  const double whole = median_ms(runs, [&] {
    for (int64_t i = 0; i < samples; ++i) vexa::nativeops2::fake_into(sample(i), 0.05f, 3.0f, -128, 127, one);
    return one;
  });
  std::printf("%lld samples of [%lld, %lld] into one sample's storage\n", static_cast<long long>(samples),
              static_cast<long long>(pixels), static_cast<long long>(ch));
  std::printf("%-22s %8.2f ms\n", "fake, whole", whole);
  // A run a pixel read: one in four and one in two (1x1 of stride 4 and 2), and every pixel
  // (what the calls cost).
  for (const int64_t step : {4, 2, 1}) {
    std::vector<std::pair<int64_t, int64_t>> read;
    for (int64_t p = 0; p < pixels; p += step) read.emplace_back(p * ch, p * ch + ch);
    const double by_runs = median_ms(runs, [&] {
      for (int64_t i = 0; i < samples; ++i)
        vexa::nativeops2::fake_runs_into(sample(i), 0.05f, 3.0f, -128, 127, one, read);
      return one;
    });
    std::printf("fake, a pixel in %lld    %8.2f ms  %.2fx whole (%zu runs a sample)\n", static_cast<long long>(step),
                by_runs, by_runs / whole, read.size());
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_native_bridge: %s\n", e.what());
  return 1;
}
