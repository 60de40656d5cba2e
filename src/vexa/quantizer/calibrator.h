// The calibrators: the range a quantisation record takes from a tensor's calibration
// values, one implementation per range algorithm. The quantiser makes the calibrator of its
// settings' algorithm once per calibration and asks it for every tensor's range; it never
// tests the algorithm itself.
//
// A new algorithm is one enumerator of QuantAlgorithm and one file that defines
// make_calibrator<QuantAlgorithm::that_one>; the dispatch below finds it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "support/array.h"
#include "support/array_math.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

class IRGraph;

// A tensor's range from one batch: what the record takes (lo, hi) and the values' own
// extremes (ori_lo, ori_hi).
struct CalibRange {
  double lo = 0, hi = 0;
  double ori_lo = 0, ori_hi = 0;
};

class Calibrator {
 public:
  virtual ~Calibrator() = default;

  // True when every calibration sample must come in one batch (a search over the whole
  // distribution); otherwise the batches follow the memory budget.
  virtual bool whole_dataset() const { return false; }

  // The range of tensor `name` from this batch of its values: one array, or one per sample.
  // The arrays are the caller's and are never written; `values` is not empty.
  virtual CalibRange range(std::string_view name, std::span<const Array> values) const = 0;

  // True when range() is range_of_extremes() of the values' extremes (value_extremes): the
  // quantiser then reduces each value as the run makes it and keeps none of them.
  virtual bool takes_extremes() const { return false; }
  virtual CalibRange range_of_extremes(std::string_view name, double lo, double hi) const { return {lo, hi, lo, hi}; }

  // Work on the whole table once its parameters are computed (a search that refines the
  // ranges); true when it changed the table, so that the ranges are aligned and the
  // parameters computed again.
  virtual bool refine(const IRGraph& ir, const QuantParam& param, QuantTab& tab) const { return false; }
};

// The calibrator of algorithm A; each algorithm's file defines its own.
template <QuantAlgorithm A>
std::unique_ptr<Calibrator> make_calibrator(const QuantParam& param);

// The calibrator of `alg`.
std::unique_ptr<Calibrator> make_calibrator(QuantAlgorithm alg, const QuantParam& param);

// The extremes of the values: one array's own, or each array reduced alone with a NaN
// extreme of a later array never replacing the running value (a comparison with NaN is
// false). {min, max}.
std::pair<double, double> value_extremes(std::span<const Array> values);
// The same fold of each array's own extremes (min_max), in order.
std::pair<double, double> fold_extremes(std::span<const Extremes> each);

// The KL-divergence threshold range of the values over `nbins` bins (the kernel library's
// search), with their extremes as the observed range.
CalibRange kl_range(std::span<const Array> values, int64_t nbins);
// The settings' bin count of that search; settings without one fail.
int64_t kl_bins(const QuantParam& param);

}  // namespace vexa
