// Kernels that index tensors by tensors: gathers, scatters, one-hot, nonzero, compress,
// unique, reverse-sequence.
#include <algorithm>
#include <numeric>

#include "evaluator/parallel.h"
#include "evaluator/tensor_kernels.h"
#include "evaluator/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// Integer indices into an axis of size n, negatives counted from the end; any index
// outside [-n, n) fails.
std::vector<int64_t> checked_indices(const KernelContext& ctx, const Array& indices, int64_t n,
                                     std::string_view what = "indices") {
  std::vector<int64_t> idx = int_values(ctx, indices, what);
  for (int64_t& v : idx) {
    if (v < -n || v >= n) ctx.fail("index {} is out of range for an axis of size {}", v, n);
    if (v < 0) v += n;
  }
  return idx;
}

// data gathered along `axis` at positions idx (already checked), idx laid out as idx_shape.
Array gather_axis(const Array& data, size_t axis, const std::vector<int64_t>& idx, const Shape& idx_shape) {
  const Shape& ds = data.shape();
  Shape shape(ds.begin(), ds.begin() + static_cast<std::ptrdiff_t>(axis));
  shape.insert(shape.end(), idx_shape.begin(), idx_shape.end());
  shape.insert(shape.end(), ds.begin() + static_cast<std::ptrdiff_t>(axis) + 1, ds.end());
  Array out(data.dtype(), shape);
  // The data is seen as outer x n x inner, where `inner` is the run of elements that moves as one
  // block.
  const int64_t outer = prod(ds, 0, axis), n = ds[axis], inner = prod(ds, axis + 1, ds.size());
  const auto n_idx = static_cast<int64_t>(idx.size());
  // Elements are merely copied, so dispatching on their size is enough and the dtype does not
  // matter.
  visit_itemsize(data.itemsize(), [&]<class U>() {
    const U* src = raw_as<U>(data);
    U* dst = mutable_raw_as<U>(out);
    // Every b writes its own block of `dst`, so the blocks can be split over threads. With no
    // indices the count is 0 and the divisions by n_idx are not reached.
    parallel_for(outer * n_idx, grain_for(inner), [&](int64_t begin, int64_t end) {
      for (int64_t b = begin; b < end; ++b) {
        // For data [2, 3, 4], axis 1 and two indices, b = 3 is outer 1 and idx[1]. If idx[1] is 2,
        // the block is read from (1 * 3 + 2) * 4 = 20 and written at 3 * 4 = 12.
        const U* s = src + ((b / n_idx) * n + idx[static_cast<size_t>(b % n_idx)]) * inner;
        std::copy(s, s + inner, dst + b * inner);
      }
    });
  });
  return out;
}

// How an update meets the value already in place: replace it, add to it or multiply it.
enum class Reduction { none, add, mul };

Reduction reduction_attr(const KernelContext& ctx) {
  const std::string r = ctx.attr_string("reduction", "none");
  if (r == "none") return Reduction::none;
  if (r == "add") return Reduction::add;
  if (r == "mul") return Reduction::mul;
  ctx.fail("unknown reduction '{}'", r);
}

template <class T>
T combine(T a, T b, Reduction r) {
  if (r == Reduction::none) return b;
  if constexpr (std::is_same_v<T, bool>) {
    // For bool, add is logical or and mul is logical and.
    return r == Reduction::add ? (a || b) : (a && b);
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return r == Reduction::add ? wrap_add(a, b) : wrap_mul(a, b);
  } else {
    // Types that are neither built-in integers nor built-in floats are computed in double and
    // converted back.
    const double x = cast_value<double>(a), y = cast_value<double>(b);
    return cast_value<T>(r == Reduction::add ? x + y : x * y);
  }
}

// Applies updates[u] onto out[offsets[u] + k], k < block, for every update u in order.
void scatter_blocks(Array& out, const Array& updates, const std::vector<int64_t>& offsets, int64_t block, Reduction r) {
  visit_dtype(out.dtype(), [&]<class T>() {
    T* dst = out.mutable_data<T>();
    const T* src = updates.data<T>();
    for (size_t u = 0; u < offsets.size(); ++u)
      for (int64_t k = 0; k < block; ++k)
        dst[offsets[u] + k] = combine(dst[offsets[u] + k], src[static_cast<int64_t>(u) * block + k], r);
  });
}

// Offsets into data (element units) of every element of `indices` along `axis`, for
// GatherElements and ScatterElements.
std::vector<int64_t> element_offsets(const KernelContext& ctx, const Array& data, const Array& indices, int64_t axis) {
  const Shape& ds = data.shape();
  const Shape& is = indices.shape();
  if (is.size() != ds.size()) ctx.fail("indices of rank {} for data of rank {}", is.size(), ds.size());
  for (size_t d = 0; d < ds.size(); ++d)
    if (static_cast<int64_t>(d) != axis && is[d] > ds[d])
      ctx.fail("indices shape {} exceeds data shape {} on axis {}", shape_str(is), shape_str(ds), d);
  const std::vector<int64_t> idx = checked_indices(ctx, indices, ds[static_cast<size_t>(axis)]);
  const std::vector<int64_t> st = strides_of(ds);
  std::vector<int64_t> offsets(idx.size());
  std::vector<int64_t> pos(is.size(), 0);
  int64_t base = 0;  // offset of pos with the axis coordinate left out
  for (size_t e = 0; e < idx.size(); ++e) {
    // For data [3, 4] and axis 0 the strides are 4 and 1. Index value 2 in column 1 gives 1 + 2 *
    // 4 = 9.
    offsets[e] = base + idx[e] * st[static_cast<size_t>(axis)];
    // Steps `pos` like an odometer, last axis fastest, and keeps `base` in line with it, which
    // avoids recomputing the offset from all coordinates for each element.
    for (size_t d = is.size(); d-- > 0;) {
      // The gather axis adds nothing to `base`, because its coordinate comes from the index value.
      const int64_t step = static_cast<int64_t>(d) == axis ? 0 : st[d];
      base += step;
      if (++pos[d] < is[d]) break;
      // The axis has run through its is[d] positions, so its whole contribution is taken back
      // before the next axis to the left advances.
      base -= step * is[d];
      pos[d] = 0;
    }
  }
  return offsets;
}

// Offsets of the slices that the last axis of `indices` addresses in data, after
// `batch` leading batch axes shared by both; `slice` gets the slice size.
std::vector<int64_t> nd_offsets(const KernelContext& ctx, const Array& data, const Array& indices, int64_t batch,
                                int64_t& slice) {
  const Shape& ds = data.shape();
  const Shape& is = indices.shape();
  const auto r = static_cast<int64_t>(ds.size()), q = static_cast<int64_t>(is.size());
  if (r < 1 || q < 1) ctx.fail("data and indices must have rank >= 1");
  // At least one axis must remain in both shapes after the batch axes: one for the tuple in the
  // indices and one to be indexed in the data.
  if (batch < 0 || batch >= std::min(r, q)) ctx.fail("batch_dims {} is out of range", batch);
  for (int64_t d = 0; d < batch; ++d)
    if (ds[static_cast<size_t>(d)] != is[static_cast<size_t>(d)])
      ctx.fail("batch axis {} differs between data {} and indices {}", d, shape_str(ds), shape_str(is));
  const int64_t m = is.back();
  // A tuple cannot address more axes than the data has left. The lower bound also keeps m from
  // being 0 in the division below.
  if (m < 1 || m > r - batch)
    ctx.fail("indices' last axis {} is out of range for data of rank {} with {} batch axes", m, r, batch);
  const std::vector<int64_t> idx = int_values(ctx, indices, "indices");
  const std::vector<int64_t> st = strides_of(ds);
  slice = prod(ds, static_cast<size_t>(batch + m), ds.size());
  // Batch axes come first, so the flat batch number times the stride of the last batch axis is the
  // start of that batch.
  const int64_t batch_stride = batch > 0 ? st[static_cast<size_t>(batch - 1)] : 0;
  const int64_t per_batch = prod(is, static_cast<size_t>(batch), is.size() - 1);
  const int64_t tuples = static_cast<int64_t>(idx.size()) / m;
  std::vector<int64_t> offsets(static_cast<size_t>(tuples));
  for (int64_t t = 0; t < tuples; ++t) {
    // For data [2, 3, 4], one batch axis and indices [2, 5, 1], per_batch is 5 and batch_stride
    // 12. Tuple 7 belongs to batch 1 and starts at 12; an index value of 2 adds 2 * 4, giving 20.
    int64_t off = per_batch > 0 ? (t / per_batch) * batch_stride : 0;
    for (int64_t k = 0; k < m; ++k) {
      const int64_t n = ds[static_cast<size_t>(batch + k)];
      int64_t v = idx[static_cast<size_t>(t * m + k)];
      // Checked here and not through checked_indices because each position in the tuple refers to
      // an axis of its own size.
      if (v < -n || v >= n) ctx.fail("index {} is out of range for an axis of size {}", v, n);
      if (v < 0) v += n;
      off += v * st[static_cast<size_t>(batch + k)];
    }
    offsets[static_cast<size_t>(t)] = off;
  }
  return offsets;
}

void scatter_elements_impl(KernelContext& ctx, Reduction r) {
  const Array& data = ctx.input(0);
  const Array& indices = ctx.input(1);
  const Array& updates = ctx.input(2);
  // scatter_blocks reads one update per offset without checking, so the shapes have to agree
  // before it runs.
  if (updates.shape() != indices.shape())
    ctx.fail("updates shape {} differs from indices shape {}", shape_str(updates.shape()), shape_str(indices.shape()));
  if (updates.dtype() != data.dtype()) ctx.fail("updates type differs from data type");
  const int64_t axis = norm_axis(ctx, ctx.attr_int("axis", 0), data.ndim());
  const std::vector<int64_t> offsets = element_offsets(ctx, data, indices, axis);
  // Works on a copy: positions no index names keep the data's value, and the input stays
  // unmodified.
  Array out = data.copy();
  scatter_blocks(out, updates, offsets, 1, r);
  ctx.outputs = {std::move(out)};
}

void scatter_nd_impl(KernelContext& ctx, Reduction r) {
  const Array& data = ctx.input(0);
  const Array& indices = ctx.input(1);
  const Array& updates = ctx.input(2);
  if (updates.dtype() != data.dtype()) ctx.fail("updates type differs from data type");
  int64_t slice = 0;
  // Has to come before the expected shape is built: it rejects rank 0 and a last axis out of
  // range, on which the iterator arithmetic below depends.
  const std::vector<int64_t> offsets = nd_offsets(ctx, data, indices, 0, slice);
  Shape expect(indices.shape().begin(), indices.shape().end() - 1);
  // One slice per tuple: data [3, 4, 6] with indices [5, 2] needs updates of shape [5, 6].
  expect.insert(expect.end(), data.shape().begin() + indices.shape().back(), data.shape().end());
  if (updates.shape() != expect)
    ctx.fail("updates shape {} should be {}", shape_str(updates.shape()), shape_str(expect));
  Array out = data.copy();
  scatter_blocks(out, updates, offsets, slice, r);
  ctx.outputs = {std::move(out)};
}

// `negative_indices` is the one difference between the two versions: whether a negative index
// counts from the end or yields an all-off entry.
void onehot_impl(KernelContext& ctx, bool negative_indices) {
  const Array& indices = ctx.input(0);
  const double depth_v = num_scalar(ctx, 1, "depth");
  const Array& values = ctx.input(2);
  if (values.size() != 2) ctx.fail("values must hold [off, on], not shape {}", shape_str(values.shape()));
  // Written as a negated comparison so that NaN is rejected too. The upper bound keeps the
  // conversion to int64 in range.
  if (!(depth_v >= 1) || depth_v > static_cast<double>(kMaxOutputBytes)) ctx.fail("depth {} is out of range", depth_v);
  const auto depth = static_cast<int64_t>(depth_v);
  const int64_t rank = indices.ndim() + 1;
  // Normalised against the output rank, as the new axis may also go after the last one; the
  // default of -1 puts it there.
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", -1), rank));
  Shape shape = indices.shape();
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), depth);
  Array out = new_output(ctx, values.dtype(), shape);
  const std::vector<double> idx = indices.to_vector<double>();
  // Number of index elements that vary faster than the new axis.
  const int64_t inner = prod(indices.shape(), axis, indices.shape().size());
  visit_itemsize(values.itemsize(), [&]<class U>() {
    const U off = raw_as<U>(values)[0], on = raw_as<U>(values)[1];
    U* dst = mutable_raw_as<U>(out);
    std::fill(dst, dst + out.size(), off);
    for (size_t e = 0; e < idx.size(); ++e) {
      // Indices are handled as doubles, so a fractional index is cut toward zero.
      double v = std::trunc(idx[e]);
      // With depth 3, -1 becomes 2, while -4 becomes -1 and is still outside, which leaves its
      // entry all off.
      if (negative_indices && v < 0) v += static_cast<double>(depth);
      // The negated form also skips NaN, which would otherwise reach the integer conversion.
      if (!(v >= 0 && v < static_cast<double>(depth))) continue;  // outside: all off
      const int64_t o = static_cast<int64_t>(e) / inner, i = static_cast<int64_t>(e) % inner;
      // For indices [2, 3], axis 1 and depth 4, inner is 3. Element 4 gives o = 1 and i = 1, and
      // value 2 sets (1 * 4 + 2) * 3 + 1 = 19, which is [1][2][1] in the [2, 4, 3] output.
      dst[(o * depth + static_cast<int64_t>(v)) * inner + i] = on;
    }
  });
  ctx.outputs = {std::move(out)};
}

// Total order for sorting keys: NaN after every number, NaNs equal.
template <class K>
bool key_less(K a, K b) {
  if constexpr (std::is_floating_point_v<K>) {
    // Testing `a` first makes two NaNs compare equal. A plain < would make NaN equivalent to every
    // number, which breaks the ordering std::stable_sort requires.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
  }
  return a < b;
}

}  // namespace

void gather(KernelContext& ctx) {
  const Array& data = ctx.input(0);
  const Array& indices = ctx.input(1);
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", 0), data.ndim()));
  const std::vector<int64_t> idx = checked_indices(ctx, indices, data.shape()[axis]);
  Shape out_shape = data.shape();
  out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  out_shape.insert(out_shape.begin() + static_cast<std::ptrdiff_t>(axis), indices.shape().begin(),
                   indices.shape().end());
  // The output can be larger than the data when indices repeat, so its size is checked before
  // gather_axis allocates it.
  check_output(ctx, data.dtype(), out_shape);
  ctx.outputs = {gather_axis(data, axis, idx, indices.shape())};
}

// The output has the shape of the indices, one data element for each.
void gather_elements(KernelContext& ctx) {
  const Array& data = ctx.input(0);
  const Array& indices = ctx.input(1);
  const int64_t axis = norm_axis(ctx, ctx.attr_int("axis", 0), data.ndim());
  const std::vector<int64_t> offsets = element_offsets(ctx, data, indices, axis);
  Array out(data.dtype(), indices.shape());
  visit_itemsize(data.itemsize(), [&]<class U>() {
    const U* src = raw_as<U>(data);
    U* dst = mutable_raw_as<U>(out);
    parallel_for(static_cast<int64_t>(offsets.size()), grain_for(1), [&](int64_t begin, int64_t end) {
      for (int64_t e = begin; e < end; ++e) dst[e] = src[offsets[static_cast<size_t>(e)]];
    });
  });
  ctx.outputs = {std::move(out)};
}

void gather_nd(KernelContext& ctx) {
  const Array& data = ctx.input(0);
  const Array& indices = ctx.input(1);
  const int64_t batch = ctx.attr_int("batch_dims", 0);
  int64_t slice = 0;
  const std::vector<int64_t> offsets = nd_offsets(ctx, data, indices, batch, slice);
  Shape shape(indices.shape().begin(), indices.shape().end() - 1);
  // What remains of the data shape after the batch axes and the m indexed axes is the slice. Data
  // [2, 3, 4] with one batch axis and indices [2, 5, 1] gives [2, 5, 4].
  shape.insert(shape.end(), data.shape().begin() + batch + indices.shape().back(), data.shape().end());
  Array out = new_output(ctx, data.dtype(), shape);
  visit_itemsize(data.itemsize(), [&]<class U>() {
    const U* src = raw_as<U>(data);
    U* dst = mutable_raw_as<U>(out);
    // Repeated offsets do no harm here: threads share the source for reading, and each tuple
    // writes its own slice.
    parallel_for(static_cast<int64_t>(offsets.size()), grain_for(slice), [&](int64_t begin, int64_t end) {
      for (int64_t t = begin; t < end; ++t) {
        const int64_t off = offsets[static_cast<size_t>(t)];
        std::copy(src + off, src + off + slice, dst + t * slice);
      }
    });
  });
  ctx.outputs = {std::move(out)};
}

// Does not read a reduction attribute; where indices repeat, the last update stays.
void scatter_elements(KernelContext& ctx) { scatter_elements_impl(ctx, Reduction::none); }

void scatter_elements_v16(KernelContext& ctx) { scatter_elements_impl(ctx, reduction_attr(ctx)); }

void scatter_nd(KernelContext& ctx) { scatter_nd_impl(ctx, Reduction::none); }

void scatter_nd_v16(KernelContext& ctx) { scatter_nd_impl(ctx, reduction_attr(ctx)); }

void onehot_v9(KernelContext& ctx) { onehot_impl(ctx, false); }

void onehot_v11(KernelContext& ctx) { onehot_impl(ctx, true); }

void nonzero(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  // A scalar is treated as a one-element vector, so the result still has one coordinate row.
  const Shape shape = in.ndim() == 0 ? Shape{1} : in.shape();
  std::vector<int64_t> hits;
  visit_dtype(in.dtype(), [&]<class T>() {
    const T* p = in.data<T>();
    // Scanning in storage order leaves the hits ascending, which puts the result in row-major
    // order.
    for (int64_t i = 0; i < in.size(); ++i)
      if (cast_value<bool>(p[i])) hits.push_back(i);
  });
  const auto nnz = static_cast<int64_t>(hits.size());
  Array out(DType::int64, {static_cast<int64_t>(shape.size()), nnz});
  int64_t* dst = out.mutable_data<int64_t>();
  const std::vector<int64_t> st = strides_of(shape);
  for (int64_t k = 0; k < nnz; ++k) {
    int64_t rest = hits[static_cast<size_t>(k)];
    for (size_t d = 0; d < shape.size(); ++d) {
      // Row d holds the coordinates on axis d and column k belongs to hit k. In shape [2, 3], flat
      // position 5 splits into 5 / 3 = 1 and remainder 2, the coordinates (1, 2).
      dst[static_cast<int64_t>(d) * nnz + k] = rest / st[d];
      rest %= st[d];
    }
  }
  ctx.outputs = {std::move(out)};
}

void compress(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  const Array& cond = ctx.input(1);
  if (cond.ndim() != 1) ctx.fail("condition must have rank 1, not {}", cond.ndim());
  // Without an axis the input is flattened, and the default axis 0 then covers all its elements.
  const Array data = ctx.has_attr("axis") ? in : in.reshape({in.size()});
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", 0), data.ndim()));
  const std::vector<bool> c = cond.to_vector<bool>();
  const int64_t n = data.shape()[axis];
  std::vector<int64_t> keep;
  for (size_t i = 0; i < c.size(); ++i) {
    if (!c[i]) continue;
    // The condition may be shorter than the axis, in which case the rest is dropped. It may also
    // be longer, provided the extra entries are false.
    if (static_cast<int64_t>(i) >= n) ctx.fail("condition selects index {} beyond the axis size {}", i, n);
    keep.push_back(static_cast<int64_t>(i));
  }
  // `keep` is ascending without repeats and within the axis, so the slices stay in order and the
  // result cannot outgrow the input.
  ctx.outputs = {gather_axis(data, axis, keep, {static_cast<int64_t>(keep.size())})};
}

// Sorts slice numbers to find equal slices, numbers the groups, then chooses the group order for
// the output. For [5, 2, 5, 1], group_of is [2, 1, 2, 0], `first` is [3, 1, 0] and `counts` is [1,
// 1, 2].
void unique(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  const bool sorted = ctx.attr_int("sorted", 1) != 0;
  const bool by_axis = ctx.has_attr("axis");
  const Array data = by_axis ? in : in.reshape({in.size()});
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", 0), data.ndim()));
  const int64_t n = data.shape()[axis];
  // Slices along the axis made contiguous: row i is slice i.
  std::vector<int64_t> perm{static_cast<int64_t>(axis)};
  for (int64_t d = 0; d < data.ndim(); ++d)
    if (d != static_cast<int64_t>(axis)) perm.push_back(d);
  const Array rows = transpose(data, perm, kPool);
  // Elements per slice; the test avoids dividing by zero on an empty axis.
  const int64_t len = n > 0 ? rows.size() / n : 0;

  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::vector<int64_t> group_of(static_cast<size_t>(n));  // group id of each row, groups in sorted order
  int64_t groups = 0;
  visit_dtype(data.dtype(), [&]<class T>() {
    using K = key_t<T>;
    const T* p = rows.data<T>();
    auto cmp = [&](int64_t a, int64_t b) {  // -1, 0, 1 lexicographic over the rows
      for (int64_t k = 0; k < len; ++k) {
        const K x = key(p[a * len + k]), y = key(p[b * len + k]);
        if (key_less(x, y)) return -1;
        if (key_less(y, x)) return 1;
      }
      return 0;
    };
    // Sorts row numbers instead of moving the rows. Equal rows end up next to each other, which
    // the grouping below needs.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return cmp(a, b) < 0; });
    for (size_t i = 0; i < order.size(); ++i) {
      // During the loop `groups` is the number of the current group; the increment after the loop
      // turns the last number into a count, and an empty axis leaves it 0.
      if (i > 0 && cmp(order[i - 1], order[i]) != 0) ++groups;
      group_of[static_cast<size_t>(order[i])] = groups;
    }
    if (n > 0) ++groups;
  });
  // First occurrence and count of each group, then the output order of the groups.
  std::vector<int64_t> first(static_cast<size_t>(groups), -1), counts(static_cast<size_t>(groups), 0);
  for (int64_t i = 0; i < n; ++i) {
    const auto g = static_cast<size_t>(group_of[static_cast<size_t>(i)]);
    // Walking the rows in input order makes the first one met the earliest occurrence.
    if (first[g] < 0) first[g] = i;
    ++counts[g];
  }
  std::vector<int64_t> out_order(static_cast<size_t>(groups));
  std::iota(out_order.begin(), out_order.end(), 0);
  // Groups are numbered in sorted order, so unsorted output needs them reordered by first
  // appearance. For [5, 2, 5, 1] that order is [2, 1, 0] and the values come out as 5, 2, 1.
  if (!sorted)
    std::sort(out_order.begin(), out_order.end(),
              [&](int64_t a, int64_t b) { return first[static_cast<size_t>(a)] < first[static_cast<size_t>(b)]; });
  std::vector<int64_t> rank_of(static_cast<size_t>(groups));
  std::vector<int64_t> idx, cnt;
  for (size_t j = 0; j < out_order.size(); ++j) {
    const auto g = static_cast<size_t>(out_order[j]);
    // The reverse of out_order: from group number to its position in the output. The inverse
    // indices need it because group_of still uses the sorted numbering.
    rank_of[g] = static_cast<int64_t>(j);
    idx.push_back(first[g]);
    cnt.push_back(counts[g]);
  }
  std::vector<int64_t> inverse(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    inverse[static_cast<size_t>(i)] = rank_of[static_cast<size_t>(group_of[static_cast<size_t>(i)])];
  // Gathers from `data`, not from the transposed rows, so the slices keep their original axis
  // order. In the unsorted example idx is [0, 1, 3], inverse [0, 1, 0, 2] and cnt [2, 1, 1].
  ctx.outputs = {gather_axis(data, axis, idx, {groups}), Array::from_vector(idx), Array::from_vector(inverse),
                 Array::from_vector(cnt)};
  fit_outputs(ctx);
}

void reverse_sequence(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  const std::vector<int64_t> lens = int_input(ctx, 1, "sequence_lens");
  const int64_t batch_axis = ctx.attr_int("batch_axis", 1), time_axis = ctx.attr_int("time_axis", 0);
  if (in.ndim() < 2) ctx.fail("input must have rank >= 2, not {}", in.ndim());
  // Batch and time must be the first two axes, which makes everything from axis 2 on one
  // contiguous block of `inner` elements.
  if (!((batch_axis == 0 && time_axis == 1) || (batch_axis == 1 && time_axis == 0)))
    ctx.fail("batch_axis {} and time_axis {} must be 0 and 1 in some order", batch_axis, time_axis);
  const int64_t batch = in.shape()[static_cast<size_t>(batch_axis)];
  const int64_t steps = in.shape()[static_cast<size_t>(time_axis)];
  if (static_cast<int64_t>(lens.size()) != batch)
    ctx.fail("sequence_lens has {} entries for a batch of {}", lens.size(), batch);
  const std::vector<int64_t> st = strides_of(in.shape());
  const int64_t inner = prod(in.shape(), 2, in.shape().size());
  // Starting from a copy leaves the steps from `len` on in their place.
  Array out = in.copy();
  visit_itemsize(in.itemsize(), [&]<class U>() {
    const U* src = raw_as<U>(in);
    U* dst = mutable_raw_as<U>(out);
    for (int64_t b = 0; b < batch; ++b) {
      const int64_t len = lens[static_cast<size_t>(b)];
      if (len < 0 || len > steps) ctx.fail("sequence length {} is out of range [0, {}]", len, steps);
      for (int64_t t = 0; t < len; ++t) {
        // Using the stride of each axis lets the same loop serve both layouts, batch first or time
        // first.
        const int64_t to = b * st[static_cast<size_t>(batch_axis)] + t * st[static_cast<size_t>(time_axis)];
        // With length 3 of 5 steps, the output takes steps 2, 1, 0, 3, 4.
        const int64_t from =
            b * st[static_cast<size_t>(batch_axis)] + (len - 1 - t) * st[static_cast<size_t>(time_axis)];
        std::copy(src + from, src + from + inner, dst + to);
      }
    }
  });
  ctx.outputs = {std::move(out)};
}

}  // namespace vexa::session::tensor
