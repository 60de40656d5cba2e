/*
 * Finds the calibrator entry for a range algorithm and folds per-array extremes into one range. A
 * lookup prefers a registered entry over the algorithm's own, and registrations swap entries under
 * the mutex that lookups also take. The two folds differ in how they treat NaN.
 */
#include "vexa/quantizer/calibrator.h"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "support/array_math.h"
#include "support/thread_pool.h"

namespace vexa {

namespace {

// The entries registered in place of the algorithms' own.
struct Registered {
  std::mutex mutex;
  std::map<QuantAlgorithm, CalibratorEntry> entries;
};

Registered& registered() {
  static Registered r;
  return r;
}

}  // namespace

CalibratorEntry calibrator_entry(QuantAlgorithm alg) {
  {
    Registered& r = registered();
    const std::lock_guard lock(r.mutex);
    // Copied out under the lock, so the caller's entry outlives a later change of registration.
    if (const auto it = r.entries.find(alg); it != r.entries.end()) return it->second;
  }
  CalibratorEntry entry;
  for_each_enum<QuantAlgorithm>([&](auto a) {
    // The specialisation needs a compile-time enumerator, so the run-time `alg` is matched against
    // each one in turn.
    if (a.value == alg) entry = calibrator_entry<decltype(a)::value>();
  });
  return entry;
}

std::unique_ptr<Calibrator> make_calibrator(QuantAlgorithm alg, const QuantParam& param) {
  return calibrator_entry(alg).make(param);
}

CalibratorRegistration::CalibratorRegistration(QuantAlgorithm alg, CalibratorEntry entry) : alg_(alg) {
  Registered& r = registered();
  const std::lock_guard lock(r.mutex);
  if (const auto it = r.entries.find(alg); it != r.entries.end()) before_ = std::move(it->second);
  r.entries.insert_or_assign(alg, std::move(entry));
}

// Handles of one algorithm must end in reverse order of creation, since each puts back what it
// found.
CalibratorRegistration::~CalibratorRegistration() {
  Registered& r = registered();
  const std::lock_guard lock(r.mutex);
  if (before_)
    r.entries.insert_or_assign(alg_, std::move(*before_));
  else
    r.entries.erase(alg_);
}

std::pair<double, double> value_extremes(std::span<const Array> values) {
  std::vector<Extremes> each;
  each.reserve(values.size());
  for (const Array& v : values) each.push_back(min_max(v, kPool));
  return fold_extremes(each);
}

std::pair<double, double> fold_extremes(std::span<const Extremes> each) {
  // Needs at least one element. A NaN in the first stays: minima NaN, 2, 1 give NaN, but 2, NaN, 1
  // give 1.
  double lo = each[0].min, hi = each[0].max;
  for (size_t i = 1; i < each.size(); ++i) {
    if (each[i].min < lo) lo = each[i].min;
    if (each[i].max > hi) hi = each[i].max;
  }
  return {lo, hi};
}

std::pair<double, double> joined_extremes(std::span<const Extremes> each) {
  double lo = each[0].min, hi = each[0].max;
  for (const Extremes& e : each) {
    // Tested explicitly because the comparisons below would silently skip a NaN.
    if (std::isnan(e.min) || std::isnan(e.max)) return {std::nan(""), std::nan("")};
    if (e.min < lo) lo = e.min;
    if (e.max > hi) hi = e.max;
  }
  return {lo, hi};
}

}  // namespace vexa
