// A calibrator of the tests' own, as a new algorithm would be one: the 10th to the 90th
// percentile of all values of the batch, in one batch of the whole dataset; its second pass
// only counts its calls (and keeps a copy of each table it is given); edited ranges are
// refused.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "support/array.h"
#include "vexa/quantizer/calibrator.h"

namespace vexa::test {

class PercentileCalibrator final : public Calibrator {
 public:
  // Each call of refine adds one to `refined` (and its table to `seen`, when given).
  explicit PercentileCalibrator(int& refined, std::vector<QuantTab>* seen = nullptr) : refined_(refined), seen_(seen) {}
  bool whole_dataset() const override { return true; }
  CalibRange range(std::string_view, std::span<const Array> values) const override { return percentile_range(values); }
  bool refines() const override { return true; }
  bool refine(const IRGraph&, const QuantParam&, QuantTab& tab) const override {
    ++refined_;
    if (seen_) seen_->push_back(tab);
    return false;
  }
  static CalibRange percentile_range(std::span<const Array> values) {
    std::vector<double> all;
    for (const Array& a : values)
      for (double v : a.to_vector<double>()) all.push_back(v);
    std::sort(all.begin(), all.end());
    const auto rank = [&](double p) { return all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
    return {rank(0.1), rank(0.9), all.front(), all.back()};
  }

 private:
  int& refined_;
  std::vector<QuantTab>* seen_;
};

}  // namespace vexa::test
