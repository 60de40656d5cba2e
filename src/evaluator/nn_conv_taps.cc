// Each tap's outputs inside the image form a rectangle (an interval per axis): its input
// pixels are gathered into rows of their own and multiplied by the tap's matrix, the product
// added to the outputs (read in place where the rectangle spans whole rows, else copied out
// and back).
#include "evaluator/nn_conv_taps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "evaluator/nn_activation.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Outputs [lo, hi) of one axis whose input under kernel position k lies in [0, in).
struct Span {
  int64_t lo = 0, hi = 0;
  int64_t size() const { return hi - lo; }
};

Span span_of(int64_t out, int64_t in, int64_t stride, int64_t dil, int64_t pad, int64_t k) {
  const int64_t off = k * dil - pad;  // input of output 0
  const int64_t lo = std::min(out, off >= 0 ? int64_t{0} : ceil_div(-off, stride));
  const int64_t hi = off >= in ? lo : std::clamp((in - 1 - off) / stride + 1, lo, out);
  return {lo, hi};
}

Span rows_of(const Patches& a, int64_t ky) { return span_of(a.oh, a.h, a.stride_h, a.dil_h, a.pad_t, ky); }
Span cols_of(const Patches& a, int64_t kx) { return span_of(a.ow, a.w, a.stride_w, a.dil_w, a.pad_l, kx); }

}  // namespace

bool taps_suit(const Patches& a) {
  if (!gemm_available() || (a.dil_h == 1 && a.dil_w == 1) || a.oh * a.ow == 0) return false;
  int64_t rows = 0, cols = 0;
  for (int64_t ky = 0; ky < a.kh; ++ky) rows += rows_of(a, ky).size();
  for (int64_t kx = 0; kx < a.kw; ++kx) cols += cols_of(a, kx).size();
  return 2 * rows * cols <= a.oh * a.ow * a.kh * a.kw;
}

void tap_product(const Patches& a, const std::vector<PackedMatrix>& taps, const GemmEpilogue& e, float* y,
                 int64_t ldy) {
  const int64_t pixels = a.oh * a.ow, rows = a.n * pixels, m = taps.front().n;
  // The start of every output: the bias, then (but with sum_last) the sum, as the first inner
  // block of the packed product starts.
  parallel_for(rows, grain_for(m), [&](int64_t q0, int64_t q1) {
    for (int64_t q = q0; q < q1; ++q) {
      float* yq = y + q * ldy;
      const float* sq = e.sum && !e.sum_last ? e.sum + q * e.ld_sum : nullptr;
      for (int64_t j = 0; j < m; ++j) {
        const float bias = e.bias ? e.bias[j] : 0.0f;
        yq[j] = sq ? std::fma(e.sum_scale, sq[j], bias) : bias;
      }
    }
  });
  int64_t most = 0;  // the largest rectangle
  for (int64_t ky = 0; ky < a.kh; ++ky)
    for (int64_t kx = 0; kx < a.kw; ++kx) most = std::max(most, rows_of(a, ky).size() * cols_of(a, kx).size());
  Array space = Array::uninitialized(DType::float32, {most * (a.c + m)});
  float* const left = space.mutable_data<float>();
  float* const part = left + most * a.c;
  GemmEpilogue add;  // the product added to the outputs so far
  add.sum_scale = 1.0f;
  for (int64_t i = 0; i < a.n; ++i)
    for (int64_t ky = 0; ky < a.kh; ++ky)
      for (int64_t kx = 0; kx < a.kw; ++kx) {
        const Span ry = rows_of(a, ky), rx = cols_of(a, kx);
        const int64_t count = ry.size() * rx.size();
        if (count == 0) continue;
        const int64_t iy0 = ry.lo * a.stride_h - a.pad_t + ky * a.dil_h,
                      ix0 = rx.lo * a.stride_w - a.pad_l + kx * a.dil_w;
        const float* image = a.x + i * a.h * a.w * a.c;
        // Whole input rows one after another are read in place.
        const bool in_place = ix0 == 0 && rx.size() == a.w && a.stride_w == 1 && (a.stride_h == 1 || ry.size() == 1);
        if (!in_place)
          parallel_for(ry.size(), grain_for(rx.size() * a.c), [&](int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r)
              for (int64_t x = 0; x < rx.size(); ++x)
                std::memcpy(left + (r * rx.size() + x) * a.c,
                            image + ((iy0 + r * a.stride_h) * a.w + ix0 + x * a.stride_w) * a.c,
                            static_cast<size_t>(a.c) * sizeof(float));
          });
        float* out = y + (i * pixels + ry.lo * a.ow) * ldy;
        const bool whole_rows = rx.size() == a.ow;
        float* c = whole_rows ? out : part;
        const int64_t ldc = whole_rows ? ldy : m;
        auto copy = [&](bool back) {
          for (int64_t r = 0; r < ry.size(); ++r)
            for (int64_t x = 0; x < rx.size(); ++x) {
              float* at = out + (r * a.ow + rx.lo + x) * ldy;
              float* in_part = part + (r * rx.size() + x) * m;
              std::memcpy(back ? at : in_part, back ? in_part : at, static_cast<size_t>(m) * sizeof(float));
            }
        };
        if (!whole_rows) copy(false);
        add.sum = c;
        add.ld_sum = ldc;
        gemm(in_place ? image + iy0 * a.w * a.c : left, a.c, count, taps[static_cast<size_t>(ky * a.kw + kx)], add, c,
             ldc);
        if (!whole_rows) copy(true);
      }
  // The sum with sum_last, then the activation, on the finished outputs.
  parallel_for(rows, grain_for(m), [&](int64_t q0, int64_t q1) {
    for (int64_t q = q0; q < q1; ++q) {
      float* yq = y + q * ldy;
      if (e.sum && e.sum_last)
        for (int64_t j = 0; j < m; ++j) yq[j] = std::fma(e.sum_scale, e.sum[q * e.ld_sum + j], yq[j]);
      activate_span(yq, m, e.act);
    }
  });
}

}  // namespace vexa::session::nn
