// The loops that element-wise array maths run on: a runner that may split a loop across
// threads, numpy's multidirectional broadcasting, and one broadcasting driver that walks
// the output in rows of its innermost dimension with three inner loops (tensor and
// tensor, scalar and tensor, tensor and scalar) that the compiler vectorises.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "support/array.h"

namespace vexa {

// Items per chunk so that a chunk does about `work_per_chunk` units when one item costs
// `cost_per_item` units (at least 1). A unit is about one element operation; the default
// keeps a chunk well above the cost of handing it to another thread.
inline int64_t grain_for(int64_t cost_per_item, int64_t work_per_chunk = 32768) {
  return cost_per_item <= 0 ? work_per_chunk : (work_per_chunk + cost_per_item - 1) / cost_per_item;
}

// Runs fn(begin, end) over chunks covering [0, n), each but the last of at least `grain`
// items: through `run` when set (a thread pool's loop), else as one serial chunk.
struct LoopRunner {
  using Run = void (*)(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);
  Run run = nullptr;

  template <class Fn>
  void operator()(int64_t n, int64_t grain, Fn&& fn) const {
    if (n <= 0) return;
    if (run)
      run(n, grain, std::forward<Fn>(fn));
    else
      fn(int64_t{0}, n);
  }
};
inline constexpr LoopRunner kSerial{};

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

// Called with each range of output elements [begin, begin + n) once it is made, on the thread
// that made it.
using RangeDone = std::function<void(int64_t begin, int64_t n)>;

// Elements of a piece of a row that a pool's loop splits: a row longer than that (a value
// broadcast with a single one makes one row of all its elements) is split into pieces, so
// that one long row is shared like many short ones. A multiple of 16: pieces begin on their
// own cache lines where the row does.
inline constexpr int64_t kRowPiece = 32768;

// Calls row(out_offset, in_offsets, count) for every row of the loop, rows split by
// `runner`, and `done` (a const RangeDone*, where not null) on the rows of each share.
// Offsets are in elements. Through a pool's loop a row of more than kRowPiece elements
// comes in pieces of kRowPiece (the last one shorter), each called as a row of its own.
template <size_t N, class Row, class Done = std::nullptr_t>
void for_each_row(const BroadcastLoop<N>& loop, Row&& row, LoopRunner runner = kSerial, Done done = nullptr) {
  const int64_t len = loop.row();
  const size_t outer = loop.dims.size() - 1;
  const int64_t pieces = runner.run && len > kRowPiece ? (len + kRowPiece - 1) / kRowPiece : 1;
  const int64_t piece = pieces > 1 ? kRowPiece : len;
  runner(loop.rows() * pieces, grain_for(piece), [&](int64_t begin, int64_t end) {
    // Odometer over the outer dimensions, started at the row of piece `begin`.
    std::vector<int64_t> idx(outer, 0);
    std::array<int64_t, N> off{};
    int64_t rem = begin / pieces;
    for (size_t d = outer; d-- > 0;) {
      idx[d] = rem % loop.dims[d];
      rem /= loop.dims[d];
      for (size_t k = 0; k < N; ++k) off[k] += idx[d] * loop.strides[k][d];
    }
    // Where the piece starts in its row, and in the output (the pieces lie back to back).
    int64_t at = begin % pieces * piece;
    const int64_t first = begin / pieces * len + at;
    int64_t o = first;
    for (int64_t v = begin; v < end; ++v) {
      std::array<int64_t, N> in = off;
      for (size_t k = 0; k < N; ++k) in[k] += at * loop.row_stride(k);
      const int64_t n = std::min(piece, len - at);
      row(o, in, n);
      o += n;
      at += n;
      if (at < len) continue;  // the row's next piece
      at = 0;
      for (size_t d = outer; d-- > 0;) {
        for (size_t k = 0; k < N; ++k) off[k] += loop.strides[k][d];
        if (++idx[d] < loop.dims[d]) break;
        for (size_t k = 0; k < N; ++k) off[k] -= loop.strides[k][d] * loop.dims[d];
        idx[d] = 0;
      }
    }
    if constexpr (!std::is_same_v<Done, std::nullptr_t>)
      if (done) (*done)(first, o - first);
  });
}

// out[i] = f(a[ia], b[ib]) over the broadcast of a and b; `out` has the broadcast shape.
// `done`: see for_each_row.
template <class A, class B, class O, class F, class Done = std::nullptr_t>
void broadcast_binary(const A* a, const Shape& as, const B* b, const Shape& bs, O* out, const Shape& os, F f,
                      LoopRunner runner = kSerial, Done done = nullptr) {
  const BroadcastLoop<2> loop = broadcast_loop<2>(os, {&as, &bs});
  const int64_t sa = loop.row_stride(0), sb = loop.row_stride(1);
  if (sa == 1 && sb == 1) {
    for_each_row(
        loop,
        [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
          const A* pa = a + in[0];
          const B* pb = b + in[1];
          O* po = out + o;
          for (int64_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
        },
        runner, done);
  } else if (sb == 1) {
    for_each_row(
        loop,
        [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
          const A x = a[in[0]];
          const B* pb = b + in[1];
          O* po = out + o;
          for (int64_t i = 0; i < n; ++i) po[i] = f(x, pb[i]);
        },
        runner, done);
  } else if (sa == 1) {
    for_each_row(
        loop,
        [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
          const A* pa = a + in[0];
          const B y = b[in[1]];
          O* po = out + o;
          for (int64_t i = 0; i < n; ++i) po[i] = f(pa[i], y);
        },
        runner, done);
  } else {
    for_each_row(
        loop,
        [&](int64_t o, const std::array<int64_t, 2>& in, int64_t n) {
          const O v = f(a[in[0]], b[in[1]]);
          std::fill(out + o, out + o + n, v);
        },
        runner, done);
  }
}

// out[i] = f(a[ia], b[ib], c[ic]) over the broadcast of three inputs.
template <class A, class B, class C, class O, class F>
void broadcast_ternary(const A* a, const Shape& as, const B* b, const Shape& bs, const C* c, const Shape& cs, O* out,
                       const Shape& os, F f, LoopRunner runner = kSerial) {
  const BroadcastLoop<3> loop = broadcast_loop<3>(os, {&as, &bs, &cs});
  const int64_t sa = loop.row_stride(0), sb = loop.row_stride(1), sc = loop.row_stride(2);
  for_each_row(
      loop,
      [&](int64_t o, const std::array<int64_t, 3>& in, int64_t n) {
        const A* pa = a + in[0];
        const B* pb = b + in[1];
        const C* pc = c + in[2];
        O* po = out + o;
        for (int64_t i = 0; i < n; ++i) po[i] = f(pa[i * sa], pb[i * sb], pc[i * sc]);
      },
      runner);
}

// out[i] = f(a[i]) over n elements, each costing `cost_per_item` simple operations.
template <class A, class O, class F>
void map_elements(const A* a, O* out, int64_t n, F f, LoopRunner runner = kSerial, int64_t cost_per_item = 1) {
  runner(n, grain_for(cost_per_item), [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) out[i] = f(a[i]);
  });
}

}  // namespace vexa
