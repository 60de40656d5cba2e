#include "vexa/vexa_utils/array_ops.h"

#include <cstring>

#include "support/loops.h"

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

Array matmul_array(const Array& a, const Array& b) {
  if (a.dtype() != b.dtype() || !is_float_dtype(a.dtype()))
    fail("matmul: arrays of {} and {}, not of one floating type", dtype_name(a.dtype()), dtype_name(b.dtype()));
  if (a.ndim() == 0 || b.ndim() == 0) fail("matmul: a 0-dimensional operand");
  // 1-D operands as a row and a column.
  const Shape as = a.ndim() == 1 ? Shape{1, a.shape()[0]} : a.shape();
  const Shape bs = b.ndim() == 1 ? Shape{b.shape()[0], 1} : b.shape();
  const int64_t m = as[as.size() - 2], k = as.back(), n = bs.back();
  if (bs[bs.size() - 2] != k) fail("matmul: shapes {} and {} do not fit", shape_str(a.shape()), shape_str(b.shape()));
  const Shape a_batch(as.begin(), as.end() - 2), b_batch(bs.begin(), bs.end() - 2);
  const Shape* batches[] = {&a_batch, &b_batch};
  const std::optional<Shape> batch = broadcast_shapes(batches);
  if (!batch) fail("matmul: batches of {} and {} do not broadcast", shape_str(a.shape()), shape_str(b.shape()));
  // Both operands broadcast to the full batch, then one product per batch entry.
  Shape a_full = *batch, b_full = *batch;
  a_full.insert(a_full.end(), {m, k});
  b_full.insert(b_full.end(), {k, n});
  const auto spread = [](const Array& x, const Shape& shape, const Shape& full) {
    const Shape padded = [&] {
      Shape s(full.size() - shape.size(), 1);
      s.insert(s.end(), shape.begin(), shape.end());
      return s;
    }();
    std::vector<int64_t> reps(full.size());
    for (size_t i = 0; i < full.size(); ++i) reps[i] = padded[i] == full[i] ? 1 : full[i];
    return tile_array(x.reshape(padded), reps).to_vector<double>();
  };
  const std::vector<double> av = spread(a, as, a_full), bv = spread(b, bs, b_full);
  int64_t count = 1;
  for (int64_t d : *batch) count *= d;
  std::vector<double> out(static_cast<size_t>(count * m * n), 0.0);
  for (int64_t t = 0; t < count; ++t)
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double sum = 0;
        for (int64_t q = 0; q < k; ++q)
          sum += av[static_cast<size_t>((t * m + i) * k + q)] * bv[static_cast<size_t>((t * k + q) * n + j)];
        out[static_cast<size_t>((t * m + i) * n + j)] = sum;
      }
  Shape shape = *batch;
  if (a.ndim() > 1) shape.push_back(m);
  if (b.ndim() > 1) shape.push_back(n);
  return Array::from_vector(out, shape).astype(a.dtype());
}

}  // namespace vexa
