// What the sparsifier's files share: numpy's NaN-propagating minimum, maximum and clip on
// single values, the channel count of a tensor, and constants as float32 values.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"

namespace vexa {

class IRGraph;

template <class T>
T np_max(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  return a < b ? b : a;
}
template <class T>
T np_min(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  return b < a ? b : a;
}
// min(max(x, lo), hi): where lo exceeds hi the result is hi.
template <class T>
T np_clip(T x, T lo, T hi) {
  return np_min(np_max(x, lo), hi);
}

// Dimension 1 of the tensor's shape (1 below two dimensions); none when the graph knows no
// fixed count.
std::optional<int64_t> known_channels(const IRGraph& ir, const std::string& tensor);
// The values of `a` converted to float32.
std::vector<float> float_values(const Array& a);

}  // namespace vexa
