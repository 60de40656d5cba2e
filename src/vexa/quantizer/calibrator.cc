#include "vexa/quantizer/calibrator.h"

#include <vector>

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
  std::vector<Extremes> each;
  each.reserve(values.size());
  for (const Array& v : values) each.push_back(min_max(v, kPool));
  return fold_extremes(each);
}

std::pair<double, double> fold_extremes(std::span<const Extremes> each) {
  double lo = each[0].min, hi = each[0].max;
  for (size_t i = 1; i < each.size(); ++i) {
    if (each[i].min < lo) lo = each[i].min;
    if (each[i].max > hi) hi = each[i].max;
  }
  return {lo, hi};
}

}  // namespace vexa
