// Convolutions in forms the compiler does not take, rebuilt from 2-D Convs: a transposed
// convolution as the pad operator plus a stride-1 Conv, a 3-D Conv as one 2-D Conv per depth
// tap over its frames, a grouped Conv as a dense one, and a Conv of a constant by a computed
// weight turned round.
#include <algorithm>
#include <cstring>

#include "evaluator/kernel_util.h"
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/vexa_utils/graph_queries.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// Element counts the rules multiply from model dimensions; none past the evaluator's output
// cap (or on overflow) for elements of `item` bytes.
std::optional<int64_t> capped_count(std::initializer_list<int64_t> dims, size_t item) {
  const int64_t cap = session::kMaxOutputBytes / static_cast<int64_t>(std::max<size_t>(item, 1));
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d < 0 || (d > 0 && n > cap / d)) return std::nullopt;
    n *= d;
  }
  return n;
}

// Copies `n` elements of `item` bytes from element `from` of `src` to element `to` of `dst`.
void copy_elems(const Array& src, int64_t from, Array& dst, int64_t to, int64_t n) {
  const size_t item = src.itemsize();
  std::memcpy(static_cast<unsigned char*>(dst.mutable_raw()) + static_cast<size_t>(to) * item,
              static_cast<const unsigned char*>(src.raw()) + static_cast<size_t>(from) * item,
              static_cast<size_t>(n) * item);
}

bool all_one(const std::optional<Ints>& v) {
  return v && std::all_of(v->begin(), v->end(), [](int64_t e) { return e == 1; });
}

}  // namespace

// ConvTranspose(x, W, b)  ->  Conv(uxConvTransposePad(x), W', b), stride 1, pads
// [0, 0, op_h, op_w]: the pad operator spreads x by the strides and frames it by k - p - 1,
// W'[g M + o, i, a, b] = W[g Cg + i, o, kh - 1 - a, kw - 1 - b]. An end pad beyond k - 1 cuts
// the spread input, and the rows the output padding reaches there hold input values, not the
// Conv's zeros: the output padding then shortens the cut (the pad operator's end pad
// p - op, the Conv's only the part of op beyond p).
const Pattern _pat_deconv_to_uxconvtransposepad_conv = {{"c", "ConvTranspose", {"x", Const::any().as("w"), "b?"}}};
RuleResult _p_deconv_to_uxconvtransposepad_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  if (cx.caps.runs_conv_transpose)
    return decline(Cond("target"), "the target {} runs transposed convolutions as they are", enum_text(cx.caps.target));
  const Match& m = cx.match();
  const onnx::NodeProto& deconv = m.node("c");
  const StaticShape i_shape = shape_of(ir, m.value("x"));
  if (i_shape.rank() != 4)
    return decline(Cond("rank"), "the input '{}' is not 4-D (or not known), the layout of the pad operator",
                   m.value("x"));
  if (!(*i_shape.dims())[2].has_value() || !(*i_shape.dims())[3].has_value())
    return decline(Cond("spatial_unknown"),
                   "the height and width of the input '{}' are not known sizes, which the pad operator needs",
                   m.value("x"));
  const auto strides = attr<Ints>(ir, deconv, "strides");
  const auto in_set = [](int64_t s) { return s == 1 || s == 2 || s == 4 || s == 8; };
  if (!strides || strides->size() != 2)
    return decline(Cond("strides"), "the strides of '{}' are not given over two axes, so the spreading is not known",
                   deconv.name());
  if (in_set((*strides)[0]) && in_set((*strides)[1]))
    return decline(Cond("strides_native"), "the strides {} are of 1, 2, 4 or 8, which the target runs as they are",
                   *strides);
  if (!all_one(attr<Ints>(ir, deconv, "dilations")))
    return decline(Cond("dilations"), "'{}' is dilated, which the pad operator does not spread", deconv.name());
  // The pads alone would give another output than automatic padding or a given output shape.
  if (auto_pad(ir, deconv) != "NOTSET")
    return decline(Cond("auto_pad"), "auto_pad is {}, so the pads alone would give another output",
                   auto_pad(ir, deconv));
  if (attr<Ints>(ir, deconv, "output_shape", false))
    return decline(Cond("output_shape"),
                   "the output shape of '{}' is given, so the pads alone would give another output", deconv.name());
  const Array weight = m.array("w");
  const auto kernel = attr<Ints>(ir, deconv, "kernel_shape");
  const auto pads = attr<Ints>(ir, deconv, "pads");
  const auto output_padding = attr<Ints>(ir, deconv, "output_padding");
  const int64_t group = int_attr(ir, deconv, "group").value_or(1);
  if (weight.ndim() != 4 || !kernel || *kernel != Ints{weight.dim(2), weight.dim(3)})
    return decline(Cond("weight_shape"),
                   "the weight {} is not [C_in, M, kh, kw] of the kernel {}, so it cannot be flipped into a Conv's",
                   weight.shape(), kernel.value_or(Ints{}));
  if (!pads || pads->size() != 4 || !output_padding || output_padding->size() != 2)
    return decline(Cond("pads"),
                   "the pads or the output padding of '{}' are not given for a 2-D convolution, so the Conv's pads "
                   "cannot be derived",
                   deconv.name());
  const int64_t c_in = weight.dim(0), mg = weight.dim(1), kh = weight.dim(2), kw = weight.dim(3);
  if (group < 1 || c_in % group != 0)
    return decline(Cond("group"), "{} input channels do not split into {} groups", c_in, group);
  // Per spatial axis: the pad operator's end pad and the Conv's (begin pads go to the pad
  // operator as they are).
  Ints spread_pads = *pads, conv_pads = {0, 0, 0, 0};
  for (size_t a = 0; a < 2; ++a) {
    const int64_t in = (*i_shape.dims())[a + 2].value(), s = (*strides)[a], k = (*kernel)[a];
    const int64_t begin = (*pads)[a], end = (*pads)[a + 2], op = (*output_padding)[a];
    // Pads that leave no output element: the Conv over the pad output would have none to compute.
    const int64_t out = (in - 1) * s + k - begin - end + op;
    if (out < 1)
      return decline(Cond("empty_output"), "'{}' gives an output of no elements along axis {}, which the Conv cannot",
                     deconv.name(), a + 2);
    if (end > k - 1) {
      spread_pads[a + 2] = std::max<int64_t>(end - op, 0);
      conv_pads[a + 2] = std::max<int64_t>(op - end, 0);
    } else {
      conv_pads[a + 2] = op;
    }
    // The pad operator's extent, (in - 1) s + 1 plus both frames: pads that cut more than the
    // spread input holds leave it none, and the output would stand in the Conv's padding alone.
    const int64_t extent = (in - 1) * s + 1 + (k - begin - 1) + (k - spread_pads[a + 2] - 1);
    if (extent < 1)
      return decline(
          Cond("pad_extent"),
          "the pads {}, {} of '{}' along axis {} cut all {} positions of the input spread by stride {} and framed by "
          "kernel {}, which leaves the pad operator no output",
          begin, end, deconv.name(), a + 2, (in - 1) * s + 1, s, k);
  }

  // W [G, Cg, M, kh, kw] -> [G, M, Cg, kh, kw] -> [G M, Cg, kh, kw], both kernel axes reversed.
  const int64_t cg = c_in / group;
  Array w_new = transpose(weight.reshape({group, cg, mg, kh, kw}), {0, 2, 1, 3, 4}).reshape({group * mg, cg, kh, kw});
  Array flipped(w_new.dtype(), w_new.shape());
  for (int64_t r = 0; r < group * mg * cg; ++r)
    for (int64_t a = 0; a < kh; ++a)
      for (int64_t b = 0; b < kw; ++b)
        copy_elems(w_new, (r * kh + a) * kw + b, flipped, (r * kh + (kh - 1 - a)) * kw + (kw - 1 - b), 1);

  Patch p(ir);
  p.need_op_extensions();
  const OpResult pad_ = p.op("uxConvTransposePad", {m.value("x")},
                             {.attrs = {{"auto_pad", "NOTSET"},
                                        {"dilations", Ints{1, 1}},
                                        {"group", group},
                                        {"kernel_shape", *kernel},
                                        {"pads", spread_pads},
                                        {"strides", *strides}}});
  const std::string w_name = p.rewrite_const(m.value("w"), flipped, "_2conv");
  std::vector<Input> inps = {pad_, w_name};
  if (m.has("b")) inps.emplace_back(m.value("b"));
  p.op("Conv", std::move(inps),
       {.outputs = deconv.output(0),
        .name = deconv.name(),
        .attrs = {{"auto_pad", "NOTSET"},
                  {"strides", Ints{1, 1}},
                  {"kernel_shape", *kernel},
                  {"pads", conv_pads},
                  {"dilations", Ints{1, 1}},
                  {"group", group}}});
  p.copy_record(pad_, m.value("x"));
  p.remove(deconv);
  return p;
}

// Conv over [N, Ci, Di, H, W]  ->  the frames as a batch, one 2-D Conv per depth tap over the
// frames it reads, the taps summed per output frame:
//   x -> Reshape [N, Ci, Di, H W] -> Transpose [2, 0, 1, 3] -> X [Di, N, Ci, H W]
//   per tap k: Slice of X's frames -> Reshape [n N, Ci, H, W] -> Conv(W[:, :, k]) ->
//              Reshape [n, N, Co, Ho Wo] -> Pad to the Do output frames
//   sum of the taps -> Transpose [1, 2, 0, 3] -> Reshape [N, Co, Do, Ho, Wo]
// Output frame o reads input frame o * stride - pad + k through tap k; tap k serves the output
// frames whose input frame lies in 0 .. Di - 1, a run of n of them, so each tap's Conv computes
// what the 3-D Conv computes with it and the weights are the 3-D Conv's own (a tap no output
// frame reads is left out). The bias goes with a tap that serves every output frame, else it is
// added to the sum.
const Pattern _pat_convert_3dconv_to_2dconv = {{"c", "Conv", {"x", Const::any().as("w"), "b?"}}};
RuleResult _p_convert_3dconv_to_2dconv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const auto input_shape = known_dims(ir, m.value("x")), output_shape = known_dims(ir, conv.output(0));
  // The rank first, from the shape alone: most Convs are 2-D, and their weights are not read.
  const int64_t w_rank = static_cast<int64_t>(m.const_shape("w").size());
  if (w_rank != 5)
    return decline(Cond("weight_rank"), "the weight '{}' is of rank {}, not 5, so it is no 3-D Conv weight",
                   m.value("w"), w_rank);
  const Array weight = m.array("w");
  if (!input_shape || !output_shape || input_shape->size() != 5 || output_shape->size() != 5)
    return decline(Cond("rank"), "the shape of '{}' is not a known 5-D one, so the depth cannot be taken as frames",
                   !input_shape || input_shape->size() != 5 ? m.value("x") : conv.output(0));
  if (m.has("b") && !ir.is_const(m.value("b")))
    return decline(Cond("bias_computed"), "the bias '{}' is computed, so it cannot be carried into the 2-D Convs",
                   m.value("b"));
  const auto strides = attr<Ints>(ir, conv, "strides"), dilations = attr<Ints>(ir, conv, "dilations");
  const auto kernel = attr<Ints>(ir, conv, "kernel_shape"), pads = attr<Ints>(ir, conv, "pads");
  const int64_t group = int_attr(ir, conv, "group").value_or(1);
  const std::string pad_mode = auto_pad(ir, conv);
  if (!strides || strides->size() != 3 || !dilations || dilations->size() != 3 || !kernel || kernel->size() != 3 ||
      !pads || pads->size() != 6)
    return decline(Cond("attrs"),
                   "the strides, dilations, kernel or pads of '{}' are not all given for three axes, so the frames "
                   "each tap reads are not known",
                   conv.name());
  const int64_t n = (*input_shape)[0], ci = (*input_shape)[1], di = (*input_shape)[2];
  const int64_t h = (*input_shape)[3], w = (*input_shape)[4];
  const int64_t co = (*output_shape)[1], d_o = (*output_shape)[2], ho = (*output_shape)[3], wo = (*output_shape)[4];
  const int64_t kd = weight.dim(2);
  // The taps know the depth stride and front pad alone.
  if ((*dilations)[0] != 1)
    return decline(Cond("dilation"),
                   "the depth is dilated by {}, and the taps know the depth stride and front pad alone",
                   (*dilations)[0]);
  if (pad_mode != "NOTSET" && pad_mode != "VALID")
    return decline(Cond("auto_pad"), "auto_pad {} pads the depth by itself", pad_mode);
  if (group != 1 && group != ci)
    return decline(Cond("group"), "group {} is neither 1 nor the {} input channels", group, ci);
  if (group == ci && group != 1 && co != ci)
    return decline(
        Cond("multiplier"),
        "the depthwise Conv has a channel multiplier ({} outputs for {} inputs), which the taps do not lay out", co,
        ci);
  if (weight.dim(0) != co || weight.dim(1) != ci / group)
    return decline(Cond("weight_groups"), "the weight {} does not fit {} output and {} input channels in {} groups",
                   weight.shape(), co, ci, group);
  const Array bias = m.has("b") ? *ir.get_const(m.value("b")) : Array();
  if (m.has("b") && (bias.ndim() != 1 || bias.size() != co))
    return decline(Cond("bias_size"), "the bias '{}' has {} elements, not one per output channel ({})", m.value("b"),
                   bias.size(), co);

  // Per tap: the first output frame it serves, how many, and the input frame of the first.
  struct Tap {
    int64_t k, first_out, count, first_in;
  };
  const int64_t stride_d = (*strides)[0], pad_d = pad_mode == "VALID" ? 0 : (*pads)[0];
  std::vector<Tap> taps;
  for (int64_t k = 0; k < kd; ++k) {
    int64_t lo = -1, hi = -1;
    for (int64_t o = 0; o < d_o; ++o)
      if (const int64_t d = o * stride_d - pad_d + k; d >= 0 && d < di) {
        if (lo < 0) lo = o;
        hi = o;
      }
    if (lo >= 0) taps.push_back({k, lo, hi - lo + 1, lo * stride_d - pad_d + k});
  }
  if (taps.empty())
    return decline(Cond("no_tap"), "every output frame of '{}' reads the depth padding alone", conv.name());

  Patch p(ir);
  // The taps' weights: one depth tap's is the 3-D weight itself reshaped (under its own name
  // where the Conv is its only reader), several taps' one copy laid out tap by tap, each a
  // view of it.
  const int64_t cg = weight.dim(1), kh = weight.dim(3), kw = weight.dim(4), plane = kh * kw;
  const Shape tap_shape = {co, cg, kh, kw};
  std::vector<Input> tap_weights;
  if (kd == 1) {
    tap_weights.emplace_back(p.rewrite_const(m.value("w"), weight.reshape(tap_shape), "_2d"));
  } else {
    Array by_tap = Array::uninitialized(weight.dtype(), {static_cast<int64_t>(taps.size()), co, cg, kh, kw});
    for (size_t t = 0; t < taps.size(); ++t)
      for (int64_t r = 0; r < co * cg; ++r)
        copy_elems(weight, (r * kd + taps[t].k) * plane, by_tap, (static_cast<int64_t>(t) * co * cg + r) * plane,
                   plane);
    const size_t tap_bytes = static_cast<size_t>(co * cg * plane) * weight.itemsize();
    for (size_t t = 0; t < taps.size(); ++t)
      tap_weights.emplace_back(Array(weight.dtype(), tap_shape, by_tap.buffer(), by_tap.offset() + t * tap_bytes));
  }
  const OpResult planes = p.op("Reshape", {m.value("x"), Ints{n, ci, di, h * w}});
  const OpResult frames = p.op("Transpose", {planes}, {.attrs = {{"perm", Ints{2, 0, 1, 3}}}});
  const bool explicit_pad = pad_mode == "NOTSET";
  const auto biased =
      std::find_if(taps.begin(), taps.end(), [&](const Tap& t) { return t.count == d_o; }) - taps.begin();
  std::string sum;
  for (size_t t = 0; t < taps.size(); ++t) {
    const Tap& tap = taps[t];
    std::string in = frames;
    if (tap.first_in != 0 || stride_d != 1 || tap.count != di)
      in = p.op("Slice",
                {in, Ints{tap.first_in}, Ints{tap.first_in + (tap.count - 1) * stride_d + 1}, Ints{0}, Ints{stride_d}});
    const OpResult batch = p.op("Reshape", {in, Ints{tap.count * n, ci, h, w}});
    std::vector<Input> inputs = {batch, tap_weights[t]};
    if (m.has("b") && static_cast<ptrdiff_t>(t) == biased) inputs.emplace_back(bias);
    const OpResult conv_ = p.op(
        "Conv", std::move(inputs),
        {.name = p.fresh(conv.name() + "_2d"),
         .outputs_ref = conv.output(0),
         .attrs = {
             {"auto_pad", pad_mode},
             {"dilations", Ints{(*dilations)[1], (*dilations)[2]}},
             {"group", group},
             {"kernel_shape", Ints{(*kernel)[1], (*kernel)[2]}},
             {"pads", explicit_pad ? AttrArg(Ints{(*pads)[1], (*pads)[2], (*pads)[4], (*pads)[5]}) : AttrArg(none)},
             {"strides", Ints{(*strides)[1], (*strides)[2]}}}});
    std::string term = p.op("Reshape", {conv_, Ints{tap.count, n, co, ho * wo}});
    if (tap.count != d_o)
      term = p.op("Pad", {term, Ints{tap.first_out, 0, 0, 0, d_o - tap.first_out - tap.count, 0, 0, 0}});
    sum = sum.empty() ? term : std::string(p.op("Add", {sum, term}));
  }
  if (m.has("b") && biased == static_cast<ptrdiff_t>(taps.size()))
    sum = p.op("Add", {sum, bias.reshape({1, 1, co, 1})});
  const OpResult back = p.op("Transpose", {sum}, {.attrs = {{"perm", Ints{1, 2, 0, 3}}}});
  p.op("Reshape", {back, Ints(output_shape->begin(), output_shape->end())}, {.outputs = conv.output(0)});
  p.remove(conv);
  return p;
}

// A grouped Conv whose per-group input channels are not aligned  ->  a dense Conv whose
// weight holds each group's block on its own input channels and zeros elsewhere.
const Pattern _pat_convert_group_conv2d_to_conv2d = {{"c", "Conv", {"x", Const::any().as("w"), "b?"}}};
RuleResult _p_convert_group_conv2d_to_conv2d(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& gconv = m.node("c");
  const StaticShape in = shape_of(ir, m.value("x")), out = shape_of(ir, gconv.output(0));
  if (!in.dims() || !out.dims() || in.dims()->size() < 4 || out.dims()->size() < 4 || !(*in.dims())[1].has_value() ||
      !(*out.dims())[1].has_value())
    return decline(Cond("channels"), "the channel counts of '{}' are not known, so the dense weight cannot be laid out",
                   gconv.name());
  const int64_t c_in = (*in.dims())[1].value(), c_out = (*out.dims())[1].value();
  const int64_t group = int_attr(ir, gconv, "group").value_or(1);
  if (group == 1)
    return decline(Cond("not_grouped"), "'{}' is not grouped (group 1), so there is nothing to make dense",
                   gconv.name());
  if (group == c_in && c_in == c_out)
    return decline(Cond("depthwise"), "'{}' is depthwise (group {} of {} channels), which the target runs as it is",
                   gconv.name(), group, c_in);
  if (group > 512 || c_in > 1024)
    return decline(Cond("groups"), "{} groups over {} input channels are beyond the conversion", group, c_in);
  const Array weight = m.array("w");
  if (weight.ndim() != 4)
    return decline(Cond("weight_rank"), "the weight is of rank {}, not 4, so it is no 2-D Conv weight", weight.ndim());
  const int64_t oc = weight.dim(0), cg = weight.dim(1);
  if (cg % align_sub_c(ir) == 0)
    return decline(Cond("aligned_groups"),
                   "{} channels per group are a multiple of {}, which the target runs as a grouped Conv", cg,
                   align_sub_c(ir));
  if (oc % group != 0 || cg * group != c_in)
    return decline(Cond("weight_groups"),
                   "the weight of {} outputs and {} channels per group does not split into {} groups over {} input "
                   "channels, so no dense weight can be laid out",
                   oc, cg, group, c_in);
  if (!capped_count({oc, cg * group, weight.dim(2), weight.dim(3)}, weight.itemsize()))
    return decline(Cond("weight_size"), "the dense weight would exceed {} bytes", session::kMaxOutputBytes);

  Array dense(weight.dtype(), {oc, cg * group, weight.dim(2), weight.dim(3)});
  const int64_t plane = weight.dim(2) * weight.dim(3), per_group = oc / group;
  for (int64_t o = 0; o < oc; ++o)
    copy_elems(weight, o * cg * plane, dense, (o * cg * group + (o / per_group) * cg) * plane, cg * plane);

  Patch p(ir);
  std::vector<Input> inputs = {m.value("x"), dense};
  if (m.has("b")) inputs.emplace_back(m.value("b"));
  p.op("Conv", std::move(inputs),
       {.outputs = gconv.output(0),
        .name = gconv.name(),
        .attrs = {{"auto_pad", auto_pad(ir, gconv)},
                  {"dilations", attr<Ints>(ir, gconv, "dilations")},
                  {"group", 1},
                  {"kernel_shape", attr<Ints>(ir, gconv, "kernel_shape")},
                  {"pads", attr<Ints>(ir, gconv, "pads", false)},
                  {"strides", attr<Ints>(ir, gconv, "strides")}}});
  p.copy_record(p.added().back().input(1), m.value("w"));
  p.remove(gconv);
  return p;
}

// Conv(X const [1, C, H, W], Wt computed [M, C, kh, kw])  ->  Reshape(Conv(Wt, X'), [1, M, OH,
// OW]) with X'[i OW + j] the kh x kw window of the padded X at output position (i, j): the
// new Conv's [M, OH OW, 1, 1] lists the old output's elements in its order.
const Pattern _pat_convert_dynamic_weight_conv_to_static_weight = {{"c", "Conv", {Const::any().as("x"), "w"}}};
RuleResult _p_convert_dynamic_weight_conv_to_static_weight(const IRGraph& ir, const MatchedNodes&,
                                                           const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  if (ir.is_const(m.value("w")))
    return decline(Cond("weight_const"),
                   "the weight '{}' is a constant already, so there is no computed weight to swap in", m.value("w"));
  const Array x = m.array("x");
  const auto out_shape = known_dims(ir, conv.output(0));
  if (x.ndim() != 4)
    return decline(Cond("const_rank"), "the constant '{}' is of rank {}, not 4, so its windows cannot be listed",
                   m.value("x"), x.ndim());
  if (!out_shape || out_shape->size() != 4)
    return decline(Cond("rank"), "the shape of '{}' is not a known 4-D one, so the swapped Conv cannot be sized",
                   conv.output(0));
  if (!all_one(attr<Ints>(ir, conv, "strides")))
    return decline(Cond("strides"), "'{}' is strided, and its windows are listed for stride 1 only", conv.name());
  if (!all_one(attr<Ints>(ir, conv, "dilations")))
    return decline(Cond("dilation"), "'{}' is dilated, and its windows are listed for dilation 1 only", conv.name());
  if ((*out_shape)[0] != 1 || x.dim(0) != 1)
    return decline(Cond("batch"),
                   "the batch is not 1 (output {}, constant {}), and the windows are listed for one image",
                   (*out_shape)[0], x.dim(0));
  if (int_attr(ir, conv, "group").value_or(1) != 1)
    return decline(Cond("group"), "'{}' is grouped (group {}), and the swapped Conv has one group", conv.name(),
                   int_attr(ir, conv, "group").value_or(1));
  if (auto_pad(ir, conv) != "NOTSET")
    return decline(Cond("auto_pad"),
                   "the pads of '{}' are automatic ({}), and the windows are listed from explicit pads", conv.name(),
                   auto_pad(ir, conv));
  const auto kernel = kernel_of(ir, conv);
  if (!kernel)
    return decline(
        Cond("kernel"),
        "the kernel of '{}' is not known: no kernel_shape, and the weight '{}' has dimensions of unknown size",
        conv.name(), m.value("w"));
  const auto pads = attr<Ints>(ir, conv, "pads");
  if (!kernel || kernel->size() != 2 || !pads || pads->size() != 4)
    return decline(Cond("attrs"), "'{}' has no 2-D kernel and pads, so its windows cannot be listed", conv.name());
  const int64_t c = x.dim(1), kh = (*kernel)[0], kw = (*kernel)[1];
  const int64_t ph = x.dim(2) + (*pads)[0] + (*pads)[2], pw = x.dim(3) + (*pads)[1] + (*pads)[3];
  const int64_t oh = (*out_shape)[2], ow = (*out_shape)[3];
  if (std::any_of(pads->begin(), pads->end(), [](int64_t q) { return q < 0; }))
    return decline(Cond("negative_pads"), "a pad of '{}' is negative ({}), which crops the constant before its windows",
                   conv.name(), *pads);
  if (oh != ph - kh + 1 || ow != pw - kw + 1 || oh < 1 || ow < 1)
    return decline(Cond("output_shape"),
                   "the output {} x {} does not follow from the padded {} x {} and the kernel {} x {}, so the "
                   "windows would not line up",
                   oh, ow, ph, pw, kh, kw);
  if (!capped_count({oh * ow, c, kh, kw}, x.itemsize()))
    return decline(Cond("weight_size"), "the new weight would exceed {} bytes", session::kMaxOutputBytes);

  // The padded constant, then one kh x kw window per output position.
  Array padded(x.dtype(), {1, c, ph, pw});
  for (int64_t ch = 0; ch < c; ++ch)
    for (int64_t i = 0; i < x.dim(2); ++i)
      copy_elems(x, (ch * x.dim(2) + i) * x.dim(3), padded, (ch * ph + i + (*pads)[0]) * pw + (*pads)[1], x.dim(3));
  Array new_weight(x.dtype(), {oh * ow, c, kh, kw});
  for (int64_t i = 0; i < oh; ++i)
    for (int64_t j = 0; j < ow; ++j)
      for (int64_t ch = 0; ch < c; ++ch)
        for (int64_t y = 0; y < kh; ++y)
          copy_elems(padded, (ch * ph + i + y) * pw + j, new_weight, (((i * ow + j) * c + ch) * kh + y) * kw, kw);

  Patch p(ir);
  const std::string w_name = p.rewrite_const(m.value("x"), new_weight, "_2static_weight");
  const OpResult conv_ = p.op("Conv", {m.value("w"), w_name},
                              {.name = p.fresh(conv.name() + "_2static_weight"),
                               .attrs = {{"kernel_shape", *kernel},
                                         {"dilations", Ints{1, 1}},
                                         {"strides", Ints{1, 1}},
                                         {"group", 1},
                                         {"pads", Ints{0, 0, 0, 0}}}});
  p.op("Reshape", {conv_, Ints(out_shape->begin(), out_shape->end())}, {.outputs = conv.output()});
  p.remove(conv);
  return p;
}

}  // namespace vexa::rules
