// "normal": the record takes the values' extremes, and a range the user edits in the hybrid
// configuration file is kept.
#include "vexa/quantizer/calibrator.h"

namespace vexa {

namespace {

class MinMaxCalibrator final : public Calibrator {
 public:
  bool keeps_user_ranges() const override { return true; }
  CalibRange range(std::string_view name, std::span<const Array> values) const override {
    const auto [lo, hi] = value_extremes(values);
    return range_of_extremes(name, lo, hi);
  }
  bool takes_extremes() const override { return true; }
};

}  // namespace

template <>
CalibratorEntry calibrator_entry<QuantAlgorithm::normal>() {
  return {"min/max",
          [](const QuantParam&) -> std::unique_ptr<Calibrator> { return std::make_unique<MinMaxCalibrator>(); }};
}

}  // namespace vexa
