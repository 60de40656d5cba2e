/*
 * Moves elements as raw bits into output arrays for the tensor kernels. mapped_copy picks a type
 * by item size and hands over to a template that resolves the leading axes once per output row,
 * then copies the last axis in the cheapest form its map permits. Rows are split into chunks that
 * share the input and write only their own rows.
 */
#include "evaluator/tensor_util.h"

#include <algorithm>

#include "evaluator/parallel.h"

namespace vexa::session::tensor {

namespace {

// Needs one map per output axis, each as long as that axis. The last axis is indexed without a
// stride, so `in` must be contiguous and row-major.
template <class U>
void mapped_copy_typed(const Array& in, Array& out, const std::vector<std::vector<int64_t>>& maps, U fill) {
  const Shape& os = out.shape();
  const size_t r = os.size();
  U* dst = mutable_raw_as<U>(out);
  const U* src = raw_as<U>(in);
  // Without axes `r - 1` would wrap around, so the single element is copied here.
  if (r == 0) {
    *dst = *src;
    return;
  }
  const std::vector<int64_t> in_strides = strides_of(in.shape());
  const std::vector<int64_t>& last = maps[r - 1];
  const int64_t rows = prod(os, 0, r - 1);
  const int64_t w = os[r - 1];
  // A last axis that repeats each element `repeat` times in order (nearest upsampling by a
  // whole factor) and one without border elements copy without the per-element tests.
  const bool inside = std::all_of(last.begin(), last.end(), [](int64_t m) { return m >= 0; });
  int64_t repeat = 0;
  // The run of leading zeros proposes a factor and the loop checks it against the whole map:
  // 0,0,1,1,2 gives 2, while 0,0,1,2 fails at k = 3 (3 / 2 is 1) and resets it to 0.
  if (inside && w > 0 && last[0] == 0) {
    repeat = 1;
    while (repeat < w && last[static_cast<size_t>(repeat)] == 0) ++repeat;
    for (int64_t k = 0; k < w && repeat > 0; ++k)
      if (last[static_cast<size_t>(k)] != k / repeat) repeat = 0;
  }
  parallel_for(rows, grain_for(w), [&](int64_t begin, int64_t end) {
    // Local to the chunk, so `o - w` below never reads a row that another thread may still be
    // writing.
    int64_t previous = -1;  // the input row of the row before, when it was copied from one
    for (int64_t row = begin; row < end; ++row) {
      int64_t base = 0, rest = row;
      bool border = false;
      // Peels the row number into indices, innermost leading axis first: for leading extents {2,
      // 3}, row 4 gives 4 % 3 = 1, then 1 % 2 = 1.
      for (size_t d = r - 1; d-- > 0;) {
        const int64_t m = maps[d][static_cast<size_t>(rest % os[d])];
        rest /= os[d];
        if (m < 0) border = true;
        base += m * in_strides[d];
      }
      U* o = dst + row * w;
      if (border) {
        std::fill(o, o + w, fill);
        // The row just written holds `fill`, so the next row must not duplicate it.
        previous = -1;
        continue;
      }
      if (base == previous) {  // the same input row: the row before again
        std::copy(o - w, o, o);
        continue;
      }
      previous = base;
      const U* s = src + base;
      if (repeat == 1) {
        std::copy(s, s + w, o);
      } else if (repeat == 2) {
        for (int64_t k = 0; k < w / 2; ++k) o[2 * k] = o[2 * k + 1] = s[k];
        // The pair loop leaves out the last element of an odd width: for w = 5 it writes o[0] to
        // o[3], and o[4] takes s[2].
        if (w % 2) o[w - 1] = s[w / 2];
      } else if (repeat > 0) {
        for (int64_t k = 0; k < w; ++k) o[k] = s[k / repeat];
      } else if (inside) {
        for (int64_t k = 0; k < w; ++k) o[k] = s[last[static_cast<size_t>(k)]];
      } else {
        for (int64_t k = 0; k < w; ++k) {
          const int64_t m = last[static_cast<size_t>(k)];
          o[k] = m < 0 ? fill : s[m];
        }
      }
    }
  });
}

}  // namespace

void mapped_copy(const Array& in, Array& out, const std::vector<std::vector<int64_t>>& maps, const Array& fill) {
  if (out.size() == 0) return;
  visit_itemsize(in.itemsize(), [&]<class U>() { mapped_copy_typed<U>(in, out, maps, *raw_as<U>(fill)); });
}

Array scalar_of(DType dtype, double v) {
  Array a(dtype, {});
  visit_dtype(dtype, [&]<class T>() { a.mutable_data<T>()[0] = cast_value<T>(v); });
  return a;
}

// Keeps the other axes' strides and starts at the slice's offset: shape {2, 3, 4} has strides {12,
// 4, 1}, so axis 1, index 2 starts at 8 with strides {12, 1}. `axis` must be non-negative.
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
  strided_copy(in, index * in_strides[static_cast<size_t>(axis)], strides, out, kPool);
  return out;
}

Array stack(const KernelContext& ctx, const std::vector<Array>& parts, std::string_view what) {
  if (parts.empty()) ctx.fail("{}: nothing to stack", what);
  Shape shape = parts[0].shape();
  shape.insert(shape.begin(), static_cast<int64_t>(parts.size()));
  Array out = new_output(ctx, parts[0].dtype(), shape, what);
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  for (const Array& p : parts) {
    // Checked before each copy, because `out` is sized from the first part alone.
    if (p.shape() != parts[0].shape() || p.dtype() != parts[0].dtype())
      ctx.fail("{}: iteration values differ in shape or type ({} {} and {} {})", what, dtype_name(parts[0].dtype()),
               shape_str(parts[0].shape()), dtype_name(p.dtype()), shape_str(p.shape()));
    if (p.nbytes()) std::memcpy(dst, p.raw(), p.nbytes());
    dst += p.nbytes();
  }
  return out;
}

}  // namespace vexa::session::tensor
