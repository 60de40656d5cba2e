// A Pad in front of a MaxPool, Conv or AveragePool moved into the node's own pads, and a
// Slice of a Conv's output moved into smaller pads of the Conv.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "support/array_math.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// The pad value is zero: left out, or a constant holding only zeros.
bool zero_pad_value(const IRGraph& ir, const onnx::NodeProto& pad) {
  if (!has_input(pad, 2)) return true;
  const std::optional<Array> v = ir.const_input(pad, 2);
  if (!v) return false;
  const std::vector<double> vals = v->to_vector<double>();
  return std::all_of(vals.begin(), vals.end(), [](double x) { return x == 0; });
}

// The amounts of a Pad on a 4-D tensor, [N_b, C_b, H_b, W_b, N_e, C_e, H_e, W_e], when they
// are constant, none is negative and the Pad names no axes of its own.
std::optional<Ints> pad_amounts(const IRGraph& ir, const onnx::NodeProto& pad) {
  const auto i_shape = known_dims(ir, pad.input(0));
  if (!i_shape || i_shape->size() != 4 || has_input(pad, 3)) return std::nullopt;
  const std::optional<Array> amounts = ir.const_input(pad, 1);
  if (!amounts || amounts->size() != 8) return std::nullopt;
  Ints p = amounts->to_vector<int64_t>();
  if (std::any_of(p.begin(), p.end(), [](int64_t v) { return v < 0; })) return std::nullopt;
  return p;
}

}  // namespace

// MaxPool(Pad(x))  ->  MaxPool(x) with the Pad's height and width amounts added to its pads.
// The MaxPool's own padding never wins the maximum: exact for an edge Pad of an undilated
// window (every window that meets the padding holds the edge value), a drift for the other
// modes, folded only at optimisation level 3.
RuleResult _p_fuse_pad_into_maxpool(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& pad = *nodes[0];
  const onnx::NodeProto& maxpool = *nodes[1];
  const std::string mode = attr<std::string>(ir, pad, "mode").value_or("constant");
  if (mode != "edge") {
    if (ir.opt_level < 3) return decline("a non-edge Pad is folded only at optimisation level 3");
    if (mode == "constant" && !zero_pad_value(ir, pad)) return decline("the Pad's value is not zero");
  }
  const auto amounts = pad_amounts(ir, pad);
  if (!amounts) return decline("the Pad's amounts are computed, negative, per named axes or not of a 4-D input");
  if ((*amounts)[0] || (*amounts)[1] || (*amounts)[4] || (*amounts)[5])
    return decline("the Pad pads the batch or the channels");
  if (output_used(ir, maxpool, 1)) return decline("the indices of '{}' are read", maxpool.name());
  const auto pool_pads = attr<Ints>(ir, maxpool, "pads"), kernel = attr<Ints>(ir, maxpool, "kernel_shape");
  const auto dilations = attr<Ints>(ir, maxpool, "dilations");
  if (!pool_pads || pool_pads->size() != 4 || !kernel || kernel->size() != 2 || !explicit_pads(ir, maxpool))
    return decline("the MaxPool's pads or kernel are not explicit over two axes");
  const Ints dil = dilations && dilations->size() == 2 ? *dilations : Ints{1, 1};
  if (mode == "edge" && (dil[0] != 1 || dil[1] != 1))
    return decline("a dilated window can skip the edge value the Pad repeats");
  const Ints spatial = {(*amounts)[2], (*amounts)[3], (*amounts)[6], (*amounts)[7]};
  Ints pads_new(4);
  for (size_t i = 0; i < 4; ++i) {
    pads_new[i] = spatial[i] + (*pool_pads)[i];
    // A window wholly in padding would see no value of x.
    if (pads_new[i] >= dil[i % 2] * ((*kernel)[i % 2] - 1) + 1)
      return decline("a pad of {} reaches the window's extent", pads_new[i]);
  }

  if (mode != "edge")
    VEXALog::w(
        fmt::format("For Pad [{}], pad mode is not edge, fusing to MaxPool may cause results driftting.\n"
                    "To disable this optimization, please set 'optimization_level = 2' in 'vexa.config'",
                    pad.name()));
  Patch p(ir);
  onnx::NodeProto& pool = p.edit(maxpool);
  set_attr(pool, "pads", pads_new);
  pool.set_input(0, pad.input(0));
  p.remove(pad);
  return p;
}

// Conv(Pad(x, zeros))  ->  Conv(x) with the height and width amounts as its pads, channel
// padding dropped with the weight slices facing it (one group only);
// AveragePool(Pad(x, zeros))  ->  AveragePool(x) with those pads and count_include_pad 1.
RuleResult _p_fuse_pad_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& pad = *nodes[0];
  const onnx::NodeProto& nod = *nodes[1];
  const bool avgpool = nod.op_type() == "AveragePool";
  if (nod.input(0) != pad.output(0) || std::count(nod.input().begin(), nod.input().end(), pad.output(0)) != 1)
    return decline("the Pad does not feed the data input alone");
  if (attr<std::string>(ir, pad, "mode").value_or("constant") != "constant")
    return decline("the Pad is not of constant mode");
  const auto origin_pads = attr<Ints>(ir, nod, "pads");
  if (!origin_pads || origin_pads->size() != 4 || !explicit_pads(ir, nod))
    return decline("the pads are not explicit over two axes");
  if (std::any_of(origin_pads->begin(), origin_pads->end(), [](int64_t v) { return v != 0; }))
    return decline("the node pads its input already");
  if (avgpool &&
      (int_attr(ir, nod, "count_include_pad").value_or(0) == 1 || int_attr(ir, nod, "ceil_mode").value_or(0) == 1))
    return decline("the AveragePool counts its padding or rounds up");
  if (!zero_pad_value(ir, pad)) return decline("the Pad's value is not zero");
  const auto amounts = pad_amounts(ir, pad);
  if (!amounts) return decline("the Pad's amounts are computed, negative, per named axes or not of a 4-D input");
  if ((*amounts)[0] || (*amounts)[4]) return decline("the Pad pads the batch");
  Ints conv_pad;
  for (size_t i : {2, 3, 6, 7}) {
    if ((*amounts)[i] >= 16) return decline("a pad of {} is above the limit", (*amounts)[i]);
    conv_pad.push_back((*amounts)[i]);
  }
  std::optional<Array> weight_new;
  const int64_t c_begin = (*amounts)[1], c_end = (*amounts)[5];
  if (c_begin || c_end) {
    if (avgpool) return decline("the Pad pads the channels of an AveragePool");
    if (int_attr(ir, nod, "group").value_or(1) != 1) return decline("channel padding before a grouped Conv");
    const std::optional<Array> w = ir.const_input(nod, 1);
    const int64_t channels = known_dims(ir, pad.input(0))->at(1);
    if (!w || w->ndim() != 4 || w->dim(1) != channels + c_begin + c_end)
      return decline("the weight is computed or does not span the padded channels");
    weight_new = slice(*w, {c_begin}, {w->dim(1) - c_end}, {1});
  }

  Patch p(ir);
  if (weight_new) p.rewrite_input(nod, 1, *weight_new, "_new");
  onnx::NodeProto& e = p.edit(nod);
  set_attr(e, "pads", conv_pad);
  if (avgpool) set_attr(e, "count_include_pad", int64_t{1});
  e.set_input(0, pad.input(0));
  p.remove(pad);
  return p;
}

// Slice(Conv(x)) along height and width  ->  Conv(x) with pads lowered by start * stride at
// the front and (O - end) * stride at the back: output o of a Conv reads from o * stride -
// pad_begin on, so the kept outputs are computed alone while the cut ones lie in padding.
RuleResult _p_fuse_slice_into_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& conv = *nodes[0];
  const onnx::NodeProto& slice_ = *nodes[1];
  const auto i_shape = known_dims(ir, conv.input(0));
  if (!i_shape || i_shape->size() != 4 || slice_.input(0) != conv.output(0))
    return decline("the Conv's input is not of a known 4-D shape");
  const std::optional<Array> starts_a = ir.const_input(slice_, 1), ends_a = ir.const_input(slice_, 2);
  if (!starts_a || !ends_a) return decline("the Slice's starts or ends are computed");
  if (computed_input(ir, slice_, 3) || computed_input(ir, slice_, 4)) return decline("axes or steps are computed");
  Ints starts = starts_a->to_vector<int64_t>(), ends = ends_a->to_vector<int64_t>();
  Ints axes = ir.get_const_optional(slice_, 3)->to_vector<int64_t>();
  Ints steps = ir.get_const_optional(slice_, 4)->to_vector<int64_t>();
  if (starts.size() != ends.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return decline("the Slice's parameter lists differ in length");
  if (std::any_of(steps.begin(), steps.end(), [](int64_t s) { return s != 1; }))
    return decline("a Slice step is not 1");
  if (axes.size() > 1) {
    const std::optional<DimList> i_shape_s = shape_of(ir, slice_.input(0)).dims(),
                                 o_shape_s = shape_of(ir, slice_.output(0)).dims();
    if (!i_shape_s || i_shape_s->empty() || !o_shape_s || o_shape_s->empty())
      return decline("the Slice's shapes are unknown");
    remove_slice_invalid_param(&starts, &ends, axes, &steps, i_shape_s, o_shape_s);
  }
  const auto m_shape = known_dims(ir, conv.output(0));
  if (!m_shape || m_shape->size() < 4) return decline("the Conv's output is not of a known shape of rank 4 or more");
  const auto pads_old = attr<Ints>(ir, conv, "pads"), strides = attr<Ints>(ir, conv, "strides");
  if (!pads_old || pads_old->size() != 4 || !strides || strides->size() != 2 || !explicit_pads(ir, conv))
    return decline("the Conv's pads or strides are not explicit over two axes");

  Ints pads = *pads_old;
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t axis = axes[i], start = starts[i], end = ends[i];
    if (axis != 2 && axis != 3) return decline("the Slice cuts another axis than height or width");
    if (start < 0 || end < 0) return decline("a Slice bound counts from the end");
    const int64_t length = (*m_shape)[static_cast<size_t>(axis)];
    if (std::min(end, length) <= start) return decline("the Slice keeps nothing");
    const int64_t stride = (*strides)[static_cast<size_t>(axis - 2)];
    const size_t i_begin = static_cast<size_t>(axis - 2), i_end = i_begin + 2;
    pads[i_begin] -= start * stride;
    if (pads[i_begin] < 0) return decline("the Slice starts beyond the front padding");
    if (const int64_t k = length - end; k > 0) {
      pads[i_end] -= k * stride;
      if (pads[i_end] < 0) return decline("the Slice ends before the back padding");
    }
  }
  if (pads == *pads_old) return decline("the Slice cuts nothing");

  Patch p(ir);
  onnx::NodeProto& e = p.edit(conv);
  set_attr(e, "pads", pads);
  e.set_output(0, slice_.output(0));
  p.remove(slice_);
  return p;
}

}  // namespace vexa::rules
