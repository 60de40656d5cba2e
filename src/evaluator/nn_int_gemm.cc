// Exact integer products of the quantised kernels: int16 operands (8-bit values with their
// zero points taken off), int32 sums that wrap as the reference's do. On AVX2 the products
// of adjacent pairs are summed in one instruction (vpmaddwd): each pair sum of two products
// of values within +-2^15 fits in int32, so the result is the reference's bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "evaluator/nn_common.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

constexpr int64_t kPanel = 16;  // columns of B per packed panel
constexpr int64_t kRows = 4;    // rows of A per micro-kernel

// B's columns [j0, j0 + 16) packed as k pairs: for each pair p, 16 columns of (b[2p][j],
// b[2p + 1][j]); missing rows and columns are zeros.
void pack_panel(const int16_t* b, int64_t ldb, int64_t k, int64_t n, int64_t j0, int16_t* out) {
  const int64_t pairs = (k + 1) / 2, cols = std::min(kPanel, n - j0);
  for (int64_t p = 0; p < pairs; ++p) {
    int16_t* o = out + p * 2 * kPanel;
    for (int64_t j = 0; j < kPanel; ++j) {
      const bool in = j < cols;
      o[2 * j] = in ? b[(2 * p) * ldb + j0 + j] : int16_t(0);
      o[2 * j + 1] = in && 2 * p + 1 < k ? b[(2 * p + 1) * ldb + j0 + j] : int16_t(0);
    }
  }
}

// Row i of A as int32 pairs (a[2p], a[2p + 1]).
inline int32_t pair_of(const int16_t* a, int64_t k, int64_t p) {
  const uint16_t lo = static_cast<uint16_t>(a[2 * p]);
  const uint16_t hi = 2 * p + 1 < k ? static_cast<uint16_t>(a[2 * p + 1]) : uint16_t(0);
  return static_cast<int32_t>(static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16));
}

// rows x 16 block of C from `rows` rows of A (as pairs, `ap`) and one packed panel.
__attribute__((target("avx2"))) void kernel_avx2(const int32_t* ap, int64_t lda_pairs, int64_t rows,
                                                 const int16_t* panel, int64_t pairs, int32_t* c, int64_t ldc,
                                                 int64_t cols, bool accumulate) {
  __m256i acc[kRows][2];
  for (int64_t i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_si256();
  for (int64_t p = 0; p < pairs; ++p) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p * 2 * kPanel));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + p * 2 * kPanel + 16));
    for (int64_t i = 0; i < kRows; ++i) {
      if (i >= rows) break;
      const __m256i a = _mm256_set1_epi32(ap[i * lda_pairs + p]);
      acc[i][0] = _mm256_add_epi32(acc[i][0], _mm256_madd_epi16(b0, a));
      acc[i][1] = _mm256_add_epi32(acc[i][1], _mm256_madd_epi16(b1, a));
    }
  }
  for (int64_t i = 0; i < rows; ++i) {
    alignas(32) int32_t out[kPanel];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), acc[i][0]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 8), acc[i][1]);
    int32_t* ci = c + i * ldc;
    for (int64_t j = 0; j < cols; ++j)
      ci[j] = accumulate ? static_cast<int32_t>(static_cast<uint32_t>(ci[j]) + static_cast<uint32_t>(out[j])) : out[j];
  }
}

void kernel_plain(const int32_t* ap, int64_t lda_pairs, int64_t rows, const int16_t* panel, int64_t pairs, int32_t* c,
                  int64_t ldc, int64_t cols, bool accumulate) {
  for (int64_t i = 0; i < rows; ++i) {
    uint32_t acc[kPanel] = {};
    for (int64_t p = 0; p < pairs; ++p) {
      const int32_t pr = ap[i * lda_pairs + p];
      const int32_t a0 = static_cast<int16_t>(pr & 0xffff), a1 = static_cast<int16_t>(static_cast<uint32_t>(pr) >> 16);
      const int16_t* b = panel + p * 2 * kPanel;
      for (int64_t j = 0; j < kPanel; ++j) acc[j] += static_cast<uint32_t>(a0 * b[2 * j] + a1 * b[2 * j + 1]);
    }
    int32_t* ci = c + i * ldc;
    for (int64_t j = 0; j < cols; ++j)
      ci[j] = static_cast<int32_t>(accumulate ? static_cast<uint32_t>(ci[j]) + acc[j] : acc[j]);
  }
}

}  // namespace

void gemm_s16(int64_t m, int64_t n, int64_t k, const int16_t* a, int64_t lda, const int16_t* b, int64_t ldb, int32_t* c,
              int64_t ldc, bool accumulate) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    if (!accumulate)
      for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0);
    return;
  }
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const auto kernel = avx2 ? kernel_avx2 : kernel_plain;
  const int64_t pairs = (k + 1) / 2;
  // A as pairs of adjacent values, each row padded to whole pairs.
  std::vector<int32_t> ap(static_cast<size_t>(m * pairs));
  parallel_for(m, grain_for(pairs), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i)
      for (int64_t p = 0; p < pairs; ++p) ap[static_cast<size_t>(i * pairs + p)] = pair_of(a + i * lda, k, p);
  });
  const int64_t panels = (n + kPanel - 1) / kPanel;
  // Each chunk packs its panels of B and runs every row block over them.
  parallel_for(panels, grain_for(m * pairs * kPanel), [&](int64_t q0, int64_t q1) {
    std::vector<int16_t> panel(static_cast<size_t>(pairs * 2 * kPanel));
    for (int64_t q = q0; q < q1; ++q) {
      const int64_t j0 = q * kPanel, cols = std::min(kPanel, n - j0);
      pack_panel(b, ldb, k, n, j0, panel.data());
      for (int64_t i = 0; i < m; i += kRows)
        kernel(ap.data() + i * pairs, pairs, std::min(kRows, m - i), panel.data(), pairs, c + i * ldc + j0, ldc, cols,
               accumulate);
    }
  });
}

}  // namespace vexa::session::nn
