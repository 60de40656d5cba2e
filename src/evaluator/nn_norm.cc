// Normalizations and the softmax family: BatchNormalization, InstanceNormalization,
// LayerNormalization, LRN, MeanVarianceNormalization, Softmax, LogSoftmax, Hardmax, Dropout.
// Statistics (means, variances) are summed in double; element arithmetic stays in the
// compute type.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "evaluator/layer_norm.h"
#include "evaluator/nn_common.h"
#include "evaluator/nn_kernels.h"
#include "evaluator/nn_norm.h"

namespace vexa::session::nn {

namespace {

// Population mean and variance of n contiguous values (two passes).
template <class C>
void mean_var(const C* x, int64_t n, double* mean, double* var) {
  // Summing in double keeps float rounding from building up over long planes. The centred second
  // pass avoids subtracting two large squares. For 1, 2, 3, 6 the mean is 3 and the squared
  // distances 4 + 1 + 0 + 9 give a variance of 3.5. With n == 0 both results are 0 rather than
  // NaN.
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += static_cast<double>(x[i]);
  const double m = n ? s / static_cast<double>(n) : 0.0;
  double q = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(x[i]) - m;
    q += d * d;
  }
  *mean = m;
  *var = n ? q / static_cast<double>(n) : 0.0;
}

// Only the element count is compared, so a [1, c, 1] operand passes as well as a flat [c]. The
// kernels index the flattened values without bounds checks afterwards, so this has to run first.
void check_channels(const KernelContext& ctx, const Array& a, int64_t n, std::string_view what) {
  if (a.size() != n) ctx.fail("{} of shape {} must hold {} values", what, shape_str(a.shape()), n);
}

}  // namespace

// Validates the statistics, tries the channels-last fast path, and otherwise normalises plane by
// plane. In training mode the batch's own statistics replace the given ones before the shared
// output pass.
void batch_normalization(KernelContext& ctx) {
  const Shape x_shape = ctx.input_shape(0);
  if (x_shape.size() < 2) ctx.fail("input of shape {} must have rank 2 or more", shape_str(x_shape));
  const int64_t n = x_shape[0], c = x_shape[1], inner = prod(x_shape, 2, x_shape.size());
  const bool spatial = ctx.attr_int("spatial", 1) != 0;
  // For an input of shape [2, 3, 4, 5] this is 3 with per-channel statistics and 60 with one per
  // channel and position.
  const int64_t stats = spatial ? c : c * inner;  // per channel, or per channel and position
  // Before opset 14 the attribute is not read and the node runs as inference.
  const bool training = ctx.opset() >= 14 && ctx.attr_int("training_mode", 0) != 0;
  if (!training && (ctx.output_wanted(1) || ctx.output_wanted(2) || ctx.output_wanted(3) || ctx.output_wanted(4)))
    ctx.fail("the training outputs are only computed with training_mode=1");
  // The training branch fills one mean and one variance per channel, so it can't serve the
  // per-position layout.
  if (training && !spatial) ctx.fail("training_mode needs per-channel statistics");
  for (size_t i = 1; i < 5; ++i)
    check_channels(ctx, ctx.input(i), stats, i == 1 ? "scale" : i == 2 ? "B" : i == 3 ? "mean" : "var");
  const float eps = ctx.attr_float("epsilon", 1e-5f);
  const float momentum = ctx.attr_float("momentum", 0.9f);
  // The fast path takes the multipliers ready made, so that they carry the same float rounding as
  // the general path. When it declines it has set no output, and the code below starts afresh.
  if (!training && spatial && ctx.input_dtype(0) == DType::float32) {
    const std::vector<float> scale = ctx.input(1).to_vector<float>(), var = ctx.input(4).to_vector<float>();
    std::vector<float> mul(static_cast<size_t>(c));
    for (size_t i = 0; i < mul.size(); ++i) mul[i] = scale[i] / std::sqrt(var[i] + eps);
    if (batch_norm_fast(ctx, mul)) return;
  }
  // Fetched only once the fast path has declined, since that path reads its input through the
  // channels-last accessor instead.
  const Array& x = ctx.input(0);
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    const std::vector<C> scale = ctx.input(1).to_vector<C>(), bias = ctx.input(2).to_vector<C>();
    // Not const: training overwrites both with the batch's statistics.
    std::vector<C> mean = ctx.input(3).to_vector<C>(), var = ctx.input(4).to_vector<C>();
    if (training) {
      // Batch statistics per channel; the running ones move towards them.
      std::vector<C> run_mean(mean), run_var(var);
      // A channel's values are spread over the batch: image ni holds them in the plane starting at
      // (ni * c + ci) * inner. Both passes walk those n planes.
      for (int64_t ci = 0; ci < c; ++ci) {
        double s = 0.0, q = 0.0;
        for (int64_t ni = 0; ni < n; ++ni) {
          const C* p = px + (ni * c + ci) * inner;
          for (int64_t i = 0; i < inner; ++i) s += static_cast<double>(p[i]);
        }
        const double count = static_cast<double>(n * inner), m = count ? s / count : 0.0;
        for (int64_t ni = 0; ni < n; ++ni) {
          const C* p = px + (ni * c + ci) * inner;
          for (int64_t i = 0; i < inner; ++i) q += (static_cast<double>(p[i]) - m) * (static_cast<double>(p[i]) - m);
        }
        // From here on mean and var hold the batch's values, which the output pass uses. The given
        // values live on in run_mean and run_var.
        mean[ci] = static_cast<C>(m);
        var[ci] = static_cast<C>(count ? q / count : 0.0);
        // Momentum weighs the old value: with 0.9, a running mean of 1 and a batch mean of 2 give
        // 0.9 + 0.2 = 1.1.
        run_mean[ci] = run_mean[ci] * static_cast<C>(momentum) + mean[ci] * static_cast<C>(1.0f - momentum);
        run_var[ci] = run_var[ci] * static_cast<C>(momentum) + var[ci] * static_cast<C>(1.0f - momentum);
      }
      set_output(ctx, 1, to_dtype(Array::from_vector(run_mean), x.dtype()));
      set_output(ctx, 2, to_dtype(Array::from_vector(run_var), x.dtype()));
    }
    std::vector<C> mul(static_cast<size_t>(stats));
    // Must follow the training block, which may have replaced var. Epsilon goes under the root, so
    // a zero variance still leaves a non-zero divisor.
    for (int64_t i = 0; i < stats; ++i) mul[i] = scale[i] / std::sqrt(var[i] + static_cast<C>(eps));
    Array y = new_output(ctx, dtype_v<C>, x.shape());
    C* py = y.mutable_data<C>();
    // The unit of work is one plane, numbered image * c + channel, so p % c recovers the channel.
    parallel_for(n * c, 4, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        const int64_t ci = p % c;
        const C* src = px + p * inner;
        C* dst = py + p * inner;
        if (spatial) {
          const C m = mean[ci], k = mul[ci], b = bias[ci];
          for (int64_t i = 0; i < inner; ++i) dst[i] = (src[i] - m) * k + b;
        } else {
          for (int64_t i = 0; i < inner; ++i) {
            // Per-position statistics are laid out channel by channel: with inner == 4, position 1
            // of channel 2 reads entry 9.
            const int64_t s = ci * inner + i;
            dst[i] = (src[i] - mean[s]) * mul[s] + bias[s];
          }
        }
      }
    });
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

// x divided by its L1 or L2 norm along one axis; a lane whose norm is zero stays zero.
void lp_normalization(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const int64_t rank = x.ndim();
  if (rank == 0) ctx.fail("input must have at least one dimension");
  const int64_t axis = norm_axis(ctx, ctx.attr_int("axis", -1), rank);
  const int64_t p = ctx.attr_int("p", 2);
  if (p != 1 && p != 2) ctx.fail("p must be 1 or 2, got {}", p);
  const int64_t outer = prod(x.shape(), 0, static_cast<size_t>(axis));
  const int64_t n = x.dim(axis);
  const int64_t inner = prod(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    Array y = new_output(ctx, dtype_v<C>, x.shape());
    C* py = y.mutable_data<C>();
    // A lane is one run of n values along the axis, and outer * inner of them cover the tensor.
    // Each writes only its own elements, so lanes can run in any order.
    parallel_for(outer * inner, 256, [&](int64_t begin, int64_t end) {
      for (int64_t lane = begin; lane < end; ++lane) {
        // The quotient picks the outer block and the remainder the offset within it. With n == 3
        // and inner == 4, lane 5 starts at 12 + 1 = 13 and visits 13, 17 and 21.
        const int64_t base = (lane / inner) * n * inner + lane % inner;
        // Accumulated in double, so the squares of large float values don't overflow.
        double norm = 0;
        for (int64_t k = 0; k < n; ++k) {
          const double v = static_cast<double>(px[base + k * inner]);
          norm += p == 1 ? std::abs(v) : v * v;
        }
        if (p == 2) norm = std::sqrt(norm);
        for (int64_t k = 0; k < n; ++k)
          py[base + k * inner] = norm == 0 ? C(0) : static_cast<C>(px[base + k * inner] / static_cast<C>(norm));
      }
    });
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

void instance_normalization(KernelContext& ctx) {
  // Also applies the steps fused after the node when it can. A false return leaves no output set,
  // so the plain path computes everything itself.
  if (instance_norm_fast(ctx)) return;
  const Array& x = ctx.input(0);
  if (x.ndim() < 3) ctx.fail("input of shape {} must have rank 3 or more", shape_str(x.shape()));
  const int64_t c = x.dim(1), planes = x.dim(0) * c, inner = prod(x.shape(), 2, x.shape().size());
  check_channels(ctx, ctx.input(1), c, "scale");
  check_channels(ctx, ctx.input(2), c, "B");
  const float eps = ctx.attr_float("epsilon", 1e-5f);
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    const std::vector<C> scale = ctx.input(1).to_vector<C>(), bias = ctx.input(2).to_vector<C>();
    Array y = new_output(ctx, dtype_v<C>, x.shape());
    C* py = y.mutable_data<C>();
    // Each plane, one channel of one image, has its own statistics, so planes are independent of
    // each other.
    parallel_for(planes, 1, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        double m, v;
        mean_var(px + p * inner, inner, &m, &v);
        // The mean and variance are rounded to the compute type before use. The fast path rounds
        // at the same points, so moving these casts would make the two paths differ.
        const C mc = static_cast<C>(m);
        // Scale and bias are shared by all images: with c == 3, plane 5 is channel 2 of image 1
        // and reads entry 2.
        const C k = scale[p % c] / std::sqrt(static_cast<C>(v) + static_cast<C>(eps));
        const C b = bias[p % c];
        for (int64_t i = 0; i < inner; ++i) py[p * inner + i] = (px[p * inner + i] - mc) * k + b;
      }
    });
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

void layer_normalization(KernelContext& ctx) {
  // Takes only nodes that want the first output alone, so requests for statistics always reach the
  // code below.
  if (layer_norm_fast(ctx)) return;
  const Array& x = ctx.input(0);
  const int64_t stash = ctx.attr_int("stash_type", 1);
  if (stash != 1) ctx.fail("stash_type {} is not supported (only 1, float)", stash);
  const bool want_stats = ctx.output_wanted(1) || ctx.output_wanted(2);
  // The options hold a pointer to this local, and layer_norm fills it during the call. The pointer
  // stays null when neither statistic is wanted.
  LayerNormStats stats;
  const LayerNormOptions o{.eps = ctx.attr_float("epsilon", 1e-5f), .stats = want_stats ? &stats : nullptr};
  set_output(ctx, 0,
             layer_norm(x, ctx.attr_int("axis", -1), &ctx.input(1), ctx.has_input(2) ? &ctx.input(2) : nullptr, o));
  if (!want_stats) return;
  set_output(ctx, 1, std::move(stats.mean));
  // The third output is the inverse standard deviation, not the variance.
  set_output(ctx, 2, std::move(stats.inv_std));
}

// Divides each element by a power of the squared sum over neighbouring channels at the same
// position.
void lrn(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  if (x.ndim() < 3) ctx.fail("input of shape {} must have rank 3 or more", shape_str(x.shape()));
  // The default of 0 fails the check below, so a node has to state its size.
  const int64_t size = ctx.attr_int("size", 0);
  if (size <= 0) ctx.fail("size {} must be positive", size);
  const float alpha = ctx.attr_float("alpha", 1e-4f), beta = ctx.attr_float("beta", 0.75f),
              bias = ctx.attr_float("bias", 1.0f);
  const int64_t n = x.dim(0), c = x.dim(1), inner = prod(x.shape(), 2, x.shape().size());
  // An even size leans towards the higher channels: size 5 gives 2 before and 2 after, size 4
  // gives 1 before and 2 after.
  const int64_t before = (size - 1) / 2, after = size - 1 - before;
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    Array y = new_output(ctx, dtype_v<C>, x.shape());
    C* py = y.mutable_data<C>();
    // Alpha is divided by the full window size, even where the window is cut short at the first or
    // last channels.
    const C k = static_cast<C>(alpha) / static_cast<C>(size);
    parallel_for(n * c, 1, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        const int64_t ni = p / c, ci = p % c;
        // Clips the window to existing channels: with c == 3 and size 5, channel 0 sums channels 0
        // to 2.
        const int64_t lo = std::max<int64_t>(0, ci - before), hi = std::min<int64_t>(c - 1, ci + after);
        for (int64_t i = 0; i < inner; ++i) {
          // Unlike the means and variances of the other kernels, this sum stays in the compute
          // type.
          C sq = 0;
          for (int64_t j = lo; j <= hi; ++j) {
            const C v = px[(ni * c + j) * inner + i];
            sq += v * v;
          }
          py[p * inner + i] = px[p * inner + i] / std::pow(static_cast<C>(bias) + k * sq, static_cast<C>(beta));
        }
      }
    });
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

// Maps every element to a group of the elements it is normalised with, gathers sums per group in
// one pass, then centres and scales.
void mean_variance_normalization(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const int64_t rank = x.ndim();
  std::vector<int64_t> axes = ctx.attr_ints("axes", {0, 2, 3});
  // Flags rather than a list, so an axis given twice, or once as a negative index, counts once.
  std::vector<bool> reduced(static_cast<size_t>(rank), false);
  for (int64_t& a : axes) {
    a = norm_axis(ctx, a, rank, "axes value");
    reduced[a] = true;
  }
  // Group of each element: its index over the axes that are kept.
  const int64_t size = x.size();
  std::vector<int64_t> group(static_cast<size_t>(size));
  // Stays 1 when every axis is reduced, which puts the whole tensor in one group.
  int64_t groups = 1;
  for (int64_t d = 0; d < rank; ++d)
    if (!reduced[d]) groups *= x.dim(d);
  for (int64_t i = 0; i < size; ++i) {
    int64_t rem = i, g = 0, st = 1;
    // Peels the index apart from the last dimension, building a row-major number from the kept
    // ones. In shape [2, 3, 2, 2] with axes 0, 2 and 3 reduced, element 17 has indices 1, 1, 0, 1
    // and falls in group 1.
    for (int64_t d = rank; d-- > 0;) {
      const int64_t idx = rem % x.dim(d);
      rem /= x.dim(d);
      if (!reduced[d]) {
        g += idx * st;
        st *= x.dim(d);
      }
    }
    group[i] = g;
  }
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    std::vector<double> s(static_cast<size_t>(groups), 0.0), q(s), cnt(s);
    for (int64_t i = 0; i < size; ++i) {
      const double v = static_cast<double>(px[i]);
      s[group[i]] += v;
      q[group[i]] += v * v;
      cnt[group[i]] += 1.0;
    }
    std::vector<C> mean(s.size()), std_v(s.size());
    for (size_t g = 0; g < s.size(); ++g) {
      const double m = cnt[g] ? s[g] / cnt[g] : 0.0;
      // Mean of the squares less the square of the mean: values 1 and 3 give 10 / 2 - 4 = 1.
      // Rounding can push the difference slightly below zero, hence the clamp before the root.
      const double var = cnt[g] ? q[g] / cnt[g] - m * m : 0.0;
      mean[g] = static_cast<C>(m);
      std_v[g] = static_cast<C>(std::sqrt(std::max(var, 0.0)));
    }
    Array y = new_output(ctx, dtype_v<C>, x.shape());
    C* py = y.mutable_data<C>();
    // The small term is added to the deviation itself, outside the root, and keeps a group of
    // equal values from dividing by zero.
    for (int64_t i = 0; i < size; ++i) py[i] = (px[i] - mean[group[i]]) / (std_v[group[i]] + static_cast<C>(1e-9));
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

// ---- softmax family ------------------------------------------------------------------------

namespace {

// Before opset 13 the input is seen as a matrix (dims before axis, dims from axis on);
// from 13 the operation runs along the one axis.
void soft(KernelContext& ctx, Soft kind, bool single_axis) {
  // Only softmax has a fast path; the other two kinds go straight to the general lanes.
  if (kind == Soft::softmax && softmax_fast(ctx, single_axis)) return;
  const Array& x = ctx.input(0);
  const int64_t rank = x.ndim();
  // A scalar has no axis to normalise, so it is treated as a single lane of one value. The default
  // axis also depends on the form: the last one for a single axis, 1 for the matrix view.
  const int64_t axis = rank == 0 ? 0 : norm_axis(ctx, ctx.attr_int("axis", single_axis ? -1 : 1), rank);
  const int64_t outer = prod(x.shape(), 0, static_cast<size_t>(axis));
  // For shape [2, 3, 4] and axis 1, the single-axis form has outer 2, n 3 and inner 4; the matrix
  // form has outer 2, n 12 and inner 1.
  const int64_t n =
      single_axis ? (rank ? x.dim(axis) : 1) : prod(x.shape(), static_cast<size_t>(axis), x.shape().size());
  const int64_t inner = single_axis ? prod(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size()) : 1;
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    Array y = new_output(ctx, dtype_v<C>, x.shape());
    soft_lanes(kind, xc.data<C>(), y.mutable_data<C>(), outer, n, inner);
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

}  // namespace

// These entry points differ only in the kind and in how the axis is read: false takes the matrix
// view, true the single axis.
void softmax_1(KernelContext& ctx) { soft(ctx, Soft::softmax, false); }
void softmax_13(KernelContext& ctx) { soft(ctx, Soft::softmax, true); }
void log_softmax_1(KernelContext& ctx) { soft(ctx, Soft::log_softmax, false); }
void log_softmax_13(KernelContext& ctx) { soft(ctx, Soft::log_softmax, true); }
void hardmax_1(KernelContext& ctx) { soft(ctx, Soft::hardmax, false); }
void hardmax_13(KernelContext& ctx) { soft(ctx, Soft::hardmax, true); }

// Identity in inference. In training mode (opset 12 on) elements are dropped with the
// given ratio and the rest scaled; the draws are uniform doubles of a Mersenne Twister
// seeded with `seed` (53 bits from two 32-bit outputs, as numpy's legacy generator).
void dropout(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  bool training = false;
  // The ratio is an attribute before opset 12 and an optional input from then on, with 0.5 as the
  // default in both.
  double ratio = ctx.opset() < 12 ? ctx.attr_float("ratio", 0.5f) : 0.5;
  if (ctx.opset() >= 12) {
    if (ctx.has_input(1)) ratio = num_scalar(ctx, 1, "ratio");
    if (ctx.has_input(2)) training = single_value(ctx, ctx.input(2), "training_mode").at<bool>(0);
  }
  // Written as a negated range so that NaN fails too. A ratio of 1 is refused because the scale
  // below divides by 1 - ratio.
  if (!(ratio >= 0.0 && ratio < 1.0)) ctx.fail("ratio {} must lie in [0, 1)", ratio);
  // Before opset 10 the mask has the input's own type, filled with ones, instead of bool.
  const bool bool_mask = ctx.opset() >= 10;
  if (!training || ratio == 0.0) {
    set_output(ctx, 0, x);
    if (ctx.output_wanted(1)) {
      if (bool_mask) {
        Array mask(DType::bool_, x.shape());
        std::fill_n(mask.mutable_data<bool>(), mask.size(), true);
        set_output(ctx, 1, std::move(mask));
      } else {
        visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
          std::vector<C> ones(static_cast<size_t>(x.size()), C(1));
          set_output(ctx, 1, to_dtype(Array::from_vector(ones, x.shape()), x.dtype()));
        });
      }
    }
    return;
  }
  // The generator is built anew on each call, so a seeded node draws the same mask every time,
  // while an unseeded one takes a fresh seed.
  std::mt19937 gen(ctx.has_attr("seed") ? static_cast<uint32_t>(ctx.attr_int("seed", 0)) : std::random_device{}());
  Array mask(DType::bool_, x.shape());
  bool* pm = mask.mutable_data<bool>();
  // Stays sequential: every element consumes the next two outputs, so the visiting order decides
  // which element gets which draw.
  for (int64_t i = 0; i < x.size(); ++i) {
    // Separate declarators run left to right, so a always takes the earlier output. The shifts
    // leave 27 and 26 bits.
    const uint32_t a = gen() >> 5, b = gen() >> 6;
    // Puts a above the 26 bits of b and divides by 2^53, which gives a value in [0, 1).
    const double u = (a * 67108864.0 + b) / 9007199254740992.0;
    // With ratio 0.25, draws from 0.25 up are kept, about three in four.
    pm[i] = u >= ratio;
  }
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    Array y(dtype_v<C>, x.shape());
    C* py = y.mutable_data<C>();
    // Makes up for the dropped share so the expected value stays the same: at ratio 0.25 the kept
    // elements grow by 1 / 0.75, about 1.33.
    const C scale = static_cast<C>(1.0 / (1.0 - ratio));
    for (int64_t i = 0; i < x.size(); ++i) py[i] = pm[i] ? px[i] * scale : C(0);
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
  // No choice of mask type is needed here, since training can only be switched on from opset 12,
  // where the mask is bool.
  set_output(ctx, 1, std::move(mask));
}

}  // namespace vexa::session::nn
