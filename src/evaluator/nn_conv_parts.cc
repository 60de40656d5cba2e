// The packed product splits its jobs by rows and panels only: a 3x3 layer of 512 channels at
// 7x7 (49 rows, 32 panels, 4608 inner columns) gave 11 jobs of three panels to 15 threads,
// and a share of rows reads the panels again. Here every job works all rows, one panel and
// one part of the inner blocks, so such layers give many jobs of equal size.
#include "evaluator/nn_conv_parts.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <type_traits>
#include <vector>

#include "evaluator/avx2_fma.h"
#include "evaluator/nn_activation.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

constexpr int64_t kPanel = 16;  // columns of a packed panel
constexpr int64_t kRows = 6;    // rows of a register kernel call
// Rows up to which the product is cut into parts. ResNet-18 at 15 threads, per node: its 7x7
// outputs (49 rows) 0.84-0.93 of the packed product's time; at 196 rows (128 to 256 channels,
// stride 2) slower (333 -> 358 us) and the run's peak 1 MB higher, whole patches and parts
// held at once.
constexpr int64_t kMaxRows = 64;
// Jobs (panels times parts) a product is cut into at least, where its inner blocks allow:
// enough for 15 threads to end within a job of each other.
constexpr int64_t kJobs = 96;
// Rows of the patches gathered per step.
constexpr int64_t kGatherRows = 8 * kRows;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Inner blocks a part, and parts.
struct Parts {
  int64_t per = 0, count = 0;
};

Parts parts_of(const PackedMatrix& b) {
  const int64_t blocks = ceil_div(b.k, b.kc), panels = ceil_div(b.n, kPanel);
  const int64_t per = ceil_div(blocks, std::clamp<int64_t>(ceil_div(kJobs, panels), 1, blocks));
  return {per, ceil_div(blocks, per)};
}

VEXA_AVX2_FMA_BEGIN

inline __m256i lanes_of(int64_t cols) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Columns [c0, c0 + cols) of every row: the bias, the sum, the parts in order (each `stride`
// floats after the last, rows `ldp` apart) but those `empty` says a row's six read padding
// only in (per part, its rows' six; none when null), the activation; with e.sum_last the sum
// after the parts.
void finish(const float* parts, int64_t count, int64_t stride, int64_t ldp, int64_t rows, int64_t c0, int64_t cols,
            const uint8_t* empty, const GemmEpilogue& e, float* y, int64_t ldy) {
  const int64_t calls = ceil_div(rows, kRows);
  const __m256 scale = _mm256_set1_ps(e.sum_scale);
  for (int64_t h = 0; h < cols; h += 8) {
    const int64_t c = c0 + h;
    const __m256i m = lanes_of(std::min<int64_t>(8, cols - h));
    const __m256 bias = e.bias ? _mm256_maskload_ps(e.bias + c, m) : _mm256_setzero_ps();
    for (int64_t r = 0; r < rows; ++r) {
      __m256 acc = bias;
      if (e.sum && !e.sum_last) acc = _mm256_fmadd_ps(scale, _mm256_maskload_ps(e.sum + r * e.ld_sum + c, m), acc);
      for (int64_t q = 0; q < count; ++q)
        if (!empty || !empty[q * calls + r / kRows])
          acc = _mm256_add_ps(acc, _mm256_loadu_ps(parts + q * stride + r * ldp + c));
      if (e.sum && e.sum_last) acc = _mm256_fmadd_ps(scale, _mm256_maskload_ps(e.sum + r * e.ld_sum + c, m), acc);
      _mm256_maskstore_ps(y + r * ldy + c, m, activate(acc, e.act));
    }
  }
}

VEXA_AVX2_FMA_END

}  // namespace

bool parts_suit(const Patches& a, const PackedMatrix& b) {
  return gemm_available() && a.n * a.oh * a.ow <= kMaxRows && b.k > b.kc && a.dil_h == 1 && a.dil_w == 1;
}

void parts_product(const Patches& a, const PackedMatrix& b, const GemmEpilogue& e, float* y, int64_t ldy) {
  const int64_t rows = a.n * a.oh * a.ow, rows_up = ceil_div(rows, kRows) * kRows;
  const int64_t panels = ceil_div(b.n, kPanel), ldp = panels * kPanel, blocks = ceil_div(b.k, b.kc);
  const Parts parts = parts_of(b);
  // The patches whole (per inner block at k0 its rows from k0 * rows_up on), then each part's
  // products over every panel, from the run's storage.
  const int64_t part_floats = rows * ldp;
  Array space = Array::uninitialized(DType::float32, {rows_up * b.k + parts.count * part_floats});
  float* const left = space.mutable_data<float>();
  float* const products = left + rows_up * b.k;
  gather_whole(a, rows, kGatherRows, b, left);
  // With `skip_padding`, each six rows' blocks whose taps read only padding are left out
  // (per block, per six rows: -1 left out, 0 the first of its part, 1 after it), and a part
  // of none for them is not added (`empty`).
  const int64_t calls = ceil_div(rows, kRows);
  std::vector<int8_t> how;
  std::vector<uint8_t> empty;
  if (a.skip_padding) {
    how.assign(static_cast<size_t>(blocks * calls), -1);
    empty.assign(static_cast<size_t>(parts.count * calls), 1);
    for (int64_t g = 0; g < calls; ++g)
      for (int64_t kb = 0; kb < blocks; ++kb) {
        const int64_t r0 = g * kRows, k0 = kb * b.kc;
        if (!patches_read_image(a, r0, std::min(rows, r0 + kRows), k0, std::min(b.k, k0 + b.kc))) continue;
        uint8_t& none = empty[static_cast<size_t>(kb / parts.per * calls + g)];
        how[static_cast<size_t>(kb * calls + g)] = none ? 0 : 1;
        none = 0;
      }
  }
  const std::unique_ptr<std::atomic<int64_t>[]> open(new std::atomic<int64_t>[static_cast<size_t>(panels)]);
  for (int64_t j = 0; j < panels; ++j) open[static_cast<size_t>(j)].store(parts.count, std::memory_order_relaxed);
  // The panels' elements: floats, halves widened as the kernel loads them, or steps.
  auto run = [&](const auto* bp) {
    // A job takes one panel on more than one thread, every panel on one (each block of the
    // patches then read for all panels while it is in the cache); a panel's part is the same
    // sum either way.
    const int64_t group = parallel_threads() == 1 ? panels : 1, groups = ceil_div(panels, group);
    parallel_for(groups * parts.count, 1, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) {
        const int64_t j0 = i % groups * group, j1 = std::min(panels, j0 + group), q = i / groups;
        const int64_t kb0 = q * parts.per, kb1 = std::min(blocks, kb0 + parts.per);
        float* c = products + q * part_floats;
        auto panel = [&](int64_t kb, int64_t j) {
          const int64_t k0 = kb * b.kc;
          return bp + k0 * ldp + j * std::min(b.kc, b.k - k0) * kPanel;
        };
        // The next product's panel block (a line a row of floats, two rows of halves) is fetched
        // into the second-level cache along this one's rows; the first ahead of all.
        auto lines = [&](int64_t kb) {
          const int64_t bytes = kb < kb1 ? std::min(b.kc, b.k - kb * b.kc) * kPanel * int64_t{sizeof(*bp)} : 0;
          return ceil_div(bytes, 64);
        };
        for (int64_t l = 0; l < lines(kb0); ++l)
          _mm_prefetch(reinterpret_cast<const char*>(panel(kb0, j0)) + l * 64, _MM_HINT_T1);
        for (int64_t kb = kb0; kb < kb1; ++kb)
          for (int64_t j = j0; j < j1; ++j) {
            const int64_t next_kb = j + 1 < j1 ? kb : kb + 1, next_j = j + 1 < j1 ? j + 1 : j0;
            const int64_t k0 = kb * b.kc, len = std::min(b.kc, b.k - k0);
            const auto* next = next_kb < kb1 ? panel(next_kb, next_j) : nullptr;
            const int8_t* modes = how.empty() ? nullptr : how.data() + kb * calls;
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*bp)>, uint8_t>) {
              // Steps: the block widened for all the rows, the next one fetched in its own form.
              alignas(64) float wide[kPackedMaxKc * kPanel];
              widen_steps(b, panel(kb, j) - bp, len * kPanel, wide);
              interleaved_panel_product(left + k0 * rows_up, rows, wide, len, c + j * kPanel, ldp, kb > kb0,
                                        reinterpret_cast<const float*>(next), lines(next_kb), modes);
            } else {
              interleaved_panel_product(left + k0 * rows_up, rows, panel(kb, j), len, c + j * kPanel, ldp, kb > kb0,
                                        next, lines(next_kb), modes);
            }
          }
        for (int64_t j = j0; j < j1; ++j)
          if (open[static_cast<size_t>(j)].fetch_sub(1, std::memory_order_acq_rel) == 1)
            finish(products, parts.count, part_floats, ldp, rows, j * kPanel, std::min(kPanel, b.n - j * kPanel),
                   empty.empty() ? nullptr : empty.data(), e, y, ldy);
      }
    });
  };
  if (b.steps())
    run(b.data.data<uint8_t>());
  else if (b.halves())
    run(b.data.data<float16_t>());
  else
    run(b.data.data<float>());
}

}  // namespace vexa::session::nn
