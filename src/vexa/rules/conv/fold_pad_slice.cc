// A Pad in front of a MaxPool, Conv or AveragePool moved into the node's own pads, and a
// Slice of a Conv's output moved into smaller pads of the Conv.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// Why the pad value is not zero (left out, or a constant holding only zeros); none when it is.
std::optional<std::string> nonzero_pad_value(const IRGraph& ir, const onnx::NodeProto& pad) {
  if (!has_input(pad, 2)) return std::nullopt;
  const std::optional<Array> v = ir.const_input(pad, 2);
  if (!v)
    return fmt::format("the pad value '{}' of '{}' is computed, so it is not known to be zero", pad.input(2),
                       pad.name());
  const std::vector<double> vals = v->to_vector<double>();
  const auto it = std::find_if(vals.begin(), vals.end(), [](double x) { return x != 0; });
  if (it == vals.end()) return std::nullopt;
  return fmt::format("the pad value {} of '{}' is not zero, which the padding taken in would give", *it, pad.name());
}

// The amounts of a Pad on a 4-D tensor, [N_b, C_b, H_b, W_b, N_e, C_e, H_e, W_e], when they
// are constant, none is negative and the Pad names no axes of its own; none otherwise, with
// `why` saying which condition failed.
std::optional<Ints> pad_amounts(const IRGraph& ir, const onnx::NodeProto& pad, std::string& why) {
  const auto i_shape = known_dims(ir, pad.input(0));
  if (!i_shape || i_shape->size() != 4) {
    why = fmt::format("the input '{}' of '{}' is not of a known 4-D shape, so the amounts are not known per axis",
                      pad.input(0), pad.name());
    return std::nullopt;
  }
  if (has_input(pad, 3)) {
    why = fmt::format("'{}' names its axes, and only amounts over all four axes are read", pad.name());
    return std::nullopt;
  }
  const std::optional<Array> amounts = ir.const_input(pad, 1);
  if (!amounts) {
    why = fmt::format("the amounts of '{}' are computed, so the pads to take in are not known", pad.name());
    return std::nullopt;
  }
  if (amounts->size() != 8) {
    why = fmt::format("'{}' gives {} amounts, not the eight of a 4-D input", pad.name(), amounts->size());
    return std::nullopt;
  }
  Ints p = amounts->to_vector<int64_t>();
  if (std::any_of(p.begin(), p.end(), [](int64_t v) { return v < 0; })) {
    why = fmt::format("the amounts {} of '{}' cut (a negative amount), which no pad attribute can", p, pad.name());
    return std::nullopt;
  }
  return p;
}

// The least value `name` can hold, from the node that makes it: 0 after a Relu or a
// Sigmoid, a Clip's constant lower bound; none otherwise.
std::optional<double> least_value(const IRGraph& ir, const std::string& name) {
  const std::vector<const onnx::NodeProto*> pre = ir.pre_nodes(name);
  if (pre.size() != 1) return std::nullopt;
  const onnx::NodeProto& n = *pre[0];
  if (n.op_type() == "Relu" || n.op_type() == "Sigmoid") return 0.0;
  if (n.op_type() == "Clip" && has_input(n, 1))
    if (const std::optional<Array> lo = ir.const_input(n, 1); lo && lo->size() == 1) {
      const double v = lo->to_vector<double>()[0];
      if (!std::isnan(v)) return v;
    }
  return std::nullopt;
}

// Why a reflect Pad of `before` and `after` elements on an axis of `n`, taken into the pads of
// a window of `kernel` taps (`stride`, `dilation`) over its own padding `own` (before, after),
// changes a window's maximum: some window reads a reflected element that it does not read
// itself; none when every window reads the elements reflected into it anyway.
std::optional<std::string> reflection_unseen(int64_t n, int64_t before, int64_t after, int64_t own_before,
                                             int64_t own_after, int64_t kernel, int64_t stride, int64_t dilation) {
  const int64_t left = before + own_before;
  const int64_t reach = dilation * (kernel - 1) + 1;
  const int64_t windows = (n + left + after + own_after - reach) / stride + 1;
  for (int64_t w = 0; w < windows; ++w) {
    const int64_t start = w * stride - left;
    const auto reads = [&](int64_t u) {
      return u >= 0 && u < n && u >= start && (u - start) % dilation == 0 && (u - start) / dilation < kernel;
    };
    for (int64_t i = 0; i < kernel; ++i) {
      const int64_t u = start + i * dilation;
      const int64_t from = u < 0 && u >= -before ? -u : u >= n && u < n + after ? 2 * (n - 1) - u : u;
      if (from != u && !reads(from))
        return fmt::format("the window from {} reads the element {} that the Pad reflects to {} but not {} itself",
                           start, from, u, from);
    }
  }
  return std::nullopt;
}

}  // namespace

// MaxPool(Pad(x))  ->  MaxPool(x) with the Pad's height and width amounts added to its pads.
// The MaxPool's own padding never wins the maximum, so the fold is exact only where every
// window's maximum stays: an edge Pad of an undilated window (every window that meets the
// padding holds the edge value), a constant 0 not above any value x can hold (after a Relu),
// a reflect Pad whose reflected elements each window reads anyway. Those of mode constant and
// reflect are folded only at optimisation level 3.
RuleResult _p_fuse_pad_into_maxpool(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& pad = *nodes[0];
  const onnx::NodeProto& maxpool = *nodes[1];
  const std::string mode = attr<std::string>(ir, pad, "mode").value_or("constant");
  if (mode != "edge") {
    if (ir.opt_level < 3) return decline(Cond("opt_level"), "a non-edge Pad is folded only at optimisation level 3");
    if (mode != "constant" && mode != "reflect")
      return decline(Cond("mode"), "'{}' is of mode {}, which no pads of a MaxPool take", pad.name(), mode);
    if (mode == "constant") {
      if (const auto no = nonzero_pad_value(ir, pad)) return decline(Cond("pad_value"), *no);
      const std::optional<double> least = least_value(ir, pad.input(0));
      if (!least || *least < 0)
        return decline(Cond("input_bound"),
                       "'{}' can hold values below the pad value 0 of '{}', which the zeros would replace as the "
                       "maximum of a window at the border",
                       pad.input(0), pad.name());
    }
  }
  std::string why;
  const auto amounts = pad_amounts(ir, pad, why);
  if (!amounts) return decline(Cond("amounts"), why);
  if ((*amounts)[0] || (*amounts)[1] || (*amounts)[4] || (*amounts)[5])
    return decline(Cond("batch_channels"),
                   "the amounts {} pad the batch or the channels, which a MaxPool's pads cannot", *amounts);
  if (output_used(ir, maxpool, 1))
    return decline(Cond("indices_read"),
                   "the indices of '{}' are read, and they would count positions of the unpadded input",
                   maxpool.name());
  // Rounding up keeps a last window only where it starts inside the input or its left pads.
  if (int_attr(ir, maxpool, "ceil_mode").value_or(0) == 1)
    return decline(Cond("ceil_mode"),
                   "'{}' rounds up (ceil_mode), and a last window starting in the taken-in padding would be dropped",
                   maxpool.name());
  const auto pool_pads = attr<Ints>(ir, maxpool, "pads"), kernel = attr<Ints>(ir, maxpool, "kernel_shape");
  const auto dilations = attr<Ints>(ir, maxpool, "dilations");
  if (!pool_pads || pool_pads->size() != 4 || !kernel || kernel->size() != 2 || !explicit_pads(ir, maxpool))
    return decline(Cond("attrs"),
                   "the pads or kernel of '{}' are not explicit over two axes, so the amounts cannot be added",
                   maxpool.name());
  const Ints dil = dilations && dilations->size() == 2 ? *dilations : Ints{1, 1};
  if (mode == "edge" && (dil[0] != 1 || dil[1] != 1))
    return decline(Cond("dilation"),
                   "the window of '{}' is dilated {}, and a dilated window can skip the edge value the Pad repeats",
                   maxpool.name(), dil);
  const Ints spatial = {(*amounts)[2], (*amounts)[3], (*amounts)[6], (*amounts)[7]};
  Ints pads_new(4);
  for (size_t i = 0; i < 4; ++i) {
    pads_new[i] = spatial[i] + (*pool_pads)[i];
    // A window wholly in padding would see no value of x.
    if (pads_new[i] >= dil[i % 2] * ((*kernel)[i % 2] - 1) + 1)
      return decline(Cond("window_extent"),
                     "a pad of {} reaches the window's extent {}, so a window would see no value", pads_new[i],
                     dil[i % 2] * ((*kernel)[i % 2] - 1) + 1);
  }

  if (mode == "reflect") {
    const Ints strides = attr<Ints>(ir, maxpool, "strides").value_or(Ints{1, 1});
    const Shape x = known_dims(ir, pad.input(0)).value();
    for (size_t a = 0; a < 2; ++a)
      if (const auto unseen =
              reflection_unseen(x[a + 2], spatial[a], spatial[a + 2], (*pool_pads)[a], (*pool_pads)[a + 2],
                                (*kernel)[a], strides.size() == 2 ? strides[a] : 1, dil[a]))
        return decline(Cond("reflection"), "on axis {} of '{}', {}, so the fold would change its maximum", a + 2,
                       pad.input(0), *unseen);
  }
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
RuleResult _p_fuse_pad_into_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& pad = *nodes[0];
  const onnx::NodeProto& nod = *nodes[1];
  const bool avgpool = nod.op_type() == "AveragePool";
  if (nod.input(0) != pad.output(0) || std::count(nod.input().begin(), nod.input().end(), pad.output(0)) != 1)
    return decline(Cond("data_input"),
                   "'{}' does not feed the data input of '{}' alone, so its padding is not the data's", pad.name(),
                   nod.name());
  if (const std::string mode = attr<std::string>(ir, pad, "mode").value_or("constant"); mode != "constant")
    return decline(Cond("mode"), "'{}' is of mode {}, not constant, and the {} pads with zeros", pad.name(), mode,
                   nod.op_type());
  const auto origin_pads = attr<Ints>(ir, nod, "pads");
  if (!origin_pads || origin_pads->size() != 4 || !explicit_pads(ir, nod))
    return decline(Cond("attrs"),
                   "the pads of '{}' are not explicit over two axes, so the amounts cannot be written in", nod.name());
  if (std::any_of(origin_pads->begin(), origin_pads->end(), [](int64_t v) { return v != 0; }))
    return decline(Cond("pads"), "'{}' pads its input already ({}), and the two paddings are not merged", nod.name(),
                   *origin_pads);
  if (avgpool &&
      (int_attr(ir, nod, "count_include_pad").value_or(0) == 1 || int_attr(ir, nod, "ceil_mode").value_or(0) == 1))
    return decline(
        Cond("count_include_pad"), "'{}' {}, so the taken-in padding would change its averages", nod.name(),
        int_attr(ir, nod, "count_include_pad").value_or(0) == 1 ? "counts its padding" : "rounds up (ceil_mode)");
  if (const auto no = nonzero_pad_value(ir, pad)) return decline(Cond("pad_value"), *no);
  std::string why;
  const auto amounts = pad_amounts(ir, pad, why);
  if (!amounts) return decline(Cond("amounts"), why);
  if ((*amounts)[0] || (*amounts)[4])
    return decline(Cond("batch"), "the amounts {} pad the batch, which the {} cannot", *amounts, nod.op_type());
  Ints conv_pad;
  for (size_t i : {2, 3, 6, 7}) {
    if ((*amounts)[i] >= 16)
      return decline(Cond("pad_limit"), "a pad of {} is above the limit 15 of the node's pads", (*amounts)[i]);
    conv_pad.push_back((*amounts)[i]);
  }
  if (avgpool) {
    const auto kernel = attr<Ints>(ir, nod, "kernel_shape");
    if (!kernel || kernel->size() != 2)
      return decline(Cond("kernel"), "the kernel of '{}' is not given over two axes", nod.name());
    for (size_t i = 0; i < 4; ++i)
      if (conv_pad[i] >= (*kernel)[i % 2])
        return decline(Cond("window_extent"),
                       "a pad of {} reaches the window's extent {}, and a pooling window takes pads below it",
                       conv_pad[i], (*kernel)[i % 2]);
  }
  std::optional<Array> weight_new;
  const int64_t c_begin = (*amounts)[1], c_end = (*amounts)[5];
  if (c_begin || c_end) {
    if (avgpool)
      return decline(Cond("channels"), "'{}' pads the channels, which an AveragePool's pads cannot", pad.name());
    if (const int64_t g = int_attr(ir, nod, "group").value_or(1); g != 1)
      return decline(Cond("group"),
                     "'{}' pads the channels before a Conv of {} groups, whose weight slices cannot be dropped",
                     pad.name(), g);
    const std::optional<Array> w = ir.const_input(nod, 1);
    const int64_t channels = known_dims(ir, pad.input(0))->at(1);
    if (!w || w->ndim() != 4 || w->dim(1) != channels + c_begin + c_end)
      return decline(
          Cond("weight"),
          "the weight of '{}' is computed or does not span the {} padded channels, so its slices cannot be dropped",
          nod.name(), channels + c_begin + c_end);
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
RuleResult _p_fuse_slice_into_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& conv = *nodes[0];
  const onnx::NodeProto& slice_ = *nodes[1];
  const auto i_shape = known_dims(ir, conv.input(0));
  if (!i_shape || i_shape->size() != 4 || slice_.input(0) != conv.output(0))
    return decline(Cond("rank"),
                   "the input '{}' of '{}' is not of a known 4-D shape, so its pads are not known per axis",
                   conv.input(0), conv.name());
  const std::optional<Array> starts_a = ir.const_input(slice_, 1), ends_a = ir.const_input(slice_, 2);
  if (!starts_a || !ends_a)
    return decline(Cond("bounds_computed"),
                   "the {} of '{}' are computed, so the rows to cut from the pads are not known",
                   !starts_a ? "starts" : "ends", slice_.name());
  for (const auto& [idx, what] : {std::pair{3, "axes"}, {4, "steps"}})
    if (computed_input(ir, slice_, idx))
      return decline(Cond("bounds_computed"), "the {} of '{}' are computed, so the cut is not known per axis", what,
                     slice_.name());
  Ints starts = starts_a->to_vector<int64_t>(), ends = ends_a->to_vector<int64_t>();
  Ints axes = ir.get_const_optional(slice_, 3)->to_vector<int64_t>();
  Ints steps = ir.get_const_optional(slice_, 4)->to_vector<int64_t>();
  if (starts.size() != ends.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return decline(Cond("bounds_count"),
                   "the starts {}, ends {}, axes {} and steps {} of '{}' differ in length, so they pair no bounds "
                   "with axes",
                   starts, ends, axes, steps, slice_.name());
  if (std::any_of(steps.begin(), steps.end(), [](int64_t s) { return s != 1; }))
    return decline(Cond("steps"), "the steps {} of '{}' skip rows, which smaller pads cannot", steps, slice_.name());
  if (axes.size() > 1) {
    const std::optional<DimList> i_shape_s = shape_of(ir, slice_.input(0)).dims(),
                                 o_shape_s = shape_of(ir, slice_.output(0)).dims();
    if (!i_shape_s || i_shape_s->empty() || !o_shape_s || o_shape_s->empty())
      return decline(Cond("shape"), "the shape of '{}' is unknown, so the bounds of '{}' cannot be read per axis",
                     !i_shape_s || i_shape_s->empty() ? slice_.input(0) : slice_.output(0), slice_.name());
    remove_slice_invalid_param(&starts, &ends, axes, &steps, i_shape_s, o_shape_s);
  }
  const auto m_shape = known_dims(ir, conv.output(0));
  if (!m_shape || m_shape->size() < 4)
    return decline(Cond("output_rank"),
                   "the output '{}' of '{}' is not of a known shape of rank 4 or more, so its extents are not known",
                   conv.output(0), conv.name());
  const auto pads_old = attr<Ints>(ir, conv, "pads"), strides = attr<Ints>(ir, conv, "strides");
  if (!pads_old || pads_old->size() != 4 || !strides || strides->size() != 2 || !explicit_pads(ir, conv))
    return decline(Cond("attrs"),
                   "the pads or strides of '{}' are not explicit over two axes, so the cut cannot be written into "
                   "its pads",
                   conv.name());

  Ints pads = *pads_old;
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t axis = axes[i], start = starts[i], end = ends[i];
    if (axis != 2 && axis != 3)
      return decline(Cond("axis"), "'{}' cuts axis {}, and only height and width have pads", slice_.name(), axis);
    if (start < 0 || end < 0)
      return decline(Cond("from_end"),
                     "'{}' bounds axis {} from {} to {}, counting from the end, which this fold does not read",
                     slice_.name(), axis, start, end);
    const int64_t length = (*m_shape)[static_cast<size_t>(axis)];
    if (std::min(end, length) <= start)
      return decline(Cond("empty"), "'{}' keeps nothing of axis {} ({} to {} of {}), and no pads give an empty output",
                     slice_.name(), axis, start, end, length);
    const int64_t stride = (*strides)[static_cast<size_t>(axis - 2)];
    const size_t i_begin = static_cast<size_t>(axis - 2), i_end = i_begin + 2;
    pads[i_begin] -= start * stride;
    if (pads[i_begin] < 0)
      return decline(Cond("start"),
                     "'{}' starts at {} on axis {}, beyond the front padding {} of '{}', so the pads would be "
                     "negative",
                     slice_.name(), start, axis, (*pads_old)[i_begin], conv.name());
    if (const int64_t k = length - end; k > 0) {
      pads[i_end] -= k * stride;
      if (pads[i_end] < 0)
        return decline(Cond("end"),
                       "'{}' ends at {} of {} on axis {}, before the back padding {} of '{}', so the pads would be "
                       "negative",
                       slice_.name(), end, length, axis, (*pads_old)[i_end], conv.name());
    }
  }
  if (pads == *pads_old)
    return decline(Cond("no_cut"), "'{}' cuts nothing of '{}', so there are no pads to lower", slice_.name(),
                   conv.output(0));

  Patch p(ir);
  onnx::NodeProto& e = p.edit(conv);
  set_attr(e, "pads", pads);
  e.set_output(0, slice_.output(0));
  p.remove(slice_);
  return p;
}

}  // namespace vexa::rules
