// "kl_divergence": the record takes the threshold that keeps the distribution of the
// values' magnitudes closest (in KL divergence) to its quantised form.
#include "support/array_math.h"
#include "support/thread_pool.h"
#include "vexa/quantizer/calibrator.h"
#include "vexa/quantizer/kl_search.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

class KlCalibrator final : public Calibrator {
 public:
  explicit KlCalibrator(int64_t nbins) : nbins_(nbins) {}
  bool whole_dataset() const override { return true; }
  CalibRange range(std::string_view, std::span<const Array> values) const override { return kl_range(values, nbins_); }

 private:
  int64_t nbins_;
};

}  // namespace

CalibRange kl_range(std::span<const Array> values, int64_t nbins) {
  if (values.size() == 1) {
    // The caller's array is searched as it is and never written.
    const Extremes e = min_max(values[0], kPool);
    const auto [lo, hi] = threshold_distribution_opt(values[0], e.min, e.max, nbins, 8, false, native_calc_kl);
    return {lo, hi, e.min, e.max};
  }
  // One joined temporary, which the search may overwrite with its magnitudes.
  Array joined = concat(std::vector<Array>(values.begin(), values.end()), 0, kPool);
  const Extremes e = min_max(joined, kPool);
  const auto [lo, hi] = threshold_distribution_opt(std::move(joined), e.min, e.max, nbins, 8, true, native_calc_kl);
  return {lo, hi, e.min, e.max};
}

int64_t kl_bins(const QuantParam& param) {
  if (!param.qnbins) fail(logged, "The quantisation settings name no 'qnbins' for the KL threshold search!");
  return *param.qnbins;
}

template <>
CalibratorEntry calibrator_entry<QuantAlgorithm::kl_divergence>() {
  return {"the clipping threshold whose quantised distribution is closest to the values' in KL divergence",
          [](const QuantParam& param) -> std::unique_ptr<Calibrator> {
            return std::make_unique<KlCalibrator>(kl_bins(param));
          }};
}

}  // namespace vexa
