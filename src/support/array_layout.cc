// Layout operations: the one strided copy and the transpose, concat and slice built on it.
#include <algorithm>
#include <cstring>

#include "support/array_math.h"
#include "support/format.h"
#include "support/vec_math.h"

namespace vexa {

// Strides count elements, not bytes: shape (2, 3, 4) gives (12, 4, 1), and rank 0 gives an empty
// list.
std::vector<int64_t> strides_of(const Shape& shape) {
  std::vector<int64_t> s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

namespace {

int64_t prod(std::span<const int64_t> dims) {
  int64_t p = 1;
  for (int64_t d : dims) p *= d;
  return p;
}

// Rows [begin, end) of an odometer over dims[0, r-1): f(row, offset) with offset the sum
// of index * stride over those dimensions.
template <class F>
void for_rows(const std::vector<int64_t>& dims, const std::vector<int64_t>& strides, int64_t begin, int64_t end,
              F&& f) {
  // The index lives on the stack for every common rank: chunks run on the pool's workers,
  // which then allocate nothing.
  constexpr size_t kInline = 8;
  // dims must not be empty, or this subtraction wraps, and no dimension may be 0, since the start
  // index is found by division. strided_copy returns early for empty outputs, and
  // strided_copy_typed handles rank 0 itself.
  const size_t r = dims.size() - 1;
  int64_t inline_idx[kInline] = {};
  std::vector<int64_t> heap_idx;
  int64_t* idx = inline_idx;
  if (r > kInline) {
    heap_idx.assign(r, 0);
    idx = heap_idx.data();
  }
  // A chunk may begin at any row, so its start index is decoded from the row number, last
  // dimension first. With dims (2, 3, 4), row 4 becomes index (1, 1).
  int64_t off = 0, rest = begin;
  for (size_t d = r; d-- > 0;) {
    idx[d] = rest % dims[d];
    rest /= dims[d];
    off += idx[d] * strides[d];
  }
  for (int64_t row = begin; row < end; ++row) {
    f(row, off);
    for (size_t d = r; d-- > 0;) {
      // Steps the last row dimension; when it is used up, its whole span is taken off the offset
      // again and the carry moves one dimension to the left.
      off += strides[d];
      if (++idx[d] < dims[d]) break;
      off -= strides[d] * dims[d];
      idx[d] = 0;
    }
  }
}

// The eight-lane values never cross a call, so their ABI does not matter (the warning comes
// at the end of the file, so it stays off for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight rows of a tile of 4-byte elements (row k at src + k * src_stride, its columns [i0, i1)
// contiguous) into eight columns of the transposed tile (column i at dst + i * dst_stride),
// in 8x8 blocks; returns where the blocks end (the caller copies the rest).
VEXA_AVX2_CLONES int64_t transpose_rows8(const float* src, int64_t src_stride, float* dst, int64_t dst_stride,
                                         int64_t i0, int64_t i1) {
  // Only full blocks of eight columns are moved, so a tile of 30 columns starting at 0 returns 24
  // and leaves 6 to the caller.
  int64_t i = i0;
  for (; i + 8 <= i1; i += 8) vmath::transpose8(src + i, src_stride, dst + i * dst_stride, dst_stride);
  return i;
}

// A transposing copy: the last output axis reads with a stride while axis p reads
// contiguously. Square tiles over the two keep both the reads and the writes in cache; in
// them, 4-byte elements move in 8x8 blocks (the ViT's attention transposes of 38k floats
// three times as fast as element by element).
template <class U>
void tiled_copy(const U* src, U* dst, const std::vector<int64_t>& dims, const std::vector<int64_t>& strides, size_t p,
                LoopRunner runner) {
  constexpr int64_t kTile = 32;
  const size_t r = dims.size();
  const std::vector<int64_t> out_strides = strides_of(dims);
  std::vector<int64_t> odims, in_st, out_st;  // the remaining axes
  for (size_t d = 0; d + 1 < r; ++d)
    if (d != p) {
      odims.push_back(dims[d]);
      in_st.push_back(strides[d]);
      out_st.push_back(out_strides[d]);
    }
  // Here p is the axis with input stride 1 and q the last output axis. Transposing a (100, 64)
  // input gives dims (64, 100) and strides (1, 64), hence n_p = 64, n_q = 100, p_out = 100, q_in =
  // 64 and two tiles along p.
  const int64_t n_p = dims[p], n_q = dims[r - 1];
  const int64_t p_out = out_strides[p], q_in = strides[r - 1];
  const int64_t p_tiles = (n_p + kTile - 1) / kTile;
  runner(prod(odims) * p_tiles, grain_for(kTile * n_q), [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      // A task number holds the index over the remaining axes and, in its remainder, the tile
      // along p. Different tasks therefore write different output elements and can run in any
      // order.
      int64_t rest = t / p_tiles, in_off = 0, out_off = 0;
      for (size_t d = odims.size(); d-- > 0;) {
        const int64_t i = rest % odims[d];
        rest /= odims[d];
        in_off += i * in_st[d];
        out_off += i * out_st[d];
      }
      const int64_t i0 = (t % p_tiles) * kTile, i1 = std::min(n_p, i0 + kTile);
      for (int64_t k0 = 0; k0 < n_q; k0 += kTile) {
        const int64_t k1 = std::min(n_q, k0 + kTile);
        int64_t k = k0;
        // The float pointers only serve to move 4-byte values in blocks; other element sizes go
        // straight to the loop below, which also takes the last rows when fewer than eight are
        // left in a tile.
        if constexpr (sizeof(U) == 4)
          for (; k + 8 <= k1; k += 8) {
            const U* s = src + in_off + k * q_in;
            U* o = dst + out_off + k;
            const int64_t i = transpose_rows8(reinterpret_cast<const float*>(s), q_in, reinterpret_cast<float*>(o),
                                              p_out, i0, i1);
            for (int64_t kk = 0; kk < 8; ++kk)
              for (int64_t j = i; j < i1; ++j) o[kk + j * p_out] = s[kk * q_in + j];
          }
        for (; k < k1; ++k) {
          const U* s = src + in_off + k * q_in;
          U* o = dst + out_off + k;
          for (int64_t i = i0; i < i1; ++i) o[i * p_out] = s[i];
        }
      }
    }
  });
}

template <class U>
void strided_copy_typed(const U* src, U* dst, const std::vector<int64_t>& dims, const std::vector<int64_t>& strides,
                        LoopRunner runner) {
  const size_t r = dims.size();
  if (r == 0) {
    *dst = *src;
    return;
  }
  // Tiling is chosen only when the last axis jumps through the input, another axis reads
  // contiguously and both have at least 4 elements. Everything else is copied row by row.
  if (strides[r - 1] != 1 && dims[r - 1] >= 4) {
    for (size_t p = 0; p + 1 < r; ++p)
      if (strides[p] == 1 && dims[p] >= 4) return tiled_copy(src, dst, dims, strides, p, runner);
  }
  const int64_t n_inner = dims[r - 1];
  const int64_t s_inner = strides[r - 1];
  const int64_t outer = prod(std::span(dims).first(r - 1));
  runner(outer, grain_for(n_inner), [&](int64_t begin, int64_t end) {
    for_rows(dims, strides, begin, end, [&](int64_t row, int64_t off) {
      const U* s = src + off;
      U* d = dst + row * n_inner;
      if (s_inner == 1) {
        std::memcpy(d, s, static_cast<size_t>(n_inner) * sizeof(U));
      } else {
        for (int64_t k = 0; k < n_inner; ++k) d[k] = s[k * s_inner];
      }
    });
  });
}

int64_t norm_axis(int64_t axis, int64_t rank) {
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) fail("axis {} is out of bounds for array of dimension {}", axis, rank);
  return a;
}

}  // namespace

// The offset and strides count elements of the input, and strides may be negative. They are not
// compared with the input's size, so the caller must ensure that every position they reach lies
// inside it.
void strided_copy(const Array& in, int64_t offset, const std::vector<int64_t>& strides, Array& out, LoopRunner runner) {
  if (strides.size() != out.shape().size())
    fail("strided_copy: {} strides for an output of shape {}", strides.size(), shape_str(out.shape()));
  if (in.dtype() != out.dtype())
    fail("strided_copy: {} elements into a {} array", dtype_name(in.dtype()), dtype_name(out.dtype()));
  if (out.size() == 0) return;
  // Drop unit dimensions and merge dimensions that walk memory contiguously.
  std::vector<int64_t> dims, st;
  for (size_t d = 0; d < out.shape().size(); ++d) {
    if (out.shape()[d] == 1) continue;
    // Output shape (2, 3) with strides (3, 1) merges into 6 elements of stride 1, which one memcpy
    // can move. Shape (3, 2) with strides (1, 3) stays as it is, because 3 * 2 is not 1.
    if (!dims.empty() && st.back() == strides[d] * out.shape()[d]) {
      dims.back() *= out.shape()[d];
      st.back() = strides[d];
    } else {
      dims.push_back(out.shape()[d]);
      st.push_back(strides[d]);
    }
  }
  // Copying depends only on the element's size, so one instance per size serves all element types
  // of that size.
  visit_itemsize(in.itemsize(), [&]<class U>() {
    strided_copy_typed<U>(static_cast<const U*>(in.raw()) + offset, static_cast<U*>(out.mutable_raw()), dims, st,
                          runner);
  });
}

Array transpose(const Array& a, const std::vector<int64_t>& perm, LoopRunner runner) {
  const size_t rank = a.shape().size();
  std::vector<int64_t> p(perm.begin(), perm.end());
  if (p.empty())
    for (size_t i = rank; i-- > 0;) p.push_back(static_cast<int64_t>(i));
  std::vector<bool> seen(rank, false);
  bool ok = p.size() == rank;
  // Each axis must be in range and appear once; together with the length test this makes p a true
  // permutation before it is used as an index.
  for (int64_t x : p) {
    if (!ok) break;
    ok = x >= 0 && x < static_cast<int64_t>(rank) && !seen[static_cast<size_t>(x)];
    if (ok) seen[static_cast<size_t>(x)] = true;
  }
  if (!ok) fail("transpose: axes {} do not match an array of shape {}", p, shape_str(a.shape()));
  const std::vector<int64_t> in_strides = strides_of(a.shape());
  Shape shape(rank);
  std::vector<int64_t> strides(rank);
  // Nothing moves yet: the output walks the input with permuted strides. Shape (2, 3, 4) with axes
  // (2, 0, 1) becomes (4, 2, 3) with strides (1, 12, 4).
  for (size_t i = 0; i < rank; ++i) {
    shape[i] = a.shape()[static_cast<size_t>(p[i])];
    strides[i] = in_strides[static_cast<size_t>(p[i])];
  }
  Array out = Array::uninitialized(a.dtype(), shape);
  strided_copy(a, 0, strides, out, runner);
  return out;
}

Array concat(const std::vector<Array>& parts, int64_t axis, LoopRunner runner) {
  if (parts.empty()) fail("need at least one array to concatenate");
  const Array& first = parts[0];
  const int64_t rank = first.ndim();
  if (rank == 0) fail("zero-dimensional arrays cannot be concatenated");
  const auto ax = static_cast<size_t>(norm_axis(axis, rank));
  Shape shape = first.shape();
  shape[ax] = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Array& x = parts[i];
    if (x.dtype() != first.dtype())
      fail("concatenate: array {} is {} but array 0 is {}", i, dtype_name(x.dtype()), dtype_name(first.dtype()));
    if (x.ndim() != rank) fail("concatenate: array {} has {} dimensions but array 0 has {}", i, x.ndim(), rank);
    for (size_t d = 0; d < static_cast<size_t>(rank); ++d)
      if (d != ax && x.shape()[d] != first.shape()[d])
        fail("concatenate: array {} of shape {} does not match array 0 of shape {} outside axis {}", i,
             shape_str(x.shape()), shape_str(first.shape()), ax);
    if (__builtin_add_overflow(shape[ax], x.shape()[ax], &shape[ax])) fail("concatenate: the result is too large");
  }
  Array out = Array::uninitialized(first.dtype(), shape);
  const int64_t outer = prod(std::span(shape).first(ax));
  const int64_t inner_bytes = prod(std::span(shape).subspan(ax + 1)) * static_cast<int64_t>(first.itemsize());
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  const int64_t row_bytes = shape[ax] * inner_bytes;
  // One task per (row, part): the part's chunk of that output row.
  const auto n_in = static_cast<int64_t>(parts.size());
  // cols holds where each part starts within an output row, in bytes. Joining float32 arrays (2,
  // 3) and (2, 5) on axis 1 gives chunks of 12 and 20, cols 0 and 12 and rows of 32, so task 3
  // copies the second part's bytes from 20 to output byte 44.
  std::vector<int64_t> cols(parts.size()), chunks(parts.size());
  for (int64_t i = 0, col = 0; i < n_in; ++i) {
    cols[static_cast<size_t>(i)] = col;
    chunks[static_cast<size_t>(i)] = parts[static_cast<size_t>(i)].shape()[ax] * inner_bytes;
    col += chunks[static_cast<size_t>(i)];
  }
  runner(outer * n_in, grain_for(row_bytes / n_in / 4), [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const auto i = static_cast<size_t>(t % n_in);
      const int64_t o = t / n_in, chunk = chunks[i];
      const auto* src = static_cast<const std::byte*>(parts[i].raw());
      if (chunk > 0) std::memcpy(dst + o * row_bytes + cols[i], src + o * chunk, static_cast<size_t>(chunk));
    }
  });
  return out;
}

Array slice(const Array& a, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
            const std::vector<int64_t>& axes, const std::vector<int64_t>& steps, LoopRunner runner) {
  const size_t n = starts.size();
  if (ends.size() != n) fail("slice: {} starts but {} ends", n, ends.size());
  if ((!axes.empty() && axes.size() != n) || (!steps.empty() && steps.size() != n))
    fail("slice: starts, ends, axes and steps differ in length ({}, {}, {}, {})", n, ends.size(), axes.size(),
         steps.size());
  const std::vector<int64_t> in_strides = strides_of(a.shape());
  Shape shape = a.shape();
  std::vector<int64_t> strides = in_strides;
  std::vector<bool> seen(shape.size(), false);
  int64_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto ax = static_cast<size_t>(norm_axis(axes.empty() ? static_cast<int64_t>(i) : axes[i], a.ndim()));
    // A repeated axis would add to the offset twice while its length and stride were simply
    // replaced.
    if (seen[ax]) fail("slice: axis {} is given twice", ax);
    seen[ax] = true;
    const int64_t dim = a.shape()[ax];
    const int64_t step = steps.empty() ? 1 : steps[i];
    if (step == 0) fail("slice: the step of axis {} is 0", ax);
    int64_t s = starts[i] < 0 ? starts[i] + dim : starts[i];
    int64_t e = ends[i] < 0 ? ends[i] + dim : ends[i];
    int64_t len = 0;
    if (dim > 0 && step > 0) {
      // Bounds past either end are cut to the axis, not refused. For dim 10, start 1, end 8 and
      // step 3 the length is 6 / 3 + 1 = 3, namely indices 1, 4 and 7.
      s = std::clamp(s, int64_t{0}, dim);
      e = std::clamp(e, int64_t{0}, dim);
      if (e > s) len = (e - s - 1) / step + 1;
    } else if (dim > 0) {
      s = std::clamp(s, int64_t{0}, dim - 1);
      // Going backwards, the end may be -1, one before the first element, so that index 0 can be
      // included. A caller gets there with an end below -dim: for dim 10, start -1, end -11 and
      // step -4, s is 9 and e is -1, which selects 9, 5 and 1.
      e = std::clamp(e, int64_t{-1}, dim - 1);
      // Negating as unsigned also works for the smallest int64, whose positive counterpart does
      // not fit in int64.
      const uint64_t ustep = uint64_t{0} - static_cast<uint64_t>(step);
      if (s > e) len = static_cast<int64_t>(static_cast<uint64_t>(s - e - 1) / ustep + 1);
    }
    shape[ax] = len;
    if (len > 0) offset += s * in_strides[ax];
    // With two or more elements the step is smaller than the dimension, so the product stays in
    // bounds. With fewer, a huge step could overflow it, and the stride is not needed anyway.
    strides[ax] = len > 1 ? in_strides[ax] * step : 0;
  }
  Array out = Array::uninitialized(a.dtype(), shape);
  strided_copy(a, offset, strides, out, runner);
  return out;
}

Array take(const Array& a, const std::vector<int64_t>& indices, int64_t axis) {
  if (a.ndim() == 0) fail("take: a zero-dimensional array has no axis {}", axis);
  const auto ax = static_cast<size_t>(norm_axis(axis, a.ndim()));
  const int64_t dim = a.shape()[ax];
  Shape shape = a.shape();
  shape[ax] = static_cast<int64_t>(indices.size());
  Array out = Array::uninitialized(a.dtype(), shape);
  const int64_t outer = prod(std::span(a.shape()).first(ax));
  const int64_t inner_bytes = prod(std::span(a.shape()).subspan(ax + 1)) * static_cast<int64_t>(a.itemsize());
  const auto* src = static_cast<const std::byte*>(a.raw());
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  const auto n = static_cast<int64_t>(indices.size());
  // All indices are checked before copying, so a bad one is refused even when the result has no
  // bytes to copy. Repeated indices are allowed and copy their entry again.
  for (int64_t j = 0; j < n; ++j) {
    const int64_t i = indices[static_cast<size_t>(j)];
    if (i < -dim || i >= dim) fail("take: index {} is out of bounds for axis {} with size {}", i, ax, dim);
  }
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < n; ++j) {
      const int64_t i = indices[static_cast<size_t>(j)];
      const int64_t k = i < 0 ? i + dim : i;
      if (inner_bytes > 0)
        std::memcpy(dst + (o * n + j) * inner_bytes, src + (o * dim + k) * inner_bytes,
                    static_cast<size_t>(inner_bytes));
    }
  return out;
}

}  // namespace vexa
