// The dense convolution kernels on the layers where their thread split decides the time: the
// packed product, the few-pixel parts product and the Winograd kernels (3x3, with a Tanh, and
// 1-D of three taps), called directly on channels-last buffers. The kernels that take a case run in turns, one run
// each, so that a change of the machine's load reaches them alike; per kernel the median and the 10th percentile of its
// runs (rounds times runs) in microseconds, with the load average.
//
// usage: bench_conv_kernels [--runs N] [--rounds N] [--threads N] [--case TEXT]
// --case keeps the cases whose name holds TEXT.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "evaluator/avx2_fma.h"
#include "evaluator/nn_conv_parts.h"
#include "evaluator/nn_conv_winograd.h"
#include "evaluator/nn_gemm.h"
#include "evaluator/parallel.h"

namespace {

using namespace vexa::session::nn;

struct Case {
  const char* name;
  int64_t h, c, m, stride;  // a 3x3 kernel with pads 1
  int64_t w = 0;            // columns (0: h, a square image)
  int64_t dilation = 0;     // above 0: a row of w columns, three taps this far apart, pads as far
};

const Case kCases[] = {
    {"resnet18 s2 64->128 56x56", 56, 64, 128, 2},
    {"resnet18 s2 128->256 28x28", 28, 128, 256, 2},
    {"resnet18 s2 256->512 14x14", 14, 256, 512, 2},
    {"resnet50 s2 128->128 56x56", 56, 128, 128, 2},
    {"resnet50 s2 256->256 28x28", 28, 256, 256, 2},
    {"googlenet 96->208 14x14", 14, 96, 208, 1},
    {"googlenet 112->224 14x14", 14, 112, 224, 1},
    {"googlenet 128->256 14x14", 14, 128, 256, 1},
    {"googlenet 144->288 14x14", 14, 144, 288, 1},
    {"googlenet 160->320 14x14", 14, 160, 320, 1},
    {"resnet18 64->64 56x56", 56, 64, 64, 1},
    {"resnet18 128->128 28x28", 28, 128, 128, 1},
    {"resnet18 256->256 14x14", 14, 256, 256, 1},
    {"densenet 128->32 56x56", 56, 128, 32, 1},
    {"densenet 128->32 28x28", 28, 128, 32, 1},
    {"densenet 128->32 14x14", 14, 128, 32, 1},
    {"densenet 128->32 7x7", 7, 128, 32, 1},
    {"espcn 64->32 240x320", 240, 64, 32, 1, 320},
    {"espcn 32->9 240x320", 240, 32, 9, 1, 320},
    {"audio 1-D 256->256 over 500 dilation 2", 1, 256, 256, 1, 500, 2},
    {"audio 1-D 256->256 over 500 dilation 4", 1, 256, 256, 1, 500, 4},
    {"audio 1-D 512->512 over 250 dilation 2", 1, 512, 512, 1, 250, 2},
};

// Values of a normal distribution of deviation `scale`, from their own generator.
vexa::Array normal(int64_t n, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  return vexa::bench::random_array({n}, rng, std::normal_distribution<float>(0.0f, scale));
}

// A fake quantisation step (one scale, int8) over n floats in place, as a stepped run asks
// of a kernel's output.
VEXA_AVX2_FMA_BEGIN

void fake_step(float* p, int64_t n) {
  constexpr float kScale = 0.05f, kInv = 1.0f / kScale;
  const __m256 inv = _mm256_set1_ps(kInv), scale = _mm256_set1_ps(kScale), lo = _mm256_set1_ps(-128.0f),
               hi = _mm256_set1_ps(127.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 q = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(p + i), inv), _MM_FROUND_TO_NEAREST_INT);
    _mm256_storeu_ps(p + i, _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(q, lo), hi), scale));
  }
  for (; i < n; ++i) p[i] = std::clamp(std::nearbyint(p[i] * kInv), -128.0f, 127.0f) * kScale;
}

VEXA_AVX2_FMA_END

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50, rounds = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      vexa::parallel_set_threads(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--rounds N] [--threads N] [--case TEXT]\n", argv[0]);
      return 2;
    }
  }
  if (!gemm_available()) {
    std::fprintf(stderr, "the kernels need AVX2 and FMA\n");
    return 1;
  }
  std::printf("threads %lld, load average %s\n", static_cast<long long>(vexa::parallel_threads()),
              vexa::bench::load_average().c_str());
  for (const Case& c : kCases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    const bool row = c.dilation > 0;
    const int64_t h = row ? 1 : c.h, width = c.w > 0 ? c.w : c.h, taps = row ? 3 : 9;
    const int64_t oh = row ? 1 : (h + 2 - 3) / c.stride + 1, ow = row ? width : (width + 2 - 3) / c.stride + 1;
    const vexa::Array xa = normal(h * width * c.c, 1, 1.0f), wa = normal(c.m * c.c * taps, 2, 0.05f),
                      ba = normal(c.m, 3, 1.0f);
    const float *x = xa.data<float>(), *w = wa.data<float>(), *bias = ba.data<float>();
    std::vector<float> y(static_cast<size_t>(oh * ow * c.m));
    Patches p = row ? Patches{x, 1, 1, width, c.c, 1, 3, 1, 1, 1, c.dilation, 0, c.dilation, 1, ow}
                    : Patches{x, 1, h, width, c.c, 3, 3, c.stride, c.stride, 1, 1, 1, 1, oh, ow};
    p.skip_padding = true;
    const PackedMatrix packed = pack_conv_weights(w, c.m, c.c, taps);
    GemmEpilogue e;
    e.act = {Activation::kRelu, 0.0f};
    e.bias = bias;
    const WinogradConv g{1, h, width, c.c, c.m, oh, ow, 1, 1};
    const Winograd1dConv g1{1, width, c.c, c.m, ow, std::max<int64_t>(c.dilation, 1), c.dilation};
    std::vector<float> w1(static_cast<size_t>(winograd1d_packed_floats(g1)));
    if (row) winograd1d_pack_weights(g1, w, w1.data());
    struct Kernel {
      const char* name;
      std::function<void()> run;
    };
    std::vector<Kernel> kernels = {{"packed", [&] { gemm(p, packed, e, y.data(), c.m); }}};
    if (parts_suit(p, packed)) kernels.push_back({"parts", [&] { parts_product(p, packed, e, y.data(), c.m); }});
    if (row && winograd1d_suits(g1))
      kernels.push_back(
          {"winograd1d", [&] { winograd1d_conv(g1, x, w1.data(), bias, nullptr, e.act, y.data(), true); }});
    if (!row && c.stride == 1 && winograd_suits(g)) {
      kernels.push_back({"winograd", [&] { winograd_conv(g, x, w, bias, nullptr, e.act, y.data(), true); }});
      const WinogradAct tanh{WinogradAct::kTanh};
      kernels.push_back({"winograd tanh", [&] { winograd_conv(g, x, w, bias, nullptr, tanh, y.data(), true); }});
    }
    // With a step on the output: by runs as the kernel finishes them, or in a pass after it
    // on the pool (blocks of 64 values, as the evaluator's step over a whole value).
    const int64_t y_size = static_cast<int64_t>(y.size());
    if (!row && c.stride == 1 && winograd_suits(g)) {
      kernels.push_back({"winograd+step by runs", [&] {
                           winograd_conv(g, x, w, bias, nullptr, e.act, y.data(), true, nullptr,
                                         [&](int64_t b, int64_t n) { fake_step(y.data() + b, n); });
                         }});
      kernels.push_back({"winograd+step after", [&] {
                           winograd_conv(g, x, w, bias, nullptr, e.act, y.data(), true);
                           vexa::parallel_for((y_size + 63) / 64, vexa::grain_for(4 * 64), [&](int64_t b0, int64_t b1) {
                             fake_step(y.data() + b0 * 64, std::min(y_size, b1 * 64) - b0 * 64);
                           });
                         }});
    }
    std::vector<std::vector<double>> us(kernels.size());
    for (const Kernel& k : kernels)
      for (int i = 0; i < 5; ++i) k.run();
    // Every kernel once per step, in turns whose order flips each step (a kernel that follows
    // another finds the caches as the other left them).
    for (int r = 0; r < rounds * runs; ++r)
      for (size_t q = 0; q < kernels.size(); ++q) {
        const size_t k = r % 2 == 0 ? q : kernels.size() - 1 - q;
        const auto t = std::chrono::steady_clock::now();
        kernels[k].run();
        us[k].push_back(vexa::bench::ms_since(t) * 1000.0);
      }
    std::printf("%s:", c.name);
    for (size_t k = 0; k < kernels.size(); ++k)
      std::printf("  %s %.0f (p10 %.0f)", kernels[k].name, percentile(us[k], 0.5), percentile(us[k], 0.1));
    std::printf("\n");
  }
  std::printf("load average at end %s\n", vexa::bench::load_average().c_str());
  return 0;
}
