// Kernels that reduce along axes: the Reduce family, ArgMax/ArgMin, TopK, CumSum.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/session/parallel.h"
#include "platform/session/tensor_kernels.h"
#include "platform/session/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// Several operations share one accumulation and differ only in the last step of reduce_typed: mean
// and log_sum add up like sum, l2 adds squares like sum_square.
enum class Op { sum, sum_square, mean, max, min, prod, l1, l2, log_sum, log_sum_exp };

// The two 16-bit types are named explicitly so that they take the double path whether or not the
// standard trait covers them.
template <class T>
inline constexpr bool is_float_like_v =
    std::is_floating_point_v<T> || std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

// f(i0 + i, o0 + o) for every element i (flat, in order) of a block of `shape`, o its
// output element; out_strides hold 0 for reduced axes.
template <class F>
void reduce_block(const Shape& shape, const std::vector<int64_t>& out_strides, int64_t i0, int64_t o0, F& f) {
  const size_t r = shape.size();
  // No axes are left when every axis is kept; the block is then a single element.
  if (r == 0) {
    f(i0, o0);
    return;
  }
  const int64_t total = prod(shape, 0, r);
  // The last axis runs as a plain loop. Its stride ws is 0 when it is reduced, so all w elements
  // then land on one output.
  const int64_t w = shape[r - 1], ws = out_strides[r - 1];
  std::vector<int64_t> idx(r, 0);
  int64_t base = o0;
  for (int64_t i = 0; i < total; i += w) {
    for (int64_t k = 0; k < w; ++k) f(i0 + i + k, base + k * ws);
    // Steps the outer indices like an odometer, undoing an axis's whole advance when it wraps.
    // Shape {2, 3, 4} with strides {0, 1, 0} gives the bases 0, 1, 2 and, after the wrap, 0, 1, 2
    // again.
    for (size_t d = r - 1; d-- > 0;) {
      base += out_strides[d];
      if (++idx[d] < shape[d]) break;
      base -= out_strides[d] * shape[d];
      idx[d] = 0;
    }
  }
}

// f(i, o) for every input element i with o its output element. The leading kept axes
// split the work: each of their positions owns one block of the input and a disjoint
// block of the output.
template <class F>
void for_each_reduced(const Shape& shape, const std::vector<int64_t>& out_strides, F&& f) {
  // An empty input never calls f, so accumulators keep their start values. Past this point no axis
  // has size 0, hence a stride of 0 can only mean a reduced axis.
  if (shape_size(shape) == 0) return;
  size_t lead = 0;
  while (lead < shape.size() && out_strides[lead] != 0) ++lead;
  const Shape sub(shape.begin() + static_cast<std::ptrdiff_t>(lead), shape.end());
  const std::vector<int64_t> sub_strides(out_strides.begin() + static_cast<std::ptrdiff_t>(lead), out_strides.end());
  const int64_t in_block = prod(sub, 0, sub.size());
  // The stride of the last leading axis is the number of outputs that one position owns. For {4,
  // 5, 6} reduced over axis 1 the strides are {6, 0, 1}: 4 blocks of 30 inputs and 6 outputs each.
  const int64_t out_block = lead > 0 ? out_strides[lead - 1] : 0;
  // One output is only ever touched by one chunk, so callers can update acc[o] without a lock.
  // When axis 0 is reduced there is a single block, and it runs on the calling thread.
  parallel_for(prod(shape, 0, lead), grain_for(in_block), [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) reduce_block(sub, sub_strides, b * in_block, b * out_block, f);
  });
}

// Floats accumulate in double; integers in wrapping 64-bit arithmetic (no overflow UB).
template <class T>
void reduce_typed(const Array& in, Array& out, const std::vector<int64_t>& out_strides, int64_t count, Op op) {
  const T* x = in.data<T>();
  T* y = out.mutable_data<T>();
  const auto n_out = static_cast<size_t>(out.size());
  if constexpr (is_float_like_v<T>) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The start value is the neutral element of the operation, and it is also what an output with
    // no inputs ends up with before the last step: 0 for a sum, 1 for a product, -inf for a
    // maximum.
    const double init = op == Op::max || op == Op::log_sum_exp ? -inf
                        : op == Op::min                        ? inf
                        : op == Op::prod                       ? 1.0
                                                               : 0.0;
    std::vector<double> acc(n_out, init);
    auto val = [&](int64_t i) { return static_cast<double>(cast_value<double>(x[i])); };
    switch (op) {
      case Op::sum:
      case Op::mean:
      case Op::log_sum:
        for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) { acc[o] += val(i); });
        break;
      case Op::sum_square:
      case Op::l2:
        for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) { acc[o] += val(i) * val(i); });
        break;
      case Op::l1:
        for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) { acc[o] += std::fabs(val(i)); });
        break;
      case Op::prod: for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) { acc[o] *= val(i); }); break;
      case Op::max:
      case Op::min:
        for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) {
          const double v = val(i);
          if (std::isnan(acc[o])) return;  // NaN propagates
          // A NaN is stored whatever the comparison says, and the line above then keeps it from
          // being replaced.
          if (std::isnan(v) || (op == Op::max ? v > acc[o] : v < acc[o])) acc[o] = v;
        });
        break;
      // Takes the maximum out of the exponent so that large inputs don't overflow. For 1000 and
      // 1000 the maximum is 1000, the scaled terms are 1 + 1, and the result is 1000 + log(2),
      // whereas exp(1000) would be infinite.
      case Op::log_sum_exp: {
        std::vector<double> mx(n_out, -inf);
        for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) { mx[o] = std::max(mx[o], val(i)); });
        // The accumulators began at -inf, which a sum could never leave, so they are reset before
        // the scaled terms are added.
        std::fill(acc.begin(), acc.end(), 0.0);
        for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) {
          // With an infinite maximum the difference could be inf - inf, a NaN; those outputs skip
          // the sum and take the maximum itself.
          if (std::isfinite(mx[o])) acc[o] += std::exp(val(i) - mx[o]);
        });
        for (size_t o = 0; o < n_out; ++o) acc[o] = std::isfinite(mx[o]) ? mx[o] + std::log(acc[o]) : mx[o];
        break;
      }
    }
    // The accumulator stays in double until here, so narrowing to T rounds once per output and not
    // once per element. For a float mean over no elements, 0 / 0 gives NaN.
    for (size_t o = 0; o < n_out; ++o) {
      double v = acc[o];
      if (op == Op::mean)
        v /= static_cast<double>(count);
      else if (op == Op::l2)
        v = std::sqrt(v);
      else if (op == Op::log_sum)
        v = std::log(v);
      y[o] = cast_value<T>(v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    fail("reduction of a bool tensor");
  } else {
    using S = std::conditional_t<std::is_same_v<T, int4_t> || std::is_same_v<T, uint4_t>, int, T>;
    auto val = [&](int64_t i) { return static_cast<S>(key(x[i])); };
    if (op == Op::max || op == Op::min) {
      // The limits are those of S, the type of the accumulator, which for the 4-bit types is int.
      std::vector<S> acc(n_out, op == Op::max ? std::numeric_limits<S>::lowest() : std::numeric_limits<S>::max());
      // The 4-bit types need their own bounds: an output with no inputs writes its start value,
      // and int's limits would not fit in 4 bits.
      if constexpr (std::is_same_v<T, int4_t>) std::fill(acc.begin(), acc.end(), op == Op::max ? -8 : 7);
      if constexpr (std::is_same_v<T, uint4_t>) std::fill(acc.begin(), acc.end(), op == Op::max ? 0 : 15);
      for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) {
        acc[o] = op == Op::max ? std::max(acc[o], val(i)) : std::min(acc[o], val(i));
      });
      for (size_t o = 0; o < n_out; ++o) y[o] = cast_value<T>(acc[o]);
    } else if (op == Op::sum || op == Op::mean || op == Op::prod || op == Op::sum_square || op == Op::l1) {
      // Unsigned sums and products wrap by definition and leave the same low 64 bits as signed
      // ones.
      std::vector<uint64_t> acc(n_out, op == Op::prod ? 1 : 0);
      for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) {
        // Going through int64_t sign-extends negative values first: -3 becomes 2^64 - 3, and
        // adding 5 wraps round to 2. The l1 case negates in unsigned arithmetic too, so the lowest
        // int64 value gives 2^63 without signed overflow.
        const auto v = static_cast<uint64_t>(static_cast<int64_t>(val(i)));
        if (op == Op::prod)
          acc[o] *= v;
        else if (op == Op::sum_square)
          acc[o] += v * v;
        else if (op == Op::l1)
          acc[o] += val(i) < 0 ? uint64_t{0} - v : v;
        else
          acc[o] += v;
      });
      for (size_t o = 0; o < n_out; ++o) {
        uint64_t v = acc[o];
        if (op == Op::mean) {
          // Signed sums must be read back as signed before dividing, or a negative one would count
          // as a huge number. The division truncates toward zero, so a sum of -7 over 2 elements
          // gives -3. A count of 0 gives 0 instead of dividing by it.
          if constexpr (std::is_signed_v<S>) {
            const auto sv = static_cast<int64_t>(v);  // mean of in-range values cannot overflow
            v = static_cast<uint64_t>(count > 0 ? sv / count : 0);
          } else {
            v = count > 0 ? v / static_cast<uint64_t>(count) : 0;
          }
        }
        y[o] = cast_value<T>(static_cast<int64_t>(v));
      }
    } else {
      // What remains is l2, log_sum and log_sum_exp, whose results are not whole numbers in
      // general, so integers are accumulated in double as well.
      std::vector<double> acc(n_out, 0.0);
      std::vector<double> mx(n_out, -std::numeric_limits<double>::infinity());
      // Only log_sum_exp reads the maxima, so the other two skip this pass over the input.
      if (op == Op::log_sum_exp)
        for_each_reduced(in.shape(), out_strides,
                         [&](int64_t i, int64_t o) { mx[o] = std::max(mx[o], static_cast<double>(val(i))); });
      for_each_reduced(in.shape(), out_strides, [&](int64_t i, int64_t o) {
        const auto v = static_cast<double>(val(i));
        acc[o] += op == Op::l2 ? v * v : op == Op::log_sum ? v : std::exp(v - mx[o]);
      });
      for (size_t o = 0; o < n_out; ++o) {
        const double v = op == Op::l2        ? std::sqrt(acc[o])
                         : op == Op::log_sum ? std::log(acc[o])
                                             : mx[o] + std::log(acc[o]);
        // Rounds to the nearest integer instead of truncating: the l2 of 1 and 2 is 2.236 and
        // gives 2.
        y[o] = cast_value<T>(std::nearbyint(v));
      }
    }
  }
}

// f(o, i) for every lane of an [outer, n, inner] layout, lanes split across the cores;
// `cost` is the work of one lane.
template <class F>
void for_lanes(int64_t outer, int64_t inner, int64_t cost, F&& f) {
  // A lane is numbered o * inner + i. For shape {2, 5, 3} along axis 1 there are 6 lanes, and lane
  // 4 is o = 1, i = 1. If inner is 0 there are no lanes, so the divisions are never reached.
  parallel_for(outer * inner, grain_for(cost), [&](int64_t begin, int64_t end) {
    for (int64_t lane = begin; lane < end; ++lane) f(lane / inner, lane % inner);
  });
}

// Turns the axes into output strides and a count per output, then hands over to reduce_typed for
// the element type.
void reduce_impl(KernelContext& ctx, Op op, const std::vector<int64_t>& axes, bool noop_with_empty_axes) {
  const Array& in = ctx.input(0);
  // An empty axes list has two meanings: the input passes through unchanged when
  // noop_with_empty_axes is set, otherwise all axes are reduced.
  if (axes.empty() && noop_with_empty_axes) {
    ctx.outputs = {in};
    return;
  }
  const bool keepdims = ctx.attr_int("keepdims", 1) != 0;
  const auto r = static_cast<size_t>(in.ndim());
  // With no axes given, every flag starts out true and the loop below adds nothing.
  std::vector<bool> reduced(r, axes.empty());
  for (int64_t a : norm_axes(ctx, axes, in.ndim())) reduced[static_cast<size_t>(a)] = true;
  Shape out_shape;
  int64_t count = 1;
  for (size_t d = 0; d < r; ++d) {
    // Number of inputs behind each output, the divisor of mean: {2, 3, 4} reduced over axes 1 and
    // 2 gives 12.
    if (reduced[d]) count *= in.shape()[d];
    if (!reduced[d])
      out_shape.push_back(in.shape()[d]);
    else if (keepdims)
      out_shape.push_back(1);
  }
  // Strides of the output seen from the input's axes (0 on reduced axes).
  std::vector<int64_t> out_strides(r, 0);
  int64_t acc = 1;
  // Walks from the last axis so that each kept axis steps over the kept ones after it: {2, 3, 4}
  // reduced over axis 1 gives {4, 0, 1}. keepdims plays no part, as axes of size 1 don't move any
  // element.
  for (size_t d = r; d-- > 0;)
    if (!reduced[d]) {
      out_strides[d] = acc;
      acc *= in.shape()[d];
    }
  Array out(in.dtype(), out_shape);
  visit_dtype(in.dtype(), [&]<class T>() {
    if constexpr (std::is_same_v<T, bool>)
      ctx.fail("does not reduce bool tensors");
    else
      reduce_typed<T>(in, out, out_strides, count, op);
  });
  ctx.outputs = {std::move(out)};
}

// For operator versions that carry axes as an attribute. They have no pass-through option, so an
// empty list reduces everything.
template <Op op>
void reduce_attr_axes(KernelContext& ctx) {
  reduce_impl(ctx, op, ctx.attr_ints("axes"), false);
}

void arg_impl(KernelContext& ctx, bool is_max) {
  const Array& in = ctx.input(0);
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", 0), in.ndim()));
  const bool keepdims = ctx.attr_int("keepdims", 1) != 0;
  const bool last = ctx.attr_int("select_last_index", 0) != 0;
  const Shape& s = in.shape();
  const int64_t n = s[axis];
  // Each lane starts from its element 0, so the axis must have at least one.
  if (n == 0) ctx.fail("cannot take the arg{} of an empty axis", is_max ? "max" : "min");
  Shape out_shape = s;
  // keepdims changes only the shape; the result of a lane is at o * inner + i either way.
  if (keepdims)
    out_shape[axis] = 1;
  else
    out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  Array out(DType::int64, out_shape);
  int64_t* dst = out.mutable_data<int64_t>();
  const int64_t outer = prod(s, 0, axis), inner = prod(s, axis + 1, s.size());
  visit_dtype(in.dtype(), [&]<class T>() {
    using K = key_t<T>;
    const T* x = in.data<T>();
    for_lanes(outer, inner, n, [&](int64_t o, int64_t i) {
      const T* p = x + o * n * inner + i;
      K best = key(p[0]);
      int64_t at = 0;
      for (int64_t j = 1; j < n; ++j) {
        const K v = key(p[j * inner]);
        if constexpr (std::is_floating_point_v<K>) {
          // This check comes first so that a NaN in element 0 ends the search at index 0.
          // select_last_index does not move the answer to a later NaN.
          if (std::isnan(best)) break;  // the first NaN wins, as numpy's argmax
          if (std::isnan(v)) {
            best = v;
            at = j;
            break;
          }
        }
        // The strict comparison keeps the first of equal values, and select_last_index lets a tie
        // move on. In {3, 5, 5, 1} argmax gives 1, or 2 with the flag set.
        const bool better = is_max ? v > best : v < best;
        if (better || (last && v == best)) {
          best = v;
          at = j;
        }
      }
      dst[o * inner + i] = at;
    });
  });
  ctx.outputs = {std::move(out)};
}

// Each lane's k results come out sorted, best first, and ties go to the lower index.
void topk_impl(KernelContext& ctx, int64_t k) {
  const Array& in = ctx.input(0);
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", -1), in.ndim()));
  const bool largest = ctx.attr_int("largest", 1) != 0;
  const Shape& s = in.shape();
  const int64_t n = s[axis];
  // k = 0 is allowed and gives empty outputs; k = n sorts the whole lane.
  if (k < 0 || k > n) ctx.fail("k {} is out of range for an axis of size {}", k, n);
  Shape out_shape = s;
  out_shape[axis] = k;
  Array values(in.dtype(), out_shape), indices(DType::int64, out_shape);
  const int64_t outer = prod(s, 0, axis), inner = prod(s, axis + 1, s.size());
  int64_t* di = indices.mutable_data<int64_t>();
  visit_dtype(in.dtype(), [&]<class T>() {
    using K = key_t<T>;
    const T* x = in.data<T>();
    T* dv = values.mutable_data<T>();
    // NaN ranks above every number; equal values keep index order.
    auto above = [](K a, K b) {
      if constexpr (std::is_floating_point_v<K>) {
        // Two NaNs compare as equal, neither above the other, which the sort needs for a
        // consistent order.
        if (std::isnan(a)) return !std::isnan(b);
        if (std::isnan(b)) return false;
      }
      return a > b;
    };
    parallel_for(outer * inner, grain_for(4 * n), [&](int64_t begin, int64_t end) {
      // Both buffers belong to the chunk and are reused from lane to lane. order must be refilled
      // each time because the sort leaves it shuffled.
      std::vector<int64_t> order(static_cast<size_t>(n));
      std::vector<K> keys(static_cast<size_t>(n));
      for (int64_t lane = begin; lane < end; ++lane) {
        const int64_t o = lane / inner, i = lane % inner;
        const T* p = x + o * n * inner + i;
        for (int64_t j = 0; j < n; ++j) keys[static_cast<size_t>(j)] = key(p[j * inner]);
        std::iota(order.begin(), order.end(), 0);
        // std::partial_sort is not stable, so the index has to settle ties explicitly. For {2,
        // NaN, 7, 7} and k = 3 the indices are 1, 2, 3 with largest set, and 0, 2, 3 without it,
        // where NaN ranks last.
        std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int64_t a, int64_t b) {
          const K ka = keys[static_cast<size_t>(a)], kb = keys[static_cast<size_t>(b)];
          if (largest ? above(ka, kb) : above(kb, ka)) return true;
          if (largest ? above(kb, ka) : above(ka, kb)) return false;
          return a < b;
        });
        for (int64_t j = 0; j < k; ++j) {
          // The outputs have k positions along the axis where the input has n, so the offset uses
          // k here while p was computed with n.
          const int64_t at = (o * k + j) * inner + i;
          di[at] = order[static_cast<size_t>(j)];
          // Values are copied from the input itself, not converted back from the keys.
          dv[at] = p[order[static_cast<size_t>(j)] * inner];
        }
      }
    });
  });
  ctx.outputs = {std::move(values), std::move(indices)};
}

}  // namespace

void reduce_sum(KernelContext& ctx) { reduce_attr_axes<Op::sum>(ctx); }
void reduce_sum_v13(KernelContext& ctx) {
  // Here axes are an optional input. Leaving it out is the same as an empty list, so
  // noop_with_empty_axes decides the outcome.
  reduce_impl(ctx, Op::sum, ctx.has_input(1) ? int_input(ctx, 1, "axes") : std::vector<int64_t>{},
              ctx.attr_int("noop_with_empty_axes", 0) != 0);
}
void reduce_sum_square(KernelContext& ctx) { reduce_attr_axes<Op::sum_square>(ctx); }
void reduce_mean(KernelContext& ctx) { reduce_attr_axes<Op::mean>(ctx); }
void reduce_max(KernelContext& ctx) { reduce_attr_axes<Op::max>(ctx); }
void reduce_min(KernelContext& ctx) { reduce_attr_axes<Op::min>(ctx); }
void reduce_prod(KernelContext& ctx) { reduce_attr_axes<Op::prod>(ctx); }
void reduce_l1(KernelContext& ctx) { reduce_attr_axes<Op::l1>(ctx); }
void reduce_l2(KernelContext& ctx) { reduce_attr_axes<Op::l2>(ctx); }
void reduce_log_sum(KernelContext& ctx) { reduce_attr_axes<Op::log_sum>(ctx); }
void reduce_log_sum_exp(KernelContext& ctx) { reduce_attr_axes<Op::log_sum_exp>(ctx); }

void argmax(KernelContext& ctx) { arg_impl(ctx, true); }
void argmin(KernelContext& ctx) { arg_impl(ctx, false); }

// The default of -1 makes topk_impl report a missing k as out of range.
void topk_v1(KernelContext& ctx) { topk_impl(ctx, ctx.attr_int("k", -1)); }
// Here k arrives as an input at run time instead of as an attribute.
void topk_v10(KernelContext& ctx) { topk_impl(ctx, int_scalar(ctx, 1, "K")); }

// For {1, 2, 3} the result is {1, 3, 6}, with exclusive {0, 1, 3}, with reverse {6, 5, 3} and with
// both {5, 3, 0}.
void cumsum(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  const auto axis = static_cast<size_t>(norm_axis(ctx, int_scalar(ctx, 1, "axis"), in.ndim()));
  const bool exclusive = ctx.attr_int("exclusive", 0) != 0;
  const bool reverse = ctx.attr_int("reverse", 0) != 0;
  const Shape& s = in.shape();
  const int64_t n = s[axis], outer = prod(s, 0, axis), inner = prod(s, axis + 1, s.size());
  Array out(in.dtype(), s);
  visit_dtype(in.dtype(), [&]<class T>() {
    if constexpr (std::is_same_v<T, bool>) {
      ctx.fail("does not sum bool tensors");
    } else {
      using A = std::conditional_t<is_float_like_v<T>, double, uint64_t>;
      const T* x = in.data<T>();
      T* y = out.mutable_data<T>();
      for_lanes(outer, inner, n, [&](int64_t o, int64_t i) {
        // The running sum is a double or a wrapping 64-bit integer and is narrowed only when
        // stored, so the rounding of one output doesn't carry into the next.
        A acc = 0;
        for (int64_t t = 0; t < n; ++t) {
          // reverse changes the order of the walk, not where results go: each sum is written at
          // the position just read.
          const int64_t j = reverse ? n - 1 - t : t;
          const int64_t at = (o * n + j) * inner + i;
          A v;
          if constexpr (is_float_like_v<T>)
            v = cast_value<double>(x[at]);
          else
            v = static_cast<uint64_t>(static_cast<int64_t>(key(x[at])));
          // exclusive stores the sum before adding the current element, so the first position
          // visited gets 0.
          if (exclusive) {
            y[at] = cast_value<T>(acc);
            acc += v;
          } else {
            acc += v;
            y[at] = cast_value<T>(acc);
          }
        }
      });
    }
  });
  ctx.outputs = {std::move(out)};
}

}  // namespace vexa::session::tensor
