// The calibrators: the range a quantisation record takes from a tensor's calibration
// values, one implementation per range algorithm. The quantiser makes the calibrator of its
// settings' algorithm once per calibration and asks it for every tensor's range. Whatever an
// algorithm does differently (one batch of the whole dataset, a second pass, user-edited
// ranges, its line in the documentation) is asked of its calibrator or its entry; nothing
// tests the algorithm by name.
//
// A new algorithm is one enumerator of QuantAlgorithm and one file, listed beside the other
// calibrators in the quantiser's CMakeLists.txt, that defines
// calibrator_entry<QuantAlgorithm::that_one>; the dispatch below finds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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
  // distribution); otherwise the batches follow the memory budget. The quantiser's
  // calibration and the equalisers' statistics both plan by it.
  virtual bool whole_dataset() const { return false; }

  // The first pass: the range of tensor `name` from this batch of its values (one array,
  // or one per sample). The arrays are the caller's and are never written; `values` is not
  // empty.
  virtual CalibRange range(std::string_view name, std::span<const Array> values) const = 0;

  // True when range() is range_of_extremes() of the values' extremes (value_extremes): the
  // quantiser then reduces each value as the run makes it and keeps none of them.
  virtual bool takes_extremes() const { return false; }
  virtual CalibRange range_of_extremes(std::string_view name, double lo, double hi) const { return {lo, hi, lo, hi}; }

  // True when range() is range_of_counts() of the values' joined extremes (joined_extremes)
  // and, for extremes that magnitude_bins() gives a bin count, of their magnitudes counted
  // into that many equal bins over [0, the largest magnitude] (histogram(value, bins, 0,
  // largest, true) summed over the arrays): the quantiser then counts each value as the run
  // makes it and keeps none of them.
  virtual bool counts_magnitudes() const { return false; }
  virtual std::optional<int64_t> magnitude_bins(double lo, double hi) const { return std::nullopt; }
  // `counts` is empty when magnitude_bins() gave none.
  virtual CalibRange range_of_counts(std::string_view name, double lo, double hi,
                                     std::span<const int64_t> counts) const {
    return {lo, hi, lo, hi};
  }

  // True when refine searches the ranges again after the first pass: a build runs it once
  // the first pass's parameters are computed; the hybrid steps keep the first pass's ranges
  // in step 1 and run it in step 2 on the edited table.
  virtual bool refines() const { return false; }
  // That search over the whole table; true when it changed the table, so that the ranges
  // are aligned and the parameters computed again. Called only when refines().
  virtual bool refine(const IRGraph& ir, const QuantParam& param, QuantTab& tab) const { return false; }

  // True when ranges that the user edits in the hybrid configuration file are kept; false
  // refuses a changed range (ranges that a search over the data chose).
  virtual bool keeps_user_ranges() const { return false; }
};

// An algorithm: its line in the documentation of quantized_algorithm (what its ranges are,
// shown after its name) and how its calibrator is made from the settings. Making it
// refuses settings the algorithm cannot run with, before any calibration work.
struct CalibratorEntry {
  std::string_view help;
  std::function<std::unique_ptr<Calibrator>(const QuantParam&)> make;
};

// The entry of algorithm A; each algorithm's file defines its own.
template <QuantAlgorithm A>
CalibratorEntry calibrator_entry();

// The entry of `alg`: the one registered in its place while a CalibratorRegistration
// lives, else the algorithm's own.
CalibratorEntry calibrator_entry(QuantAlgorithm alg);
// The calibrator of `alg` for the settings.
std::unique_ptr<Calibrator> make_calibrator(QuantAlgorithm alg, const QuantParam& param);

// Puts `entry` in place of algorithm `alg`'s own for every caller (the configuration, the
// build, the hybrid steps, the equalisers) while the handle lives; the entry in force
// before comes back when it goes. Registrations of one algorithm nest; thread-safe.
class CalibratorRegistration {
 public:
  CalibratorRegistration(QuantAlgorithm alg, CalibratorEntry entry);
  ~CalibratorRegistration();
  CalibratorRegistration(const CalibratorRegistration&) = delete;
  CalibratorRegistration& operator=(const CalibratorRegistration&) = delete;

 private:
  QuantAlgorithm alg_;
  std::optional<CalibratorEntry> before_;
};

// The extremes of the values: one array's own, or each array reduced alone with a NaN
// extreme of a later array never replacing the running value (a comparison with NaN is
// false). {min, max}.
std::pair<double, double> value_extremes(std::span<const Array> values);
// The same fold of each array's own extremes (min_max), in order.
std::pair<double, double> fold_extremes(std::span<const Extremes> each);

// The extremes of the values joined into one array: each array's own (min_max), a NaN in
// any of them making both NaN.
std::pair<double, double> joined_extremes(std::span<const Extremes> each);

// The KL-divergence threshold range of the values over `nbins` bins (the kernel library's
// search), with their extremes as the observed range.
CalibRange kl_range(std::span<const Array> values, int64_t nbins);

// A calibrator whose first pass is that search over the whole dataset in one batch, also in
// its counted form: a nearly constant range, which the search returns as it is, needs no
// counts.
class KlSearchCalibrator : public Calibrator {
 public:
  explicit KlSearchCalibrator(int64_t nbins) : nbins_(nbins) {}
  bool whole_dataset() const override { return true; }
  CalibRange range(std::string_view, std::span<const Array> values) const override { return kl_range(values, nbins_); }
  bool counts_magnitudes() const override { return true; }
  std::optional<int64_t> magnitude_bins(double lo, double hi) const override;
  CalibRange range_of_counts(std::string_view, double lo, double hi, std::span<const int64_t> counts) const override;

 private:
  int64_t nbins_;
};
// The settings' bin count of that search; settings without one fail.
int64_t kl_bins(const QuantParam& param);

}  // namespace vexa
