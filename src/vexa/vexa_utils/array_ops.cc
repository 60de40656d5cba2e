#include "vexa/vexa_utils/array_ops.h"

#include <cstring>

#include "support/array_math.h"
#include "support/format.h"

namespace vexa {

// The output viewed as (reps[0], dims[0], reps[1], dims[1], ...): each repetition axis reads
// with stride 0.
Array tile_array(const Array& a, const std::vector<int64_t>& reps) {
  const size_t rank = a.shape().size();
  if (reps.size() != rank) fail("tile: {} repetitions for an array of shape {}", reps.size(), shape_str(a.shape()));
  Shape out_shape(rank), view;
  std::vector<int64_t> strides;
  const std::vector<int64_t> in_strides = strides_of(a.shape());
  for (size_t k = 0; k < rank; ++k) {
    if (reps[k] < 0) fail("tile: negative repetitions {}", reps);
    if (__builtin_mul_overflow(a.shape()[k], reps[k], &out_shape[k])) fail("tile: repetitions {} overflow", reps);
    view.insert(view.end(), {reps[k], a.shape()[k]});
    strides.insert(strides.end(), {0, in_strides[k]});
  }
  Array out(a.dtype(), view);
  strided_copy(a, 0, strides, out);
  return out.reshape(out_shape);
}

Array repeat_first_axis(const Array& a, int64_t n) {
  if (a.ndim() == 0) fail("repeat: a 0-dimensional array has no first axis");
  if (n < 0) fail("repeat: negative count {}", n);
  Shape shape = a.shape();
  if (__builtin_mul_overflow(shape[0], n, &shape[0])) fail("repeat: {} copies overflow", n);
  Array out(a.dtype(), shape);
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  for (int64_t k = 0; k < n; ++k) std::memcpy(dst + static_cast<size_t>(k) * a.nbytes(), a.raw(), a.nbytes());
  return out;
}

}  // namespace vexa
