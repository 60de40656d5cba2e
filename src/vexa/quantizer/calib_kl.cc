// "kl_divergence": the record takes the threshold that keeps the distribution of the
// values' magnitudes closest (in KL divergence) to its quantised form.
#include "support/array_math.h"
#include "support/thread_pool.h"
#include "vexa/quantizer/calibrator.h"
#include "vexa/quantizer/kl_search.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

CalibRange kl_range(std::span<const Array> values, int64_t nbins) {
  if (values.size() == 1) {
    // The caller's array is searched as it is and never written.
    const Extremes e = min_max(values[0], kPool);
    const auto [lo, hi] = threshold_distribution_opt(values[0], e.min, e.max, nbins, 8, false, native_calc_kl);
    return {lo, hi, e.min, e.max};
  }
  // One joined temporary, which the search may overwrite with its magnitudes; a value of
  // rank 0 (a scalar activation) joins as one element.
  std::vector<Array> parts(values.begin(), values.end());
  for (Array& a : parts)
    if (a.ndim() == 0) a = a.reshape({1});
  Array joined = concat(parts, 0, kPool);
  const Extremes e = min_max(joined, kPool);
  const auto [lo, hi] = threshold_distribution_opt(std::move(joined), e.min, e.max, nbins, 8, true, native_calc_kl);
  return {lo, hi, e.min, e.max};
}

std::optional<int64_t> KlSearchCalibrator::magnitude_bins(double lo, double hi) const {
  if (isclose(lo, hi)) return std::nullopt;
  check_kl_search(nbins_, 8);
  return nbins_;
}

CalibRange KlSearchCalibrator::range_of_counts(std::string_view, double lo, double hi,
                                               std::span<const int64_t> counts) const {
  if (counts.empty()) return {lo, hi, lo, hi};
  const auto [clo, chi] = threshold_of_counts(counts, lo, hi, 8, native_calc_kl);
  return {clo, chi, lo, hi};
}

int64_t kl_bins(const QuantParam& param) {
  if (!param.qnbins) fail(logged, "The quantisation settings name no 'qnbins' for the KL threshold search!");
  return *param.qnbins;
}

template <>
CalibratorEntry calibrator_entry<QuantAlgorithm::kl_divergence>() {
  return {"the clipping threshold whose quantised distribution is closest to the values' in KL divergence",
          [](const QuantParam& param) -> std::unique_ptr<Calibrator> {
            return std::make_unique<KlSearchCalibrator>(kl_bins(param));
          }};
}

}  // namespace vexa
