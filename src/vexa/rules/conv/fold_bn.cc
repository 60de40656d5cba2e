// BatchNormalization folded into the weight and bias of the Conv or ConvTranspose next to it.
#include <algorithm>
#include <numeric>
#include <string>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

using namespace conv_detail;

// BN(Conv(x))  ->  Conv'(x) with W' = W * s (per output channel), b' = b * s + t
// BN before:  Conv(BN(x))  ->  Conv'(x) with W' = W * s (per input channel),
//             b' = b + sum of W * t over input channels and kernel
// where s = scale / sqrt(var + eps) and t = beta - mean * s. The second form is exact only
// where every output position sums over the whole kernel of real inputs: no padding, one
// group, and for a ConvTranspose a 1x1 kernel and unit strides (with strides above 1 some
// output positions see no input and hold the bias alone). Padding, explicit or through
// auto_pad, would add t at positions that read zeros.
namespace {

// The BatchNormalization's scale, bias, mean and variance are constants.
Pattern::Node bn_node(const char* reads) {
  return {"bn",
          "BatchNormalization",
          {reads, Const::any().as("scale"), Const::any().as("beta"), Const::any().as("mean"), Const::any().as("var")}};
}

}  // namespace

const Pattern _pat_fuse_bn_into_conv = Pattern({{"conv", "Conv", {"x", "w", "b?"}}, bn_node("conv")});
const Pattern _pat_fuse_pre_bn_into_conv = Pattern({bn_node("x"), {"conv", "Conv", {"bn", "w", "b?"}}});
const Pattern _pat_fuse_bn_into_deconv = Pattern({{"conv", "ConvTranspose", {"x", "w", "b?"}}, bn_node("conv")});
const Pattern _pat_fuse_pre_bn_into_deconv = Pattern({bn_node("x"), {"conv", "ConvTranspose", {"bn", "w", "b?"}}});

RuleResult _p_fuse_bn_into_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const Match& m = cx.match();
  const onnx::NodeProto& bn = m.node("bn");
  const onnx::NodeProto& conv = m.node("conv");
  // The Conv reads the normalisation: the BatchNormalization comes first.
  const bool bn_first = m.node("conv").input(0) == m.value("bn");
  const bool deconv = conv.op_type() == "ConvTranspose";
  const int64_t group = int_attr(ir, conv, "group").value_or(1);

  for (int k = 1; k < bn.output_size(); ++k)
    if (output_used(ir, bn, k))
      return decline(Cond("statistics_read"),
                     "the running statistics of '{}' are read, and the folded Conv does not give them", bn.name());
  if (deconv && group != 1)
    return decline(Cond("group"), "'{}' is grouped (group {}), and the scale is folded along a single group's channels",
                   conv.name(), group);
  if (bn_first) {
    if (deconv) {
      const auto w_shape = known_dims(ir, conv.input(1));
      if (!w_shape || std::any_of(w_shape->begin() + std::min<size_t>(2, w_shape->size()), w_shape->end(),
                                  [](int64_t k) { return k > 1; }))
        return decline(
            Cond("kernel"),
            "the kernel of '{}' is larger than 1x1 or unknown, so the shift would reach output positions unevenly",
            conv.name());
      const auto strides = attr<Ints>(ir, conv, "strides");
      if (!strides || std::any_of(strides->begin(), strides->end(), [](int64_t s) { return s != 1; }))
        return decline(
            Cond("strides"),
            "the strides {} of '{}' are above 1, which leave output positions that no input reaches, so the shift "
            "would not be even",
            strides.value_or(Ints{}), conv.name());
    }
    const auto pads = attr<Ints>(ir, conv, "pads");
    if (pads && std::accumulate(pads->begin(), pads->end(), int64_t{0}) > 0)
      return decline(Cond("pads"), "'{}' pads its input ({}), and its padding zeros would not take the shift",
                     conv.name(), *pads);
    if (const std::string pad_mode = auto_pad(ir, conv); pad_mode != "NOTSET" && pad_mode != "VALID")
      return decline(Cond("auto_pad"), "'{}' pads automatically ({}), and its padding zeros would not take the shift",
                     conv.name(), pad_mode);
    if (group != 1)
      return decline(Cond("group_before"),
                     "'{}' is grouped (group {}), and the scale before it is folded into an ungrouped weight only",
                     conv.name(), group);
  }

  const Array scale = m.array("scale"), beta = m.array("beta"), mean = m.array("mean"), var = m.array("var");
  // The fold scales and shifts along one channel axis: a parameter of another rank would
  // give the weight and bias shapes of that rank.
  const std::pair<const char*, const Array*> params[] = {
      {"scale", &scale}, {"bias", &beta}, {"mean", &mean}, {"variance", &var}};
  for (int k = 0; k < 4; ++k)
    if (const auto& [what, a] = params[k]; a->ndim() != 1)
      return decline(Cond("parameter_rank"), "the {} '{}' of '{}' is of shape {}, not a list of one value per channel",
                     what, bn.input(k + 1), bn.name(), a->shape());
  // The folding is worked out in float64 and rounded once to the weight's type: beta - mean s
  // cancels, and float16 steps would each round.
  const auto f64 = [](const Array& a) { return a.astype(DType::float64); };
  const Array s = divide(f64(scale), sqrt(add(f64(var), Array::scalar(ir.get_attr_float(bn, "epsilon")))));
  const Array t = subtract(f64(beta), multiply(f64(mean), s));

  const std::optional<Array> w = ir.const_input(conv, 1);
  if (!w || w->ndim() < 2)
    return decline(Cond("weight"), "the weight of '{}' is {}, so it cannot take the scale", conv.name(),
                   !w ? "computed" : "of rank below 2");
  const int64_t k_size = w->ndim() - 2;
  const bool has_bias = has_input(conv, 2);
  std::optional<Array> b = has_bias ? ir.const_input(conv, 2) : Array::scalar(0.0);
  if (!b)
    return decline(Cond("bias_computed"), "the bias '{}' is computed, so it cannot take the shift", conv.input(2));
  const Array w64 = f64(*w), b64 = f64(*b);

  if (!quant_tab.empty()) {
    if (ir.opt_level < 3) return decline(Cond("opt_level"), "a quantised model is folded only at optimisation level 3");
    VEXALog::w(
        "For inference speedup, but may cause result driftting in QAT model.\n"
        "                        To disable this optimization, please set 'optimization_level = 2' in "
        "'vexa.config'");
  }

  // The channel axis of the weight that s scales: output channels after, input before.
  const int64_t axis = (bn_first != deconv) ? 1 : 0;
  Array bias_new;
  if (bn_first) {
    std::vector<int64_t> kernel_axes(static_cast<size_t>(k_size));
    std::iota(kernel_axes.begin(), kernel_axes.end(), 2);
    const Array wt = reduce_sum(multiply(along_axis(t, w->ndim(), axis), w64), kernel_axes);
    bias_new = add(reduce_sum(wt, {axis}), b64);
  } else {
    bias_new = add(multiply(b64, s), t);
  }
  // The weight's element type for both: opset 15 lets the BN's parameters differ from the data.
  const Array w_new = multiply(w64, along_axis(s, w->ndim(), axis)).astype(w->dtype());
  bias_new = bias_new.astype(w->dtype());

  Patch p(ir);
  const std::string weight_name = p.rewrite_input(conv, 1, w_new, "_new");
  std::string bias_name;
  if (has_bias) {
    bias_name = p.rewrite_input(conv, 2, bias_new, "_new");
  } else {
    bias_name = p.add_const(bn.input(2), "_bias", bias_new);
    onnx::NodeProto& e = p.edit(conv);
    if (e.input_size() > 2)
      e.set_input(2, bias_name);
    else
      e.add_input(bias_name);
  }
  p.clear_range(weight_name);
  p.clear_range(bias_name);
  if (bn_first)
    p.edit(conv).set_input(0, bn.input(0));
  else
    p.edit(conv).set_output(0, bn.output(0));
  p.remove(bn);
  return p;
}

}  // namespace vexa::rules
