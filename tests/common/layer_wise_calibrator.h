// A calibrator asked for the values themselves instead of their extremes or counts: the
// quantiser then collects the ranges layer by layer, holding every value of a batch, as it
// does for a calibrator that needs the values. Tests and benchmarks compare the collections
// from extremes and from counts with it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "vexa/quantizer/calibrator.h"

namespace vexa::test {

// Algorithm `alg`'s ranges, from the values.
class LayerWise : public Calibrator {
 public:
  LayerWise(const QuantParam& p, QuantAlgorithm alg) : inner_(make_calibrator(alg, p)) {}
  bool whole_dataset() const override { return inner_->whole_dataset(); }
  bool keeps_user_ranges() const override { return inner_->keeps_user_ranges(); }
  CalibRange range(std::string_view name, std::span<const Array> values) const override {
    return inner_->range(name, values);
  }

 private:
  std::unique_ptr<Calibrator> inner_;
};

// The "normal" calibrator's.
class LayerWiseMinMax final : public LayerWise {
 public:
  explicit LayerWiseMinMax(const QuantParam& p) : LayerWise(p, QuantAlgorithm::normal) {}
};

}  // namespace vexa::test
