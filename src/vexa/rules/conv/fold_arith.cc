// Constant Adds and Muls around a Conv folded into its bias and weight, and a residual Add
// of the Conv's own input folded into an identity tap of its weight.
#include <algorithm>
#include <string>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// Writes `value` as input `idx` of `conv`: into the existing constant (a private copy when
// others read it), or as a new constant named after `new_name` that becomes that input.
std::string write_conv_const(Patch& p, const onnx::NodeProto& conv, int idx, const Array& value,
                             const std::string& new_name) {
  if (has_input(conv, idx)) return p.rewrite_input(conv, idx, value, "_new");
  const std::string name = p.add_const(new_name, "", value);
  set_input(p.edit(conv), idx, name);
  return name;
}

}  // namespace

// Conv(x) + c  ->  Conv(x) with bias b + c, for c one value or one per output channel: a
// constant equal at every position of the output, so of shape [1, M, 1, ...] or less.
const Pattern _pat_fuse_add_into_conv = {{"conv", "Conv", {"x", "w", "b?"}},
                                         {"add", "Add", {"conv", Const::any().as("c")}}};
RuleResult _p_fuse_add_into_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("conv");
  const onnx::NodeProto& add_node = m.node("add");
  const auto w_shape = known_dims(ir, m.value("w"));
  if (!w_shape || w_shape->empty())
    return decline(Cond("weight_shape"),
                   "the shape of the weight '{}' is unknown, so the output channels are not known", m.value("w"));
  std::optional<Array> bias;
  if (m.has("b")) {
    bias = ir.get_const(m.value("b"));
    if (!bias)
      return decline(Cond("bias_computed"),
                     "the bias '{}' of '{}' is computed, so the Add's constant cannot be folded into it", m.value("b"),
                     conv.name());
  } else {
    // Zeros of the data's element type: a float16 Conv takes a float16 bias.
    bias = Array(ir.get_dtype(m.value("x")).value_or(m.array("c").dtype()), Shape{(*w_shape)[0]});
  }
  if (bias->ndim() != 1)
    return decline(Cond("bias_rank"),
                   "the bias '{}' of shape {} is not one value per channel, so the constant cannot be added to it",
                   m.value("b"), bias->shape());
  // The output's rank: a constant of higher rank, or with the channel at another place,
  // would broadcast the output along the batch.
  Shape target(w_shape->size(), 1);
  target[1] = bias->dim(0);
  const Array c = m.array("c");
  if (!can_broadcast_to(c.shape(), target))
    return decline(Cond("per_channel"),
                   "the constant '{}' of shape {} is not one value per output channel ({}), so it is no bias",
                   m.value("c"), c.shape(), target);

  const Array bias_new = add(*bias, c.reshape({c.size()}));
  Patch p(ir);
  const std::string b_name = write_conv_const(p, conv, 2, bias_new, conv.output(0) + "_bias");
  p.clear_range(b_name);
  p.edit(conv).set_output(0, add_node.output(0));
  p.remove(add_node);
  return p;
}

// Conv(x) + x  ->  Conv'(x), W' = W plus 1 at the centre tap from each channel to itself.
// The centre tap reads the output's own position only with unit strides and pads of
// dilation * (k // 2) on both sides, so the Conv keeps the spatial size and the Add
// broadcasts no spatial axis.
// The Conv's output on one side, its own input on the other, either way round.
const Pattern _pat_fuse_branch_add_into_conv = {{"add", "Add", {"conv", "x"}}, {"conv", "Conv", {"x", "w", "b?"}}};
RuleResult _p_fuse_branch_add_into_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& add_node = m.node("add");
  const onnx::NodeProto* conv = &m.node("conv");

  const auto kernel = kernel_of(ir, *conv);
  if (!kernel)
    return decline(
        Cond("kernel"),
        "the kernel of '{}' is not known: no kernel_shape, and the weight '{}' has dimensions of unknown size",
        conv->name(), conv->input(1));
  if (kernel->size() != 2 || (*kernel)[0] % 2 != 1 || (*kernel)[1] % 2 != 1)
    return decline(Cond("centre_tap"),
                   "the kernel {} of '{}' is not two-dimensional of odd sizes, so it has no centre tap", *kernel,
                   conv->name());
  const auto pads = attr<Ints>(ir, *conv, "pads");
  const auto strides = attr<Ints>(ir, *conv, "strides"), dilations = attr<Ints>(ir, *conv, "dilations");
  if (!pads || pads->size() != 4 || (*pads)[0] != (*pads)[2] || (*pads)[1] != (*pads)[3])
    return decline(Cond("pads_even"),
                   "the pads {} of '{}' are not the same on both sides, so the output is not aligned with the input",
                   pads.value_or(Ints{}), conv->name());
  if (!strides || !dilations || strides->size() != 2 || dilations->size() != 2 || !explicit_pads(ir, *conv))
    return decline(Cond("explicit_attrs"),
                   "the strides, dilations or pads of '{}' are not given explicitly for two axes, so the centre "
                   "tap's position is not known",
                   conv->name());
  for (size_t i = 0; i < 2; ++i)
    if ((*strides)[i] != 1 || (*pads)[i] != (*dilations)[i] * ((*kernel)[i] / 2))
      return decline(Cond("centre_position"),
                     "on axis {} of '{}' (stride {}, pad {}, dilation {}, kernel {}) the centre tap does not read the "
                     "output's own position, so adding the input is no change of that tap",
                     i + 2, conv->name(), (*strides)[i], (*pads)[i], (*dilations)[i], (*kernel)[i]);

  const auto in_shape = known_dims(ir, m.value("x")), out_shape = known_dims(ir, m.value("conv"));
  if (!in_shape || !out_shape || in_shape->size() != 4 || out_shape->size() != 4)
    return decline(Cond("rank"), "the shape of '{}' is not known in four dimensions, so the channels are not known",
                   !in_shape || in_shape->size() != 4 ? m.value("x") : m.value("conv"));
  const int64_t in_channel = (*in_shape)[1], out_channel = (*out_shape)[1];
  const int64_t group = int_attr(ir, *conv, "group").value_or(1);
  if (group != 1 && group != in_channel)
    return decline(Cond("group"),
                   "'{}' is a grouped Conv of {} groups over {} channels, so a channel's own tap is not in every group",
                   conv->name(), group, in_channel);
  if (out_channel == 1 && in_channel != 1)
    return decline(Cond("channels_summed"),
                   "'{}' sums {} channels into one, so the Add broadcasts its output over the channels", conv->name(),
                   in_channel);
  if (out_channel != in_channel && in_channel != 1)
    return decline(Cond("channels"), "'{}' maps {} channels to {}, so no channel has a tap to itself", conv->name(),
                   in_channel, out_channel);
  const std::optional<Array> w = ir.get_const(m.value("w"), {.ref = false});
  if (!w || w->ndim() != 4 || w->dim(2) != (*kernel)[0] || w->dim(3) != (*kernel)[1])
    return decline(Cond("weight"), "the weight '{}' is {}, so the centre taps cannot be raised", m.value("w"),
                   !w ? "computed" : fmt::format("of shape {}, not of the kernel {}", w->shape(), *kernel));

  const int64_t kh = (*kernel)[0], kw = (*kernel)[1];
  Array w_new;
  if (group == in_channel) {
    // Every output channel reads one input channel: its own (or the single one).
    Array plug(DType::float64, Shape{1, 1, kh, kw});
    plug.mutable_data<double>()[(kh / 2) * kw + kw / 2] = 1.0;
    w_new = add(*w, plug.astype(w->dtype()));
  } else {
    Array eye(DType::float64, w->shape());
    double* e = eye.mutable_data<double>();
    for (int64_t i = 0; i < in_channel; ++i) e[((i * w->dim(1) + i) * kh + kh / 2) * kw + kw / 2] = 1.0;
    w_new = add(*w, eye.astype(w->dtype()));
  }

  Patch p(ir);
  const std::string w_name = p.add_const(conv->input(1), "_new", w_new);
  onnx::NodeProto& e = p.edit(*conv);
  e.set_output(0, add_node.output(0));
  e.set_input(1, w_name);
  p.remove(add_node);
  return p;
}

// Conv(x) * c  ->  Conv'(x), W' and b' scaled per output channel;
// Conv(x * c)  ->  Conv'(x), W' scaled per input channel (zero padding stays zero).
// c is one value, or one per channel of an [N, C, spatial...] tensor.
const Pattern _pat_fuse_mul_into_conv = {{"conv", "Conv", {"x", "w", "b?"}},
                                         {"mul", "Mul", {"conv", Const::any().as("c")}}};
const Pattern _pat_fuse_mul_into_conv2 = {{"mul", "Mul", {"x", Const::any().as("c")}},
                                          {"conv", "Conv", {"mul", "w", "b?"}}};
RuleResult _p_fuse_mul_into_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  // The Conv reads x itself: the Mul comes after it.
  const bool mul_back = m.node("conv").input(0) == m.value("x");
  const onnx::NodeProto& conv = m.node("conv");
  const onnx::NodeProto& mul = m.node("mul");
  const int64_t k = mul_back ? 0 : 1;
  if (!mul_back && m.value("w") == m.value("mul"))
    return decline(Cond("weight_reader"),
                   "the Mul '{}' feeds the weight of '{}' too, so scaling the weight would not undo it", mul.name(),
                   conv.name());
  const std::string& var = mul_back ? m.value("conv") : m.value("x");
  const StaticShape var_shape = shape_of(ir, var), out_shape = shape_of(ir, m.value("mul"));
  if (!var_shape.ranked() || var_shape.scalar() || var_shape.dims() != out_shape.dims())
    return decline(Cond("broadcast"),
                   "the constant '{}' broadcasts the data '{}' to another shape, so the Conv would see other data",
                   m.value("c"), var);
  const auto w_shape = known_dims(ir, m.value("w"));
  if (!w_shape || w_shape->empty())
    return decline(Cond("weight_shape"), "the shape of the weight '{}' is unknown, so its channels are not known",
                   m.value("w"));
  const int64_t r = static_cast<int64_t>(w_shape->size());

  Array c = m.array("c");
  if (c.size() > 1) {
    const std::vector<double> v = c.to_vector<double>();
    if (std::any_of(v.begin(), v.end(), [&](double x) { return x != v[0]; })) {
      const int64_t e = (*w_shape)[static_cast<size_t>(k)];
      if (c.size() != e || c.ndim() < r - 1 || c.dim(c.ndim() - (r - 1)) != e)
        return decline(Cond("per_channel"),
                       "the constant '{}' of shape {} is neither one value nor one per each of the {} channels, so it "
                       "scales no weight rows",
                       m.value("c"), c.shape(), e);
    } else {
      c = Array::scalar(v[0]).astype(c.dtype());
    }
  }
  const std::optional<Array> w = ir.get_const(m.value("w"));
  if (!w) return decline(Cond("weight_computed"), "the weight '{}' is computed, so it cannot be scaled", m.value("w"));
  std::optional<Array> bias_new;
  if (mul_back && m.has("b")) {
    const std::optional<Array> bias = ir.get_const(m.value("b"));
    if (!bias)
      return decline(Cond("bias_computed"), "the bias '{}' is computed, so there is no constant to scale by the Mul",
                     m.value("b"));
    bias_new = multiply(*bias, c.reshape({c.size()}));
  }
  const Array w_new = multiply(*w, along_axis(c, r, k));

  Patch p(ir);
  if (bias_new) p.clear_range(write_conv_const(p, conv, 2, *bias_new, ""));
  p.clear_range(write_conv_const(p, conv, 1, w_new, ""));
  if (mul_back)
    p.edit(conv).set_output(0, mul.output(0));
  else
    p.edit(conv).set_input(0, m.value("x"));
  p.remove(mul);
  return p;
}

}  // namespace vexa::rules
