// KL-divergence threshold searches and the distribution entropy score, with the numpy and
// SciPy semantics they rest on (histogram, isclose, argmin, entropy). The Quantizer's
// methods of the same names forward here; the kernel search is a parameter so that its
// answers can be given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/array.h"

namespace vexa {

// numpy's isclose with its default tolerances: |a - b| <= 1e-08 + 1e-05 * |b|.
bool isclose(double a, double b);

// numpy's histogram of the values (their magnitudes with `magnitudes`) in `nbins` equal
// bins over [lo, hi]: each bin half-open but the last, which holds `hi`; values outside
// the range are not counted; a range of zero width is widened to [lo - 0.5, hi + 0.5].
// A range that is not finite, or nbins below 1, throws ValueError.
std::vector<int64_t> histogram(const Array& values, int64_t nbins, double lo, double hi, bool magnitudes = false);

// numpy's argmin: the first minimum, a NaN (the first one) counting as the minimum. An
// empty span throws ValueError.
int64_t argmin(std::span<const double> v);

// SciPy's stats.entropy(p, q): both normalised to unit sum, sum of p ln(p / q) (natural
// log), a term with p 0 counting 0 and one with q 0 and p not infinity. Unequal lengths
// throw ValueError.
double kl_entropy(std::span<const double> p, std::span<const double> q);

// The kernel search over a histogram: {smallest divergence, index of the threshold bin}.
struct KlAnswer {
  double min_kl = 0;
  int64_t min_id = 0;
};
using KlKernel = std::function<KlAnswer(const Array& distribution, int32_t target_bin)>;
// The kernel library's search (nativeops2.calc_kl).
KlAnswer native_calc_kl(const Array& distribution, int32_t target_bin);

// The calibration's search: the magnitudes counted into `nbins` bins over [0, largest
// magnitude], the first bin dropped, the kernel's threshold accepted below a divergence of
// 0.1 and the range clipped to it symmetrically. A nearly constant range comes back
// unchanged without a kernel call; so does a clipped range whose ends would cross. With
// `can_write` the magnitudes are written into `tensor`'s buffer.
std::pair<double, double> threshold_distribution_opt(Array tensor, double t_min, double t_max, int64_t nbins,
                                                     int64_t bit_width, bool can_write, const KlKernel& kernel);
// Its settings check (at least 2 bins, bit widths 1 to 31), and its steps after the
// histogram: the range from the counts of the magnitudes in counts.size() bins over
// [0, largest magnitude of t_min and t_max], the extremes not nearly equal.
void check_kl_search(int64_t nbins, int64_t bit_width);
std::pair<double, double> threshold_of_counts(std::span<const int64_t> counts, double t_min, double t_max,
                                              int64_t bit_width, const KlKernel& kernel);

// The Gini coefficient of the magnitudes of at least 0.0001 of the arrays joined along
// their first axis (a rank-0 array counts as one element); 0 when none is left. The
// magnitudes are summed in ascending order.
double cal_entropy(std::span<const Array> tensors);
// cal_entropy of each slice of `a` along its first axis, a[r:r+1] (the rows in parallel).
std::vector<double> cal_entropy_rows(const Array& a);

// The arrays of one cal_entropy call taken one at a time, as a run makes them, without
// holding them: float32 values leave only the keys of the magnitudes that count (4 bytes
// each); values of another type are held as they are.
//
// Spilled (spill_to), the float32 keys are sorted in runs as they come, and each full run is
// written to a file of the toolkit's temporary folder, made and removed at once (its
// descriptor alone holds it, so that nothing is left on any path); score() reads the runs
// back merged through small buffers. The keys then hold at most one run in memory, and a
// run's sort a buffer of its size while it lasts. The score is the same bits either way.
class EntropyKeys {
 public:
  EntropyKeys();
  // `run_keys`: the most keys of a spilled run (tests make it small).
  explicit EntropyKeys(size_t run_keys);
  ~EntropyKeys();
  EntropyKeys(EntropyKeys&&) noexcept;
  EntropyKeys& operator=(EntropyKeys&&) noexcept;

  void add(const Array& a) { add(a, a.shape()); }
  // The elements of `a`, in whatever order it holds them, as an array of `shape`.
  void add(const Array& a, const Shape& shape);
  // Room for the keys of n float32 elements.
  void reserve(size_t n) { keys_.reserve(n); }
  // The float32 keys from now on spilled to a file in `folder` (before any is added).
  void spill_to(const std::string& folder);
  bool spilled() const { return spill_ != nullptr; }
  // cal_entropy of the arrays added, in their order; the keys are released.
  double score();
  // The bytes the keys hold in memory.
  int64_t bytes() const { return static_cast<int64_t>(keys_.size() * sizeof(uint32_t)); }

  // The most keys of a spilled run, and the most bytes spilled keys hold at once: a run and
  // its sort's buffer.
  static constexpr size_t kSpilledRunKeys = size_t{8} << 20;
  static constexpr int64_t kSpilledBytes = 2 * static_cast<int64_t>(kSpilledRunKeys * sizeof(uint32_t));

 private:
  struct Spill;
  void spill_run();
  double score_spilled();

  std::vector<uint32_t> keys_;
  std::vector<Shape> float32_;  // the shapes of the float32 arrays added
  std::vector<Array> arrays_;   // the arrays of another type
  size_t run_keys_ = kSpilledRunKeys;
  std::unique_ptr<Spill> spill_;
};

// The reference search: {lower, upper} as one-element float32 arrays and the smallest
// qualifying divergence (infinity when none). `name` fills the message of a nearly
// constant tensor.
struct KlRange {
  Array min_val;
  Array max_val;
  double min_divergence = 0;
};
KlRange compute_kl_divergence(const Array& tensor, int64_t nbins = 2048, int64_t bit_width = 8, double threshold = 0.1,
                              const std::optional<std::string>& name = std::nullopt);
// Its steps over the histogram of magnitudes (bin 0 already emptied): the first candidate,
// min(max(128, 2^(bit_width - 1)), nbins), which must lie below nbins; the divergence of every
// candidate count of kept bins, from that one to nbins - 1; and the choice among them, the
// smallest divergence above 0, the larger candidate of equal ones ({infinity, -1} when none
// qualifies).
int64_t reference_kl_start(int64_t nbins, int64_t bit_width);
std::vector<double> reference_kl_divergences(const std::vector<int64_t>& hist, int64_t bit_width);
std::pair<double, int64_t> reference_kl_choice(std::span<const double> divergences, int64_t start);
// Its quantised groups: rows of `n` counts, each non-zero count replaced by the floor of
// the row's total over its number of non-zero counts. A length not a multiple of `n`
// throws ValueError.
std::vector<double> compute_distribution(std::span<const double> data, int64_t n);

// The histogram search: every window of 2^(bit_width - 1) bins and more, the divergence of
// the smoothed reference and re-expanded distributions, the first smallest one below 0.1
// giving the symmetric range.
std::pair<double, double> threshold_distribution(const Array& tensor, int64_t nbins = 2048, int64_t bit_width = 8);
// Its steps: the divergence of every window of target_bin to length - 1 bins of the
// distribution (the histogram without its first bin), at index window - target_bin; and the
// range of a winning window of `window` bins, +-(window + 0.5) x abs_max / nbins x
// 2^bit_width / 2 / 127, limited by the tensor's [t_min, t_max].
std::vector<double> histogram_kl_divergences(const std::vector<float>& distribution, int64_t target_bin);
std::pair<double, double> histogram_kl_range(int64_t window, double abs_max, int64_t nbins, int64_t bit_width,
                                             double t_min, double t_max);

// Every zero bin given `eps`, the same mass taken off the non-zero bins in equal parts, as
// float32; an all-zero (or empty) array comes back as it is. The checks always run: an
// eps1 of 1 or more, and a bin left at or below 0, throw ValueError.
Array smooth_distribution(const Array& p, double eps = 0.0001);

}  // namespace vexa
