// Convolutions beyond the NPU's limits re-expressed by smaller nodes of the same result:
// filters beyond the weight buffer split over input channels, kernel sides above 16 split
// into pieces, strides above 7 folded into channels or split in two, pads of 16 or more
// moved into a Pad.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/error.h"
#include "support/format.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// Rewrites a convolution that passes a size limit into smaller or simpler nodes with the same
// result. The two `_judge_filter_limit` overloads are plain arithmetic that choose the channel
// counts for the filter split, and the channel rule below uses the one taking capabilities. The
// other four rules compare the Conv's attributes with the fixed limits here. Two of them answer
// the same stride limit: one needs the stride to divide extent and kernel, the other needs it to
// halve down to the limit. Four rules build new nodes, give the last one the old output name and
// remove the matched Conv; the pad rule edits the Conv in place.
constexpr int64_t kStrideLimit = 7;
// A side of exactly 16 is within the limit. The same number is the length of the pieces, so a
// piece does not need splitting again along its axis.
constexpr int64_t kKernelLimit = 16;
// Compared with >=, unlike the two limits above: a pad of 16 is already moved, one of 15 is not.
constexpr int64_t kPadLimit = 16;

}  // namespace

// Looks up the capabilities by platform name and hands over to the overload below.
std::pair<bool, Ints> _judge_filter_limit(int64_t CI, int64_t KH, int64_t KW, int64_t dtype_bytes,
                                          std::string_view npu_target, std::string_view sperate_type) {
  // Checked ahead of the platform, so a wrong mode is an error even when the platform name is
  // unknown too.
  if (sperate_type != "auto") fail(logged, "filter limit tiling: the split mode '{}' is not 'auto'!", sperate_type);
  const std::optional<NpuTarget> t = parse_enum<NpuTarget>(npu_target);
  // An unknown platform is logged and answered like a filter that fits: no split and no sizes.
  if (!t) {
    VEXALog::w(fmt::format("filter limit tiling failed, platform-[{}] not valid", npu_target));
    return {false, {}};
  }
  return _judge_filter_limit(CI, KH, KW, dtype_bytes, target_caps(*t), sperate_type);
}

// Returns whether to split and, if so, input channel counts that add up to CI. KH and KW are the
// extents to be stored, so a caller with a dilated kernel passes the dilated ones.
std::pair<bool, Ints> _judge_filter_limit(int64_t CI, int64_t KH, int64_t KW, int64_t dtype_bytes,
                                          const TargetCaps& caps, std::string_view sperate_type) {
  if (sperate_type != "auto") fail(logged, "filter limit tiling: the split mode '{}' is not 'auto'!", sperate_type);
  // Channels are counted in blocks of one bus width in bytes: a 64-bit bus gives blocks of 8.
  const int64_t ci_align = caps.bus_bits / 8;
  const auto upper = static_cast<double>(caps.filter_bytes);
  // The size test uses CI rounded up to whole blocks, so with blocks of 8, 260 channels count as
  // 264.
  const double aligned = std::ceil(static_cast<double>(CI) / static_cast<double>(ci_align)) * ci_align;
  if (aligned * static_cast<double>(KH * KW * dtype_bytes) <= upper) return {false, {}};
  // The largest whole number of blocks whose filter still fits. For example, 4096 bytes, a 3 x 3
  // kernel, 2 bytes per element and blocks of 8 give floor(28.4) * 8 = 224 channels.
  const int64_t ci_allow =
      static_cast<int64_t>(std::floor(upper / static_cast<double>(KH) / static_cast<double>(KW) /
                                      static_cast<double>(dtype_bytes) / static_cast<double>(ci_align))) *
      ci_align;
  // Not even one block fits, so cutting channels cannot help. This also keeps the division below
  // from dividing by zero.
  if (ci_allow == 0) return {false, {}};
  // Reaching this line means CI is above `ci_allow`, so there are at least two parts. The channel
  // rule relies on that, since its output is written by an Add.
  const int64_t parts = static_cast<int64_t>(std::ceil(static_cast<double>(CI) / static_cast<double>(ci_allow)));
  Ints sizes;
  // Equal parts are preferred when each is a whole number of blocks. With 224 allowed, 256
  // channels make two parts, and 256 % 16 == 0 gives {128, 128}.
  if (CI % (parts * ci_align) == 0) {
    sizes.assign(static_cast<size_t>(parts), CI / parts);
  } else {
    // Otherwise all parts but the last are filled to the maximum and the last takes the rest,
    // which need not be a whole block: 260 channels with 224 allowed give {224, 36}.
    sizes.assign(static_cast<size_t>(parts - 1), ci_allow);
    sizes.push_back(CI - ci_allow * (parts - 1));
  }
  return {true, sizes};
}

// Conv(x, w, b) whose filter exceeds the weight buffer  ->  Add(... Add(Conv(x_0, w_0, b),
// Conv(x_1, w_1)) ...), x split over input channels and w cut to match: a convolution is a
// sum over its input channels. The same for a ConvTranspose, its weight cut along axis 0.
const Pattern _pat_tiling_conv_channelin = {{"c", "Conv|ConvTranspose", {"x", "w", "b?"}}};
// Serves Conv and ConvTranspose through one path; `deconv` changes the axis on which the weight is
// cut and adds a check on output geometry. The weight must be constant because its pieces are cut
// here, while the bias may be computed, as it is passed on whole.
RuleResult _p_tiling_conv_channelin(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const bool deconv = conv.op_type() == "ConvTranspose";
  const int64_t group = group_of(ir, conv);
  // A group of 0 is let through as ungrouped, and the parts are written without a group attribute.
  if (group != 0 && group != 1)
    return decline(Cond("group"), "'{}' is grouped (group {}), and only an ungrouped filter is split by input channels",
                   conv.name(), group);
  if (quant_tab.contains(m.value("x")))
    return decline(Cond("quantised"),
                   "the input '{}' is quantised already, and the parts would need records of their own", m.value("x"));
  const auto in = known_dims(ir, m.value("x"));
  if (!in || in->size() != 4)
    return decline(Cond("rank"), "the input '{}' is not of a known 4-D shape, so its channels cannot be split",
                   m.value("x"));
  if (!ir.is_const(m.value("w")))
    return decline(Cond("weight_computed"), "the weight '{}' is computed, so it cannot be cut by input channels",
                   m.value("w"));
  const auto w_shape = known_dims(ir, m.value("w"));
  if (!w_shape || w_shape->size() != 4)
    return decline(Cond("weight_shape"), "the weight '{}' is not of a known 4-D shape, so the filter size is not known",
                   m.value("w"));
  const Ints dil = attr<Ints>(ir, conv, "dilations").value_or(Ints{1, 1});
  if (dil.size() != 2)
    return decline(Cond("dilations"), "the dilations {} are not over two axes, so the kernel extent is not known", dil);
  const int64_t ci = (*in)[1];
  // Dilation spreads the taps: 3 taps at dilation 2 cover (3 - 1) * 2 + 1 = 5 positions, and the
  // size is judged on that extent.
  const int64_t kh = ((*w_shape)[2] - 1) * dil[0] + 1, kw = ((*w_shape)[3] - 1) * dil[1] + 1;
  // Weights count 2 bytes whatever the types; the lookup only warns of an unknown one.
  (void)get_dtype_bytes(ir.act_quant_dtype.value_or("None"));
  const auto [split, sizes] = _judge_filter_limit(ci, kh, kw, 2, cx.caps);
  if (!split)
    return decline(Cond("fits"),
                   "the filter of {} and {} x {} extent fits the weight buffer, so there is nothing to split",
                   counted(ci, "channel", "channels"), kh, kw);
  // The parts carry no padding mode or output geometry of their own.
  if (same_auto_pad(ir, conv))
    return decline(Cond("auto_pad"), "'{}' pads by {}, which is not carried to the parts", conv.name(),
                   auto_pad(ir, conv));
  // An absent or empty `output_shape` passes, as does an `output_padding` that is absent or all
  // zeros.
  if (deconv && (!attr<Ints>(ir, conv, "output_shape", false).value_or(Ints{}).empty() ||
                 !all_of_value(attr<Ints>(ir, conv, "output_padding").value_or(Ints{}), 0)))
    return decline(Cond("output_shape"), "'{}' sets output_shape or output_padding, which is not carried to the parts",
                   conv.name());

  const Array weight = *ir.get_const(m.value("w"));
  Patch p(ir);
  // One Split output per entry of `sizes`, in order, so output i meets weight piece i below.
  const OpResult splits = p.op("Split", {m.value("x"), sizes},
                               {.outputs = Outputs::count(static_cast<int>(sizes.size())), .attrs = {{"axis", 1}}});
  std::vector<std::string> parts;
  int64_t begin = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The input channels of a Conv weight lie on axis 1, after the output channels; a
    // ConvTranspose weight has them on axis 0.
    const Array piece = slice(weight, {begin}, {begin + sizes[i]}, {deconv ? 0 : 1});
    std::vector<Input> inputs = {splits.outputs[i], piece};
    // The parts are summed, so the bias goes to the first alone. On all of them it would be
    // counted once per part.
    if (i == 0 && m.has("b")) inputs.push_back(m.value("b"));
    const std::string tile = fmt::format("_tile{}", i);
    parts.push_back(p.op(conv.op_type(), std::move(inputs),
                         {.name = p.name_join(conv.name(), tile),
                          .outputs_ref = conv.output(0) + tile,
                          .attrs = {{"kernel_shape", attr<Ints>(ir, conv, "kernel_shape")},
                                    {"dilations", dil},
                                    {"strides", attr<Ints>(ir, conv, "strides")},
                                    {"pads", attr<Ints>(ir, conv, "pads")}}}));
    begin += sizes[i];
  }
  // Add 0 = part 0 + part 1, Add k = part k + 1 + Add k - 1; the last writes the output.
  std::string sum = parts[0];
  // The matched output name goes to the last Add alone, and the Adds before it get generated
  // names. With three parts the chain is Add(p0, p1), then Add(p2, sum).
  for (size_t i = 1; i < parts.size(); ++i)
    sum = p.op("Add", {i == 1 ? Input(parts[0]) : Input(parts[i]), i == 1 ? Input(parts[1]) : Input(sum)},
               {.outputs = i + 1 == parts.size() ? Outputs(conv.output(0)) : Outputs()});
  p.remove(conv);
  return p;
}

// Conv(x, w) with a stride s > 7 on an axis whose extent and kernel it divides  ->
// Conv(space_to_depth(x), w'), stride 1 there: blocks of s positions move into the
// channels, and w' meets each moved channel with the taps it met before.
const Pattern _pat_minimize_conv_stride = {{"c", "Conv", {"x", "w", "b?"}}};
// Either axis or both can be folded in one firing. An axis whose stride is within the limit gets a
// block size of 1, which lets the same reshapes and divisions serve it without changing it.
RuleResult _p_minimize_conv_stride(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const auto in = known_dims(ir, m.value("x"));
  if (!in || in->size() != 4)
    return decline(Cond("rank"),
                   "the input '{}' is not of a known 4-D shape, so its extents are not known to take the blocks",
                   m.value("x"));
  const Ints dil = attr<Ints>(ir, conv, "dilations").value_or(Ints{1, 1});
  const Ints strides = attr<Ints>(ir, conv, "strides").value_or(Ints{1, 1});
  // Falls back to the weight's dimensions when the attribute is absent; if those are unknown too,
  // the empty list is declined just below.
  const Ints kernel = kernel_of(ir, conv).value_or(Ints{});
  const Ints pads = attr<Ints>(ir, conv, "pads").value_or(Ints(4, 0));
  if (dil.size() != 2 || strides.size() != 2 || kernel.size() != 2 || pads.size() != 4)
    return decline(Cond("attrs"),
                   "the attributes of '{}' (dilations {}, strides {}, kernel {}, pads {}) are not over two axes, so "
                   "there is no height and width to fold",
                   conv.name(), dil, strides, kernel, pads);
  const bool on_h = strides[0] > kStrideLimit, on_w = strides[1] > kStrideLimit;
  // The conditions apply to the folded axes alone. The other axis may be dilated or padded, since
  // its attributes are carried over.
  for (size_t a : {0u, 1u}) {
    if (!(a == 0 ? on_h : on_w)) continue;
    const int64_t s = strides[a];
    if ((*in)[a + 2] % s != 0)
      return decline(Cond("stride_extent"),
                     "the stride {} does not divide the extent {}, so the positions do not fall into whole blocks", s,
                     (*in)[a + 2]);
    if (kernel[a] % s != 0)
      return decline(Cond("stride_kernel"),
                     "the stride {} does not divide the kernel {}, so the taps do not fall into whole blocks", s,
                     kernel[a]);
    if (dil[a] != 1)
      return decline(Cond("dilation"), "the folded axis {} is dilated by {}, so its taps do not fall into whole blocks",
                     a + 2, dil[a]);
    if (pads[a] != 0 || pads[a + 2] != 0)
      return decline(Cond("pads"),
                     "the folded axis {} is padded ({} and {}), and the blocks are cut from the unpadded input", a + 2,
                     pads[a], pads[a + 2]);
  }
  // Comes after the loop without harm, because the loop skips both axes in this case.
  if (!on_h && !on_w)
    return decline(Cond("stride_limit"), "no stride exceeds {} (strides {}), so there is no axis to fold", kStrideLimit,
                   strides);
  if (!ir.is_const(m.value("w")))
    return decline(Cond("weight_computed"),
                   "the weight '{}' is computed, so its taps cannot be moved into the channels", m.value("w"));
  if (same_auto_pad(ir, conv))
    return decline(Cond("auto_pad"), "'{}' pads by {}, which is not carried to the new Conv", conv.name(),
                   auto_pad(ir, conv));

  const int64_t n = (*in)[0], c = (*in)[1], h = (*in)[2], w = (*in)[3];
  // h1 and w1 are the block sizes, h0 and w0 the block counts. A height of 224 with stride 8 gives
  // h1 = 8 and h0 = 28.
  const int64_t h1 = on_h ? strides[0] : 1, w1 = on_w ? strides[1] : 1, h0 = h / h1, w0 = w / w1;
  const Array weight = *ir.get_const(m.value("w"));
  const int64_t o = weight.dim(0), ci = weight.dim(1);
  // The taps are split into block and offset, then the offsets join the channels in the order c,
  // h1, w1. This must be the same order as the input's Transpose below, or taps would meet the
  // wrong rows. With stride 8, tap 11 becomes tap 1 of the channel at offset 3.
  const Array new_weight =
      transpose(weight.reshape({o, ci, kernel[0] / h1, h1, kernel[1] / w1, w1}), {0, 1, 3, 5, 2, 4})
          .reshape({o, ci * h1 * w1, kernel[0] / h1, kernel[1] / w1});
  Patch p(ir);
  // Row y becomes block y / h1 and offset y % h1, so with stride 8 row 19 lands in block 2 at
  // offset 3. Moving the window by one stride now moves it by one block.
  const std::string rs1 = p.op("Reshape", {m.value("x"), Ints{n, c, h0, h1, w0, w1}});
  const std::string tp = p.op("Transpose", {rs1}, {.attrs = {{"perm", Ints{0, 1, 3, 5, 2, 4}}}});
  const std::string rs2 = p.op("Reshape", {tp, Ints{n, c * h1 * w1, h0, w0}});
  std::vector<Input> inputs = {rs2, new_weight};
  if (m.has("b")) inputs.push_back(m.value("b"));
  // On a folded axis the kernel counts blocks and the stride becomes 1. Height 224, kernel 16 and
  // stride 8 turn into 28, 2 and 1, and both give 27 rows. The group stays valid because the
  // offsets of one channel remain next to each other, inside their group.
  p.op("Conv", std::move(inputs),
       {.outputs = conv.output(),
        .attrs = {{"kernel_shape", Ints{kernel[0] / h1, kernel[1] / w1}},
                  {"dilations", dil},
                  {"strides", Ints{strides[0] / h1, strides[1] / w1}},
                  {"group", group_of(ir, conv)},
                  {"pads", pads}}});
  p.remove(conv);
  return p;
}

// Conv(x, w) with a kernel side K > 16 on axis a  ->  sum over pieces i of Conv(Slice(Pad(x),
// from 16 i), w[taps 16 i ..]), pieces of 16 taps (a remainder last): piece i reads the
// window shifted by its first tap. The last long axis is split first, one per firing.
const Pattern _pat_seperate_large_kernel_conv = {{"c", "Conv", {"x", "w", "b?"}}};
// Works for any number of spatial axes, as sizes are taken from the kernel's length. When two
// sides are too long, the pieces keep the other long side and can match again for it.
RuleResult _p_seperate_large_kernel_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  if (!ir.is_const(m.value("w")))
    return decline(Cond("weight_computed"), "the weight '{}' is computed, so it cannot be cut into pieces",
                   m.value("w"));
  // Only the attribute is read here. Without `kernel_shape` there are no axes to look at, and the
  // match is declined by one of the next two checks.
  const Ints kernel = attr<Ints>(ir, conv, "kernel_shape").value_or(Ints{});
  const size_t nd = kernel.size();
  const Ints dil = attr<Ints>(ir, conv, "dilations").value_or(Ints(nd, 1));
  const Ints pads = attr<Ints>(ir, conv, "pads").value_or(Ints(2 * nd, 0));
  if (dil.size() != nd || pads.size() != 2 * nd)
    return decline(Cond("attrs"),
                   "the dilations {} or pads {} do not match the {} kernel axes, so the pieces cannot be cut", dil,
                   pads, nd);
  std::optional<size_t> axis;
  // Has no early exit, so the last axis over the limit wins.
  for (size_t a = 0; a < nd; ++a)
    if (kernel[a] > kKernelLimit) axis = a;
  if (!axis)
    return decline(Cond("kernel_limit"), "no side of the kernel {} exceeds {}, so there is nothing to split", kernel,
                   kKernelLimit);
  const size_t k_idx = *axis;
  if (dil[k_idx] != 1)
    return decline(Cond("dilation"), "the split axis {} is dilated by {}, and the pieces are cut from a dense kernel",
                   k_idx + 2, dil[k_idx]);
  if (same_auto_pad(ir, conv))
    return decline(Cond("auto_pad"), "'{}' pads by {}, which is not carried to the pieces", conv.name(),
                   auto_pad(ir, conv));
  const auto in = known_dims(ir, m.value("x"));
  if (!in || in->size() != nd + 2)
    return decline(Cond("shape"), "the extents of the input '{}' are not known, so the pieces' windows cannot be cut",
                   m.value("x"));

  const int64_t big_k = kernel[k_idx], x_ext = (*in)[k_idx + 2];
  const int64_t pad_sum = pads[k_idx] + pads[k_idx + nd];
  Ints new_pads = pads;
  // The padding of the split axis moves into a Pad ahead of the slices. Left on the pieces, it
  // would put zeros around each slice instead of around the whole input. The other axes keep their
  // pads on the Conv.
  new_pads[k_idx] = new_pads[k_idx + nd] = 0;
  const Array weight = *ir.get_const(m.value("w"));
  Patch p(ir);
  std::string pad_in = m.value("x");
  if (pad_sum != 0) {
    // Pad lists the begins of all axes, batch and channel included, and then all the ends. For two
    // spatial axes and the width split, the entries are 3 and 7.
    Ints pad_param(2 * (nd + 2), 0);
    pad_param[k_idx + 2] = pads[k_idx];
    pad_param[k_idx + 2 + nd + 2] = pads[k_idx + nd];
    pad_in = p.op("Pad", {pad_in, pad_param});
  }
  std::string sum;
  const int64_t slice_axis = static_cast<int64_t>(k_idx) + 2;
  // The last piece takes what is left: a side of 40 gives 16, 16 and 8. Since the side is above 16
  // there are at least two pieces.
  for (int64_t start = 0; start < big_k; start += kKernelLimit) {
    const int64_t size = std::min(kKernelLimit, big_k - start);
    // The slice is just long enough for each piece to have as many positions as the whole kernel.
    // For K = 40 over 100 columns the slices are [0, 76), [16, 92) and [32, 100), and each gives
    // 61 positions, as 100 - 40 + 1 does.
    const std::string window =
        p.op("Slice", {pad_in, Ints{start}, Ints{start + x_ext + pad_sum - big_k + size}, Ints{slice_axis}, Ints{1}});
    Ints piece_kernel = kernel;
    piece_kernel[k_idx] = size;
    std::vector<Input> inputs = {window, slice(weight, {start}, {start + size}, {slice_axis})};
    // As the pieces are added up, one of them carries the bias.
    if (start == 0 && m.has("b")) inputs.push_back(m.value("b"));
    const bool last = start + kKernelLimit >= big_k;
    const std::string piece = p.op("Conv", std::move(inputs),
                                   {.attrs = {{"kernel_shape", piece_kernel},
                                              {"strides", attr<Ints>(ir, conv, "strides")},
                                              {"dilations", dil},
                                              {"group", group_of(ir, conv)},
                                              {"pads", new_pads}}});
    // The first piece starts the sum and is not the last one, so the matched output name is always
    // given to an Add.
    if (start == 0)
      sum = piece;
    else
      sum = p.op("Add", {sum, piece}, {.outputs = last ? Outputs(conv.output(0)) : Outputs()});
  }
  p.remove(conv);
  return p;
}

// Conv(x, stride s > 7)  ->  Conv(Conv(x, stride s / 2^j), ones, group C_o, 1 x 1, stride
// 2^j): the first computes every window of the matched one and more between them, the
// second keeps every 2^j-th, those that start at multiples of s.
const Pattern _pat_convert_large_stride_conv_to_two_conv = {{"c", "Conv", {"x", "w", "b?"}}};
// Unlike the folding rule, this one leaves the weight as it is, so a computed weight is accepted,
// and dilation and explicit pads are carried to the first Conv.
RuleResult _p_convert_large_stride_conv_to_two_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const auto in = known_dims(ir, m.value("x")), out = known_dims(ir, conv.output(0));
  if (!in || !out)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the stride cannot be split",
                   !in ? m.value("x") : conv.output(0));
  if (in->size() != 4)
    return decline(Cond("rank"), "the input '{}' has {}, not the 4 of [N, C, H, W] the selecting Conv is made for",
                   m.value("x"), counted(in->size(), "axis", "axes"));
  const Ints strides = attr<Ints>(ir, conv, "strides").value_or(Ints{1, 1});
  if (strides.size() != 2)
    return decline(Cond("strides"),
                   "the strides {} of '{}' are not over two axes, so there is no height and width to split", strides,
                   conv.name());
  if (strides[0] <= kStrideLimit && strides[1] <= kStrideLimit)
    return decline(Cond("stride_limit"), "no stride exceeds {} (strides {}), so there is no stride to split",
                   kStrideLimit, strides);
  Ints new_stride;
  // Each stride is halved until it is 7 or less: 16 becomes 4 and 14 becomes 7. A stride of 18
  // stops at 9 and is declined, and one already within the limit stays unchanged.
  for (int64_t s : strides) {
    int64_t t = s;
    while (t % 2 == 0 && t > kStrideLimit) t /= 2;
    if (t > kStrideLimit)
      return decline(Cond("odd_factor"),
                     "the stride {} has an odd factor above 7, so no halving brings it to 7 or less", s);
    new_stride.push_back(t);
  }
  // SAME padding is worked out from the stride, so the smaller stride would start the windows
  // elsewhere. VALID and explicit pads do not depend on it.
  if (same_auto_pad(ir, conv))
    return decline(Cond("pads"), "'{}' pads by {}, and that padding of a smaller stride moves the windows", conv.name(),
                   auto_pad(ir, conv));
  // The weight of ones must have the data's element type; float32 is used when the graph does not
  // know that type.
  const auto dtype = weight_type(ir, m.value("x"));
  if (!dtype)
    return decline(Cond("dtype"), "the data '{}' is not of a floating type, so no weight of ones is written for it",
                   m.value("x"));
  const int64_t c_o = (*out)[1];
  // Used as a range check: the count must be positive and within the default bound on generated
  // weights.
  if (!weight_elems({c_o}))
    return decline(Cond("channels"), "the output '{}' has {} channels, so no selecting Conv can be written",
                   conv.output(0), c_o);

  Patch p(ir);
  std::vector<Input> inputs = {m.value("x"), m.value("w")};
  if (m.has("b")) inputs.push_back(m.value("b"));
  // With stride 16 cut to 4, windows start at 0, 4, 8, 12, 16 and so on, which includes each start
  // of the matched Conv.
  const std::string split = p.op("Conv", std::move(inputs),
                                 {.name = p.name_join(conv.name(), "_split"),
                                  .outputs_ref = m.value("x"),
                                  .attrs = {{"auto_pad", auto_pad(ir, conv)},
                                            {"dilations", attr<Ints>(ir, conv, "dilations")},
                                            {"group", group_of(ir, conv)},
                                            {"kernel_shape", attr<Ints>(ir, conv, "kernel_shape")},
                                            {"pads", attr<Ints>(ir, conv, "pads")},
                                            {"strides", new_stride}}});
  // A 1 x 1 kernel of ones with one group per channel copies values, so its stride does nothing
  // but select. For extent 64, kernel 16 and stride 16, the first Conv gives 13 positions and a
  // stride of 4 keeps 4 of them, the same as (64 - 16) / 16 + 1.
  p.op("Conv", {split, filled(*dtype, {c_o, 1, 1, 1}, 1.0)},
       {.outputs = conv.output(0),
        .name = p.name_join(conv.name(), "_select"),
        .attrs = {{"group", c_o},
                  {"kernel_shape", Ints{1, 1}},
                  {"strides", Ints{strides[0] / new_stride[0], strides[1] / new_stride[1]}}}});
  p.remove(conv);
  return p;
}

// Conv(x) with a pad of 16 or more  ->  Conv(Pad(x, its pads), auto_pad VALID): a Conv
// without padding over the zero-padded input.
const Pattern _pat_convert_conv_to_pad_conv = {{"c", "Conv", {"x", "w", "b?"}}};
// Neither weight nor bias is touched, so both may be computed.
RuleResult _p_convert_conv_to_pad_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const auto in = rank_of(ir, m.value("x"));
  if (!in || *in != 4)
    return decline(Cond("rank"), "the input '{}' is not of a known 4-D shape, so its pads are not known per axis",
                   m.value("x"));
  const Ints pads = attr<Ints>(ir, conv, "pads").value_or(Ints(4, 0));
  if (pads.size() != 4)
    return decline(Cond("pads"), "the pads {} are not over two axes, so they cannot be moved to a Pad", pads);
  // One pad at the limit is enough, and then all four move, the small ones too.
  if (std::none_of(pads.begin(), pads.end(), [](int64_t v) { return v >= kPadLimit; }))
    return decline(Cond("pad_limit"), "every pad of {} is below {}, so the Conv pads as it is", pads, kPadLimit);

  Patch p(ir);
  // The Conv lists its pads as top, left, bottom, right. Pad wants the begins of N, C, H, W and
  // then their ends, so zeros for N and C stand before each pair.
  const std::string padded = p.op("Pad", {m.value("x"), Ints{0, 0, pads[0], pads[1], 0, 0, pads[2], pads[3]}});
  // Editing the node keeps its name, output, weight, strides, dilations and group without copying
  // them.
  onnx::NodeProto& e = p.edit(conv);
  e.set_input(0, padded);
  // The pads now live in the Pad node, and leaving them here would state them twice. Without the
  // attribute they read as zeros, so the edited Conv does not match this rule again.
  remove_attr(e, "pads");
  set_attr(e, "auto_pad", "VALID");
  return p;
}

}  // namespace vexa::rules
