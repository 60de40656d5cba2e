// Operators that only move channels re-expressed as 1x1 convolutions with 0/1 weights:
// ReverseSequence over the whole time axis, a channel Pad, an unaligned channel Slice, a
// channel shuffle and a channel Gather.
#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// The attributes of a plain 1x1 convolution.
Attrs conv_1x1_attrs() {
  // Kernel 1 with stride 1 and no pads keeps height and width as they are, and group 1 lets an
  // output channel read whichever input channel its weight row names. The Pad and Slice rules
  // share this set; the other rules here spell out their own and leave some attributes to the ONNX
  // defaults.
  return {{"auto_pad", "NOTSET"},       {"dilations", Ints{1, 1}},  {"group", int64_t{1}},
          {"kernel_shape", Ints{1, 1}}, {"pads", Ints{0, 0, 0, 0}}, {"strides", Ints{1, 1}}};
}

// The weight [rows, cols, 1, 1] whose row o copies column src[o] (none for -1).
Array selection(DType dtype, int64_t rows, int64_t cols, const std::vector<int64_t>& src) {
  // Flat positions of the ones in the row-major weight: row o begins at o * cols. With rows 3,
  // cols 2 and src {-1, 0, 1} they are 2 and 5. Row 0 stays all zero, so its output channel is 0
  // unless the Conv has a bias.
  std::vector<int64_t> ones;
  // src must hold at least rows entries, each below cols. A larger value would put the one in a
  // later row, and a negative one leaves the row empty, so callers turn negative indices into real
  // ones beforehand.
  for (int64_t o = 0; o < rows; ++o)
    if (src[static_cast<size_t>(o)] >= 0) ones.push_back(o * cols + src[static_cast<size_t>(o)]);
  return one_hot(dtype, {rows, cols, 1, 1}, ones);
}

}  // namespace

// ReverseSequence(x [T, B, C]) of lengths all T, time-major  ->
// Reshape(Conv(Reshape(x, [1, T, B, C]), J), [T, B, C]) with J the exchange matrix: the
// time steps become channels, and output channel o reads channel T - 1 - o.
RuleResult _p_convert_reverse_by_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // The checks run from the types and shapes to the lengths, and the Patch is only begun once all
  // of them have passed, so a declined match builds no constant and no node.
  const onnx::NodeProto& rs = *nodes[0];
  const std::optional<DType> dtype = ir.get_dtype(rs.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the Conv's 0/1 weight needs", rs.input(0));
  const auto in = known_dims(ir, rs.input(0)), out = known_dims(ir, rs.output(0));
  if (!in || !out || in->empty() || out->empty())
    return decline(Cond("shape"), "the shape of '{}' is not known, so the time steps cannot be counted",
                   !in || in->empty() ? rs.input(0) : rs.output(0));
  if (in->size() != 3)
    return decline(Cond("rank"), "'{}' has {} axes, not the three of [T, B, C] whose time steps become channels",
                   rs.input(0), in->size());
  if (*in != *out)
    return decline(Cond("shape_record"),
                   "the output shape {} of '{}' is not the input's {}, so the recorded shapes disagree", *out,
                   rs.name(), *in);
  // The fallbacks 1 and 0 are the ONNX defaults, so a node that carries neither attribute counts
  // as time-major.
  if (int_attr(ir, rs, "batch_axis").value_or(1) != 1 || int_attr(ir, rs, "time_axis").value_or(0) != 0)
    return decline(Cond("time_major"),
                   "'{}' reverses along time axis {} with batch axis {}, not time-major (0 and 1), so the time steps "
                   "are not the leading axis to turn into channels",
                   rs.name(), int_attr(ir, rs, "time_axis").value_or(0), int_attr(ir, rs, "batch_axis").value_or(1));
  const std::optional<Array> lens = ir.const_input(rs, 1);
  if (!lens)
    return decline(Cond("lengths_computed"),
                   "the sequence lengths '{}' are computed, so they are not known to span the whole time axis",
                   rs.input(1));
  const int64_t t = (*in)[0];
  const std::vector<int64_t> l = lens->to_vector<int64_t>();
  // The test for an empty list is needed because any_of finds nothing in it and would let it
  // through. When each length is T, each batch entry is reversed over the same range, so one
  // permutation of the time steps serves the whole batch.
  if (l.empty() || std::any_of(l.begin(), l.end(), [&](int64_t v) { return v != t; }))
    return decline(Cond("lengths"),
                   "a length of '{}' is not the time axis's {}, so that sequence is not reversed whole", rs.input(1),
                   t);
  // The weight grows with the square of the time axis: T = 8192 already means 2^26 entries.
  if (!weight_elems({t, t}))
    return decline(Cond("weight_size"), "the {} x {} weight would pass 2^26 entries, too large a constant to add", t,
                   t);

  // For T = 4 the sources are 3, 2, 1, 0.
  std::vector<int64_t> src;
  for (int64_t o = 0; o < t; ++o) src.push_back(t - 1 - o);
  Patch p(ir);
  // Only a leading unit axis is added, so the data keeps its order. Conv takes axis 1 as channels,
  // which is now the time axis, while B and C stand in for height and width and pass through
  // untouched.
  const OpResult view = p.op("Reshape", {rs.input(0), Ints{1, t, (*in)[1], (*in)[2]}});
  // No group is given, so the ONNX default of 1 holds, and each output step can read whichever
  // input step it needs.
  Attrs attrs = {
      {"kernel_shape", Ints{1, 1}}, {"dilations", Ints{1, 1}}, {"strides", Ints{1, 1}}, {"pads", Ints{0, 0, 0, 0}}};
  const OpResult reversed =
      p.op("Conv", {view, selection(*dtype, t, t, src)},
           {.name = rs.name() + "_2conv", .outputs_ref = rs.output(0), .attrs = std::move(attrs)});
  // The last Reshape drops the unit axis again and writes the ReverseSequence's own output name,
  // so its readers need no change.
  p.op("Reshape", {reversed, Ints(out->begin(), out->end())}, {.outputs = rs.output(0)});
  p.remove(rs);
  return p;
}

// Pad(x) of the channels alone (the first ones at least)  ->  Conv1x1(x, W[, b]): row o of W
// copies input channel o - begin; added channels copy the channel the mode reflects or
// repeats, or hold the constant value through the bias.
RuleResult _p_convert_pad_to_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // The rule works on a map from output channel to input channel. The kept channels are entered
  // first, the added ones are then filled from them or left at -1 for the constant, and the
  // finished map becomes the weight.
  const onnx::NodeProto& pad = *nodes[0];
  const std::optional<DType> dtype = ir.get_dtype(pad.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the Conv's 0/1 weight needs", pad.input(0));
  const auto in = known_dims(ir, pad.input(0));
  if (!in || in->size() != 4)
    return decline(Cond("rank"), "the shape of '{}' is not known in four dimensions, so its channel axis is not known",
                   pad.input(0));
  if (!has_input(pad, 1))
    return decline(Cond("pads_attr"),
                   "'{}' takes no pads input (the older attribute form), so its amounts are not read", pad.name());
  if (has_input(pad, 3))
    return decline(Cond("pads_axes"), "'{}' pads only the axes '{}', so its amounts are not read as two per axis",
                   pad.name(), pad.input(3));
  const std::optional<Array> amounts = ir.const_input(pad, 1);
  if (!amounts)
    return decline(Cond("pads_computed"), "the pads '{}' of '{}' are computed, so the padded channels are not known",
                   pad.input(1), pad.name());
  // Two amounts for each of the four axes; the fixed positions read from here on hold for this
  // count only.
  if (amounts->size() != 8)
    return decline(Cond("pads_count"), "'{}' gives {} amounts, not the eight of a 4-D input", pad.name(),
                   amounts->size());
  // ONNX lists all the begins before all the ends, so a[0] to a[3] are the amounts in front of N,
  // C, H and W, and a[4] to a[7] those behind them. The channel pair is therefore a[1] and a[5].
  const Ints a = amounts->to_vector<int64_t>();
  if (a[0] || a[4])
    return decline(Cond("batch"), "'{}' pads the batch ({} and {}), which a 1x1 Conv cannot add", pad.name(), a[0],
                   a[4]);
  if (a[2] || a[3] || a[6] || a[7])
    return decline(Cond("spatial"), "'{}' pads height or width (pads {}), which a 1x1 Conv cannot add", pad.name(), a);
  // Either amount may be negative, which crops channels instead of adding them; the loops further
  // down bound their ranges with that in mind.
  const int64_t begin = a[1], end = a[5], c_in = (*in)[1];
  if (begin == 0)
    return decline(Cond("no_front_channels"),
                   "'{}' adds no channels in front, so the kept channels stay in place and the Pad stays as it is",
                   pad.name());
  const auto out = known_dims(ir, pad.output(0));
  if (!out || out->size() != 4)
    return decline(Cond("output_rank"),
                   "the shape of '{}' is not known in four dimensions, so the padded channels cannot be counted",
                   pad.output(0));
  const int64_t c_out = (*out)[1];
  // The recorded output has to agree with the amounts, since c_out sizes the weight, the map and
  // the bias. A crop that leaves no channel ends here too.
  if (c_out != c_in + begin + end || c_out < 1)
    return decline(Cond("shape_record"),
                   "'{}' has {} channels, not the {} + {} + {} padded ones, so the recorded shape disagrees",
                   pad.output(0), c_out, begin, c_in, end);
  // A tighter limit than the default of the other rules: 262144 entries, which is 1 MiB at four
  // bytes each. A weight of 512 x 512 has exactly that many.
  if (!weight_elems({c_out, c_in}, 1048576 / 4))
    return decline(Cond("weight_size"), "the weight of {} x {} would pass 1 MiB, too large for a Pad to become", c_out,
                   c_in);
  const std::string mode = attr<std::string>(ir, pad, "mode").value_or("constant");

  // -1 marks a row with no source yet. In constant mode the added rows keep it and become zero
  // rows of the weight.
  std::vector<int64_t> src(static_cast<size_t>(c_out), -1);
  // With begin 2, three input channels and end 1 there are 6 output channels, and the map becomes
  // {-1, -1, 0, 1, 2, -1}. The bounds also cover crops: begin -2 on eight channels with end 0
  // starts at row 0, which reads input channel 2.
  for (int64_t o = std::max<int64_t>(begin, 0); o < std::min(c_out, c_in + begin); ++o)
    src[static_cast<size_t>(o)] = o - begin;
  std::optional<double> value;
  if (mode == "constant") {
    // Without a value input the constant is 0 by the ONNX default. value then stays empty and no
    // bias is made.
    if (has_input(pad, 2)) {
      value = scalar_value(ir, pad.input(2));
      if (!value)
        return decline(Cond("pad_value"),
                       "the pad value '{}' is computed, so the bias of the added channels is not known", pad.input(2));
    }
  } else if (mode == "reflect" || mode == "edge") {
    // A reflection does not repeat the border channel, so c_in channels can supply at most c_in -
    // 1 on either side: three channels allow two.
    if (mode == "reflect" && (begin >= c_in || end >= c_in))
      return decline(Cond("reflect"),
                     "a reflection of {} channels reaches past the input's {}, so it has no channel to copy",
                     std::max(begin, end), c_in);
    // from is an output row, not an input channel: the copy takes over whatever source that row
    // already has. This is why the kept rows must be filled before the added ones, and why a row
    // that is out of range or still at -1 cannot be copied.
    const auto copy = [&](int64_t row, int64_t from) {
      if (from < 0 || from >= c_out || src[static_cast<size_t>(from)] < 0) return false;
      src[static_cast<size_t>(row)] = src[static_cast<size_t>(from)];
      return true;
    };
    // Row begin holds input channel 0 and is the mirror axis. With begin 2 and three input
    // channels, reflect gives row 0 the source of row 4 (channel 2) and row 1 that of row 3
    // (channel 1). Edge gives both the source of row 2 (channel 0).
    for (int64_t i = 0; i < begin; ++i)
      if (!copy(i, mode == "reflect" ? 2 * begin - i : begin))
        return decline(Cond("no_source"), "added channel {} would copy one past the kept channels, so it has no source",
                       i);
    // The same from the back, outermost row first. With begin 2, three input channels and end 2
    // there are 7 rows: reflect fills row 6 from row 2 (channel 0) and row 5 from row 3 (channel
    // 1), while edge fills both from row 4 (channel 2). A crop in front can remove the mirrored
    // rows: begin -2 with end 2 on three channels asks for row -2 and declines.
    for (int64_t i = 0; i < end; ++i)
      if (!copy(c_out - 1 - i, mode == "reflect" ? c_out - 1 - (2 * end - i) : c_out - end - 1))
        return decline(Cond("no_source"), "added channel {} would copy one past the kept channels, so it has no source",
                       c_out - 1 - i);
  } else {
    // ONNX's wrap mode, for one, ends here.
    return decline(Cond("mode"),
                   "the Pad's mode '{}' is not constant, reflect or edge, so no channel copy is known for it", mode);
  }

  Patch p(ir);
  std::vector<Input> inputs = {pad.input(0), selection(*dtype, c_out, c_in, src)};
  // A value of 0 needs no bias, as the zero rows of the weight already give it. In the reflect and
  // edge modes value is never set, so a value input has no effect there.
  if (value && *value != 0) {
    // Kept channels get a bias of 0, so their copy is exact. With begin 2, three input channels,
    // end 1 and value 5 the bias is {5, 5, 0, 0, 0, 5}.
    std::vector<double> bias(static_cast<size_t>(c_out), 0.0);
    for (int64_t o = 0; o < begin; ++o) bias[static_cast<size_t>(o)] = *value;
    for (int64_t o = c_out - std::max<int64_t>(end, 0); o < c_out; ++o) bias[static_cast<size_t>(o)] = *value;
    // Conv wants its bias in the same type as its input and weight, hence the cast from double.
    inputs.emplace_back(p.add_const(pad.name(), "_bias", Array::from_vector(bias).astype(*dtype)));
  }
  const std::string conv_name = pad.name() + "_2conv";
  p.op("Conv", std::move(inputs), {.outputs = pad.output(0), .name = conv_name, .attrs = conv_1x1_attrs()});
  p.record_conversion(conv_name, pad);
  p.remove(pad);
  return p;
}

// Slice(x [N, C, H, W]) of channels s .. s + L, s no multiple of 16, the rest whole
//   ->  Conv1x1(x, W) with row k copying channel s + k. Bounds clamp as in ONNX.
RuleResult _p_convert_unaligned_channel_slice_2_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // The cut is first brought to one begin and one length per axis, in axis order, whatever order
  // the node lists its axes in. Only then are the batch, height and width tested to be whole and
  // the channel range read.
  const onnx::NodeProto& sl = *nodes[0];
  const auto in = known_dims(ir, sl.input(0)), out = known_dims(ir, sl.output(0));
  if (!in || in->size() != 4)
    return decline(Cond("rank"), "the shape of '{}' is not known in four dimensions, so its channel axis is not known",
                   sl.input(0));
  if (!out || out->size() != 4)
    return decline(Cond("output_rank"),
                   "the shape of '{}' is not known in four dimensions, so the kept channels cannot be counted",
                   sl.output(0));
  const std::optional<Array> starts_a = ir.const_input(sl, 1), ends_a = ir.const_input(sl, 2);
  if (!starts_a || !ends_a)
    return decline(Cond("bounds_computed"), "the {} '{}' of '{}' are computed, so the cut is not known",
                   starts_a ? "ends" : "starts", sl.input(starts_a ? 2 : 1), sl.name());
  if (computed_input(ir, sl, 3) || computed_input(ir, sl, 4))
    return decline(Cond("bounds_computed"), "the {} '{}' of '{}' are computed, so the cut is not known",
                   computed_input(ir, sl, 3) ? "axes" : "steps", sl.input(computed_input(ir, sl, 3) ? 3 : 4),
                   sl.name());
  const Ints starts = starts_a->to_vector<int64_t>(), ends = ends_a->to_vector<int64_t>();
  const Ints axes = ir.get_const_optional(sl, 3)->to_vector<int64_t>();
  const Ints steps = ir.get_const_optional(sl, 4)->to_vector<int64_t>();
  // Each list must have four entries, because the loop over them has to settle all four axes.
  if (starts.size() != 4 || ends.size() != 4 || axes.size() != 4 || steps.size() != 4)
    return decline(Cond("bounds_count"), "'{}' gives {}, {}, {} and {}, not four each, so it does not name every axis",
                   sl.name(), counted(starts.size(), "start", "starts"), counted(ends.size(), "end", "ends"),
                   counted(axes.size(), "axis", "axes"), counted(steps.size(), "step", "steps"));
  if (std::any_of(steps.begin(), steps.end(), [](int64_t s) { return s != 1; }))
    return decline(Cond("steps"), "'{}' steps by {}, not all 1, so it skips or reverses, which a channel copy does not",
                   sl.name(), steps);
  // begin also records which axes were seen: -1 means not yet, and a clamped start is never
  // negative. Four entries within 0 to 3 and without a repeat name every axis once, so no -1 is
  // left after the loop.
  Ints begin(4, -1), length(4, 0);
  for (size_t k = 0; k < 4; ++k) {
    // A negative axis counts from the back: -3 is the channel axis, 1.
    const int64_t axis = axes[k] < 0 ? axes[k] + 4 : axes[k];
    if (axis < 0 || axis > 3 || begin[static_cast<size_t>(axis)] >= 0)
      return decline(Cond("axes"), "the axes {} of '{}' are not 0 to 3 once each, so the cut of each axis is not known",
                     axes, sl.name());
    const int64_t dim = (*in)[static_cast<size_t>(axis)];
    // Negative bounds count from the end of the axis, and what still lies outside is cut to 0 or
    // dim. On 32 channels a start of -20 becomes 12, and an end of INT64_MAX, a common way to
    // write "to the end", becomes 32, which leaves a length of 20.
    const auto clamp = [&](int64_t v) { return std::clamp(v < 0 ? v + dim : v, int64_t{0}, dim); };
    begin[static_cast<size_t>(axis)] = clamp(starts[k]);
    // An end at or before the start gives an empty cut, not a negative length. This reads the
    // begin stored just above, so the two lines must stay in this order.
    length[static_cast<size_t>(axis)] = std::max<int64_t>(0, clamp(ends[k]) - begin[static_cast<size_t>(axis)]);
  }
  // A length equal to the dimension also means that the cut starts at 0, so begin needs no test of
  // its own here.
  for (size_t d : {0, 2, 3})
    if (length[d] != (*in)[d])
      return decline(Cond("not_channels"),
                     "'{}' keeps {} of the {} entries of axis {}, and a 1x1 Conv selects channels only", sl.name(),
                     length[d], (*in)[d], d);
  const int64_t s = begin[1], l = length[1], c = (*in)[1];
  // A start of 0 is a multiple of 16 too, so a Slice that only drops channels at the back is left
  // alone.
  if (s % 16 == 0)
    return decline(Cond("aligned"),
                   "the channel start {} is a multiple of 16, so the Slice is aligned and stays as it is", s);
  if (l < 1 || l != (*out)[1])
    return decline(Cond("shape_record"),
                   "'{}' has {} channels, not the {} sliced ones, so the recorded shape disagrees", sl.output(0),
                   (*out)[1], l);
  const std::optional<DType> dtype = ir.get_dtype(sl.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the Conv's 0/1 weight needs", sl.input(0));
  if (!weight_elems({l, c}))
    return decline(Cond("weight_size"), "the {} x {} weight would pass 2^26 entries, too large a constant to add", l,
                   c);

  std::vector<int64_t> src;
  // With s = 12 and l = 20 on 32 channels, the rows read channels 12 to 31 through a 20 x 32
  // weight.
  for (int64_t k = 0; k < l; ++k) src.push_back(s + k);
  Patch p(ir);
  p.op("Conv", {sl.input(0), selection(*dtype, l, c, src)},
       {.outputs = sl.output(0), .name = sl.name() + "_select", .attrs = conv_1x1_attrs()});
  p.remove(sl);
  return p;
}

// Reshape(x, [..., g, c, H, W]), Transpose of the axes g and c, Reshape  ->
// Reshape(Conv1x1(Reshape(x, [B, gc, H, W]), P), shape): output channel k reads channel
// (k mod g)·c + k div g, the order the Transpose leaves.
RuleResult _p_replace_channel_shuffle_by_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // The three nodes are taken by position: the Reshape that splits the channels, the Transpose,
  // and the Reshape that joins them. Only the first one's input and the last one's output survive
  // the rewrite.
  const onnx::NodeProto& r0 = *nodes[0];
  const onnx::NodeProto& tp = *nodes[1];
  const onnx::NodeProto& r1 = *nodes[2];
  const std::optional<DType> dtype = ir.get_dtype(r0.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the Conv's 0/1 weight needs", r0.input(0));
  // The shape of x itself is not needed. The new first Reshape views the same data in the same
  // order, so x may come in another shape than [B, gc, H, W].
  const auto s0 = known_dims(ir, r0.output(0)), s1 = known_dims(ir, r1.output(0));
  if (!s0 || !s1)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the groups and channels cannot be counted",
                   s0 ? r1.output(0) : r0.output(0));
  const size_t n = s0->size();
  if (n < 5)
    return decline(Cond("rank"),
                   "'{}' gives {} dimensions, fewer than the five of [N, g, c, H, W], so it splits no group axis",
                   r0.name(), n);
  // The identity with the axes n - 4 and n - 3 exchanged: {0, 2, 1, 3, 4} for five dimensions.
  // Another permutation would move data between batch or spatial positions, which a 1x1 Conv
  // cannot do.
  Ints perm(n);
  std::iota(perm.begin(), perm.end(), int64_t{0});
  std::swap(perm[n - 4], perm[n - 3]);
  if (perm_of(ir, tp) != perm)
    return decline(Cond("perm"),
                   "the perm of '{}' is not {}, the swap of the group axes alone, so it is no channel shuffle",
                   tp.name(), perm);
  const int64_t groups = (*s0)[n - 4], per_group = (*s0)[n - 3], channel = groups * per_group;
  // All axes in front of the group axis fold into one batch. A split shape of [2, 3, 4, 5, 8, 8]
  // gives batch 6, 4 groups of 5 and 20 channels.
  const int64_t batch = std::accumulate(s0->begin(), s0->end() - 4, int64_t{1}, std::multiplies<>());
  // The weight is channel x channel, so 2048 channels already take 4194304 entries.
  if (channel > 2048)
    return decline(Cond("channel_limit"), "{} channels are above 2048, the most a shuffling Conv is made for", channel);

  std::vector<int64_t> src;
  // After the swap the group index runs fastest. For 2 groups of 3 the sources are 0, 3, 1, 4, 2,
  // 5.
  for (int64_t k = 0; k < channel; ++k) src.push_back((k % groups) * per_group + k / groups);
  Patch p(ir);
  const std::string t = tp.name();
  const std::string view = p.fresh(t + "_2_conv_reshape0"), view_shape = p.fresh(view + "_shape");
  const std::string conv = p.fresh(t + "_2_conv"), weight = p.fresh(conv + "_weight");
  const std::string back = p.fresh(conv + "_reshape1"), back_shape = p.fresh(back + "_shape");
  p.set_const(view_shape, Array::from_vector(Ints{batch, channel, (*s0)[n - 2], (*s0)[n - 1]}));
  p.op("Reshape", {r0.input(0), view_shape}, {.outputs = view, .name = view});
  p.set_const(weight, selection(*dtype, channel, channel, src));
  p.op(
      "Conv", {view, weight},
      {.outputs = conv,
       .name = conv,
       .attrs = {
           {"auto_pad", "NOTSET"}, {"strides", Ints{1, 1}}, {"kernel_shape", Ints{1, 1}}, {"pads", Ints{0, 0, 0, 0}}}});
  // The Conv leaves its data in the order the Transpose would have, so the shape recorded for the
  // last Reshape can be put on it directly, be it 4-D or not.
  p.set_const(back_shape, Array::from_vector(Ints(s1->begin(), s1->end())));
  p.op("Reshape", {conv, back_shape}, {.outputs = r1.output(0), .name = back});
  p.remove(nodes);
  return p;
}

// Gather(x [N, C, H, W], indices, axis 1), constant one-dimensional indices  ->
// Conv1x1(x, W) with row i copying channel indices[i].
RuleResult _p_convert_axis_gather_to_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& g = *nodes[0];
  const std::optional<Array> idx = ir.const_input(g, 1);
  if (!idx)
    return decline(Cond("indices_computed"), "the indices '{}' are computed, so the channels to copy are not known",
                   g.input(1));
  // The output is four-dimensional only with a list of indices: by the ONNX definition a scalar
  // would drop the channel axis and a 2-D array would add one.
  if (idx->ndim() != 1)
    return decline(Cond("indices_rank"),
                   "the indices '{}' have {} dimensions, not one, so they do not list output channels", g.input(1),
                   idx->ndim());
  // An absent axis means 0, the ONNX default, so such a Gather picks along the batch and is
  // declined.
  if (const int64_t axis = int_attr(ir, g, "axis").value_or(0); axis != 1)
    return decline(Cond("axis"), "'{}' picks along axis {}, not the channels (axis 1), which a 1x1 Conv selects",
                   g.name(), axis);
  const auto in = known_dims(ir, g.input(0)), out = known_dims(ir, g.output(0));
  if (!in || !out || in->size() != 4 || out->size() != 4)
    return decline(Cond("rank"), "the shape of '{}' is not known in four dimensions, so the channels cannot be counted",
                   !in || in->size() != 4 ? g.input(0) : g.output(0));
  const std::optional<DType> dtype = ir.get_dtype(g.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the Conv's 0/1 weight needs", g.input(0));
  const int64_t in_c = (*in)[1], out_c = (*out)[1];
  std::vector<int64_t> src = idx->to_vector<int64_t>();
  if (static_cast<int64_t>(src.size()) != out_c)
    return decline(Cond("shape_record"), "{} indices for {} output channels, so the recorded shape disagrees",
                   src.size(), out_c);
  // Taken by reference, because negative indices are rewritten in place. ONNX counts them from the
  // end, while selection reads a negative source as "copy nothing" and would yield a zero channel.
  // On 4 channels {0, 0, -1} becomes {0, 0, 3}; repeats are fine, since each row has its own one.
  for (int64_t& i : src) {
    if (i < -in_c || i >= in_c)
      return decline(Cond("index_range"),
                     "the index {} is out of range for {} channels, so it names no channel to copy", i, in_c);
    if (i < 0) i += in_c;
  }
  if (!weight_elems({out_c, in_c}))
    return decline(Cond("weight_size"), "the {} x {} weight would pass 2^26 entries, too large a constant to add",
                   out_c, in_c);

  Patch p(ir);
  const std::string weight = p.name_join(g.input(1), "_2conv_weight");
  p.set_const(weight, selection(*dtype, out_c, in_c, src));
  // The weight has one row per index, so the channel count may shrink or grow. The Conv writes the
  // Gather's output name, which keeps its readers connected.
  p.op("Conv", {g.input(0), weight},
       {.outputs = g.output(0),
        .name = g.name() + "_2conv",
        .attrs = {
            {"kernel_shape", Ints{1, 1}}, {"strides", Ints{1, 1}}, {"pads", Ints{0, 0, 0, 0}}, {"group", int64_t{1}}}});
  p.remove(g);
  return p;
}

}  // namespace vexa::rules
