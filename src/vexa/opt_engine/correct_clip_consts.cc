// Explicit Clip bounds, negative infinities in constants clamped, and comparison
// constants expanded to the shape of the compared tensor.
#include <algorithm>
#include <cmath>

#include "vexa/opt_engine/correct_internal.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa::correct_detail {

namespace {

constexpr double kInfThreshold = -3e38;
constexpr double kInfReplacement = -10000;
constexpr double kFloat16Lowest = -65504;
constexpr double kBfloat16Lowest = -0x1.fep127;
// bfloat16's lowest value less half a step: a float32 value at or below it becomes -inf.
constexpr double kBfloat16Overflow = -0x1.ffp127;

// A finite `x` that the float type `dtype` holds as -inf.
bool overflows(std::string_view dtype, double x) {
  if (dtype == "float16") return std::isfinite(x) && x < kFloat16Lowest;
  if (dtype == "bfloat16") return std::isfinite(x) && x <= kBfloat16Overflow;
  return false;
}

// A finite constant of `node` that the float type of a float build below level 3 holds as
// -inf: the build stops, naming the constant and the ways out.
void refuse_float_overflow(const IRGraph& ir, const onnx::NodeProto& node, const std::string& dtype) {
  for (const auto& inp : node.input()) {
    if (!ir.is_const(inp)) continue;
    const Array arr = *ir.get_const(inp);
    if (!is_float_dtype(arr.dtype())) continue;
    for (double x : arr.to_vector<double>()) {
      if (!overflows(dtype, x)) continue;
      const std::string lowest = dtype == "float16" ? "-65504" : float_repr(kBfloat16Lowest);
      const bool bfloat16_holds = dtype == "float16" && !overflows("bfloat16", x);
      fail(logged,
           "The constant '{}' of {} '{}' holds {}, below the lowest {} ({}): in this build's {} (float_dtype) it "
           "becomes -inf, and the outputs NaN. Set optimization_level=3, which corrects it to -10000{}.",
           inp, node.op_type(), node.name(), float_repr(x), dtype, lowest, dtype,
           bfloat16_holds ? ", or float_dtype='bfloat16'" : "");
    }
  }
}

// Python's repr of a list of texts: ['a', 'b'].
std::string names_repr(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

}  // namespace

std::optional<Array> broadcast_to(const Array& a, const Shape& shape) {
  if (a.ndim() > static_cast<int64_t>(shape.size())) return std::nullopt;
  Shape padded(shape.size() - static_cast<size_t>(a.ndim()), 1);
  padded.insert(padded.end(), a.shape().begin(), a.shape().end());
  std::vector<int64_t> reps;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0 || (padded[i] != 1 && padded[i] != shape[i])) return std::nullopt;
    reps.push_back(padded[i] == shape[i] ? 1 : shape[i]);
  }
  return tile_array(a.reshape(padded), reps);
}

// Clip(x)  ->  Clip(x, <name>_min, <name>_max) holding the limits of x's element type.
Correction correct_clip(const Step& s) {
  const onnx::NodeProto& node = s.node;
  Correction c(s.ir);
  for (int i = 1; i <= 2; ++i) {
    if (i >= c.now(node).input_size()) c.edit(node).add_input("");
    if (!c.now(node).input(i).empty()) continue;
    const std::string name = c.patch.node_name(node.name(), i == 1 ? "_min" : "_max");
    c.patch.set_const(name, *s.ir.get_const_optional(node, i));
    c.edit(node).set_input(i, name);
    c.log(node, fmt::format("correct {}'", name));
  }
  return c;
}

// At level 3, constant elements below -3e38 (-inf, and so every value bfloat16 holds as
// -inf) of Add, Mul and Where become -10000; in a build whose unquantised layers compute in
// float16, also those below float16's lowest value (-1e9, finfo(float32).min), which float16
// would hold as -inf; a constant that differs between the shape sets alike in each set's
// value. Below level 3 a float build in float16 or bfloat16 refuses a finite
// constant that its type holds as -inf: it would make NaN (0 * -inf, a wholly masked
// softmax row).
Correction correct_neg_inf(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  const bool float16 = ir.float_dtype == "float16";
  const double threshold = float16 ? kFloat16Lowest : kInfThreshold;
  // A quantised build (hybrid step 1 among them: integer activations) computes its masks in
  // integers, which the masked-softmax range rule bounds.
  const bool quantised = builds_quantised(ir);
  if (ir.opt_level < 3) {
    if (ir.float_dtype && !quantised) refuse_float_overflow(ir, node, *ir.float_dtype);
    return c;
  }
  std::vector<std::string> corrected;
  bool below_float16 = false;
  // A finite value that the float type of a float build holds as -inf: below level 3 that
  // build is refused, so level 2 is no way out.
  bool refused_below = false;
  // `arr` with its values below the threshold made -10000; none where it holds no such value
  // or a NaN (numpy's min is NaN when any element is).
  const auto fixed_of = [&](const Array& arr) -> std::optional<Array> {
    if (!is_float_dtype(arr.dtype()) || arr.size() == 0) return std::nullopt;
    std::vector<double> v = arr.to_vector<double>();
    bool has_nan = false, below = false;
    bool overflowing = false;
    for (double x : v) {
      has_nan = has_nan || std::isnan(x);
      below = below || x < threshold;
      below_float16 = below_float16 || (x < threshold && x >= kInfThreshold);
      overflowing = overflowing || (x < threshold && ir.float_dtype && !quantised && overflows(*ir.float_dtype, x));
    }
    if (has_nan || !below) return std::nullopt;
    refused_below = refused_below || overflowing;
    for (double& x : v)
      if (x < threshold) x = kInfReplacement;
    return Array::from_vector(v, arr.shape()).astype(arr.dtype());
  };
  for (const auto& inp : node.input()) {
    // A constant read twice is corrected once.
    if (!ir.is_const(inp) || std::find(corrected.begin(), corrected.end(), inp) != corrected.end()) continue;
    const std::optional<Array> fixed = fixed_of(*ir.get_const(inp));
    // A constant that differs between the shape sets holds each set's value apart: each is
    // corrected as the model's is, or a set other than the first keeps its -inf.
    bool set_fixed = false;
    ArraySets sets;
    if (ir.dynamic_diff)
      if (auto it = ir.dynamic_diff->find(inp); it != ir.dynamic_diff->end())
        for (const std::optional<Array>& a : it->second) {
          std::optional<Array> f = a ? fixed_of(*a) : std::nullopt;
          set_fixed = set_fixed || f.has_value();
          sets.push_back(f ? std::move(f) : a ? std::optional<Array>(a->copy()) : std::nullopt);
        }
    if (!fixed && !set_fixed) continue;
    if (fixed) c.patch.set_const(inp, *fixed);
    if (set_fixed) c.patch.set_const_sets(inp, std::move(sets));
    c.log(node, "correct input const value from -inf to -10000");
    c.values_changed.push_back(inp);
    corrected.push_back(inp);
  }
  if (!corrected.empty())
    VEXALog::w("For tensor " + names_repr(corrected) +
               (below_float16 ? ", the value smaller than -65504 (the lowest float16, the float_dtype of this build)"
                              : ", the value smaller than -3e+38") +
               " has been corrected to -10000." +
               (refused_below ? fmt::format(" This float build needs the correction: its {} (float_dtype) holds the "
                                            "value as -inf, which makes NaN.",
                                            *ir.float_dtype)
                              : std::string(" Set opt_level to 2 or lower to disable this correction "
                                            "(config(optimization_level=2)).")));
  return c;
}

// Greater(x[1, 3, 4, 4], 0.5)  ->  Greater(x, c[1, 3, 4, 4]) in a model without shape sets.
Correction correct_compare_const(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  if (node.input_size() < 2 || ir.dynamic_shapes) return c;
  const int const_idx = ir.is_const(node.input(0)) ? 0 : 1;
  const auto const_input = ir.get_const(node.input(const_idx));
  const auto feat_shape = known_sizes(ir, node.input(1 - const_idx));
  if (!const_input || !feat_shape || const_input->shape() == *feat_shape) return c;
  const auto expanded = broadcast_to(*const_input, *feat_shape);
  if (!expanded) return c;
  c.patch.set_const(node.input(const_idx), *expanded);
  c.log(node, "broadcast const input to feature shape");
  return c;
}

}  // namespace vexa::correct_detail
