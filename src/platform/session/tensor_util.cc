/*
 * Copies array elements between layouts for the tensor kernels. transpose and take describe their
 * result as a shape, strides and an offset into the input and pass that to strided_copy, which
 * simplifies the dimensions and picks a tiled, block or element-wise loop. mapped_copy instead
 * looks up an input index per output axis and can write a fill value. Both copies choose their
 * element type by item size alone, so they move bits without converting them. Strides and offsets
 * count elements, not bytes, and outputs are written densely in row-major order.
 */
#include "platform/session/tensor_util.h"

#include <algorithm>

#include "platform/session/parallel.h"

namespace vexa::session::tensor {

// Row-major strides in elements, built from the last axis backwards: shape {2, 3, 4} gives {12, 4,
// 1}.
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

// Rows [begin, end) of an odometer over dims[0, r-1): f(row, offset) with offset the sum
// of index * stride over those dimensions.
template <class F>
void for_rows(const std::vector<int64_t>& dims, const std::vector<int64_t>& strides, int64_t begin, int64_t end,
              F&& f) {
  // dims needs at least one entry; the last one is the row itself, which f handles.
  const size_t r = dims.size() - 1;
  std::vector<int64_t> idx(r, 0);
  int64_t off = 0, rest = begin;
  // Sets the odometer to row begin, so a parallel chunk can start anywhere. With outer dims {2,
  // 3}, row 4 gives index 4 % 3 = 1 on the second axis and 1 on the first.
  for (size_t d = r; d-- > 0;) {
    idx[d] = rest % dims[d];
    rest /= dims[d];
    off += idx[d] * strides[d];
  }
  for (int64_t row = begin; row < end; ++row) {
    f(row, off);
    // Steps to the next row by addition alone. When an axis reaches its end, its whole extent is
    // taken off again and the next axis to the left moves on.
    for (size_t d = r; d-- > 0;) {
      off += strides[d];
      if (++idx[d] < dims[d]) break;
      off -= strides[d] * dims[d];
      idx[d] = 0;
    }
  }
}

// A transposing copy: the last output axis reads with a stride while axis p reads
// contiguously. Square tiles over the two keep both the reads and the writes in cache.
template <class U>
void tiled_copy(const U* src, U* dst, const std::vector<int64_t>& dims, const std::vector<int64_t>& strides, size_t p) {
  // Tile edge in elements.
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
  const int64_t n_p = dims[p], n_q = dims[r - 1];
  const int64_t p_out = out_strides[p], q_in = strides[r - 1];
  // Rounds up so that a partial tile counts: 70 elements make 3 tiles, the last covering 64 to 69.
  const int64_t p_tiles = (n_p + kTile - 1) / kTile;
  // One work item is one tile along p at one index of the remaining axes. Items write disjoint
  // parts of dst, so they need no locking.
  parallel_for(prod(odims, 0, odims.size()) * p_tiles, grain_for(kTile * n_q), [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      // The quotient selects the index on the remaining axes, and the remainder t % p_tiles
      // selects the tile along p.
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
        for (int64_t k = k0; k < k1; ++k) {
          const U* s = src + in_off + k * q_in;
          U* o = dst + out_off + k;
          // Reading s[i] without a stride relies on strides[p] being 1, which the caller checks
          // before coming here.
          for (int64_t i = i0; i < i1; ++i) o[i * p_out] = s[i];
        }
      }
    }
  });
}

template <class U>
void strided_copy_typed(const U* src, U* dst, const std::vector<int64_t>& dims, const std::vector<int64_t>& strides) {
  const size_t r = dims.size();
  // No dimensions are left when every output axis has length 1, so there is exactly one element.
  if (r == 0) {
    *dst = *src;
    return;
  }
  // Tiling is used only if the last axis jumps through the input while another axis is contiguous
  // there, and both have at least 4 elements. Other layouts take the row loop below.
  if (strides[r - 1] != 1 && dims[r - 1] >= 4) {
    for (size_t p = 0; p + 1 < r; ++p)
      if (strides[p] == 1 && dims[p] >= 4) return tiled_copy(src, dst, dims, strides, p);
  }
  const int64_t n_inner = dims[r - 1];
  const int64_t s_inner = strides[r - 1];
  const int64_t outer = prod(dims, 0, r - 1);
  parallel_for(outer, grain_for(n_inner), [&](int64_t begin, int64_t end) {
    for_rows(dims, strides, begin, end, [&](int64_t row, int64_t off) {
      const U* s = src + off;
      U* d = dst + row * n_inner;
      // A contiguous row is copied as one block. Any other stride goes element by element,
      // including 0, which repeats one input element.
      if (s_inner == 1) {
        std::memcpy(d, s, static_cast<size_t>(n_inner) * sizeof(U));
      } else {
        for (int64_t k = 0; k < n_inner; ++k) d[k] = s[k * s_inner];
      }
    });
  });
}

// maps[d][i] is the input index on axis d for output index i, and a negative entry means fill.
// Entries are not checked against the input's shape, so callers must pass valid ones.
template <class U>
void mapped_copy_typed(const Array& in, Array& out, const std::vector<std::vector<int64_t>>& maps, U fill) {
  const Shape& os = out.shape();
  const size_t r = os.size();
  U* dst = mutable_raw_as<U>(out);
  const U* src = raw_as<U>(in);
  if (r == 0) {
    *dst = *src;
    return;
  }
  const std::vector<int64_t> in_strides = strides_of(in.shape());
  const std::vector<int64_t>& last = maps[r - 1];
  const int64_t rows = prod(os, 0, r - 1);
  const int64_t w = os[r - 1];
  parallel_for(rows, grain_for(w), [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      int64_t base = 0, rest = row;
      bool border = false;
      // Decodes the row number into one index per outer axis, last axis first, and sums the mapped
      // input offsets.
      for (size_t d = r - 1; d-- > 0;) {
        const int64_t m = maps[d][static_cast<size_t>(rest % os[d])];
        rest /= os[d];
        if (m < 0) border = true;
        base += m * in_strides[d];
      }
      U* o = dst + row * w;
      // One negative entry on an outer axis makes the whole row fill. base then includes a
      // negative step and must not be used for reading.
      if (border) {
        std::fill(o, o + w, fill);
        continue;
      }
      for (int64_t k = 0; k < w; ++k) {
        const int64_t m = last[static_cast<size_t>(k)];
        o[k] = m < 0 ? fill : src[base + m];
      }
    }
  });
}

}  // namespace

// fill must hold an element of the same item size as in, since its first element is read with the
// type chosen for in.
void mapped_copy(const Array& in, Array& out, const std::vector<std::vector<int64_t>>& maps, const Array& fill) {
  if (out.size() == 0) return;
  visit_itemsize(in.itemsize(), [&]<class U>() { mapped_copy_typed<U>(in, out, maps, *raw_as<U>(fill)); });
}

// A rank 0 array with the single value v cast to dtype, usable as the fill of mapped_copy.
Array scalar_of(DType dtype, double v) {
  Array a(dtype, {});
  visit_dtype(dtype, [&]<class T>() { a.mutable_data<T>()[0] = cast_value<T>(v); });
  return a;
}

void strided_copy(const Array& in, int64_t offset, const std::vector<int64_t>& strides, Array& out) {
  if (out.size() == 0) return;
  // Drop unit dimensions and merge dimensions that walk memory contiguously.
  std::vector<int64_t> dims, st;
  for (size_t d = 0; d < out.shape().size(); ++d) {
    // An axis of length 1 is never stepped along, so its stride is irrelevant and would only
    // prevent merging.
    if (out.shape()[d] == 1) continue;
    // The previous axis can absorb this one when one step of it equals a full walk of this one.
    // Shape {2, 3, 4} with strides {12, 4, 1} becomes {6, 4} with {4, 1}, then {24} with {1},
    // which is a single block copy.
    if (!dims.empty() && st.back() == strides[d] * out.shape()[d]) {
      dims.back() *= out.shape()[d];
      st.back() = strides[d];
    } else {
      dims.push_back(out.shape()[d]);
      st.push_back(strides[d]);
    }
  }
  visit_itemsize(in.itemsize(),
                 [&]<class U>() { strided_copy_typed<U>(raw_as<U>(in) + offset, mutable_raw_as<U>(out), dims, st); });
}

// Output axis i is input axis perm[i]. Shape {2, 3} with perm {1, 0} gives shape {3, 2} and
// strides {1, 3}. The entries of perm are used as indices unchecked.
Array transpose(const Array& in, const std::vector<int64_t>& perm) {
  const std::vector<int64_t> in_strides = strides_of(in.shape());
  Shape shape(perm.size());
  std::vector<int64_t> strides(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) {
    shape[i] = in.shape()[static_cast<size_t>(perm[i])];
    strides[i] = in_strides[static_cast<size_t>(perm[i])];
  }
  Array out(in.dtype(), shape);
  strided_copy(in, 0, strides, out);
  return out;
}

// Selects one index along axis and drops that axis. For shape {2, 3, 4}, axis 1 and index 2, the
// copy starts at element 8 with shape {2, 4} and strides {12, 1}. axis and index must already be
// non-negative and in range.
Array take(const Array& in, int64_t axis, int64_t index) {
  const std::vector<int64_t> in_strides = strides_of(in.shape());
  Shape shape;
  std::vector<int64_t> strides;
  for (size_t d = 0; d < in.shape().size(); ++d) {
    if (static_cast<int64_t>(d) == axis) continue;
    shape.push_back(in.shape()[d]);
    strides.push_back(in_strides[d]);
  }
  Array out(in.dtype(), shape);
  strided_copy(in, index * in_strides[static_cast<size_t>(axis)], strides, out);
  return out;
}

// Joins the parts along a new leading axis, in order: 5 parts of shape {2, 3} give {5, 2, 3}.
Array stack(const KernelContext& ctx, const std::vector<Array>& parts, std::string_view what) {
  if (parts.empty()) ctx.fail("{}: nothing to stack", what);
  Shape shape = parts[0].shape();
  shape.insert(shape.begin(), static_cast<int64_t>(parts.size()));
  Array out = new_output(ctx, parts[0].dtype(), shape, what);
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  for (const Array& p : parts) {
    // Tested before each copy, because out is sized from the first part and a larger one would run
    // past its end.
    if (p.shape() != parts[0].shape() || p.dtype() != parts[0].dtype())
      ctx.fail("{}: iteration values differ in shape or type ({} {} and {} {})", what, dtype_name(parts[0].dtype()),
               shape_str(parts[0].shape()), dtype_name(p.dtype()), shape_str(p.shape()));
    // An empty part may have no storage, and memcpy must not get a null pointer even for zero
    // bytes.
    if (p.nbytes()) std::memcpy(dst, p.raw(), p.nbytes());
    dst += p.nbytes();
  }
  return out;
}

}  // namespace vexa::session::tensor
