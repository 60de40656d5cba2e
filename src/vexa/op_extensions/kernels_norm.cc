// uxNorm: layer, RMS, mean-variance and pixel normalisation over `axes`, then scale and bias.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "evaluator/parallel.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/intermediates.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using op_ext_detail::number_like;
using op_ext_detail::quant_intermediate;

namespace {

// The plain float32 modes over one axis: per lane (an outer index and an inner index) one
// pass gathers the sum and the sum of squares in double, whose variance E[x^2] - E[x]^2 keeps
// float32 accuracy unless the mean exceeds the deviation some 10^4-fold, and a second pass
// writes the output. Lanes of adjacent inner indices go side by side, so that both passes
// run along contiguous data (the loops over lanes vectorise); a contiguous axis (inner 1)
// runs in eight interleaved partial sums instead. A weight and a bias of one value per entry
// of the axis are applied in the second pass.
constexpr int64_t kChunk = 512;  // lanes per item (stack: 24 bytes each)

struct NormJob {
  const float* x;
  float* y;
  int64_t n, inner, chunks;  // chunks: items per outer index (inner 1: one row each)
  bool centre, sum;          // subtract the mean; the sum of squares, not their mean
  double eps;
  const float* w;
  const float* b;
};

// Mean and reciprocal deviation of one lane from its sums over n values.
inline void lane_stats(const NormJob& j, double s1, double s2, float& shift, float& scale) {
  const double mean = j.centre ? s1 / static_cast<double>(j.n) : 0.0;
  const double var = j.sum ? s2 : std::max(0.0, s2 / static_cast<double>(j.n) - mean * mean);
  shift = static_cast<float>(mean);
  scale = static_cast<float>(1.0 / std::sqrt(var + j.eps));
}

// m <= kChunk adjacent lanes starting at x (the axis at stride inner). The job is a copy:
// stores through y cannot change it.
[[gnu::always_inline]] inline void norm_lanes(const NormJob j, const float* x, float* y, int64_t m) {
  const int64_t n = j.n, inner = j.inner;
  double s1[kChunk] = {}, s2[kChunk] = {};
  for (int64_t c = 0; c < n; ++c) {
    const float* xc = x + c * inner;
    for (int64_t i = 0; i < m; ++i) {
      const double d = xc[i];
      s1[i] += d;
      s2[i] += d * d;
    }
  }
  float shift[kChunk], scale[kChunk];
  for (int64_t i = 0; i < m; ++i) lane_stats(j, s1[i], s2[i], shift[i], scale[i]);
  for (int64_t c = 0; c < n; ++c) {
    const float* xc = x + c * inner;
    float* yc = y + c * inner;
    const float wc = j.w ? j.w[c] : 1.0f, bc = j.b ? j.b[c] : 0.0f;
    for (int64_t i = 0; i < m; ++i) yc[i] = (xc[i] - shift[i]) * scale[i] * wc + bc;
  }
}

// One contiguous row of n values (inner 1).
[[gnu::always_inline]] inline void norm_row(const NormJob j, const float* x, float* y) {
  const int64_t n = j.n;
  double a1[8] = {}, a2[8] = {};
  int64_t c = 0;
  for (; c + 8 <= n; c += 8)
    for (int k = 0; k < 8; ++k) {
      const double d = x[c + k];
      a1[k] += d;
      a2[k] += d * d;
    }
  for (; c < n; ++c) {
    const double d = x[c];
    a1[0] += d;
    a2[0] += d * d;
  }
  double s1 = 0, s2 = 0;
  for (int k = 0; k < 8; ++k) s1 += a1[k], s2 += a2[k];
  float shift, scale;
  lane_stats(j, s1, s2, shift, scale);
  const float *w = j.w, *b = j.b;
  if (w && b)
    for (c = 0; c < n; ++c) y[c] = (x[c] - shift) * scale * w[c] + b[c];
  else
    for (c = 0; c < n; ++c) y[c] = (x[c] - shift) * scale * (w ? w[c] : 1.0f) + (b ? b[c] : 0.0f);
}

// Items [lo, hi): rows when inner is 1, else chunks of kChunk lanes.
[[gnu::target_clones("avx2", "default")]] void norm_items(const NormJob j, int64_t lo, int64_t hi) {
  for (int64_t t = lo; t < hi; ++t) {
    if (j.inner == 1) {
      norm_row(j, j.x + t * j.n, j.y + t * j.n);
      continue;
    }
    const int64_t o = t / j.chunks, i0 = (t % j.chunks) * kChunk, at = o * j.n * j.inner + i0;
    norm_lanes(j, j.x + at, j.y + at, std::min(kChunk, j.inner - i0));
  }
}

std::optional<Array> one_axis_f32(const Array& x, const std::string& mode, double eps, int64_t axis,
                                  const Array* weight, const Array* bias) {
  if (x.dtype() != DType::float32 || axis < 0 || axis >= x.ndim()) return std::nullopt;
  if (mode != "layer" && mode != "rms" && mode != "mean_var" && mode != "pixel") return std::nullopt;
  int64_t outer = 1, inner = 1;
  const int64_t n = x.dim(axis);
  for (int64_t d = 0; d < axis; ++d) outer *= x.dim(d);
  for (int64_t d = axis + 1; d < x.ndim(); ++d) inner *= x.dim(d);
  if (n == 0) return std::nullopt;
  // One value per entry of the axis, laid out to broadcast along it.
  const auto per_entry = [&](const Array* a) {
    if (!a || a->dtype() != DType::float32 || a->size() != n || a->ndim() > x.ndim()) return false;
    const int64_t at = axis - (x.ndim() - a->ndim());
    return at >= 0 && a->dim(at) == n;
  };
  if ((weight && !per_entry(weight)) || (bias && !per_entry(bias))) return std::nullopt;
  Array y = Array::uninitialized(DType::float32, x.shape());
  NormJob j{x.data<float>(),
            y.mutable_data<float>(),
            n,
            inner,
            (inner + kChunk - 1) / kChunk,
            mode == "layer" || mode == "mean_var",
            mode == "pixel",
            static_cast<double>(static_cast<float>(eps)),
            weight ? weight->data<float>() : nullptr,
            bias ? bias->data<float>() : nullptr};
  const int64_t items = inner == 1 ? outer : outer * j.chunks;
  const int64_t per_item = inner == 1 ? n : n * std::min(inner, kChunk);
  // Items are independent; a chunk of about 32K values is worth a thread of its own.
  session::parallel_for(items, std::max<int64_t>(1, 32768 / per_item),
                        [&](int64_t lo, int64_t hi) { norm_items(j, lo, hi); });
  return y;
}

}  // namespace

std::vector<Array> uxNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
  return uxNorm_infer(ir, node, inputs, &inters, quant_tab);
}

std::vector<Array> uxNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>* inters, const QuantTab* /*quant_tab*/) {
  const AttrValue mode_v = ir.get_attr(node, "mode");
  const std::string mode = std::holds_alternative<std::string>(mode_v) ? std::get<std::string>(mode_v) : "";
  const double eps = ir.get_attr_float(node, "eps");
  const std::vector<int64_t> axes = ir.get_attr_ints(node, "axes");
  if (inputs.empty()) fail("{}('{}'): no input given", node.op_type(), node.name());
  const Array& x = inputs[0];
  const auto mean = [&](const Array& a) { return reduce_mean(a, axes, true); };
  const auto root = [&](const Array& var) { return sqrt(add(var, number_like(eps, var))); };

  Array y;
  int64_t axis = axes.size() == 1 ? axes[0] : -1;
  if (axis < 0 && axes.size() == 1) axis += x.ndim();
  const bool t3_layer = mode == "layer" && ir.npu_target == NpuTarget::t3;
  const Array* weight = inputs.size() > 1 ? &inputs[1] : nullptr;
  const Array* bias = inputs.size() > 2 ? &inputs[2] : nullptr;
  if (auto fast = t3_layer ? std::nullopt : one_axis_f32(x, mode, eps, axis, weight, bias)) return {*fast};
  if (t3_layer) {
    // The three steps are recorded under their names, which gives calibration their ranges
    // for the compiler, and are not fake-quantised with those records: a range calibrated on
    // the dataset clips the centred input or the reciprocal deviation of any input beyond the
    // dataset's extremes, by far more than the output's own step.
    const Array xu = quant_intermediate(ir, node, "q_xu", subtract(x, mean(x)), inters, nullptr);
    const Array recip = quant_intermediate(ir, node, "q_recip",
                                           divide(number_like(1.0, xu), root(mean(multiply(xu, xu)))), inters, nullptr);
    y = quant_intermediate(ir, node, "q_y", multiply(xu, recip), inters, nullptr);
  } else if (mode == "layer" || mode == "mean_var") {
    // Two passes: the mean, then the mean of the centred squares.
    const Array xc = subtract(x, mean(x));
    y = divide(xc, root(mean(multiply(xc, xc))));
  } else if (mode == "rms") {
    y = divide(x, root(mean(multiply(x, x))));
  } else if (mode == "pixel") {
    y = divide(x, root(reduce_sum(multiply(x, x), axes, true)));
  } else {
    fail("{}('{}'): mode '{}' is none of layer, rms, mean_var and pixel", node.op_type(), node.name(), mode);
  }
  if (inputs.size() > 1) y = multiply(y, inputs[1]);
  if (inputs.size() > 2) y = add(y, inputs[2]);
  return {y};
}

}  // namespace vexa::kernels
