// The forward pass: each node's output entry from its inputs and constant operands.
#include <cmath>

#include "support/error.h"
#include "vexa/pruner/passes.h"
#include "vexa/vexa_utils/graph_queries.h"

namespace vexa {

namespace pruner_detail {

// Works out, node by node, which channels of each output are known to be zero, and writes the
// result into the table shared with the backward pass. A dispatcher walks the nodes in graph order
// and picks a rule by operator. Rules read the entry of their input, combine it with zero slices
// of constant operands, and grow or shrink the output entry depending on the mode. Some rules also
// rewrite input entries, because both sides of a node must lose the same channels. An entry
// without a value marks a tensor that must stay whole, while an empty list means no zero channel
// was found.
ZeroLaw zero_law(std::string_view op) {
  if (op == "Mul" || op == "And") return ZeroLaw::either;
  if (op == "Div" || op == "Pow" || op == "Equal" || op == "GreaterOrEqual" || op == "LessOrEqual")
    return ZeroLaw::never;
  return ZeroLaw::both;
}

// Conv stores its weight as [out, in/group, ...] and ConvTranspose as [in, out/group, ...], so the
// divided axis swaps. With shape [12, 2, 3, 3] and group 4, Conv gives 2 in and 3 out per group,
// and ConvTranspose 3 in and 2 out. The check above the return also guards the division by
// `group`.
std::pair<int64_t, int64_t> group_sizes(const std::vector<int64_t>& w_shape, int64_t group, bool is_conv) {
  if (w_shape.size() < 2 || group <= 0) fail("A grouped convolution's weight of rank {} is invalid!", w_shape.size());
  return is_conv ? std::pair{w_shape[1], w_shape[0] / group} : std::pair{w_shape[0] / group, w_shape[1]};
}

// A constant [1, 8, 1, 1] beside a rank 4 operand gives axis 1, and [8, 1, 1] gives axis 0, since
// trailing axes line up. A scalar has rank 0, so axis 0 is already out of range and the result is
// none.
std::optional<int64_t> const_channel_axis(int idx, size_t c_rank, size_t v_rank) {
  const size_t axis = c_rank >= v_rank ? 1 : 0;
  if (idx == 1 || axis >= c_rank) return std::nullopt;
  return static_cast<int64_t>(axis);
}

// An unknown shape or a rank below 2 answers false, so the caller falls through to its general
// grouped branch.
bool depthwise(const IRGraph& ir, const std::string& i_name, const std::string& o_name, int64_t group) {
  const std::optional<DimList> i = ir.get_shape(i_name), o = ir.get_shape(o_name);
  const Dim g(group);
  return i && o && i->size() > 1 && o->size() > 1 && (*i)[1] == g && (*o)[1] == g;
}

// A missing attribute, or one that does not hold an integer, counts as not being the channel axis.
bool on_channels(const IRGraph& ir, const onnx::NodeProto& nod) {
  const AttrValue axis = ir.get_attr(nod, "axis");
  const auto* a = std::get_if<int64_t>(&axis);
  return a && *a == 1;
}

// With list {1, 4, 6}, `add` 4 and `n` 4 the result is {0, 2}: channel 1 lies before the slice,
// and 4 and 6 are renumbered from its start.
ChannelList slice_of(const ChannelList& l, int64_t add, int64_t n) {
  ChannelList out;
  for (int64_t c : l)
    if (c >= add && c < add + n) out.push_back(c - add);
  return out;
}

}  // namespace pruner_detail

namespace {

using namespace pruner_detail;

// The array is viewed as one row, so a single zero slice on axis 0 means every element is zero. An
// array without elements counts as zero and skips the reshape.
bool all_zero(const Array& a) { return a.size() == 0 || zero_slices(a.reshape({1, a.size()}), 0).size() == 1; }

// In expand mode the weights decide which channels can go. In narrow mode just grouped
// convolutions act, and only when `group_narrow_enable` is set, to bring both sides back into
// agreement.
void forward_conv(Pass& p, const onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
  const IRGraph& ir = p.ir;
  if (nod.input_size() < 2) return p.set_none(nod);
  const int64_t group = ir.get_attr_int(nod, "group");
  const bool is_conv = nod.op_type() == "Conv";
  const std::string& w_name = nod.input(1);
  if (p.expand()) {
    const std::string b_name = nod.input_size() > 2 ? nod.input(2) : "";
    const std::optional<Array> w = ir.get_const(w_name);
    const std::optional<Array> b = b_name.empty() ? std::nullopt : ir.get_const(b_name);
    // Computed weights or bias: nothing of the node can be cut.
    if (!w || w->ndim() < 2 || (!b_name.empty() && !b)) return p.set_none(nod);
    // Output channels whose bias is zero (all of them without a bias).
    const std::vector<double> bias = b ? b->to_vector<double>() : std::vector<double>{};
    // A zero weight slice still outputs its bias, so the bias must be zero too, within 1e-08. A
    // channel beyond the end of the bias counts as non-zero.
    auto zero_bias = [&](int64_t c) {
      return !b || (c < static_cast<int64_t>(bias.size()) && std::abs(bias[c]) <= 1e-08);
    };
    // The first entry comes from the weights alone, so it exists even when the input has no entry
    // value and the function returns just below.
    if (!p.z.contains(o_name)) {
      ChannelList chs;
      for (int64_t c : zero_slices(*w, is_conv ? 0 : 1))
        if (zero_bias(c)) chs.push_back(c);
      p.set(o_name, chs);
    }
    const ZeroEntry i_chs = entry_of(p.z, i_name);
    if (!i_chs) return;
    // Marking an input channel as removable because this weight ignores it is valid only if no
    // other node reads that tensor.
    const bool single = p.single_consumer(i_name);
    if (group == 1) {
      // A zero slice along the weight's input axis means this convolution ignores that input
      // channel, whatever it holds.
      const ChannelList chs_new = _list_merge(i_chs, zero_slices(*w, is_conv ? 1 : 0));
      if (single) p.set(i_name, chs_new);
    } else if (depthwise(ir, i_name, o_name, group)) {
      // An unread output channel frees its input channel; a zero input channel gives a zero
      // output channel only where the bias is zero.
      const ZeroEntry o_chs = entry_of(p.z, o_name);
      const ChannelList i_new = _list_merge(i_chs, o_chs);
      ChannelList from_input;
      for (int64_t c : *i_chs)
        if (zero_bias(c)) from_input.push_back(c);
      const ChannelList o_new = _list_merge(o_chs, from_input);
      if (single) {
        p.set(i_name, i_new);
        p.set(o_name, o_new);
      } else if (*i_chs == i_new) {
        p.set(o_name, o_new);
      }
    } else {
      ChannelList chs;
      if (is_conv) {
        // Positions within a group that no output channel of any group reads.
        const int64_t n = w->shape()[1];
        // Axis 1 of a grouped Conv weight counts positions inside a group, so each zero position
        // is repeated per group. With group 4, two channels per group and `within` {1}, the result
        // is {1, 3, 5, 7}.
        const ChannelList within = zero_slices(*w, 1);
        if (!within.empty())
          for (int64_t k = 0; k < group; ++k)
            for (int64_t c : within) chs.push_back(c + k * n);
      } else {
        chs = zero_slices(*w, 0);  // a transposed convolution reads input channel c through w[c] only
      }
      const ChannelList chs_new = _list_merge(i_chs, chs);
      if (single) p.set(i_name, chs_new);
    }
    return;
  }
  // With group 1 the input and output lists are independent, so there is nothing to reconcile.
  if (group == 1 || !p.group_narrow_enable) return;
  const ZeroEntry i_chs = entry_of(p.z, i_name), o_chs = entry_of(p.z, o_name);
  if (depthwise(ir, i_name, o_name, group)) {
    if (i_chs == o_chs) return;
    // Each group has one input and one output channel, so removing a group takes the same index
    // from both sides and one list must serve both.
    const ZeroEntry chs_new = _list_same(i_chs, o_chs);
    p.set(i_name, chs_new);
    p.set(o_name, chs_new);
    return;
  }
  const auto [i_new, o_new] = _list_same_group(i_chs, o_chs, group, int_dims(shape_of(ir, w_name), w_name), is_conv);
  p.set(i_name, i_new);
  p.set(o_name, o_new);
}

// Handles operators whose result keeps the channel layout of the first input. A further input that
// is not constant, or shapes that do not broadcast, make the outputs none, since the zeros could
// no longer be followed.
void forward_pass_through(Pass& p, const onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
  int n_var = 0;
  for (int k = 1; k < nod.input_size(); ++k)
    if (!p.ir.is_const(nod.input(k))) ++n_var;
  if (n_var > 0 || !_can_broadcast(p.ir, nod)) return p.set_none(nod);
  ZeroEntry chs_new = entry_of(p.z, i_name);
  if (nod.op_type() == "Clip") {
    const std::optional<Array> lo = p.ir.get_const_optional(nod, 1), hi = p.ir.get_const_optional(nod, 2);
    // Zero survives clipping only if it lies within the bounds: [0, 6] keeps it, whereas [1, 6]
    // turns it into 1 and empties the list. A bound that is not available as a constant also
    // empties it.
    const bool keeps_zero =
        lo && hi && lo->size() > 0 && hi->size() > 0 && lo->at<double>(0) <= 0 && hi->at<double>(0) >= 0;
    if (!keeps_zero) chs_new = ChannelList{};
  }
  p.output_update(o_name, chs_new);
}

// Candidate of an operand that carries the channels while the other is broadcast along
// them: zero where the carrier is only under the law "either".
ZeroEntry beside_broadcast(ZeroLaw law, const ZeroEntry& carrier) {
  // Multiplying a zero channel by a broadcast scalar leaves it zero, but adding 5 makes it 5. A
  // carrier that is none stays none under every law.
  if (law == ZeroLaw::either || !carrier) return carrier;
  return ChannelList{};
}

// Three cases are told apart: one input, one constant beside a computed tensor, and two computed
// tensors. Where both operands carry the channels, they must end with the same list, or their
// shapes would differ after removal.
void forward_pointwise(Pass& p, const onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
  const IRGraph& ir = p.ir;
  if (nod.input_size() < 2) return p.output_update(o_name, entry_of(p.z, i_name));
  const ZeroLaw law = zero_law(nod.op_type());
  const std::string& i2_name = nod.input(1);
  const bool c0 = ir.is_const(i_name), c1 = ir.is_const(i2_name);
  ZeroEntry chs_new;
  if (c0 && c1) return p.output_update(o_name, std::nullopt);
  if (c0 || c1) {
    const std::string& c_name = c0 ? i_name : i2_name;
    const std::string& v_name = c0 ? i2_name : i_name;
    const DimList c_shape = shape_of(ir, c_name), v_shape = shape_of(ir, v_name);
    const int idx = _which_broadcast(c_shape, v_shape);
    const ZeroEntry v_chs = entry_of(p.z, v_name);
    const Array c = *ir.get_const(c_name);
    if (const auto axis = const_channel_axis(idx, c_shape.size(), v_shape.size())) {
      const ChannelList chs = zero_slices(c, *axis);
      // The computed operand is broadcast along the channels here, so the output takes its
      // channels from the constant, and under "either" the constant's zero slices decide.
      if (idx == 2) {
        chs_new = law == ZeroLaw::either ? chs : ChannelList{};
      } else if (v_chs) {
        // Even for Mul, where one zero operand is enough, the two lists go through `_list_same`:
        // the output list is later used to cut the constant, and the computed operand must lose
        // the same channels.
        chs_new = law == ZeroLaw::never ? ChannelList{} : *_list_same(v_chs, chs);
        p.store(v_name, chs_new);
      }
    } else if (law == ZeroLaw::both && v_chs) {
      // Adding an all-zero broadcast constant changes nothing, so the operand's list carries over.
      // Any other constant makes its zero channels non-zero.
      chs_new = all_zero(c) ? v_chs : ChannelList{};
    } else {
      chs_new = beside_broadcast(law, v_chs);
    }
  } else {
    const ZeroEntry i_chs = entry_of(p.z, i_name), i2_chs = entry_of(p.z, i2_name);
    const int idx = _which_broadcast(shape_of(ir, i_name), shape_of(ir, i2_name));
    if (idx == 0) {
      // If either operand is none, the result stays none and is written to both operands below, so
      // neither side is cut alone.
      if (i_chs && i2_chs) chs_new = law == ZeroLaw::never ? ChannelList{} : *_list_same(i_chs, i2_chs);
      p.store(i_name, chs_new);
      p.store(i2_name, chs_new);
    } else {
      chs_new = beside_broadcast(law, idx == 1 ? i2_chs : i_chs);
    }
  }
  p.output_update(o_name, chs_new);
}

// On the channel axis the lists are joined with offsets. Inputs of 8 and 4 channels with lists {2}
// and {0, 3} give {2, 8, 11}. On another axis the inputs share their channels, so the lists are
// reconciled instead.
void forward_concat(Pass& p, const onnx::NodeProto& nod, const std::string& o_name) {
  const IRGraph& ir = p.ir;
  const bool axis1 = on_channels(ir, nod);
  ZeroEntry o_chs;
  int64_t add = 0;
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string& inp = nod.input(i);
    ZeroEntry i_chs = entry_or_none(p.z, inp);
    if (!i_chs && p.expand() && ir.is_const(inp)) {
      const Array c = *ir.get_const(inp);
      // A constant has no producing node to write its entry, so this rule creates it on the first
      // expand sweep. Below rank 2 there is no axis 1, hence an empty list.
      i_chs = c.ndim() >= 2 ? zero_slices(c, 1) : ChannelList{};
      p.store(inp, i_chs);
    }
    if (axis1) {
      if (i_chs) {
        if (!o_chs) o_chs = ChannelList{};
        for (int64_t c : *i_chs) o_chs->push_back(c + add);
      }
      // The offset advances for an input without a list too, or the later inputs would be numbered
      // too low.
      add += channels_of(ir, inp);
    } else {
      // `o_chs` starts as none, so the first input has to seed it before the others are compared
      // with it.
      o_chs = i == 0 ? i_chs : _list_same(o_chs, i_chs);
    }
  }
  p.output_update(o_name, o_chs);
}

// On the channel axis each output receives its own renumbered slice: input {1, 4, 6} split 4 + 4
// gives {1} and {0, 2}. On another axis the outputs all have the input's channels, so a single
// output that must stay whole makes the candidate none for all of them.
void forward_split(Pass& p, const onnx::NodeProto& nod, const std::string& i_name) {
  const IRGraph& ir = p.ir;
  const bool axis1 = on_channels(ir, nod);
  const int64_t align = align_sub_c(ir);
  bool o_has_none = false;
  if (!axis1)
    for (const std::string& out : nod.output())
      if (auto it = p.z.find(out); it != p.z.end() && !it->second) {
        o_has_none = true;
        break;
      }
  int64_t add = 0;
  const std::string& last = nod.output(nod.output_size() - 1);
  for (const std::string& out : nod.output()) {
    const ZeroEntry& i_chs = entry_of(p.z, i_name);
    ZeroEntry o_chs;
    const int64_t n = axis1 ? channels_of(ir, out) : 0;
    if (i_chs) {
      if (axis1)
        o_chs = slice_of(*i_chs, add, n);
      else if (!o_has_none)
        o_chs = i_chs;
    }
    add += n;
    // In narrow mode every output but the last is trimmed to a multiple of `align` on the channel
    // axis: a list of 6 with `align` 4 keeps its first 4 channels.
    p.output_update(out, o_chs, out != last && axis1 ? align : 0);
  }
}

// The output starts with an empty list once all parameters prove constant. Expand mode then grows
// it from the parameters, and narrow mode shrinks it to follow the input.
void forward_batch_norm(Pass& p, const onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
  const IRGraph& ir = p.ir;
  if (!p.z.contains(o_name)) {
    const std::optional<Array> scale = nod.input_size() > 1 ? ir.get_const(nod.input(1)) : std::nullopt;
    bool consts = scale && nod.input_size() >= 5;
    for (int k = 2; consts && k < nod.input_size(); ++k) consts = ir.is_const(nod.input(k));
    if (!consts) return p.set_none(nod);
    p.set(o_name, ChannelList{});
    if (const ZeroEntry& i_chs = entry_of(p.z, i_name)) {
      // A zero scale cancels whatever the input channel holds, so that channel may be dropped,
      // provided this node is its one reader.
      const ChannelList o_chs = _list_merge(i_chs, zero_slices(*scale, 0));
      if (p.single_consumer(i_name)) p.set(i_name, o_chs);
    }
  }
  if (p.expand()) {
    if (nod.input_size() < 4) return;
    const std::optional<Array> scale = ir.get_const(nod.input(1)), b = ir.get_const(nod.input(2)),
                               mean = ir.get_const(nod.input(3));
    if (!scale || !b || !mean) return;
    // A zero input channel yields -mean * scale / deviation + bias. This vanishes when the bias is
    // zero and either the mean or the scale is, which is what these two steps test.
    const ChannelList mean_scale = _list_merge(zero_slices(*mean, 0), zero_slices(*scale, 0));
    const ZeroEntry mean_scale_b = _list_same(mean_scale, zero_slices(*b, 0));
    p.grow(o_name, _list_same(entry_of(p.z, i_name), mean_scale_b));
  } else {
    p.shrink(o_name, _list_same(entry_of(p.z, i_name), entry_of(p.z, o_name)));
  }
}

}  // namespace

// Returns whether a counted write changed the table. Writes through `store` are not counted, so on
// their own they do not make the caller run another sweep.
bool _forwards(const IRGraph& ir, ZeroChs& zero_chs, PassMode mode, bool group_narrow_enable) {
  Pass p{ir, zero_chs, mode, group_narrow_enable};
  for (const onnx::NodeProto& nod : ir.node()) {
    // Without a first input there is no entry to start from, so the outputs must stay whole.
    // Operators without a rule end the same way in the last branch.
    if (nod.input_size() == 0 || nod.output_size() == 0 || nod.input(0).empty()) {
      p.set_none(nod);
      continue;
    }
    const std::string& i_name = nod.input(0);
    const std::string& o_name = nod.output(0);
    const std::string& op = nod.op_type();
    const OpClass cls = op_class(op);
    if (op == "Conv" || op == "ConvTranspose")
      forward_conv(p, nod, i_name, o_name);
    else if (cls == OpClass::broadcast || cls == OpClass::broadcast_limit)
      forward_pass_through(p, nod, i_name, o_name);
    else if (cls == OpClass::pointwise)
      forward_pointwise(p, nod, i_name, o_name);
    else if (op == "Concat")
      forward_concat(p, nod, o_name);
    else if (op == "Split")
      forward_split(p, nod, i_name);
    else if (op == "BatchNormalization")
      forward_batch_norm(p, nod, i_name, o_name);
    else
      p.set_none(nod);
  }
  return p.updated;
}

}  // namespace vexa
