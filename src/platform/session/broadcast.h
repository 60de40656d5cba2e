// Multidirectional (numpy-style) broadcasting: the output shape of several input shapes,
// and one driver that walks the output in rows of its innermost dimension. Rows run in
// parallel; a binary kernel picks one of three inner loops per call: tensor and tensor
// (both inputs advance), scalar and tensor, tensor and scalar.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/session/parallel.h"
#include "support/array.h"

namespace vexa::session {

// The broadcast shape of `shapes`, or none when two dimensions differ and neither is 1.
inline std::optional<Shape> broadcast_shapes(std::span<const Shape* const> shapes) {
  size_t rank = 0;
  for (const Shape* s : shapes) rank = std::max(rank, s->size());
  Shape out(rank, 1);
  for (const Shape* s : shapes) {
    const size_t off = rank - s->size();
    for (size_t i = 0; i < s->size(); ++i) {
      const int64_t d = (*s)[i];
      int64_t& o = out[off + i];
      if (d == o || d == 1) continue;
      if (o != 1) return std::nullopt;
      o = d;
    }
  }
  return out;
}

// The iteration space of N inputs broadcast to one output shape, with dimensions of size
// 1 dropped and neighbouring dimensions merged where every input walks them alike.
// dims is never empty (a scalar output is one row of one element); strides are element
// strides per input, 0 along a broadcast dimension.
template <size_t N>
struct BroadcastLoop {
  std::vector<int64_t> dims;
  std::array<std::vector<int64_t>, N> strides;
  int64_t row() const { return dims.back(); }
  int64_t rows() const {
    int64_t r = 1;
    for (size_t i = 0; i + 1 < dims.size(); ++i) r *= dims[i];
    return r;
  }
  // Stride of input k along the row: 0 (one value for the whole row) or 1.
  int64_t row_stride(size_t k) const { return strides[k].back(); }
};

// `out` must be the broadcast shape of `in` (see broadcast_shapes).
template <size_t N>
BroadcastLoop<N> broadcast_loop(const Shape& out, const std::array<const Shape*, N>& in) {
  const size_t rank = out.size();
  // Per input: padded element strides over the output's dimensions (0 where broadcast).
  std::array<std::vector<int64_t>, N> full;
  for (size_t k = 0; k < N; ++k) {
    const Shape& s = *in[k];
    full[k].assign(rank, 0);
    int64_t acc = 1;
    for (size_t i = s.size(); i-- > 0;) {
      const size_t o = rank - s.size() + i;
      full[k][o] = s[i] == 1 ? 0 : acc;
      acc *= s[i];
    }
  }
  BroadcastLoop<N> loop;
  for (size_t d = 0; d < rank; ++d) {
    if (out[d] == 1) continue;
    bool merge = !loop.dims.empty();
    for (size_t k = 0; k < N && merge; ++k) merge = loop.strides[k].back() == full[k][d] * out[d];
    if (merge) {
      loop.dims.back() *= out[d];
      for (size_t k = 0; k < N; ++k) loop.strides[k].back() = full[k][d];
    } else {
      loop.dims.push_back(out[d]);
      for (size_t k = 0; k < N; ++k) loop.strides[k].push_back(full[k][d]);
    }
  }
  if (loop.dims.empty()) {
    loop.dims.push_back(1);
    for (size_t k = 0; k < N; ++k) loop.strides[k].push_back(0);
  }
  return loop;
}

// Calls row(out_offset, in_offsets, count) for every row of the loop, rows split across
// the cores. Offsets are in elements.
template <size_t N, class Row>
void for_each_row(const BroadcastLoop<N>& loop, Row&& row) {
  const int64_t len = loop.row();
  const size_t outer = loop.dims.size() - 1;
  parallel_for(loop.rows(), grain_for(len), [&](int64_t begin, int64_t end) {
    // Odometer over the outer dimensions, started at row `begin`.
    std::vector<int64_t> idx(outer, 0);
    std::array<int64_t, N> off{};
    int64_t rem = begin;
    for (size_t d = outer; d-- > 0;) {
      idx[d] = rem % loop.dims[d];
      rem /= loop.dims[d];
      for (size_t k = 0; k < N; ++k) off[k] += idx[d] * loop.strides[k][d];
    }
    for (int64_t r = begin; r < end; ++r) {
      row(r * len, off, len);
      for (size_t d = outer; d-- > 0;) {
        for (size_t k = 0; k < N; ++k) off[k] += loop.strides[k][d];
        if (++idx[d] < loop.dims[d]) break;
        for (size_t k = 0; k < N; ++k) off[k] -= loop.strides[k][d] * loop.dims[d];
        idx[d] = 0;
      }
    }
  });
}

// out[i] = f(a[ia], b[ib]) over the broadcast of a and b; `out` has the broadcast shape.
template <class A, class B, class O, class F>
void broadcast_binary(const A* a, const Shape& as, const B* b, const Shape& bs, O* out, const Shape& os, F f) {
  const BroadcastLoop<2> loop = broadcast_loop<2>(os, {&as, &bs});
  const int64_t sa = loop.row_stride(0), sb = loop.row_stride(1);
  if (sa == 1 && sb == 1) {
    for_each_row(loop, [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
      const A* pa = a + in[0];
      const B* pb = b + in[1];
      O* po = out + o;
      for (int64_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
    });
  } else if (sb == 1) {
    for_each_row(loop, [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
      const A x = a[in[0]];
      const B* pb = b + in[1];
      O* po = out + o;
      for (int64_t i = 0; i < n; ++i) po[i] = f(x, pb[i]);
    });
  } else if (sa == 1) {
    for_each_row(loop, [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
      const A* pa = a + in[0];
      const B y = b[in[1]];
      O* po = out + o;
      for (int64_t i = 0; i < n; ++i) po[i] = f(pa[i], y);
    });
  } else {
    for_each_row(loop, [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
      const O v = f(a[in[0]], b[in[1]]);
      std::fill(out + o, out + o + n, v);
    });
  }
}

// out[i] = f(a[ia], b[ib], c[ic]) over the broadcast of three inputs.
template <class A, class B, class C, class O, class F>
void broadcast_ternary(const A* a, const Shape& as, const B* b, const Shape& bs, const C* c, const Shape& cs, O* out,
                       const Shape& os, F f) {
  const BroadcastLoop<3> loop = broadcast_loop<3>(os, {&as, &bs, &cs});
  const int64_t sa = loop.row_stride(0), sb = loop.row_stride(1), sc = loop.row_stride(2);
  for_each_row(loop, [&](int64_t o, const std::array<int64_t, 3>& in, int64_t n) {
    const A* pa = a + in[0];
    const B* pb = b + in[1];
    const C* pc = c + in[2];
    O* po = out + o;
    for (int64_t i = 0; i < n; ++i) po[i] = f(pa[i * sa], pb[i * sb], pc[i * sc]);
  });
}

// out[i] = f(a[i]) over n elements, split across the cores.
template <class A, class O, class F>
void map_elements(const A* a, O* out, int64_t n, F f) {
  parallel_for(n, grain_for(1), [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) out[i] = f(a[i]);
  });
}

}  // namespace vexa::session
