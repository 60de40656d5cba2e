#include "vexa/vexa_utils/array_ops.h"

#include <cstring>

#include "support/format.h"

namespace vexa {

namespace {

std::vector<int64_t> byte_strides(const Shape& shape, size_t itemsize) {
  std::vector<int64_t> stride(shape.size(), static_cast<int64_t>(itemsize));
  for (size_t i = shape.size(); i-- > 1;) stride[i - 1] = stride[i] * shape[i];
  return stride;
}

}  // namespace

Array transpose_array(const Array& a, const std::vector<int64_t>& perm) {
  const size_t rank = a.shape().size();
  std::vector<bool> seen(rank, false);
  bool ok = perm.size() == rank;
  for (int64_t p : perm) {
    if (!ok) break;
    ok = p >= 0 && p < static_cast<int64_t>(rank) && !seen[static_cast<size_t>(p)];
    if (ok) seen[static_cast<size_t>(p)] = true;
  }
  if (!ok) fail("transpose: axes {} do not match an array of shape {}", perm, shape_str(a.shape()));

  const size_t item = a.itemsize();
  const std::vector<int64_t> in_stride = byte_strides(a.shape(), item);
  Shape out_shape(rank);
  std::vector<int64_t> stride(rank);
  for (size_t t = 0; t < rank; ++t) {
    out_shape[t] = a.shape()[static_cast<size_t>(perm[t])];
    stride[t] = in_stride[static_cast<size_t>(perm[t])];
  }
  Array out(a.dtype(), out_shape);
  const auto* src = static_cast<const std::byte*>(a.raw());
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  std::vector<int64_t> idx(rank, 0);
  int64_t offset = 0;
  for (int64_t n = 0; n < out.size(); ++n) {
    std::memcpy(dst + static_cast<size_t>(n) * item, src + offset, item);
    for (size_t t = rank; t-- > 0;) {
      offset += stride[t];
      if (++idx[t] < out_shape[t]) break;
      offset -= stride[t] * out_shape[t];
      idx[t] = 0;
    }
  }
  return out;
}

Array tile_array(const Array& a, const std::vector<int64_t>& reps) {
  const size_t rank = a.shape().size();
  if (reps.size() != rank) fail("tile: {} repetitions for an array of shape {}", reps.size(), shape_str(a.shape()));
  Shape out_shape(rank);
  for (size_t k = 0; k < rank; ++k) {
    if (reps[k] < 0) fail("tile: negative repetitions {}", reps);
    if (__builtin_mul_overflow(a.shape()[k], reps[k], &out_shape[k])) fail("tile: repetitions {} overflow", reps);
  }
  Array out(a.dtype(), out_shape);
  if (out.size() == 0) return out;
  const size_t item = a.itemsize();
  const std::vector<int64_t> in_stride = byte_strides(a.shape(), item);
  const auto* src = static_cast<const std::byte*>(a.raw());
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  std::vector<int64_t> idx(rank, 0);
  for (int64_t n = 0; n < out.size(); ++n) {
    int64_t offset = 0;
    for (size_t t = 0; t < rank; ++t) offset += (idx[t] % a.shape()[t]) * in_stride[t];
    std::memcpy(dst + static_cast<size_t>(n) * item, src + offset, item);
    for (size_t t = rank; t-- > 0;) {
      if (++idx[t] < out_shape[t]) break;
      idx[t] = 0;
    }
  }
  return out;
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
