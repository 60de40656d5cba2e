// Kernels that reduce along axes: the Reduce family, ArgMax/ArgMin, TopK, CumSum.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "evaluator/nn_norm.h"
#include "evaluator/nn_pool.h"
#include "evaluator/parallel.h"
#include "evaluator/tensor_kernels.h"
#include "evaluator/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// Lists the two 16-bit types by name so that they follow the floating-point path; cumsum uses this
// to choose its accumulator.
template <class T>
inline constexpr bool is_float_like_v =
    std::is_floating_point_v<T> || std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

// f(o, i) for every lane of an [outer, n, inner] layout, lanes split across the cores;
// `cost` is the work of one lane.
template <class F>
void for_lanes(int64_t outer, int64_t inner, int64_t cost, F&& f) {
  // Lanes are numbered with inner varying fastest: for inner = 3, lane 4 is o = 1, i = 1. When
  // inner is 0 there are no lanes, so the divisions aren't reached.
  parallel_for(outer * inner, grain_for(cost), [&](int64_t begin, int64_t end) {
    for (int64_t lane = begin; lane < end; ++lane) f(lane / inner, lane % inner);
  });
}

void reduce_impl(KernelContext& ctx, ReduceOp op, const std::vector<int64_t>& axes, bool noop_with_empty_axes) {
  const Array& in = ctx.input(0);
  // This comes before the bool check, so a bool tensor still passes through unchanged when there
  // is nothing to reduce.
  if (axes.empty() && noop_with_empty_axes) {
    ctx.outputs = {in};
    return;
  }
  if (in.dtype() == DType::bool_) ctx.fail("does not reduce bool tensors");
  const bool keepdims = ctx.attr_int("keepdims", 1) != 0;
  ctx.outputs = {vexa::reduce(in, op, norm_axes(ctx, axes, in.ndim()), keepdims, kPool)};
}

// A mean over every spatial axis of a channels-last value: the global average pooling.
bool spatial_mean_fast(KernelContext& ctx, ReduceOp op, const std::vector<int64_t>& axes) {
  // A false return means the caller must run the general reduction; true means the outputs are
  // set.
  if (op != ReduceOp::mean || !ctx.input_is_cl(0)) return false;
  const Shape shape = ctx.input_shape(0);
  const auto rank = static_cast<int64_t>(shape.size());
  if (rank < 3 || static_cast<int64_t>(axes.size()) != rank - 2) return false;
  // Axes are normalised before sorting, so for rank 4 the lists {2, 3} and {-1, -2} both become
  // {2, 3}. A duplicate such as {2, 2} fails the comparison below and falls back.
  std::vector<int64_t> sorted = norm_axes(ctx, axes, rank);
  std::sort(sorted.begin(), sorted.end());
  for (int64_t i = 0; i < rank - 2; ++i)
    if (sorted[static_cast<size_t>(i)] != i + 2) return false;
  if (!nn::global_pool_fast(ctx, false)) return false;
  // Dropping the reduced axes leaves just the first two dimensions, so the pooled result only
  // needs a new shape.
  if (ctx.attr_int("keepdims", 1) == 0 && !ctx.outputs.empty())
    ctx.outputs[0] = ctx.outputs[0].reshape({shape[0], shape[1]});
  return true;
}

// Shared body of the reductions whose axes are an attribute. The fast path declines every
// operation but mean, and an empty axes list is never treated as a no-op here.
template <ReduceOp op>
void reduce_attr_axes(KernelContext& ctx) {
  const std::vector<int64_t> axes = ctx.attr_ints("axes");
  if (!spatial_mean_fast(ctx, op, axes)) reduce_impl(ctx, op, axes, false);
}

void arg_impl(KernelContext& ctx, bool is_max) {
  const Array& in = ctx.input(0);
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", 0), in.ndim()));
  const bool keepdims = ctx.attr_int("keepdims", 1) != 0;
  const bool last = ctx.attr_int("select_last_index", 0) != 0;
  const Shape& s = in.shape();
  const int64_t n = s[axis];
  // Each lane starts from its first element without a check, so an axis of size 0 has to be
  // stopped here.
  if (n == 0) ctx.fail("cannot take the arg{} of an empty axis", is_max ? "max" : "min");
  Shape out_shape = s;
  if (keepdims)
    out_shape[axis] = 1;
  else
    out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  Array out(DType::int64, out_shape);
  int64_t* dst = out.mutable_data<int64_t>();
  // The tensor is viewed as [outer, n, inner]: shape [2, 3, 4] with axis 1 gives outer 2, n 3 and
  // inner 4, so neighbours within a lane are 4 elements apart.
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
          // Testing best first also covers a NaN in the lane's first element, which leaves the
          // index at 0. For {1, NaN, 5} the result is 1, whatever select_last_index says.
          if (std::isnan(best)) break;  // the first NaN wins, as numpy's argmax
          if (std::isnan(v)) {
            best = v;
            at = j;
            break;
          }
        }
        const bool better = is_max ? v > best : v < best;
        // Ties keep the earlier index unless select_last_index is set: for {3, 5, 5}, argmax gives
        // 1, or 2 with the attribute.
        if (better || (last && v == best)) {
          best = v;
          at = j;
        }
      }
      // Both output shapes hold the same number of elements in the same order, so this offset is
      // right with or without keepdims.
      dst[o * inner + i] = at;
    });
  });
  ctx.outputs = {std::move(out)};
}

void topk_impl(KernelContext& ctx, int64_t k) {
  const Array& in = ctx.input(0);
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", -1), in.ndim()));
  const bool largest = ctx.attr_int("largest", 1) != 0;
  const Shape& s = in.shape();
  const int64_t n = s[axis];
  // A k of 0 is valid and gives empty outputs, and k equal to n sorts the whole axis. The bounds
  // also keep order.begin() + k within the vector.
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
        // Two NaNs compare as equal here. A plain a > b would make NaN tie with every number,
        // which breaks the strict weak ordering that std::partial_sort requires.
        if (std::isnan(a)) return !std::isnan(b);
        if (std::isnan(b)) return false;
      }
      return a > b;
    };
    parallel_for(outer * inner, grain_for(4 * n), [&](int64_t begin, int64_t end) {
      // The buffers belong to one job and are reused over its lanes, so threads share none of
      // them.
      std::vector<int64_t> order(static_cast<size_t>(n));
      std::vector<K> keys(static_cast<size_t>(n));
      for (int64_t lane = begin; lane < end; ++lane) {
        const int64_t o = lane / inner, i = lane % inner;
        const T* p = x + o * n * inner + i;
        for (int64_t j = 0; j < n; ++j) keys[static_cast<size_t>(j)] = key(p[j * inner]);
        std::iota(order.begin(), order.end(), 0);
        // Indices are sorted rather than values, and only the first k places are put in order. For
        // {2, 5, 5, 1} and k = 2, largest gives indices 1, 2 and smallest gives 3, 0.
        std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int64_t a, int64_t b) {
          const K ka = keys[static_cast<size_t>(a)], kb = keys[static_cast<size_t>(b)];
          if (largest ? above(ka, kb) : above(kb, ka)) return true;
          if (largest ? above(kb, ka) : above(ka, kb)) return false;
          // std::partial_sort isn't stable, so the index decides ties and makes the result
          // deterministic.
          return a < b;
        });
        for (int64_t j = 0; j < k; ++j) {
          // The output axis has k entries, so k takes the place of n in the stride.
          const int64_t at = (o * k + j) * inner + i;
          di[at] = order[static_cast<size_t>(j)];
          dv[at] = p[order[static_cast<size_t>(j)] * inner];
        }
      }
    });
  });
  ctx.outputs = {std::move(values), std::move(indices)};
}

}  // namespace

void reduce_sum(KernelContext& ctx) { reduce_attr_axes<ReduceOp::sum>(ctx); }
// Goes straight to the general reduction. A missing axes input becomes an empty list, and
// noop_with_empty_axes then decides whether the input is returned as it is.
void reduce_sum_v13(KernelContext& ctx) {
  reduce_impl(ctx, ReduceOp::sum, ctx.has_input(1) ? int_input(ctx, 1, "axes") : std::vector<int64_t>{},
              ctx.attr_int("noop_with_empty_axes", 0) != 0);
}
void reduce_sum_square(KernelContext& ctx) { reduce_attr_axes<ReduceOp::sum_square>(ctx); }
void reduce_mean(KernelContext& ctx) {
  // Tries the layer normalisation path first. Only if that declines does the mean run, with its
  // own spatial fast path before the general one.
  if (!nn::decomposed_layer_norm_fast(ctx)) reduce_attr_axes<ReduceOp::mean>(ctx);
}
void reduce_max(KernelContext& ctx) { reduce_attr_axes<ReduceOp::max>(ctx); }
void reduce_min(KernelContext& ctx) { reduce_attr_axes<ReduceOp::min>(ctx); }
void reduce_prod(KernelContext& ctx) { reduce_attr_axes<ReduceOp::prod>(ctx); }
void reduce_l1(KernelContext& ctx) { reduce_attr_axes<ReduceOp::l1>(ctx); }
void reduce_l2(KernelContext& ctx) { reduce_attr_axes<ReduceOp::l2>(ctx); }
void reduce_log_sum(KernelContext& ctx) { reduce_attr_axes<ReduceOp::log_sum>(ctx); }
void reduce_log_sum_exp(KernelContext& ctx) { reduce_attr_axes<ReduceOp::log_sum_exp>(ctx); }

void argmax(KernelContext& ctx) { arg_impl(ctx, true); }
void argmin(KernelContext& ctx) { arg_impl(ctx, false); }

void topk_v1(KernelContext& ctx) { topk_impl(ctx, ctx.attr_int("k", -1)); }
void topk_v10(KernelContext& ctx) { topk_impl(ctx, int_scalar(ctx, 1, "K")); }

// Sums run in order within a lane, each element depending on the one before, so only separate
// lanes run in parallel.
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
        A acc = 0;
        for (int64_t t = 0; t < n; ++t) {
          // Reversal changes just the visiting order; each sum is still stored at the position of
          // its own element.
          const int64_t j = reverse ? n - 1 - t : t;
          const int64_t at = (o * n + j) * inner + i;
          A v;
          // Integers are sign-extended and added as uint64_t, where wrap-around is defined: -1
          // becomes 2^64 - 1, and adding 3 gives 2. Float types accumulate in double, so 16-bit
          // sums are rounded only when stored.
          if constexpr (is_float_like_v<T>)
            v = cast_value<double>(x[at]);
          else
            v = static_cast<uint64_t>(static_cast<int64_t>(key(x[at])));
          // Storing before adding leaves the element out of its own sum. For {1, 2, 3} the results
          // are 1, 3, 6 by default, 0, 1, 3 when exclusive, 6, 5, 3 when reversed and 5, 3, 0 with
          // both.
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
