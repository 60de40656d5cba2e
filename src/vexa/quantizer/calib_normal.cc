// "normal": the record takes the values' extremes.
#include "vexa/quantizer/calibrator.h"

namespace vexa {

namespace {

class MinMaxCalibrator final : public Calibrator {
 public:
  CalibRange range(std::string_view name, std::span<const Array> values) const override {
    const auto [lo, hi] = value_extremes(values);
    return range_of_extremes(name, lo, hi);
  }
  bool takes_extremes() const override { return true; }
};

}  // namespace

template <>
std::unique_ptr<Calibrator> make_calibrator<QuantAlgorithm::normal>(const QuantParam&) {
  return std::make_unique<MinMaxCalibrator>();
}

}  // namespace vexa
