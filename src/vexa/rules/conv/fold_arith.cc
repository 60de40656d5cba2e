// Constant Adds and Muls around a Conv folded into its bias and weight, and a residual Add
// of the Conv's own input folded into an identity tap of its weight.
#include <algorithm>
#include <string>

#include "support/array_math.h"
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
  onnx::NodeProto& e = p.edit(conv);
  if (e.input_size() > idx)
    e.set_input(idx, name);
  else
    e.add_input(name);
  return name;
}

}  // namespace

// Conv(x) + c  ->  Conv(x) with bias b + c, for c one value or one per output channel: a
// constant equal at every position of the output, so of shape [1, M, 1, ...] or less.
RuleResult _p_fuse_add_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  const onnx::NodeProto& conv = *nodes[0];
  const onnx::NodeProto& add_node = *nodes[1];
  const auto pc = const_operand(ir, add_node);
  if (!pc) return {};
  const auto w_shape = known_shape(ir, conv.input(1));
  if (!w_shape) return decline("the weight's shape is unknown");
  std::optional<Array> bias;
  if (has_input(conv, 2)) {
    bias = ir.const_input(conv, 2);
    if (!bias) return {};
  } else {
    // Zeros of the data's element type: a float16 Conv takes a float16 bias.
    bias = Array(ir.get_dtype(conv.input(0)).value_or(pc->value.dtype()), Shape{(*w_shape)[0]});
  }
  if (bias->ndim() != 1) return decline("the bias is not one value per channel");
  // The output's rank: a constant of higher rank, or with the channel at another place,
  // would broadcast the output along the batch.
  Shape target(w_shape->size(), 1);
  target[1] = bias->dim(0);
  const Array& c = pc->value;
  if (!can_broadcast_to(c.shape(), target)) return {};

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
RuleResult _p_fuse_branch_add_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& add_node = *nodes[0];
  // The Conv's output on one side, its own input on the other, either way round.
  const onnx::NodeProto* conv = nullptr;
  if (add_node.input_size() == 2)
    conv = commute(add_node, [&](int c, int x) -> const onnx::NodeProto* {
      const auto pre = ir.pre_nodes(add_node.input(c));
      if (pre.size() != 1 || pre[0]->op_type() != "Conv" || pre[0]->input(0) != add_node.input(x)) return nullptr;
      return pre[0];
    });
  if (!conv) return {};
  if (ir.single_consumer(conv->output(0)) != &add_node) return {};

  const auto kernel = attr<Ints>(ir, *conv, "kernel_shape");
  if (!kernel || kernel->size() != 2 || (*kernel)[0] % 2 != 1 || (*kernel)[1] % 2 != 1) return {};
  const auto pads = attr<Ints>(ir, *conv, "pads");
  const auto strides = attr<Ints>(ir, *conv, "strides"), dilations = attr<Ints>(ir, *conv, "dilations");
  if (!pads || pads->size() != 4 || (*pads)[0] != (*pads)[2] || (*pads)[1] != (*pads)[3]) return {};
  if (!strides || !dilations || strides->size() != 2 || dilations->size() != 2 || !explicit_pads(ir, *conv)) return {};
  for (size_t i = 0; i < 2; ++i)
    if ((*strides)[i] != 1 || (*pads)[i] != (*dilations)[i] * ((*kernel)[i] / 2))
      return decline("the centre tap does not read the output's own position");

  const auto in_shape = known_shape(ir, conv->input(0)), out_shape = known_shape(ir, conv->output(0));
  if (!in_shape || !out_shape || in_shape->size() != 4 || out_shape->size() != 4) return {};
  const int64_t in_channel = (*in_shape)[1], out_channel = (*out_shape)[1];
  const int64_t group = int_attr(ir, *conv, "group").value_or(1);
  if (group != 1 && group != in_channel) return {};
  if (out_channel == 1 && in_channel != 1) return {};
  if (out_channel != in_channel && in_channel != 1) return decline("the channel counts differ");
  const std::optional<Array> w = ir.get_const(conv->input(1), {.ref = false});
  if (!w || w->ndim() != 4 || w->dim(2) != (*kernel)[0] || w->dim(3) != (*kernel)[1]) return {};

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
  onnx::NodeProto new_conv = *conv;
  new_conv.set_output(0, add_node.output(0));
  new_conv.set_input(1, p.add_const(conv->input(1), "_new", w_new));
  p.remove(add_node);
  p.remove(*conv);
  p.add(std::move(new_conv));
  return p;
}

// Conv(x) * c  ->  Conv'(x), W' and b' scaled per output channel;
// Conv(x * c)  ->  Conv'(x), W' scaled per input channel (zero padding stays zero).
// c is one value, or one per channel of an [N, C, spatial...] tensor.
RuleResult _p_fuse_mul_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  const bool mul_back = nodes[1]->op_type() == "Mul";
  const onnx::NodeProto& conv = *nodes[mul_back ? 0 : 1];
  const onnx::NodeProto& mul = *nodes[mul_back ? 1 : 0];
  const int64_t k = mul_back ? 0 : 1;
  const auto pc = const_operand(ir, mul);
  if (!pc) return {};
  if (!mul_back) {
    const auto reads = std::count(conv.input().begin(), conv.input().end(), mul.output(0));
    if (conv.input(0) != mul.output(0) || reads != 1) return decline("the Mul does not feed the data input alone");
  }
  const auto var_shape = ir.get_shape(pc->other_name), out_shape = ir.get_shape(mul.output(0));
  if (!var_shape || var_shape->empty() || !out_shape || out_shape->empty()) return {};
  if (*var_shape != *out_shape) return {};
  const auto w_shape = known_shape(ir, conv.input(1));
  if (!w_shape) return decline("the weight's shape is unknown");
  const int64_t r = static_cast<int64_t>(w_shape->size());

  Array c = pc->value;
  if (c.size() > 1) {
    const std::vector<double> v = c.to_vector<double>();
    if (std::any_of(v.begin(), v.end(), [&](double x) { return x != v[0]; })) {
      const int64_t e = (*w_shape)[static_cast<size_t>(k)];
      if (c.size() != e || c.ndim() < r - 1 || c.dim(c.ndim() - (r - 1)) != e) return {};
    } else {
      c = Array::scalar(v[0]).astype(c.dtype());
    }
  }
  const std::optional<Array> w = ir.const_input(conv, 1);
  if (!w) return {};
  std::optional<Array> bias_new;
  if (mul_back && has_input(conv, 2)) {
    const std::optional<Array> bias = ir.const_input(conv, 2);
    if (!bias) return {};
    bias_new = multiply(*bias, c.reshape({c.size()}));
  }
  const Array w_new = multiply(*w, along_axis(c, r, k));

  Patch p(ir);
  if (bias_new) p.clear_range(write_conv_const(p, conv, 2, *bias_new, ""));
  p.clear_range(write_conv_const(p, conv, 1, w_new, ""));
  if (mul_back)
    p.edit(conv).set_output(0, mul.output(0));
  else
    p.edit(conv).set_input(0, pc->other_name);
  p.remove(mul);
  return p;
}

}  // namespace vexa::rules
