// Element loops over arrays broadcast together by numpy's rules, for the array forms of
// the tensor conversions.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/array.h"

namespace vexa::qmath_detail {

// The broadcast shape; shapes that do not broadcast throw ValueError as numpy words it.
Shape broadcast_shape(std::initializer_list<const Shape*> shapes);

// Element strides of an array of shape `s` broadcast to `out` (0 along broadcast axes).
std::vector<int64_t> broadcast_strides(const Shape& s, const Shape& out);

// Calls f(i, off) for every element i of `out` in C order, off[k] the element of input k.
template <size_t N, class F>
void for_each_broadcast(const Shape& out, const std::array<const Shape*, N>& in, F&& f) {
  std::array<std::vector<int64_t>, N> st;
  for (size_t k = 0; k < N; ++k) st[k] = broadcast_strides(*in[k], out);
  const int64_t total = shape_size(out);
  if (total == 0) return;
  const size_t nd = out.size();
  std::vector<int64_t> idx(nd, 0);
  std::array<int64_t, N> off{};
  for (int64_t i = 0; i < total; ++i) {
    f(i, off);
    for (size_t d = nd; d-- > 0;) {
      for (size_t k = 0; k < N; ++k) off[k] += st[k][d];
      if (++idx[d] < out[d]) break;
      for (size_t k = 0; k < N; ++k) off[k] -= st[k][d] * out[d];
      idx[d] = 0;
    }
  }
}

}  // namespace vexa::qmath_detail
