#include "vexa/quantizer/calibrator.h"

#include "support/array_math.h"
#include "support/thread_pool.h"

namespace vexa {

std::unique_ptr<Calibrator> make_calibrator(QuantAlgorithm alg, const QuantParam& param) {
  std::unique_ptr<Calibrator> made;
  for_each_enum<QuantAlgorithm>([&](auto a) {
    if (a.value == alg) made = make_calibrator<decltype(a)::value>(param);
  });
  return made;
}

std::pair<double, double> value_extremes(std::span<const Array> values) {
  const Extremes first = min_max(values[0], kPool);
  double lo = first.min, hi = first.max;
  for (size_t i = 1; i < values.size(); ++i) {
    const Extremes e = min_max(values[i], kPool);
    if (e.min < lo) lo = e.min;
    if (e.max > hi) hi = e.max;
  }
  return {lo, hi};
}

}  // namespace vexa
