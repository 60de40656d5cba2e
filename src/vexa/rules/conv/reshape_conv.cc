// Reshapes that stack channels into height, or height and width into channels, around a
// convolution folded into the convolution's weight and kernel.
#include <string>
#include <vector>

#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

// Reshape([N, C, H, W] -> [N, C/r, rH, W]), Conv, Reshape([N, O', rHo, Wo] -> [N, rO', Ho, Wo])
//   ->  Conv([N, C, H, W]) with weight [rO', C, kh, kw]. Channel c'r + j of x is rows jH ..
// (j+1)H - 1 of stacked channel c'; a kernel as high as its stride, with no height padding
// or dilation and kh dividing H, never spans two of them, so output block j of channel o'
// is new channel o'r + j, reading input channels k r + j with old channel k's kernel.
const Pattern _pat_fuse_reshape_conv_reshape = {{"r1", "Reshape", {"x", "_"}, Readers::any},
                                                {"conv", "Conv", {"r1", Const::any().as("w"), "b?"}},
                                                {"r2", "Reshape", {"conv", "_"}}};
RuleResult _p_fuse_reshape_conv_reshape(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& r1 = m.node("r1");
  const onnx::NodeProto& conv = m.node("conv");
  const onnx::NodeProto& r2 = m.node("r2");
  // The four shapes are those before and after each Reshape. The rule works from them alone and
  // does not read the Reshapes' own shape inputs.
  const auto in = known_dims(ir, m.value("x")), c_in = known_dims(ir, r1.output(0));
  const auto c_out = known_dims(ir, conv.output(0)), out = known_dims(ir, r2.output(0));
  if (!in || !c_in || !c_out || !out)
    return decline(Cond("shape"), "a shape of the chain is not known, so the re-tiling cannot be checked");
  if (in->size() != 4 || c_in->size() != 4 || c_out->size() != 4 || out->size() != 4)
    return decline(Cond("rank"),
                   "the chain is not four-dimensional throughout, so the Reshapes are no channel and height exchange");
  if ((*in)[0] != (*c_in)[0] || (*c_out)[0] != (*out)[0])
    return decline(Cond("batch"), "a Reshape changes the batch ({} to {}, or {} to {}), which the re-tiled Conv keeps",
                   (*in)[0], (*c_in)[0], (*c_out)[0], (*out)[0]);
  if ((*in)[3] != (*c_in)[3] || (*c_out)[3] != (*out)[3])
    return decline(Cond("width"), "a Reshape changes the width ({} to {}, or {} to {}), which the re-tiled Conv keeps",
                   (*in)[3], (*c_in)[3], (*c_out)[3], (*out)[3]);
  if (group_of(ir, conv) != 1)
    return decline(Cond("group"), "'{}' is grouped (group {}), so its weight cannot be re-tiled over all channels",
                   conv.name(), group_of(ir, conv));
  // The assignment inside the condition loads the bias and tests it at once. Without a bias input
  // the optional stays empty, and the later bias step is skipped.
  std::optional<Array> bias;
  if (m.has("b") && !(bias = ir.get_const(m.value("b"))))
    return decline(Cond("bias_computed"), "the bias '{}' is computed, so it cannot be re-tiled", m.value("b"));
  const auto kernel = attr<Ints>(ir, conv, "kernel_shape"), strides = attr<Ints>(ir, conv, "strides");
  const auto dilations = attr<Ints>(ir, conv, "dilations"), pads = attr<Ints>(ir, conv, "pads");
  if (!kernel || !strides || !dilations || !pads || kernel->size() != 2 || strides->size() != 2 ||
      dilations->size() != 2 || pads->size() != 4 || !explicit_pads(ir, conv))
    return decline(Cond("attrs"),
                   "the kernel, strides, dilations or pads of '{}' are not explicit over two axes, so its windows "
                   "over the stacked height are not known",
                   conv.name());
  // The checks from here on constrain the height alone. Width stride, dilation and padding may be
  // anything, because the Reshapes leave the width as it is and the edited Conv keeps these
  // attributes.
  const int64_t kh = (*kernel)[0], h = (*in)[2];
  // For H = 6, a kernel height of 3 with stride 2 would put a window on rows 4 to 6, where row 6
  // already belongs to the next stacked channel.
  if (kh != (*strides)[0])
    return decline(Cond("kernel_stride"),
                   "the kernel height {} differs from the stride {}, so a window could span two stacked channels", kh,
                   (*strides)[0]);
  if ((*dilations)[0] != 1)
    return decline(Cond("dilation"), "'{}' dilates the height by {}, so a window could span two stacked channels",
                   conv.name(), (*dilations)[0]);
  // Pads are ordered height begin, width begin, height end, width end, so indices 0 and 2 are the
  // two height pads.
  if ((*pads)[0] != 0 || (*pads)[2] != 0)
    return decline(Cond("height_pads"),
                   "'{}' pads the height ({} and {}), which would shift the windows across the stacked channels",
                   conv.name(), (*pads)[0], (*pads)[2]);
  // Testing kh < 1 first keeps the modulo from dividing by zero. With H = 3 and kh = 2 the second
  // window would take the last row of one channel and the first row of the next; with H = 4 the
  // windows end exactly at the channel border.
  if (kh < 1 || h % kh != 0)
    return decline(Cond("height_multiple"),
                   "the height {} is no multiple of the kernel height {}, so a window could span two stacked channels",
                   h, kh);
  const int64_t c = (*in)[1], c1 = (*c_in)[1];
  // As above, the first test guards the division. An r of 1 passes: the weight is then copied
  // unchanged.
  if (c1 < 1 || c % c1 != 0)
    return decline(Cond("channels"),
                   "the channels {} are no whole multiple of {}, so the Reshape stacks no whole channels", c, c1);
  const int64_t r = c / c1;
  // Ties both Reshapes to the same r. With r = 2, [N, 6, 4, W] must become [N, 3, 8, W], and a
  // Conv result of [N, 5, 4, W'] must become [N, 10, 2, W'].
  if ((*c_in)[2] != r * h || (*c_out)[2] != r * (*out)[2] || (*out)[1] != r * (*c_out)[1])
    return decline(Cond("stacking"),
                   "the Reshapes do not stack {} channels into the height and back, so the blocks are no channels", r);
  const Array w = m.array("w");
  // The fallback of 0 for kw merely avoids reading a missing dimension; a weight that is not 4-D
  // is declined on the next check, before kw is used.
  const int64_t o1 = (*c_out)[1], o = (*out)[1], kw = w.ndim() == 4 ? w.dim(3) : 0;
  if (w.ndim() != 4 || w.dim(0) != o1 || w.dim(1) != c1 || w.dim(2) != kh)
    return decline(Cond("weight_shape"),
                   "the weight '{}' of shape {} is not [{}, {}, {}, kw], so it cannot be re-tiled", m.value("w"),
                   w.shape(), o1, c1, kh);
  // Input and output channels both grow by r, so the weight grows by r * r: r = 8 means 64 times
  // the entries, nearly all of them zero. The size is tested before the buffer is allocated.
  if (!weight_elems({o, c, kh, kw}))
    return decline(Cond("weight_size"),
                   "the re-tiled {} x {} x {} x {} weight would pass 2^26 entries, too large a constant to add", o, c,
                   kh, kw);

  const std::vector<double> wv = w.to_vector<double>();
  // Zero is the right start value, not just a filler: a new output channel reads c1 of the c input
  // channels, and the kernels for the others must contribute nothing.
  std::vector<double> nw(static_cast<size_t>(o * c * kh * kw), 0.0);
  const int64_t taps = kh * kw;
  for (int64_t oc = 0; oc < o; ++oc)
    for (int64_t k = 0; k < c1; ++k) {
      // Offsets count whole kernels of kh * kw entries. With r = 2, c1 = 3 and c = 6, output
      // channel 5 is old channel 2, block 1; for k = 1 it copies old kernel 2 * 3 + 1 = 7 to new
      // kernel 5 * 6 + 1 + 2 = 33, which reads input channel 3.
      const int64_t src = ((oc / r) * c1 + k) * taps, dst = (oc * c + oc % r + k * r) * taps;
      std::copy_n(wv.begin() + src, taps, nw.begin() + dst);
    }
  Patch p(ir);
  onnx::NodeProto& e = p.edit(conv);
  e.set_input(0, m.value("x"));
  // The values went through double for the copying and are cast back, so the new constant has the
  // element type of the old weight.
  e.set_input(1, p.add_const(m.value("w"), "_retile", Array::from_vector(nw, {o, c, kh, kw}).astype(w.dtype())));
  if (bias) {
    const std::vector<double> bv = bias->to_vector<double>();
    std::vector<double> nb(static_cast<size_t>(o));
    // The r new channels made from one old channel share its bias: with r = 2, [b0, b1] becomes
    // [b0, b0, b1, b1].
    for (int64_t oc = 0; oc < o; ++oc) nb[static_cast<size_t>(oc)] = bv[static_cast<size_t>(oc / r)];
    e.set_input(2, p.add_const(m.value("b"), "_retile", Array::from_vector(nb).astype(bias->dtype())));
  }
  // The Conv now produces the name r2 used to produce, so r2 has to go in the same patch, or two
  // nodes would define one value.
  e.set_output(0, r2.output(0));
  p.remove(r2);
  // The pattern lets r1 have other readers, and those still need the stacked tensor. It is dropped
  // just when this Conv was its sole reader.
  if (read_only_by(ir, r1, {&conv})) p.remove(r1);
  return p;
}

// Conv1x1(Reshape([N, C, H, W] -> [N, C·H·W, 1, 1] or [N, C·H, 1, W]))  ->  Conv over
// [N, C, H, W] with kernel [H, W] (or [H, 1]): the Reshape lays x along the channels in the
// order a weight [O, C, H, W] reads it, so the weight keeps its values in that shape.
const Pattern _pat_fuse_reshape_into_conv = {{"r", "Reshape", {"x", "_"}},
                                             {"conv", "Conv", {"r", Const::any().as("w"), "b?"}}};
// The new kernel covers the full height, and in one layout the full width too, so it has a single
// position along each covered axis. The output keeps the size 1 there that the 1x1 Conv gave, and
// readers see the same shape.
RuleResult _p_fuse_reshape_into_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  constexpr int64_t kMaxKernel = 5;
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("conv");
  const auto one = [&](const char* name, const Ints& want) { return attr<Ints>(ir, conv, name) == want; };
  if (!one("dilations", {1, 1}) || !one("kernel_shape", {1, 1}) || !one("pads", {0, 0, 0, 0}) ||
      !one("strides", {1, 1}))
    return decline(Cond("attrs"),
                   "'{}' is not a 1x1 Conv of unit strides and dilations without pads, so its weight does not read "
                   "the reshaped channels as one kernel",
                   conv.name());
  // SAME padding adds nothing to a 1x1 kernel at stride 1, but for a kernel of height 3 it would
  // add two rows. NOTSET falls back on the pads, already checked to be zero, and VALID adds none.
  if (const std::string ap = auto_pad(ir, conv); ap != "NOTSET" && ap != "VALID")
    return decline(Cond("auto_pad"), "'{}' pads automatically ({}), which the larger kernel would change", conv.name(),
                   ap);
  const auto in = known_dims(ir, m.value("x")), out = known_dims(ir, m.value("r"));
  if (!in || !out)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the kernel the Reshape lays out is not known",
                   in ? m.value("r") : m.value("x"));
  if (in->size() != 4 || out->size() != 4)
    return decline(Cond("rank"), "the Reshape '{}' maps rank {} to rank {}, not 4-D to 4-D, so it lays out no kernel",
                   m.node("r").name(), in->size(), out->size());
  const int64_t h = (*in)[2], w = (*in)[3];
  if ((*in)[0] != (*out)[0])
    return decline(Cond("batch"), "the Reshape changes the batch ({} to {}), which the Conv keeps", (*in)[0],
                   (*out)[0]);
  // The height moves into the kernel in both layouts, so its limit applies before the layout is
  // chosen; the width is limited only where it moves as well.
  if (h > kMaxKernel)
    return decline(Cond("kernel_limit"),
                   "the height {} is above the kernel limit {}, so it cannot become the kernel height", h, kMaxKernel);
  if ((*out)[2] != 1)
    return decline(Cond("height"),
                   "the Reshape leaves a height of {}, so it does not bring the height into the channels", (*out)[2]);
  const Array weight = m.array("w");
  Shape shape;
  // Width gone into the channels: [N, 3, 2, 2] to [N, 12, 1, 1] gives a 2x2 kernel. Width kept:
  // [N, 3, 2, 7] to [N, 6, 1, 7] gives a 2x1 kernel that slides along the width. An input of width
  // 1 fits both, and the two shapes are then equal.
  if (w <= kMaxKernel && (*out)[3] == 1)
    shape = {weight.dim(0), (*in)[1], h, w};
  else if (w == (*out)[3])
    shape = {weight.dim(0), (*in)[1], h, 1};
  else
    return decline(Cond("layout"),
                   "the Reshape moves the width {} into the channels, above the kernel limit {}, so it cannot become "
                   "the kernel width",
                   w, kMaxKernel);
  // Guards the reshape below, which needs an equal element count. For 12 reshaped channels and
  // group 2 the weight holds 6 entries per output channel instead of 12, so it is declined here.
  if (weight.size() != shape[0] * shape[1] * shape[2] * shape[3])
    return decline(Cond("weight"),
                   "the weight '{}' has {} elements, not the {} of {}, so it does not read every channel the Reshape "
                   "makes (a grouped Conv)",
                   m.value("w"), weight.size(), shape[0] * shape[1] * shape[2] * shape[3], shape);

  Patch p(ir);
  // No entry is moved, because both layouts are row-major. For C = 3 and H = W = 2, reshaped
  // channel 7 is 1 * 4 + 1 * 2 + 1, that is, channel 1, row 1, column 1 of the new kernel.
  const std::string w_new = p.add_const(m.value("w"), "_fuse", weight.reshape(shape).copy());
  onnx::NodeProto& e = p.edit(conv);
  e.set_input(0, m.value("x"));
  e.set_input(1, w_new);
  // The attribute still says 1x1 and must follow the new weight's last two dimensions. Strides,
  // dilations and pads stay valid, and a bias needs no change because the number of output
  // channels is the same.
  set_attr(e, "kernel_shape", Ints{shape[2], shape[3]});
  p.copy_record(w_new, m.value("w"));
  p.remove(m.node("r"));
  return p;
}

}  // namespace vexa::rules
