// The "normal" calibrator asked for the values themselves instead of their extremes: the
// quantiser then collects the ranges layer by layer, holding every value of a batch, as it
// does for a calibrator that needs the values. Tests and benchmarks compare the collection
// from extremes with it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "vexa/quantizer/calibrator.h"

namespace vexa::test {

class LayerWiseMinMax final : public Calibrator {
 public:
  explicit LayerWiseMinMax(const QuantParam& p) : inner_(make_calibrator(QuantAlgorithm::normal, p)) {}
  CalibRange range(std::string_view name, std::span<const Array> values) const override {
    return inner_->range(name, values);
  }

 private:
  std::unique_ptr<Calibrator> inner_;
};

}  // namespace vexa::test
