// "mmse": the ranges start from the KL-divergence thresholds over the whole dataset, and the
// MMSE range search refines the computed table layer by layer.
#include "vexa/quantizer/calibrator.h"
#include "vexa/quantizer/mmse_search.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

class MmseCalibrator final : public KlSearchCalibrator {
 public:
  using KlSearchCalibrator::KlSearchCalibrator;
  bool refines() const override { return true; }
  bool refine(const IRGraph& ir, const QuantParam& param, QuantTab& tab) const override {
    MmseQaunt2(ir, param, tab).run();
    return true;
  }
};

}  // namespace

template <>
CalibratorEntry calibrator_entry<QuantAlgorithm::mmse>() {
  return {"KL-divergence ranges refined layer by layer, weights included, by the least output error",
          [](const QuantParam& param) -> std::unique_ptr<Calibrator> {
            return std::make_unique<MmseCalibrator>(kl_bins(param));
          }};
}

}  // namespace vexa
