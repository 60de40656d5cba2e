// KL-divergence threshold searches, histogram smoothing and the entropy score.
#include "vexa/quantizer/kl_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "evaluator/avx2_fma.h"
#include "support/array_math.h"
#include "support/dtype_inl.h"
#include "support/error.h"
#include "support/files.h"
#include "support/loops.h"
#include "support/thread_pool.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Every element as a double, in order (any numeric element type).
template <class F>
void for_each_value(const Array& a, F&& f) {
  // The element type is resolved once, outside the loop, so the callback sees doubles whatever
  // numeric type the array holds.
  visit_dtype<kNumericTypes>(
      a.dtype(),
      [&]<class T>() {
        const T* p = a.data<T>();
        for (int64_t i = 0, n = a.size(); i < n; ++i) f(static_cast<double>(cast_value<double>(p[i])));
      },
      "kl_search");
}

std::vector<double> values_of(const Array& a) {
  std::vector<double> v;
  v.reserve(static_cast<size_t>(a.size()));
  for_each_value(a, [&](double x) { v.push_back(x); });
  return v;
}

struct MinMax {
  double min, max;
};
// numpy's a.min() / a.max() (NaN wins); an empty array has none.
MinMax array_min_max(const Array& a) {
  if (a.size() == 0) fail("zero-size array to reduction operation minimum which has no identity");
  MinMax m{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // std::min and std::max with the running value first keep it when x is NaN, so NaN has to be
  // tracked apart and put into both ends after the loop.
  bool nan = false;
  for_each_value(a, [&](double x) {
    nan |= std::isnan(x);
    m.min = std::min(m.min, x);
    m.max = std::max(m.max, x);
  });
  if (nan) m.min = m.max = std::nan("");
  return m;
}

}  // namespace

// The tolerance grows with b alone, so the order of the arguments matters slightly. Near b = 100
// it is about 0.001, so 100.0005 counts as close; NaN is close to nothing.
bool isclose(double a, double b) {
  if (a == b) return true;  // equal infinities
  return std::fabs(a - b) <= 1e-08 + 1e-05 * std::fabs(b);
}

namespace {

// numpy's uniform-bin index of each value of a block (its magnitude with Mag), or `nbins`
// for a value outside [lo, hi]: the scaled index, then one correction step against the
// edges lo + k * step (the last edge is hi).
struct BinScale {
  // norm is bins per unit and step is units per bin. Both are kept, since the first guess
  // multiplies by norm while the edges it is checked against are built from step.
  double lo, hi, norm, step;
  int64_t nbins;

  template <bool Mag>
  int32_t bin(double x) const {
    if constexpr (Mag) x = std::fabs(x);
    // Written as a negated test so that NaN, which fails every comparison, also goes to the slot
    // for outside values.
    if (!(x >= lo && x <= hi)) return static_cast<int32_t>(nbins);
    // With lo = 0, hi = 10 and 5 bins, norm is 0.5: the value 4 gives bin 2, and 10 gives 5, which
    // the next line moves to bin 4 because the last bin includes its upper end.
    auto k = static_cast<int64_t>((x - lo) * norm);
    if (k == nbins) --k;
    // The product above can round across an edge, so the guess may be one bin off. Comparing x
    // with the edges themselves settles it; k cannot drop below 0 here because x is at least lo.
    if (x < lo + static_cast<double>(k) * step)
      --k;
    else if (k != nbins - 1 && x >= (k + 1 == nbins ? hi : lo + static_cast<double>(k + 1) * step))
      ++k;
    return static_cast<int32_t>(k);
  }
};

template <bool Mag, class T>
void bin_block(const BinScale& s, const T* p, int64_t n, int32_t* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = s.bin<Mag>(static_cast<double>(cast_value<double>(p[i])));
}

#if defined(__x86_64__)
// The same arithmetic four lanes at a time (no fused operations, so every lane rounds as
// the scalar form does).
template <bool Mag>
__attribute__((target("avx2"))) void bin_block_avx2(const BinScale& s, const float* p, int64_t n, int32_t* out) {
  // The bin count and the top bin are held as doubles because the whole index calculation stays in
  // floating point until the final conversion. The -0.0 constant is the sign bit alone, used to
  // clear signs for magnitudes.
  const __m256d lo = _mm256_set1_pd(s.lo), hi = _mm256_set1_pd(s.hi), norm = _mm256_set1_pd(s.norm),
                step = _mm256_set1_pd(s.step), one = _mm256_set1_pd(1.0),
                top = _mm256_set1_pd(static_cast<double>(s.nbins - 1)),
                outside = _mm256_set1_pd(static_cast<double>(s.nbins)), sign = _mm256_set1_pd(-0.0);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(p + i));
    if constexpr (Mag) x = _mm256_andnot_pd(sign, x);
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(x, lo, _CMP_GE_OQ), _mm256_cmp_pd(x, hi, _CMP_LE_OQ));
    // Rounds toward zero, as the scalar cast to an integer does.
    __m256d k = _mm256_round_pd(_mm256_mul_pd(_mm256_sub_pd(x, lo), norm), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // Stands for the scalar decrement of an index equal to nbins: x == hi lands on the top bin.
    k = _mm256_min_pd(k, top);
    const __m256d below = _mm256_cmp_pd(x, _mm256_add_pd(lo, _mm256_mul_pd(k, step)), _CMP_LT_OQ);
    const __m256d k1 = _mm256_add_pd(k, one);
    // The upper edge of the last bin is hi itself, not lo + nbins * step, which may round
    // differently.
    const __m256d e1 =
        _mm256_blendv_pd(_mm256_add_pd(lo, _mm256_mul_pd(k1, step)), hi, _mm256_cmp_pd(k1, outside, _CMP_EQ_OQ));
    const __m256d above = _mm256_and_pd(_mm256_cmp_pd(k, top, _CMP_NEQ_OQ), _mm256_cmp_pd(x, e1, _CMP_GE_OQ));
    // A true mask ANDed with 1.0 is 1.0 and a false one is 0.0, so the correction needs no branch.
    // The upward step is masked by the downward one to keep the scalar form's if and else.
    k = _mm256_sub_pd(k, _mm256_and_pd(below, one));
    k = _mm256_add_pd(k, _mm256_andnot_pd(below, _mm256_and_pd(above, one)));
    // Lanes outside the range get nbins last, over whatever the arithmetic made of them; a NaN
    // lane fails both ordered comparisons and ends here too.
    k = _mm256_blendv_pd(outside, k, in);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvttpd_epi32(k));
  }
  // The last 0 to 3 values go through the scalar form, which gives the same bins.
  bin_block<Mag>(s, p + i, n - i, out + i);
}
#endif

}  // namespace

// Counts values in nbins equal bins over [lo, hi], or their magnitudes when asked. Chunks are
// counted in parallel into separate rows and the rows are summed at the end; the counts are
// integers, so the result does not depend on how the work was split.
std::vector<int64_t> histogram(const Array& values, int64_t nbins, double lo, double hi, bool magnitudes) {
  if (nbins < 1) fail("`bins` must be positive, when an integer");
  if (!std::isfinite(lo) || !std::isfinite(hi)) fail("autodetected range of [{}, {}] is not finite", lo, hi);
  if (lo > hi) fail("max must be larger than min in range parameter.");
  // The index nbins itself marks outside values and must fit in the int32 indices that the bin
  // functions write.
  if (nbins > std::numeric_limits<int32_t>::max() - 1) fail("The histogram takes at most 2^31 - 2 bins, not {}", nbins);
  // A range of zero width would divide by zero below, so it is widened by half a unit on each
  // side: [3, 3] becomes [2.5, 3.5].
  if (lo == hi) lo -= 0.5, hi += 0.5;
  const BinScale scale{lo, hi, static_cast<double>(nbins) / (hi - lo), (hi - lo) / static_cast<double>(nbins), nbins};
  const int64_t n = values.size();
  const int64_t grain = grain_for(4, 1 << 18);
  const int64_t n_chunks = (n + grain - 1) / grain;
  // One row of counts per chunk, with a last slot for the values outside the range.
  const auto width = static_cast<size_t>(nbins + 1);
  // At least one row is made, so an empty tensor yields zeros. The memory is chunks times (nbins +
  // 1) counters, which matters when nbins is large.
  std::vector<int64_t> partial(static_cast<size_t>(std::max<int64_t>(n_chunks, 1)) * width, 0);
  visit_dtype<kNumericTypes>(
      values.dtype(),
      [&]<class T>() {
        const T* p = values.data<T>();
        kPool(n_chunks, 1, [&](int64_t c0, int64_t c1) {
          constexpr int64_t kBlock = 1024;
          // Indices are worked out a block at a time and counted in a second loop, since the
          // vector form can compute four bins together but two of them may need the same counter.
          int32_t idx[kBlock];
          for (int64_t c = c0; c < c1; ++c) {
            // Each chunk writes to its own row, so the workers need no lock.
            int64_t* counts = &partial[static_cast<size_t>(c) * width];
            for (int64_t i = c * grain, e = std::min(n, i + grain); i < e; i += kBlock) {
              const int64_t m = std::min(kBlock, e - i);
#if defined(__x86_64__)
              static const bool avx2 = __builtin_cpu_supports("avx2");
              if constexpr (std::is_same_v<T, float>)
                if (avx2) {
                  magnitudes ? bin_block_avx2<true>(scale, p + i, m, idx) : bin_block_avx2<false>(scale, p + i, m, idx);
                  for (int64_t j = 0; j < m; ++j) ++counts[idx[j]];
                  continue;
                }
#endif
              magnitudes ? bin_block<true>(scale, p + i, m, idx) : bin_block<false>(scale, p + i, m, idx);
              for (int64_t j = 0; j < m; ++j) ++counts[idx[j]];
            }
          }
        });
      },
      "histogram");
  std::vector<int64_t> out(static_cast<size_t>(nbins), 0);
  // The inner loop stops one short of the row's width, which leaves the count of outside values
  // out of the result.
  for (size_t c = 0; c < partial.size(); c += width)
    for (size_t k = 0; k < out.size(); ++k) out[k] += partial[c + k];
  return out;
}

// Gives the first of equal minima, and the first NaN when there is one, as numpy does.
// threshold_distribution relies on that NaN coming through, because its test then rejects it.
int64_t argmin(std::span<const double> v) {
  if (v.empty()) fail("attempt to get argmin of an empty sequence");
  size_t best = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) return static_cast<int64_t>(i);
    if (v[i] < v[best]) best = i;
  }
  return static_cast<int64_t>(best);
}

// Relative entropy in natural logarithms, after scaling both inputs to a sum of 1. For p = {1, 1}
// and q = {1, 3} it is 0.5 ln 2 + 0.5 ln(2/3), about 0.144.
double kl_entropy(std::span<const double> p, std::span<const double> q) {
  if (p.size() != q.size()) fail("qk and pk must have same shape.");
  const double sp = std::accumulate(p.begin(), p.end(), 0.0), sq = std::accumulate(q.begin(), q.end(), 0.0);
  double sum = 0;
  for (size_t k = 0; k < p.size(); ++k) {
    // An input that sums to 0 gives 0 / 0 here, so the answer is NaN and not a failure.
    const double x = p[k] / sp, y = q[k] / sq;
    if (std::isnan(x) || std::isnan(y)) return std::nan("");
    // A bin that is empty in p adds nothing. One that p fills and q leaves empty makes the sum
    // infinite, and it stays so, though the loop goes on because a later NaN still decides the
    // answer.
    if (x > 0 && y > 0)
      sum += x * std::log(x / y);
    else if (x == 0 && y >= 0)
      continue;
    else
      sum = std::numeric_limits<double>::infinity();
  }
  return sum;
}

// Puts the native search into the form in which threshold_of_counts calls its kernel.
KlAnswer native_calc_kl(const Array& distribution, int32_t target_bin) {
  const nativeops2::KlSearch r = nativeops2::calc_kl(distribution, target_bin);
  return {r.min_kl, r.min_id};
}

// ---- the calibration's search -------------------------------------------------------------

void check_kl_search(int64_t nbins, int64_t bit_width) {
  // The lowest bin is left out of the searched distribution, so two bins are the fewest that leave
  // something to search.
  if (nbins < 2) fail("The KL threshold search needs at least 2 bins, not {}", nbins);
  // The number of target bins is 1 << (bit_width - 1) in an int32_t, so 31 is the widest shift
  // that stays positive.
  if (bit_width < 1 || bit_width > 31) fail("The KL threshold search takes bit widths of 1 to 31, not {}", bit_width);
}

// Finds a clipped range for a tensor whose minimum and maximum are already known: magnitudes go
// into a histogram and threshold_of_counts searches it. A nearly constant tensor is returned with
// its own range, before the arguments of the search are checked.
std::pair<double, double> threshold_distribution_opt(Array tensor, double t_min, double t_max, int64_t nbins,
                                                     int64_t bit_width, bool can_write, const KlKernel& kernel) {
  if (isclose(t_min, t_max)) return {t_min, t_max};
  check_kl_search(nbins, bit_width);
  if (can_write) {
    // The caller's temporary takes the magnitudes, as the search reads them.
    visit_dtype<kFloatTypes>(
        tensor.dtype(),
        [&]<class T>() {
          // With can_write set, the tensor's values are replaced by their magnitudes, so the
          // caller must not need the signs afterwards. This path takes floating-point types only.
          T* p = tensor.mutable_data<T>();
          const int64_t n = tensor.size();
          kPool(n, grain_for(1), [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
              p[i] = cast_value<T>(std::fabs(static_cast<double>(cast_value<double>(p[i]))));
          });
        },
        "_threshold_distribution_opt");
  }
  const double t_abs_max = t_max > -t_min ? t_max : -t_min;
  // After the overwrite above the values are already magnitudes, so the histogram takes absolute
  // values only when can_write is false.
  const std::vector<int64_t> counts = histogram(tensor, nbins, 0.0, t_abs_max, !can_write);
  return threshold_of_counts(counts, t_min, t_max, bit_width, kernel);
}

// The half of the search that starts from counts, for callers that already have them. The counts
// must cover magnitudes from 0 to the larger of t_max and -t_min, because bin numbers are turned
// back into values on that scale.
std::pair<double, double> threshold_of_counts(std::span<const int64_t> counts, double t_min, double t_max,
                                              int64_t bit_width, const KlKernel& kernel) {
  const auto nbins = static_cast<int64_t>(counts.size());
  check_kl_search(nbins, bit_width);
  const double t_abs_max = t_max > -t_min ? t_max : -t_min;
  Array distribution(DType::float32, {nbins - 1});
  float* d = distribution.mutable_data<float>();
  // Bin 0, the values nearest zero, is left out, so entry k - 1 holds bin k. The + 1 on the
  // kernel's answer below undoes this shift.
  for (int64_t k = 1; k < nbins; ++k) d[k - 1] = static_cast<float>(counts[static_cast<size_t>(k)]);
  // Half the levels of the bit width, since magnitudes cover one side of zero: 8 bits give 128.
  const int32_t target_bin = int32_t{1} << (bit_width - 1);
  const KlAnswer ret = kernel(distribution, target_bin);
  // The negated test also catches NaN. Without a good enough match the measured range is kept.
  if (!(ret.min_kl < 0.1)) return {t_min, t_max};
  const int64_t min_id = ret.min_id + 1;
  // The threshold is the middle of the chosen bin. With min_id 1024 after the shift, 2048 bins and
  // a largest magnitude of 8, it is 1024.5 / 2048 * 8, about 4.002.
  double max_val = (static_cast<double>(min_id) + 0.5) / static_cast<double>(nbins) * t_abs_max;
  double min_val = -max_val;
  // The threshold can narrow an end but not widen it: with t_min = -1 and a threshold of 4.002 the
  // lower end stays at -1.
  max_val = std::min(t_max, max_val);
  min_val = std::max(t_min, min_val);
  // A threshold below a one-sided tensor's smallest magnitude would cross the ends.
  if (min_val > max_val) return {t_min, t_max};
  return {min_val, max_val};
}

// ---- the entropy score --------------------------------------------------------------------

namespace {

// The bit pattern of the smallest float32 magnitude that counts (at least 0.0001 as a
// double): the patterns of non-negative floats order as their values, so magnitudes sort as
// unsigned integers.
uint32_t first_counted_key() {
  // The float nearest to 0.0001 may lie on either side of the double 0.0001. The loops step to the
  // smallest float that is not below it, so that comparing keys selects the same values as
  // comparing doubles.
  float t = 0.0001f;
  while (static_cast<double>(t) < 0.0001) t = std::nextafter(t, 1.0f);
  while (static_cast<double>(std::nextafter(t, 0.0f)) >= 0.0001) t = std::nextafter(t, 0.0f);
  return std::bit_cast<uint32_t>(t);
}

constexpr uint32_t kInfinityKey = 0x7f800000u;  // above it: NaN, dropped with the zeros

size_t kept_keys(const float* p, int64_t n, uint32_t first, uint32_t* out) {
  size_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Clearing the sign bit gives the magnitude's pattern, so -2 and 2 have the same key.
    const uint32_t k = std::bit_cast<uint32_t>(p[i]) & 0x7fffffffu;
    // Each key is stored before it is known to count, and m moves on only when it does. This
    // avoids a branch per value, but out needs room for all n keys, not just the kept ones.
    out[m] = k;
    m += static_cast<size_t>(k >= first && k <= kInfinityKey);
  }
  return m;
}

#if defined(__x86_64__)
// The same sixteen at a time, the kept keys packed in a register and stored whole (the next
// store writes over the lanes past them; a compressing store to memory is slow on some
// processors).
VEXA_AVX512F_FN size_t kept_keys_avx512(const float* p, int64_t n, uint32_t first, uint32_t* out) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff), lo = _mm512_set1_epi32(static_cast<int>(first)),
                hi = _mm512_set1_epi32(static_cast<int>(kInfinityKey));
  size_t m = 0;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i k = _mm512_and_si512(_mm512_loadu_si512(p + i), magnitude);
    const __mmask16 keep = _mm512_cmpge_epu32_mask(k, lo) & _mm512_cmple_epu32_mask(k, hi);
    // All sixteen lanes are written even if few are kept. That stays inside the buffer, since m is
    // at most i and i + 16 is at most n.
    _mm512_storeu_si512(out + m, _mm512_maskz_compress_epi32(keep, k));
    m += static_cast<size_t>(std::popcount(static_cast<unsigned>(keep)));
  }
  return m + kept_keys(p + i, n - i, first, out + m);
}
#endif

// The keys of the magnitudes of at least 0.0001 of n float32 values, appended in order.
void append_keys(const float* p, int64_t n, std::vector<uint32_t>& keys) {
  static const uint32_t first = first_counted_key();
  const size_t at = keys.size();
  // Makes room for the case where every value is kept, as both forms of kept_keys need. The
  // pointer is taken after this, because resizing may move the storage; the last line cuts the
  // vector back to what was kept.
  keys.resize(at + static_cast<size_t>(n));
  uint32_t* out = keys.data() + at;
#if defined(__x86_64__)
  const size_t m = session::has_avx512f() ? kept_keys_avx512(p, n, first, out) : kept_keys(p, n, first, out);
#else
  const size_t m = kept_keys(p, n, first, out);
#endif
  keys.resize(at + m);
}

// Sorts the n keys (below 2^31) at `keys` ascending: three passes of a least-significant-digit
// radix sort (digits of 11, 11 and 9 bits) through `other` (room for n keys), a pass skipped
// when every key has the same digit; short lists by comparison.
void sort_keys(uint32_t* keys, size_t n, uint32_t* other) {
  if (n < 2048) {
    std::sort(keys, keys + n);
    return;
  }
  constexpr int kShift[3] = {0, 11, 22};
  constexpr uint32_t kMask[3] = {0x7ff, 0x7ff, 0x1ff};
  std::vector<uint32_t> counts(3 * 2048, 0);
  // One reading fills the counts of all three digits, which is possible because moving keys about
  // does not change how often a digit occurs.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = keys[i];
    ++counts[k & 0x7ff];
    ++counts[2048 + ((k >> 11) & 0x7ff)];
    ++counts[4096 + (k >> 22)];
  }
  uint32_t* from = keys;
  uint32_t* to = other;
  for (int d = 0; d < 3; ++d) {
    uint32_t* c = &counts[static_cast<size_t>(d) * 2048];
    if (std::any_of(c, c + kMask[d] + 1, [&](uint32_t x) { return x == n; })) continue;
    uint32_t at = 0;
    // Turns counts into starting places: {2, 0, 3} becomes {0, 2, 2}.
    for (uint32_t b = 0; b <= kMask[d]; ++b) at += std::exchange(c[b], at);
    // Keys are moved in their present order, so those with equal digits keep it. The later passes
    // depend on this, or they would undo the order of the lower digits.
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = from[i];
      to[c[(k >> kShift[d]) & kMask[d]]++] = k;
    }
    std::swap(from, to);
  }
  // After an odd number of passes that were not skipped the sorted keys lie in the second buffer,
  // while callers expect them in keys.
  if (from != keys) std::copy(from, from + n, keys);
}

// sort_keys on the pool: each pass counts the digits of pieces of the keys in parallel and moves
// every piece's keys to its places in parallel, the pieces in order within a digit (the same
// stable pass, the same sorted keys).
void sort_keys_on_pool(uint32_t* keys, size_t n, uint32_t* other) {
  constexpr size_t kPiece = size_t{1} << 18;
  // Below two pieces there is nothing to share out, and the plain sort does the work.
  if (n < 2 * kPiece) {
    sort_keys(keys, n, other);
    return;
  }
  constexpr int kShift[3] = {0, 11, 22};
  constexpr uint32_t kMask[3] = {0x7ff, 0x7ff, 0x1ff};
  const auto pieces = static_cast<int64_t>((n + kPiece - 1) / kPiece);
  std::vector<uint32_t> counts(static_cast<size_t>(pieces) * 2048);
  uint32_t* from = keys;
  uint32_t* to = other;
  for (int d = 0; d < 3; ++d) {
    // Counts are taken afresh in each pass, unlike in sort_keys, because they are kept per piece
    // and moving the keys changes what each piece holds.
    std::fill(counts.begin(), counts.end(), 0u);
    parallel_for(pieces, 1, [&](int64_t b, int64_t e) {
      for (int64_t c = b; c < e; ++c) {
        uint32_t* count = &counts[static_cast<size_t>(c) * 2048];
        const size_t end = std::min(n, static_cast<size_t>(c + 1) * kPiece);
        for (size_t i = static_cast<size_t>(c) * kPiece; i < end; ++i) ++count[(from[i] >> kShift[d]) & kMask[d]];
      }
    });
    // Every key with the same digit: the pass leaves them as they are.
    bool same = false;
    for (uint32_t b = 0; b <= kMask[d] && !same; ++b) {
      size_t total = 0;
      for (int64_t c = 0; c < pieces; ++c) total += counts[static_cast<size_t>(c) * 2048 + b];
      same = total == n;
    }
    if (same) continue;
    // Places run digit by digit, and within a digit piece by piece, which keeps the pass stable.
    // If two pieces hold digit 0 two times and once, and digit 1 once and three times, they start
    // at 0 and 2 for digit 0 and at 3 and 4 for digit 1.
    uint32_t at = 0;
    for (uint32_t b = 0; b <= kMask[d]; ++b)
      for (int64_t c = 0; c < pieces; ++c) at += std::exchange(counts[static_cast<size_t>(c) * 2048 + b], at);
    parallel_for(pieces, 1, [&](int64_t b, int64_t e) {
      for (int64_t c = b; c < e; ++c) {
        // The places given to one piece overlap no other piece's, so the pieces can write to the
        // shared target at the same time.
        uint32_t* place = &counts[static_cast<size_t>(c) * 2048];
        const size_t end = std::min(n, static_cast<size_t>(c + 1) * kPiece);
        for (size_t i = static_cast<size_t>(c) * kPiece; i < end; ++i) {
          const uint32_t k = from[i];
          to[place[(k >> kShift[d]) & kMask[d]]++] = k;
        }
      }
    });
    std::swap(from, to);
  }
  if (from != keys) std::copy(from, from + n, keys);
}

// The Gini coefficient of the kept magnitudes in ascending order, summed in that order;
// `next` hands them out one by one.
template <class Next>
double gini(size_t count, Next&& next) {
  // Each value is weighted by 2i - n - 1 for its rank i from 1, which is right only for ascending
  // input. For {1, 3} the sum is -1 + 3 = 2, and 2 / (2 * 4) gives 0.25; equal values give 0.
  const auto n = static_cast<double>(count);
  double total = 0, sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const double x = next();
    total += x;
    sum += (2.0 * static_cast<double>(i + 1) - n - 1.0) * x;
  }
  // No kept values at all score 0 instead of dividing by zero.
  if (n * total == 0) return 0.0;
  return sum / (n * total);
}

// Keys beyond this many are sorted in runs of this many, which the sum reads merged: the sort
// holds a second buffer of a run's size, not of all the keys (those of a large tensor over
// several samples take as much as the rest of the calibration). The runs are few (a tensor
// of 17 million values over five samples: six), so the smallest head is found by a scan.
constexpr size_t kRunKeys = size_t{16} << 20;

// Reorders the caller's keys. Whether they are sorted whole or in runs, the values reach the sum
// in the same ascending order, so the score is the same to the last bit.
double gini_of_keys(std::vector<uint32_t>& keys) {
  const auto value = [](uint32_t k) { return static_cast<double>(std::bit_cast<float>(k)); };
  const size_t n = keys.size();
  std::vector<uint32_t> other(std::min(n, kRunKeys));
  if (n <= kRunKeys) {
    sort_keys(keys.data(), n, other.data());
    size_t i = 0;
    return gini(n, [&] { return value(keys[i++]); });
  }
  // The runs merged: the smallest head next (equal keys are equal values, in any order).
  std::vector<const uint32_t*> at, end;
  // 40,000,000 keys, for example, make two runs of 16,777,216 and one of 6,445,568. The last run
  // may be short, so its length is worked out apart.
  for (size_t from = 0; from < n; from += kRunKeys) {
    const size_t m = std::min(kRunKeys, n - from);
    sort_keys(keys.data() + from, m, other.data());
    at.push_back(keys.data() + from);
    end.push_back(keys.data() + from + m);
  }
  // Gives the scratch buffer back before the merge, which has no use for it; clear() would keep
  // the storage.
  std::vector<uint32_t>().swap(other);
  return gini(n, [&] {
    size_t best = 0;
    for (size_t r = 1; r < at.size(); ++r)
      if (*at[r] < *at[best]) best = r;
    const uint32_t k = *at[best]++;
    // A run is dropped as soon as it is used up, so every remaining head can be read at the next
    // call. The list becomes empty only after the last of the n calls.
    if (at[best] == end[best]) {
      at.erase(at.begin() + static_cast<std::ptrdiff_t>(best));
      end.erase(end.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return value(k);
  });
}

double entropy_of_float32(std::span<const Array> tensors) {
  std::vector<uint32_t> keys;
  size_t n = 0;
  for (const Array& t : tensors) n += static_cast<size_t>(t.size());
  // Reserving for every value up front keeps the resizing in append_keys from moving the keys
  // gathered so far.
  keys.reserve(n);
  for (const Array& t : tensors) append_keys(t.data<float>(), t.size(), keys);
  return gini_of_keys(keys);
}

// Keys read back from a spilled run at a time.
constexpr size_t kReadKeys = size_t{64} << 10;

}  // namespace

// The file of a tensor's spilled runs (already removed from its folder) and where each run
// lies in it.
struct EntropyKeys::Spill {
  // Serves as the template that mkostemp fills in, and later in error messages; the file is
  // reached through fd alone.
  std::string path;
  int fd = -1;
  std::vector<std::pair<uint64_t, size_t>> runs;  // first key, keys
  uint64_t keys = 0;                              // written
  ~Spill() {
    if (fd >= 0) ::close(fd);
  }
};

// These are defined after Spill because destroying or moving the pointer to it may need the
// complete type.
EntropyKeys::EntropyKeys() = default;
// A run holds at least one key, since add would make no progress with a run size of 0.
EntropyKeys::EntropyKeys(size_t run_keys) : run_keys_(std::max<size_t>(run_keys, 1)) {}
EntropyKeys::~EntropyKeys() = default;
EntropyKeys::EntropyKeys(EntropyKeys&&) noexcept = default;
EntropyKeys& EntropyKeys::operator=(EntropyKeys&&) noexcept = default;

// Must come before the first float32 tensor is added. Once spilling is on, a further call changes
// nothing, whatever folder it names.
void EntropyKeys::spill_to(const std::string& folder) {
  if (spill_) return;
  if (!keys_.empty() || !float32_.empty()) fail("The entropy keys are spilled before any is added");
  auto spill = std::make_unique<Spill>();
  spill->path = path_join(folder, "entropy-keys-XXXXXX");
  // mkostemp writes the final name over the XXXXXX in place, and O_CLOEXEC keeps the descriptor
  // out of programs the process starts.
  spill->fd = ::mkostemp(spill->path.data(), O_CLOEXEC);
  if (spill->fd < 0) fail("{}", write_failure_text(spill->path, errno));
  ::unlink(spill->path.c_str());  // the descriptor holds it until the score
  std::vector<uint32_t>().swap(keys_);
  // Set last, so a failure above leaves the object keeping its keys in memory, and the local
  // pointer closes any open file.
  spill_ = std::move(spill);
}

// The keys in memory, a full run, sorted and written after the runs before.
void EntropyKeys::spill_run() {
  sort_keys_on_pool(keys_.data(), keys_.size(), std::make_unique_for_overwrite<uint32_t[]>(keys_.size()).get());
  const auto* p = reinterpret_cast<const char*>(keys_.data());
  size_t left = keys_.size() * sizeof(uint32_t);
  // Runs lie one after another without gaps, so the number of keys written so far gives the place
  // of the next.
  auto at = static_cast<off_t>(spill_->keys * sizeof(uint32_t));
  while (left > 0) {
    // pwrite may take only part of the data, so the loop goes on from where it stopped; a call
    // interrupted by a signal is simply made again.
    const ssize_t n = ::pwrite(spill_->fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("{}", write_failure_text(spill_->path, errno, static_cast<uint64_t>(at) + left));
    if (n == 0) fail("{}", write_failure_text(spill_->path, "no byte was written", static_cast<uint64_t>(at) + left));
    p += n, at += n, left -= static_cast<size_t>(n);
  }
  // The run's first key is the total before this run, so it has to be recorded before the total
  // grows. Neither changes if a write failed.
  spill_->runs.emplace_back(spill_->keys, keys_.size());
  spill_->keys += keys_.size();
  // Keeps the storage, which the next run fills again.
  keys_.clear();
}

// Takes in one tensor, or one sample of it, for the score. float32 values are reduced to their
// keys at once and only the shape is kept; other types are held as arrays until cal_entropy reads
// them.
void EntropyKeys::add(const Array& a, const Shape& shape) {
  if (a.dtype() != DType::float32) {
    arrays_.push_back(a.reshape(shape));
    return;
  }
  if (!spill_) {
    append_keys(a.data<float>(), a.size(), keys_);
  } else {
    // A piece at a time, at most the room left in the run: a kept key per value at most.
    keys_.reserve(run_keys_);
    const float* p = a.data<float>();
    for (int64_t left = a.size(); left > 0;) {
      // With runs of 100 keys, 90 held and 25 values to add, the first piece is 10 values. If all
      // are kept the run is written and 15 values follow; if 4 are kept, the next piece is 6. A
      // full run is written at once, so there is room for at least one value.
      const auto n = static_cast<int64_t>(std::min<size_t>(static_cast<size_t>(left), run_keys_ - keys_.size()));
      append_keys(p, n, keys_);
      p += n, left -= n;
      if (keys_.size() == run_keys_) spill_run();
    }
  }
  float32_.push_back(shape.empty() ? Shape{1} : shape);  // rank 0 counts as (1,)
}

// The spilled runs and the keys in memory merged, read through a buffer per run.
double EntropyKeys::score_spilled() {
  // at and end point into the run's own buffer, or into keys_ for the run in memory. Moving a Run
  // keeps them valid, because a moved vector hands over its storage; a copy would point into the
  // old buffer.
  struct Run {
    std::vector<uint32_t> buffer;
    const uint32_t* at = nullptr;
    const uint32_t* end = nullptr;
    uint64_t next = 0, left = 0;  // of the file: the next key to read, the keys not read yet
  };
  const Spill& spill = *spill_;
  const auto read = [&](Run& r) {
    // At most 65,536 keys per run are in memory at a time, so the cost grows with the number of
    // runs and not with their length.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(r.left, kReadKeys));
    r.buffer.resize(n);
    auto* p = reinterpret_cast<char*>(r.buffer.data());
    size_t want = n * sizeof(uint32_t);
    auto at = static_cast<off_t>(r.next * sizeof(uint32_t));
    while (want > 0) {
      const ssize_t got = ::pread(spill.fd, p, want, at);
      if (got < 0 && errno == EINTR) continue;
      // Reading nothing before the run is complete means the file is shorter than what was
      // recorded, and this is reported as a failure like any read error.
      if (got <= 0)
        fail("cannot read the toolkit's temporary file '{}' back: {}", spill.path,
             got < 0 ? std::strerror(errno) : "it ends early");
      p += got, at += got, want -= static_cast<size_t>(got);
    }
    r.next += n, r.left -= n;
    r.at = r.buffer.data();
    r.end = r.at + n;
  };
  // The extra place at the back is for the keys that never filled a run.
  std::vector<Run> runs(spill.runs.size() + (keys_.empty() ? 0 : 1));
  for (size_t i = 0; i < spill.runs.size(); ++i) {
    runs[i].next = spill.runs[i].first;
    runs[i].left = spill.runs[i].second;
    read(runs[i]);
  }
  sort_keys(keys_.data(), keys_.size(), std::make_unique_for_overwrite<uint32_t[]>(keys_.size()).get());
  // left stays 0 for the run in memory, so the merge drops it when it is used up and does not try
  // to refill it from the file.
  if (!keys_.empty()) runs.back().at = keys_.data(), runs.back().end = keys_.data() + keys_.size();
  std::erase_if(runs, [](const Run& r) { return r.at == r.end; });
  const auto value = [](uint32_t k) { return static_cast<double>(std::bit_cast<float>(k)); };
  // The smallest head next (equal keys are equal values, in any order).
  return gini(static_cast<size_t>(spill.keys) + keys_.size(), [&] {
    size_t best = 0;
    for (size_t r = 1; r < runs.size(); ++r)
      if (*runs[r].at < *runs[best].at) best = r;
    Run& r = runs[best];
    // The key is copied out before the refill below, which overwrites the buffer it came from.
    const uint32_t k = *r.at++;
    if (r.at == r.end) {
      if (r.left > 0)
        read(r);
      else
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return value(k);
  });
}

// Gives the score and empties the object. The tensors added must be all float32 or none of them,
// since the two kinds are held apart and scored by different paths.
double EntropyKeys::score() {
  if (!arrays_.empty()) {
    if (!float32_.empty())
      fail("The entropy score takes the values of one tensor in one type, not float32 and {}",
           dtype_name(arrays_[0].dtype()));
    const double s = cal_entropy(arrays_);
    arrays_.clear();
    return s;
  }
  // The trailing axes must agree, as for the joined arrays.
  for (size_t i = 1; i < float32_.size(); ++i)
    if (!std::equal(float32_[i].begin() + 1, float32_[i].end(), float32_[0].begin() + 1, float32_[0].end()))
      fail(
          "all the input array dimensions except for the concatenation axis must match exactly, but {} and {} "
          "differ",
          shape_str(Shape(float32_[0].begin() + 1, float32_[0].end())),
          shape_str(Shape(float32_[i].begin() + 1, float32_[i].end())));
  // If spilling was on but no run ever filled, all keys are still in memory and the ordinary path
  // scores them.
  const double s = spill_ && !spill_->runs.empty() ? score_spilled() : gini_of_keys(keys_);
  std::vector<uint32_t>().swap(keys_);  // their storage goes with them
  float32_.clear();
  // Closes the file, which frees its disk space because its name is already gone. Tensors added
  // after this stay in memory until spill_to is called again.
  spill_.reset();
  return s;
}

// The score of several tensors taken as one: the Gini coefficient of all magnitudes of at least
// 0.0001. The order of the tensors does not matter, as their values are sorted together. No
// tensors, or none with a value that counts, score 0.
double cal_entropy(std::span<const Array> tensors) {
  // Joined along the first axis: the trailing axes must agree (rank 0 counts as (1,)).
  std::optional<Shape> trailing;
  bool float32 = true;
  for (const Array& t : tensors) {
    const Shape s = t.ndim() == 0 ? Shape{1} : t.shape();
    const Shape tail(s.begin() + 1, s.end());
    if (trailing && *trailing != tail)
      fail(
          "all the input array dimensions except for the concatenation axis must match exactly, but {} and {} "
          "differ",
          shape_str(Shape(trailing->begin(), trailing->end())), shape_str(tail));
    trailing = tail;
    float32 = float32 && t.dtype() == DType::float32;
  }
  // The path by keys serves only when every tensor is float32; a single one of another type sends
  // all of them through doubles.
  if (float32) return entropy_of_float32(tensors);
  std::vector<double> data;
  for (const Array& t : tensors)
    for_each_value(t, [&](double x) {
      x = std::fabs(x);
      if (x >= 0.0001) data.push_back(x);  // NaN fails the test and is dropped with the zeros
    });
  std::sort(data.begin(), data.end());
  size_t i = 0;
  return gini(data.size(), [&] { return data[i++]; });
}

// Scores each entry of the first axis by itself, for example each channel of a weight, and gives
// one number per row.
std::vector<double> cal_entropy_rows(const Array& a) {
  if (a.ndim() == 0) fail("The entropy of the rows of a scalar has no rows");
  const int64_t rows = a.shape()[0];
  std::vector<double> out(static_cast<size_t>(rows), 0.0);
  // Returns before the division by rows below.
  if (rows == 0) return out;
  const int64_t row = a.size() / rows;
  if (a.dtype() != DType::float32) {
    for (int64_t r = 0; r < rows; ++r) {
      const Array s = slice(a, {r}, {r + 1}, {0});
      out[static_cast<size_t>(r)] = cal_entropy(std::span(&s, 1));
    }
    return out;
  }
  const float* p = a.data<float>();
  // Rows are handed out in groups of about 65,536 values: rows of 1000 values go 65 at a time,
  // longer ones singly. The inner maximum guards the division when rows are empty.
  kPool(rows, std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(row, 1)), [&](int64_t r0, int64_t r1) {
    // Each task has its own key buffer and reuses it from row to row.
    std::vector<uint32_t> keys;
    for (int64_t r = r0; r < r1; ++r) {
      keys.clear();
      append_keys(p + r * row, row, keys);
      out[static_cast<size_t>(r)] = gini_of_keys(keys);
    }
  });
  return out;
}

// ---- the reference search -----------------------------------------------------------------

std::vector<double> compute_distribution(std::span<const double> data, int64_t n) {
  // Treats data as rows of n and gives every non-zero entry of a row the row's total spread over
  // its non-zero entries, rounded down. The row {4, 0, 3} has a total of 7 over 2 entries and
  // becomes {3, 0, 3}.
  if (n < 1 || data.size() % static_cast<size_t>(n) != 0)
    fail("cannot reshape array of size {} into rows of {}", data.size(), n);
  std::vector<double> out(data.size(), 0.0);
  for (size_t r = 0; r < data.size(); r += static_cast<size_t>(n)) {
    double total = 0;
    int64_t nonzero = 0;
    for (size_t k = r; k < r + static_cast<size_t>(n); ++k) total += data[k], nonzero += data[k] != 0;
    if (nonzero == 0) nonzero = 1;
    for (size_t k = r; k < r + static_cast<size_t>(n); ++k)
      out[k] = data[k] == 0 ? 0.0 : std::floor(total / static_cast<double>(nonzero));
  }
  return out;
}

int64_t reference_kl_start(int64_t nbins, int64_t bit_width) {
  if (bit_width < 1 || bit_width > 62) fail("cannot reshape: bit width {} gives no quantised levels", bit_width);
  const int64_t qnt_nbins = int64_t{1} << (bit_width - 1);
  // The smallest window tried is 128 bins, or the number of quantised levels when that is larger:
  // 8 bits start at 128 and 10 bits at 512. There must be more bins than that, or no window is
  // left to try.
  const int64_t start = std::min(std::max<int64_t>(128, qnt_nbins), nbins);
  if (start >= nbins) fail(logged, "kl_divergence error, please contact QZ for help.");
  return start;
}

// Entry k of the result belongs to a window of start + k bins. Each window is compared with the
// same window reduced to the quantised levels and spread out again.
std::vector<double> reference_kl_divergences(const std::vector<int64_t>& hist, int64_t bit_width) {
  const auto nbins = static_cast<int64_t>(hist.size());
  const int64_t start = reference_kl_start(nbins, bit_width);
  const int64_t qnt_nbins = int64_t{1} << (bit_width - 1);
  std::vector<double> out;
  out.reserve(static_cast<size_t>(nbins - start));
  std::vector<double> zp, hp;
  for (int64_t i = start; i < nbins; ++i) {
    hp.assign(hist.begin(), hist.begin() + i);
    zp = hp;
    // The counts beyond the window are added to the last bin of the reference, as clipping would
    // do, while hp keeps the plain counts for the quantised side.
    zp.back() += static_cast<double>(std::accumulate(hist.begin() + i, hist.end(), int64_t{0}));
    // The window rarely divides evenly, so the first mods levels take one bin more. For 130 bins
    // and 128 levels, slots is 1 and mods is 2: the first 4 bins go in pairs and the other 126
    // singly, 128 levels in all.
    const int64_t mods = i % qnt_nbins, slots = i / qnt_nbins;
    std::vector<double> q;
    if (mods > 0) {
      const size_t head = static_cast<size_t>((slots + 1) * mods);
      q = compute_distribution(std::span(hp).first(head), slots + 1);
      const std::vector<double> b = compute_distribution(std::span(hp).subspan(head), slots);
      q.insert(q.end(), b.begin(), b.end());
    } else {
      q = compute_distribution(hp, slots);
    }
    const double sq = std::accumulate(q.begin(), q.end(), 0.0);
    for (double& x : q) {
      x /= sq;
      // An empty bin opposite a filled one would make kl_entropy infinite, so it gets a tiny
      // share. The slight change of the sum does no harm, as kl_entropy scales q again.
      if (x == 0) x = 1e-10;
    }
    out.push_back(kl_entropy(zp, q));
  }
  return out;
}

std::pair<double, int64_t> reference_kl_choice(std::span<const double> divergences, int64_t start) {
  double min_divergence = std::numeric_limits<double>::infinity();
  int64_t min_id = -1;
  for (size_t k = 0; k < divergences.size(); ++k) {
    const double divergence = divergences[k];
    // Divergences of exactly 0 and NaN are passed over, and >= lets a later window win a tie,
    // which is the wider one. If none qualifies the result is infinity and -1.
    if (divergence > 0 && min_divergence >= divergence) {
      min_divergence = divergence;
      min_id = start + static_cast<int64_t>(k);
    }
  }
  return {min_divergence, min_id};
}

KlRange compute_kl_divergence(const Array& tensor, int64_t nbins, int64_t bit_width, double threshold,
                              const std::optional<std::string>& name) {
  const MinMax real = array_min_max(tensor);
  // NaN anywhere reaches real.min, so one test finds it. A constant tensor has no range to search
  // and is refused here, while the threshold functions return its range.
  if (std::isnan(real.min) || isclose(real.min, real.max))
    fail(logged, "Calibration data is not valid in tensor({}), please change the input sample.",
         name ? *name : std::string("?"));
  std::vector<double> abs_t = values_of(tensor);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double& x : abs_t) {
    x = std::fabs(x);
    if (x < 0.0001) x = 0;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  std::vector<int64_t> hist = histogram(Array::from_vector(abs_t), nbins, lo, hi);
  // Removes the lowest bin, where the magnitudes set to 0 above are counted, so that they do not
  // weigh in the divergences.
  hist[0] = 0;
  const int64_t start = reference_kl_start(nbins, bit_width);
  const auto [min_divergence, min_id] = reference_kl_choice(reference_kl_divergences(hist, bit_width), start);
  KlRange r;
  r.min_divergence = min_divergence;
  float mn = static_cast<float>(real.min), mx = static_cast<float>(real.max);
  // When no window was chosen the divergence is infinite, so this fails for a finite threshold and
  // the id of -1 is not used; the measured range then stands.
  if (min_divergence < threshold) {
    const double bin_width = (hi - lo) / static_cast<double>(nbins);
    const double t = (static_cast<double>(min_id) + 0.5) * bin_width;
    // Taking the tighter end on each side means that the search can only narrow the measured
    // range.
    mx = std::min(mx, static_cast<float>(t));
    mn = std::max(mn, static_cast<float>(-t));
  }
  r.min_val = Array::from_vector(std::vector<float>{mn});
  r.max_val = Array::from_vector(std::vector<float>{mx});
  return r;
}

// ---- the histogram search -----------------------------------------------------------------

Array smooth_distribution(const Array& p, double eps) {
  // Gives each empty bin eps and takes the same total evenly from the filled ones. With eps 0.01,
  // {0, 2, 2} becomes {0.01, 1.995, 1.995}, and the sum stays 4.
  const std::vector<double> v = values_of(p);
  int64_t n_zeros = 0;
  for (double x : v) n_zeros += x == 0;
  const int64_t n_nonzeros = static_cast<int64_t>(v.size()) - n_zeros;
  // All bins empty leaves nothing to take from and would divide by zero, so the input is returned
  // as it is.
  if (n_nonzeros == 0) return p;
  const double eps1 = eps * static_cast<double>(n_zeros) / static_cast<double>(n_nonzeros);
  if (!(eps1 < 1.0)) fail("n_zeros={}, n_nonzeros={}, eps1={:.6f}", n_zeros, n_nonzeros, eps1);
  Array hist(DType::float32, p.shape());
  float* h = hist.mutable_data<float>();
  const auto fe = static_cast<float>(eps), fe1 = static_cast<float>(-eps1);
  int64_t bad = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    h[i] = static_cast<float>(v[i]) + (v[i] == 0 ? fe : fe1);
    // The negated test counts NaN as well as bins that the subtraction brought to 0 or below. Any
    // such bin fails the call, because kl_entropy needs positive entries.
    bad += !(h[i] > 0);
  }
  if (bad != 0) fail("_smooth_distribution: {} bin(s) at or below 0 after smoothing", bad);
  return hist;
}

// Searches the range with the divergences worked out here and not by a kernel. It measures the
// minimum and maximum itself, and returns them when the tensor is nearly constant or the best
// divergence is not below 0.1.
std::pair<double, double> threshold_distribution(const Array& tensor, int64_t nbins, int64_t bit_width) {
  const MinMax mm = array_min_max(tensor);
  if (isclose(mm.min, mm.max)) return {mm.min, mm.max};
  const double abs_max = std::max(std::fabs(mm.min), std::fabs(mm.max));
  const std::vector<int64_t> full = histogram(tensor, nbins, 0.0, abs_max, true);
  if (bit_width < 1 || bit_width > 31) fail("The KL threshold search takes bit widths of 1 to 31, not {}", bit_width);
  const int64_t target_bin = int64_t{1} << (bit_width - 1);
  const int64_t length = nbins - 1;
  if (length - target_bin < 0) fail("negative dimensions are not allowed");
  std::vector<float> distribution(static_cast<size_t>(length));
  for (int64_t k = 0; k < length; ++k) distribution[static_cast<size_t>(k)] = static_cast<float>(full[k + 1]);
  const std::vector<double> kl_divergence = histogram_kl_divergences(distribution, target_bin);
  const int64_t best = argmin(kl_divergence);
  if (!(kl_divergence[static_cast<size_t>(best)] < 0.1)) return {mm.min, mm.max};
  // Position 0 in the list stands for the smallest window of target_bin bins, so adding target_bin
  // turns a position into a window size.
  return histogram_kl_range(best + target_bin, abs_max, nbins, bit_width, mm.min, mm.max);
}

std::vector<double> histogram_kl_divergences(const std::vector<float>& distribution, int64_t target_bin) {
  const auto length = static_cast<int64_t>(distribution.size());
  if (length - target_bin < 0) fail("negative dimensions are not allowed");
  // Holds what lies beyond the current window, at first everything from target_bin on. Carrying it
  // along saves summing the tail again for each window.
  double threshold_sum = 0;
  for (int64_t k = target_bin; k < length; ++k) threshold_sum += distribution[static_cast<size_t>(k)];
  std::vector<double> kl_divergence(static_cast<size_t>(length - target_bin), 0.0);

  Array p_arr(DType::float32, {0}), q_arr(DType::float32, {0});
  std::vector<int64_t> quantized_bins(static_cast<size_t>(target_bin));
  for (int64_t threshold = target_bin; threshold < length; ++threshold) {
    const auto len = static_cast<size_t>(threshold);
    p_arr = Array(DType::float32, {threshold});
    float* p = p_arr.mutable_data<float>();
    std::copy_n(distribution.begin(), len, p);
    // The tail goes into the window's last bin first, and only then is the bin that the next
    // window takes in subtracted; the other order would lose that bin here.
    p[len - 1] = static_cast<float>(static_cast<double>(p[len - 1]) + threshold_sum);
    threshold_sum -= distribution[len];
    // The last group takes the remainder. With a window of 300 bins and 128 targets, merged is 2:
    // groups 0 to 126 have 2 bins each and the last has bins 254 to 299, which is 46.
    const int64_t merged = threshold / target_bin;
    for (int64_t i = 0; i < target_bin; ++i) {
      double s = 0;
      for (int64_t k = i * merged; k < (i + 1) * merged; ++k) s += distribution[static_cast<size_t>(k)];
      quantized_bins[static_cast<size_t>(i)] = static_cast<int64_t>(s);
    }
    {
      double rest = 0;
      for (int64_t k = target_bin * merged; k < threshold; ++k) rest += distribution[static_cast<size_t>(k)];
      quantized_bins.back() += static_cast<int64_t>(rest);
    }
    q_arr = Array(DType::float32, {threshold});
    float* q = q_arr.mutable_data<float>();
    for (int64_t i = 0; i < target_bin; ++i) {
      const int64_t b = i * merged, e = i == target_bin - 1 ? threshold : (i + 1) * merged;
      // Counts the bins filled in p, which includes the folded tail, while the group's total comes
      // from the plain distribution. The total is then shared among the filled bins only.
      int64_t norm = 0;
      for (int64_t k = b; k < e; ++k) norm += p[k] != 0;
      if (norm == 0) continue;
      const auto v =
          static_cast<float>(static_cast<double>(quantized_bins[static_cast<size_t>(i)]) / static_cast<double>(norm));
      for (int64_t k = b; k < e; ++k) q[k] = v;
    }
    // Both sides are smoothed so that no bin of q is empty where p is filled, which would make the
    // divergence infinite.
    const std::vector<double> ps = values_of(smooth_distribution(p_arr)), qs = values_of(smooth_distribution(q_arr));
    kl_divergence[static_cast<size_t>(threshold - target_bin)] = kl_entropy(ps, qs);
  }
  return kl_divergence;
}

std::pair<double, double> histogram_kl_range(int64_t window, double abs_max, int64_t nbins, int64_t bit_width,
                                             double t_min, double t_max) {
  const double interval = abs_max / static_cast<double>(nbins);
  const double t = (static_cast<double>(window) + 0.5) * interval;
  // The threshold maps to level 127, whatever the bit width, and the ends lie at half the number
  // of levels. A window of 1024, 2048 bins and a largest magnitude of 8 give t = 4.002; at 8 bits
  // the ends are 128 / 127 of that, about 4.033, before they are held to the measured range.
  const double scale = t / 127;
  const double half = std::ldexp(1.0, static_cast<int>(bit_width)) / 2;
  return {std::max(t_min, -scale * half), std::min(t_max, scale * half)};
}

}  // namespace vexa
