/*
 * Normalises each row of an array, a row being all the axes from `axis` on flattened together.
 * layer_norm() resolves the axis, expands scale and bias to one value per column, and hands ranges
 * of rows to rows_f32 or rows_f64, which share the norm_rows template. layer_norm_steps() takes
 * raw float32 rows instead and follows the rounding of the separate operations, so its results can
 * differ in the last bits. Rows are independent, so parallel ranges write disjoint parts of the
 * output and of the statistics.
 */
#include "evaluator/layer_norm.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "evaluator/parallel.h"
#include "support/error.h"

namespace vexa::session {

namespace {

// Sixteen partial sums of double, which the compiler keeps in four vector registers (four
// independent chains of additions).
constexpr int kLanes = 16;

inline double total(const double (&a)[kLanes]) {
  double s = 0;
  for (int k = 0; k < kLanes; ++k) s += a[k];
  return s;
}

// The sum of n values.
template <class C>
inline double row_sum(const C* x, int64_t n) {
  // With n = 35, two blocks of 16 fill the lanes and the last 3 values go to lane 0. The lane
  // count is part of the result: changing it changes the order of additions and so the rounding.
  double a[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int k = 0; k < kLanes; ++k) a[k] += static_cast<double>(x[i + k]);
  for (; i < n; ++i) a[0] += static_cast<double>(x[i]);
  return total(a);
}

// The sum of the squared distances of n values from `centre`.
template <class C>
inline double row_squares(const C* x, int64_t n, double centre) {
  double a[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int k = 0; k < kLanes; ++k) {
      // The distance is taken in double, so float inputs close to the centre are not rounded
      // before squaring.
      const double d = static_cast<double>(x[i + k]) - centre;
      a[k] += d * d;
    }
  for (; i < n; ++i) {
    const double d = static_cast<double>(x[i]) - centre;
    a[0] += d * d;
  }
  return total(a);
}

// What the row workers share read-only. mean_out and inv_out are null when no statistics are
// wanted, and otherwise hold one float per row.
struct Rows {
  int64_t rows, cols;
  double eps;
  bool centre, float_stash;
  float* mean_out;
  float* inv_out;
};

// Rows [r0, r1). Two passes over a row for the statistics (the mean, then the squared
// distances from it; the row stays in the cache), a third writes it.
template <class C>
[[gnu::always_inline]] inline void norm_rows(const Rows& j, const C* x, C* y, const C* scale, const C* bias, int64_t r0,
                                             int64_t r1) {
  const int64_t n = j.cols;
  for (int64_t r = r0; r < r1; ++r) {
    const C* src = x + r * n;
    C* dst = y + r * n;
    // Without centring the mean stays 0, so `var` becomes the mean of the squares: {3, 4} gives
    // 12.5. An empty row skips both divisions by n.
    const double mean = j.centre && n ? row_sum(src, n) / static_cast<double>(n) : 0.0;
    const double var = n ? row_squares(src, n, mean) / static_cast<double>(n) : 0.0;
    C inv;
    // float_stash does the root and the inverse in float32 even when C is double; otherwise both
    // are done in C. The variance is rounded to the chosen type before eps is added, so the order
    // of casts affects the last bits.
    if (j.float_stash) {
      const float f = 1.0f / std::sqrt(static_cast<float>(var) + static_cast<float>(j.eps));
      inv = static_cast<C>(f);
      if (j.inv_out) j.inv_out[r] = f;
    } else {
      inv = C(1) / std::sqrt(static_cast<C>(var) + static_cast<C>(j.eps));
      if (j.inv_out) j.inv_out[r] = static_cast<float>(inv);
    }
    if (j.mean_out) j.mean_out[r] = static_cast<float>(mean);
    // The statistics pass ran in double; the row itself is written in C, so the mean is rounded
    // once here.
    const C m = static_cast<C>(mean);
    if (scale && bias)
      for (int64_t i = 0; i < n; ++i) dst[i] = (src[i] - m) * inv * scale[i] + bias[i];
    else if (scale)
      for (int64_t i = 0; i < n; ++i) dst[i] = (src[i] - m) * inv * scale[i];
    else if (bias)
      for (int64_t i = 0; i < n; ++i) dst[i] = (src[i] - m) * inv + bias[i];
    else if (j.centre)
      for (int64_t i = 0; i < n; ++i) dst[i] = (src[i] - m) * inv;
    else
      for (int64_t i = 0; i < n; ++i) dst[i] = src[i] * inv;
  }
}

// norm_rows is forced inline so that its loops are compiled inside each clone, with that clone's
// instruction set.
[[gnu::target_clones("avx2", "default")]] void rows_f32(const Rows& j, const float* x, float* y, const float* scale,
                                                        const float* bias, int64_t r0, int64_t r1) {
  norm_rows(j, x, y, scale, bias, r0, r1);
}

[[gnu::target_clones("avx2", "default")]] void rows_f64(const Rows& j, const double* x, double* y, const double* scale,
                                                        const double* bias, int64_t r0, int64_t r1) {
  norm_rows(j, x, y, scale, bias, r0, r1);
}

// The decomposed form's rows [r0, r1): the sum of squares reads each float32 square, the
// deviation is divided by the root, then scaled and shifted in two roundings.
[[gnu::target_clones("avx2", "default")]] void step_rows(const float* x, int64_t cols, float eps, const float* scale,
                                                         const float* bias, float* y, int64_t r0, int64_t r1) {
  const int64_t n = cols;
  for (int64_t r = r0; r < r1; ++r) {
    const float* src = x + r * n;
    float* dst = y + r * n;
    // Summed in double but rounded to float before use, as a float32 mean step would hand it on.
    const float mean = static_cast<float>(row_sum(src, n) / static_cast<double>(n));
    // dst serves as scratch for the squares, and src is read again below, so x and y must not
    // overlap.
    for (int64_t i = 0; i < n; ++i) {
      const float d = src[i] - mean;
      dst[i] = d * d;
    }
    const float var = static_cast<float>(row_sum(dst, n) / static_cast<double>(n));
    const float root = std::sqrt(var + eps);
    // Divides by the root instead of multiplying by an inverse as norm_rows does; the two round
    // differently.
    for (int64_t i = 0; i < n; ++i) dst[i] = (src[i] - mean) / root;
    // Scale and bias are applied in separate passes over dst, so the product is rounded and stored
    // before the addition.
    if (scale)
      for (int64_t i = 0; i < n; ++i) dst[i] *= scale[i];
    if (bias)
      for (int64_t i = 0; i < n; ++i) dst[i] += bias[i];
  }
}

// `a` broadcast (right-aligned, unit dimensions repeated) over the trailing `block`, in C.
template <class C>
std::vector<C> over_block(const Array& a, const Shape& block, std::string_view what) {
  const Shape& s = a.shape();
  const auto refuse = [&] {
    fail("the {} of shape {} does not broadcast to the normalised block {}", what, shape_str(s), shape_str(block));
  };
  if (s.size() > block.size()) {
    // Leading unit dimensions beyond the block broadcast away.
    for (size_t i = 0; i + block.size() < s.size(); ++i)
      if (s[i] != 1) refuse();
  }
  // The trailing dimensions of `a` that line up with the block; `lead` counts the block axes in
  // front of them, along which `a` repeats.
  const Shape tail(s.end() - static_cast<std::ptrdiff_t>(std::min(s.size(), block.size())), s.end());
  const size_t lead = block.size() - tail.size();
  for (size_t i = 0; i < tail.size(); ++i)
    if (tail[i] != 1 && tail[i] != block[lead + i]) refuse();
  const std::vector<C> v = a.template to_vector<C>();
  int64_t n = 1;
  for (int64_t d : block) n *= d;
  // The checks above leave each tail dimension at 1 or the block's own, so an equal element count
  // means the values are already in block order.
  if (a.size() == n) return v;
  std::vector<C> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t rem = i, src = 0, st = 1;
    // Peels coordinates off i from the last axis inwards, while `st` tracks the stride in `a`. For
    // `a` of {3, 1} over {3, 4}, i = 7 is row 1, column 3; the unit axis adds nothing, so v[1] is
    // read.
    for (size_t d = block.size(); d-- > lead;) {
      const int64_t idx = rem % block[d];
      rem /= block[d];
      const int64_t dim = tail[d - lead];
      src += (dim == 1 ? 0 : idx) * st;
      st *= dim;
    }
    out[static_cast<size_t>(i)] = v[static_cast<size_t>(src)];
  }
  return out;
}

}  // namespace

Array layer_norm(const Array& x, int64_t axis, const Array* scale, const Array* bias, const LayerNormOptions& o) {
  const int64_t rank = x.ndim();
  // A rank 0 input has no valid axis and fails here, before any shape is sliced.
  if (axis < -rank || axis >= rank) fail("axis {} is out of range for an input of rank {}", axis, rank);
  if (axis < 0) axis += rank;
  const Shape block(x.shape().begin() + axis, x.shape().end());
  int64_t rows = 1, cols = 1;
  for (int64_t d = 0; d < axis; ++d) rows *= x.dim(d);
  for (int64_t d : block) cols *= d;
  // The statistics keep x's rank, with 1 for each normalised axis: {2, 3, 4} with axis 1 gives 2
  // rows of 12 columns and statistics of shape {2, 1, 1}.
  Shape stat_shape(x.shape().begin(), x.shape().begin() + axis);
  stat_shape.resize(static_cast<size_t>(rank), 1);
  Rows j{rows, cols, o.eps, o.centre, o.float_stash, nullptr, nullptr};
  if (o.stats) {
    // Allocated before the parallel section, so the workers only write through the two raw
    // pointers, one slot per row.
    o.stats->mean = Array(DType::float32, stat_shape);
    o.stats->inv_std = Array(DType::float32, stat_shape);
    j.mean_out = o.stats->mean.mutable_data<float>();
    j.inv_out = o.stats->inv_std.mutable_data<float>();
  }
  return visit_dtype<kFloatCompute>(
      x.dtype(),
      [&]<class C>() {
        // C is the type computed in. An input of another type is converted here, and the result is
        // converted back to x's type at the end.
        const Array xc = x.dtype() == dtype_v<C> ? x : x.astype(dtype_v<C>);
        const std::vector<C> sv = scale ? over_block<C>(*scale, block, "scale") : std::vector<C>();
        const std::vector<C> bv = bias ? over_block<C>(*bias, block, "bias") : std::vector<C>();
        // Can start uninitialised because the row ranges cover all rows and norm_rows writes each
        // column of a row.
        Array y = Array::uninitialized(dtype_v<C>, x.shape());
        const C* px = xc.data<C>();
        C* py = y.mutable_data<C>();
        const C* ps = scale ? sv.data() : nullptr;
        const C* pb = bias ? bv.data() : nullptr;
        parallel_for(rows, grain_for(4 * cols), [&](int64_t r0, int64_t r1) {
          if constexpr (std::is_same_v<C, float>)
            rows_f32(j, px, py, ps, pb, r0, r1);
          else
            rows_f64(j, px, py, ps, pb, r0, r1);
        });
        return y.dtype() == x.dtype() ? y : y.astype(x.dtype());
      },
      "layer normalisation");
}

void layer_norm_steps(const float* x, int64_t rows, int64_t cols, float eps, const float* scale, const float* bias,
                      float* y) {
  // Rates a row at 8 * cols for the grain, twice the figure in layer_norm(), as step_rows makes
  // more passes over it.
  parallel_for(rows, grain_for(8 * cols),
               [&](int64_t r0, int64_t r1) { step_rows(x, cols, eps, scale, bias, y, r0, r1); });
}

}  // namespace vexa::session
