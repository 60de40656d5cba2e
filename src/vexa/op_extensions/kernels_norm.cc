// uxNorm: layer, RMS, mean-variance and pixel normalisation over `axes`, then scale and bias.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "platform/session/parallel.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

namespace {

std::atomic<IntermediateFake> g_intermediate_fake{nullptr};

// A number that does not widen `a` (a Python float against a numpy array).
Array number_like(double v, const Array& a) {
  return Array::scalar(v).astype(is_float_dtype(a.dtype()) ? a.dtype() : DType::float64);
}

// Records `value` under the tensor name in attribute `attr` and fake-quantises it by the
// table's record of that name, when the table holds one and a quantiser is installed.
Array quant_intermediate(IRGraph& ir, const onnx::NodeProto& node, const char* attr, const Array& value,
                         OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
  const AttrValue v = ir.get_attr(node, attr);
  const std::string name = std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
  inters.insert_or_assign(name, value);
  if (!quant_tab || name.empty()) return value;
  const auto it = quant_tab->find(name);
  const IntermediateFake fake = g_intermediate_fake.load();
  if (it == quant_tab->end() || !fake) return value;
  return fake(value, it->second);
}

// The plain float32 modes over one axis, in one pass per statistic: per outer index the
// inner lanes accumulate side by side, so the loops run along contiguous data. A weight and
// a bias of one value per entry of the axis are applied in the last pass.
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
  const float* w = weight ? weight->data<float>() : nullptr;
  const float* b = bias ? bias->data<float>() : nullptr;
  Array y = Array::uninitialized(DType::float32, x.shape());
  const float* in = x.data<float>();
  float* out = y.mutable_data<float>();
  const bool centre = mode == "layer" || mode == "mean_var";
  const bool one_pass = mode == "mean_var", sum = mode == "pixel";
  const float fn = static_cast<float>(n), feps = static_cast<float>(eps);
  // Lanes (outer index, a run of inner indices) are independent: they are split across the
  // cores, each with accumulators of its own.
  constexpr int64_t kLane = 64;
  const int64_t runs = (inner + kLane - 1) / kLane;
  session::parallel_for(outer * runs, std::max<int64_t>(1, 16384 / (kLane * n)), [&](int64_t lo, int64_t hi) {
    float s1[kLane], s2[kLane], shift[kLane], scale[kLane];
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t o = t / runs, i0 = (t % runs) * kLane, m = std::min(kLane, inner - i0);
      const float* xo = in + o * n * inner + i0;
      float* yo = out + o * n * inner + i0;
      std::fill(s1, s1 + m, 0.0f);
      std::fill(s2, s2 + m, 0.0f);
      for (int64_t c = 0; c < n; ++c) {
        const float* xc = xo + c * inner;
        for (int64_t i = 0; i < m; ++i) s1[i] += xc[i];
      }
      for (int64_t i = 0; i < m; ++i) shift[i] = centre ? s1[i] / fn : 0.0f;
      for (int64_t c = 0; c < n; ++c) {
        const float* xc = xo + c * inner;
        if (one_pass) {
          for (int64_t i = 0; i < m; ++i) s2[i] += xc[i] * xc[i];
        } else {
          for (int64_t i = 0; i < m; ++i) {
            const float v = xc[i] - shift[i];
            s2[i] += v * v;
          }
        }
      }
      for (int64_t i = 0; i < m; ++i) {
        float var = sum ? s2[i] : s2[i] / fn;
        if (one_pass) var -= shift[i] * shift[i];
        scale[i] = 1.0f / std::sqrt(var + feps);
      }
      for (int64_t c = 0; c < n; ++c) {
        const float* xc = xo + c * inner;
        float* yc = yo + c * inner;
        const float wc = w ? w[c] : 1.0f, bc = b ? b[c] : 0.0f;
        for (int64_t i = 0; i < m; ++i) yc[i] = (xc[i] - shift[i]) * scale[i] * wc + bc;
      }
    }
  });
  return y;
}

}  // namespace

void set_intermediate_fake(IntermediateFake f) { g_intermediate_fake.store(f); }

std::vector<Array> uxNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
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
  const bool t3_layer = mode == "layer" && ir.npu_target == "t3";
  const Array* weight = inputs.size() > 1 ? &inputs[1] : nullptr;
  const Array* bias = inputs.size() > 2 ? &inputs[2] : nullptr;
  if (auto fast = t3_layer ? std::nullopt : one_axis_f32(x, mode, eps, axis, weight, bias)) return {*fast};
  if (t3_layer) {
    Array xu = quant_intermediate(ir, node, "q_xu", subtract(x, mean(x)), inters, quant_tab);
    Array recip = divide(number_like(1.0, xu), root(mean(multiply(xu, xu))));
    recip = quant_intermediate(ir, node, "q_recip", recip, inters, quant_tab);
    y = quant_intermediate(ir, node, "q_y", multiply(xu, recip), inters, quant_tab);
  } else if (mode == "layer") {
    const Array xc = subtract(x, mean(x));
    y = divide(xc, root(mean(multiply(xc, xc))));
  } else if (mode == "rms") {
    y = divide(x, root(mean(multiply(x, x))));
  } else if (mode == "mean_var") {
    const Array m = mean(x);
    y = divide(subtract(x, m), root(subtract(mean(multiply(x, x)), multiply(m, m))));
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
