// Upsampling re-expressed as transposed convolutions with generated weights: Resize by an
// integer factor, the Reshape-Transpose-Reshape pixel shuffle and DepthToSpace.
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "support/format.h"
#include "support/text.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

using namespace conv_detail;

namespace conv_detail {

// The entries of `ones` are flat row-major indices into `shape`, so callers fold all axes into one
// number themselves. Only those elements are written here; the others rely on a new Array holding
// zeros. An index is not checked against the size.
Array one_hot(DType dtype, const Shape& shape, const std::vector<int64_t>& ones) {
  Array a(DType::float64, shape);
  double* d = a.mutable_data<double>();
  for (int64_t i : ones) d[i] = 1.0;
  return dtype == DType::float64 ? a : a.astype(dtype);
}

namespace {

// "2, 4 and 8".
std::string and_list(std::span<const int64_t> values) {
  // The numbers become texts first because the shared joiner works on strings. Its call has to
  // stay qualified: within this namespace the plain name finds this overload and not the shared
  // one.
  std::vector<std::string> texts;
  for (const int64_t v : values) texts.push_back(std::to_string(v));
  return vexa::and_list(texts);
}

// Both spellings get the same filter and crop throughout this code.
bool half_pixel_mode(const std::string& mode) { return mode == "half_pixel" || mode == "pytorch_half_pixel"; }

// The kernel's even-factor centre for `mode`, or the error of an unsupported one.
double kernel_centre(int64_t factor, const std::string& mode) {
  // The size is 2·factor for an even factor and one less for an odd one, so factor 2 gives 4 taps
  // and factor 3 gives 5. Adding 2 before the second remainder keeps the parity at 0 or 1 for a
  // negative factor too.
  const int64_t kernel_size = 2 * factor - ((factor % 2) + 2) % 2;
  // An odd kernel has a middle tap, so its centre is factor - 1 whatever the mode, and the mode is
  // not checked on this path: 5 taps for factor 3 centre on tap 2.
  if (kernel_size % 2 == 1 || mode == "asymmetric") return static_cast<double>(factor - 1);
  // An even kernel has its middle between two taps: factor 2 gives 1.5 among taps 0 to 3.
  if (half_pixel_mode(mode)) return static_cast<double>(factor) - 0.5;
  fail(logged, "Not support mode='{}'!", mode);
}

}  // namespace

// The ones form a 2 x 2 block at rows and columns 1 and 2, wherever the mode puts the centre. For
// a 4 x 4 filter these are the flat indices 5, 6, 9 and 10. With stride 2 and a begin pad of 1,
// input i reaches outputs 2i and 2i + 1 alone, which repeats each element twice per axis.
Array nearest_filter(int64_t rows, int64_t cols, int64_t factor, const std::string& mode) {
  // Called only for its error on an unsupported mode; the centre it returns is not used.
  if ((2 * factor - ((factor % 2) + 2) % 2) % 2 == 0) kernel_centre(factor, mode);
  // The last one sits at row 2, column 2, so a smaller filter would put it in the wrong place or
  // past the end.
  if (rows < 3 || cols < 3) fail("A nearest filter needs at least 3 x 3 elements, not {} x {}", rows, cols);
  return one_hot(DType::float64, {rows, cols}, {cols + 1, cols + 2, 2 * cols + 1, 2 * cols + 2});
}

// Each tap is the product of a row weight and a column weight, both falling linearly from 1 at the
// centre to 0 at a distance of `factor`. For factor 2 one axis reads 0.25, 0.75, 0.75, 0.25 on
// half-pixel coordinates and 0.5, 1, 0.5, 0 on asymmetric ones. Taps a stride apart add up to 1,
// so a constant map keeps its value.
Array bilinear_filter(int64_t rows, int64_t cols, int64_t factor, const std::string& mode) {
  const double c = kernel_centre(factor, mode), f = static_cast<double>(factor);
  Array a(DType::float64, {rows, cols});
  double* d = a.mutable_data<double>();
  for (int64_t x = 0; x < rows; ++x)
    for (int64_t y = 0; y < cols; ++y)
      d[x * cols + y] =
          (1 - std::abs((static_cast<double>(x) - c) / f)) * (1 - std::abs((static_cast<double>(y) - c) / f));
  return a;
}

}  // namespace conv_detail

// Resize(x) by s in height and width (nearest, s = 2; linear, s = 2 or 4)  ->
// ConvTranspose(x) of one group per channel, stride s, kernel k = 2s and the interpolation's
// filter. Output o takes input i through tap o - s·i + pad_begin: pad_begin = s - 1 puts the
// filter's centre on the asymmetric coordinates, s / 2 on the half-pixel ones. Linear reads
// one row and column past the edge (past the end; half-pixel also before the start), which
// the Resize clamps to the edge: an edge Pad gives them, and the ConvTranspose crops s more
// per padded side, so the output is the Resize's at the border too. Level 3 only.
RuleResult _p_convert_resize_to_deconv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& resize = *nodes[0];
  const std::optional<DType> dtype = ir.get_dtype(resize.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the interpolation filter needs",
                   resize.input(0));
  const auto in = known_dims(ir, resize.input(0));
  if (!in || in->empty())
    return decline(Cond("shape"), "the shape of '{}' is not known, so the scales cannot be checked against it",
                   resize.input(0));
  // From opset 11 on, the inputs are x, roi, scales and sizes, which is why indices 2 and 3 are
  // read below.
  if (ir.opset < 11)
    return decline(Cond("opset"),
                   "opset {} gives the Resize its opset-10 form, whose inputs this rewrite does not read", ir.opset);
  std::vector<double> scales;
  // A Resize driven by sizes may carry an empty scales tensor, so an empty one counts as absent
  // and the sizes are tried next.
  if (const auto s = ir.const_input(resize, 2); s && s->size() > 0) {
    scales = s->to_vector<double>();
  } else if (const auto sizes = ir.const_input(resize, 3); sizes && sizes->size() == static_cast<int64_t>(in->size())) {
    // The factors are recovered by division: sizes [1, 3, 64, 64] over an input of [1, 3, 32, 32]
    // give 1, 1, 2, 2. A size that is not an exact multiple gives a fraction, which the later
    // tests decline.
    const std::vector<double> sz = sizes->to_vector<double>();
    for (size_t i = 0; i < sz.size(); ++i) scales.push_back(sz[i] / static_cast<double>((*in)[i]));
  } else {
    return decline(
        Cond("scales_unknown"),
        "'{}' has neither constant scales nor constant sizes of its input's rank, so its factor is not known",
        resize.name());
  }
  // Writing the test as !(scale > 1) also turns away a NaN, which 0 / 0 from the sizes would give.
  if (scales.size() != 4 || scales[0] != 1 || scales[1] != 1 || !(scales[2] > 1) || scales[3] != scales[2])
    return decline(Cond("scales"),
                   "'{}' scales by {}, not height and width alike by more than 1, which a strided ConvTranspose does",
                   resize.name(), scales);
  const double scale = scales[2];
  const std::string ct_mode = attr<std::string>(ir, resize, "coordinate_transformation_mode").value_or("half_pixel");
  const std::string mode = attr<std::string>(ir, resize, "mode").value_or("nearest");
  const bool ct_ok = ct_mode == "asymmetric" || half_pixel_mode(ct_mode);
  const bool linear = (scale == 2 || scale == 4) && ct_ok && mode == "linear";
  // With round_prefer_floor, both coordinate modes pick input floor(o / 2) for output o: output 1
  // lies at 0.5 or at 0.25, and both round to 0. One filter therefore serves both; another
  // rounding could choose a different neighbour.
  const bool nearest =
      scale == 2 && ct_ok && mode == "nearest" &&
      attr<std::string>(ir, resize, "nearest_mode").value_or("round_prefer_floor") == "round_prefer_floor";
  if (!linear && !nearest)
    return decline(Cond("filter"),
                   "no transposed convolution computes this Resize ({}, {}, x{}): the filters are for nearest x2 "
                   "and linear x2 or x4, asymmetric or half-pixel",
                   mode, ct_mode, scale);
  // The scale is exactly 2 or 4 by now, so the cast loses nothing.
  const int64_t s = static_cast<int64_t>(scale);
  const auto out = known_dims(ir, resize.output(0));
  if (!out || out->size() != 4 || (*out)[1] != (*in)[1])
    return decline(Cond("output_shape"),
                   "'{}' is not of a known 4-D shape with the input's channels, so the per-channel filter cannot be "
                   "sized",
                   resize.output(0));
  if (ir.opt_level < 3)
    return decline(Cond("opt_level"), "the optimisation level is {}, and a Resize becomes a ConvTranspose only at 3",
                   ir.opt_level);

  // As s is even here, k is 2s (4 or 8), the same size kernel_centre derives.
  const int64_t channels = (*out)[1], k = 2 * s - s % 2;
  const Array filter = linear ? bilinear_filter(k, k, s, ct_mode) : nearest_filter(k, k, s, ct_mode);
  // The weight is [channels, 1, k, k] with one group per channel, so the same k x k taps are
  // repeated for each channel and no channel mixes with another.
  std::vector<double> w;
  const std::vector<double> taps = filter.to_vector<double>();
  for (int64_t c = 0; c < channels; ++c) w.insert(w.end(), taps.begin(), taps.end());
  const bool half_pixel = half_pixel_mode(ct_mode);
  // The two crops add up to s, which makes the output (n - 1)·s + 2s - s = n·s long. Linear x4 on
  // half-pixel coordinates crops 2 and 2; nearest x2 crops 1 and 1.
  const int64_t begin = linear && half_pixel ? s / 2 : s - 1, end = s - begin;
  Patch p(ir);
  std::string x = resize.input(0);
  int64_t before = 0, after = 0;  // the edge rows and columns padded on each side
  // Nearest needs no edge Pad, since its nonzero taps never reach a neighbouring input.
  if (linear) {
    before = half_pixel ? 1 : 0;
    after = 1;
    x = p.op("Pad", {x, Ints{0, 0, before, before, 0, 0, after, after}},
             {.name = p.name_join(resize.name(), "_edge"), .attrs = {{"mode", "edge"}}});
  }
  // Each padded row or column lengthens the raw output by s, so the crop on that side grows by s.
  // For linear x2, half-pixel and height 5, the Pad gives 7 and the crops are 3 and 3: 6·2 + 4 - 6
  // = 10. Asymmetric pads to 6 and crops 1 and 3, again 10.
  const Ints pads = {begin + s * before, begin + s * before, end + s * after, end + s * after};
  p.op("ConvTranspose", {x, Array::from_vector(w, {channels, 1, k, k}).astype(*dtype)},
       {.outputs = resize.output(0),
        .name = resize.name() + "_2deconv",
        .attrs = {{"auto_pad", "NOTSET"},
                  {"strides", Ints{s, s}},
                  {"kernel_shape", Ints{k, k}},
                  {"pads", pads},
                  {"group", channels}}});
  // The ConvTranspose already writes the Resize's output name, so consumers need no change, but
  // the old producer has to go.
  p.remove(resize);
  return p;
}

// Reshape(x, [N, C, b, b, H, W]), Transpose [0, 1, 4, 2, 5, 3], Reshape([N, C, Hb, Wb])
//   ->  ConvTranspose(Reshape(x, [N, Cb², H, W])), kernel and stride b: input channel
// c·b² + r·b + s carries output channel c at kernel position (r, s). The first Reshape stays.
const Pattern _pat_replace_transpose_by_deconv = {
    {"r0", "Reshape", {"x", Const::any().as("s0")}}, {"tp", "Transpose", {"r0"}}, {"r1", "Reshape", {"tp", "_"}}};
RuleResult _p_replace_transpose_by_deconv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& r0 = m.node("r0");
  const auto s6 = known_dims(ir, r0.output(0)), s4 = known_dims(ir, m.value("r1"));
  if (!s6 || !s4)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the pixel shuffle cannot be read",
                   !s6 ? r0.output(0) : m.value("r1"));
  // The perm turns [N, C, b, b, H, W] into [N, C, H, b, W, b]; only then does the second Reshape
  // interleave each block's rows with H and its columns with W.
  if (s6->size() != 6 || s4->size() != 4 || perm_of(ir, m.node("tp")) != Ints{0, 1, 4, 2, 5, 3})
    return decline(Cond("pixel_shuffle"),
                   "the chain of ranks {} and {} with perm {} is not a pixel shuffle of six dimensions", s6->size(),
                   s4->size(), perm_of(ir, m.node("tp")).value_or(Ints{}));
  const int64_t n = (*s6)[0], c = (*s6)[1], b = (*s6)[2], h = (*s6)[4], w = (*s6)[5];
  if ((*s6)[3] != b)
    return decline(Cond("square_block"),
                   "the block {} x {} is not square, and the transposed convolution takes a square one", b, (*s6)[3]);
  if (*s4 != Shape{n, c, h * b, w * b})
    return decline(Cond("block_layout"),
                   "the second Reshape gives {}, not [N, C, H·b, W·b] = {}, so the blocks do not land as a pixel "
                   "shuffle",
                   *s4, Shape{n, c, h * b, w * b});
  const std::optional<DType> dtype = ir.get_dtype(m.value("x"));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the 0/1 weight needs", m.value("x"));
  // Merging C, b and b into one axis leaves the element order as it was, so changing the first
  // Reshape's target shape is enough.
  const int64_t in_c = c * b * b;
  if (!weight_elems({in_c, c, b, b}))
    return decline(Cond("weight_size"), "the {} x {} x {} x {} weight would be too large", in_c, c, b, b);

  std::vector<int64_t> ones;
  // Input channel i feeds output channel i / b² at kernel position i % b², flattened over [in_c,
  // c, b, b]. With c = 3 and b = 2, channel 5 goes to output 1 at position 1 (row 0, column 1):
  // (5·3 + 1)·4 + 1 = 65.
  for (int64_t i = 0; i < in_c; ++i) ones.push_back((i * c + i / (b * b)) * b * b + i % (b * b));
  Patch p(ir);
  const std::string shape_name = p.rewrite_input(r0, 1, Array::from_vector(Ints{n, in_c, h, w}), "_new");
  const OpResult deconv = p.op("ConvTranspose", {nullptr, one_hot(*dtype, {in_c, c, b, b}, ones)},
                               {.outputs = m.value("r1"),
                                .name = m.node("tp").name() + "_2deconv",
                                .attrs = {{"auto_pad", "NOTSET"},
                                          {"strides", Ints{b, b}},
                                          {"kernel_shape", Ints{b, b}},
                                          {"pads", Ints{0, 0, 0, 0}},
                                          {"group", int64_t{1}}}});
  // The Reshape is edited in place and keeps its data input. It takes the 4-D target shape and a
  // new output name from the ConvTranspose's result, because its tensor no longer has the six
  // dimensions it had under the old name.
  onnx::NodeProto& e = p.edit(r0);
  e.set_input(1, shape_name);
  e.set_output(0, deconv.name);
  p.remove(m.node("tp"));
  p.remove(m.node("r1"));
  return p;
}

// DepthToSpace(x, b)  ->  ConvTranspose(x), kernel and stride b, one 1 per input channel:
// DCR moves channel (r·b + s)·Q + q, CRD channel q·b² + r·b + s to output q at (r, s).
RuleResult _p_convert_depth2space_to_deconv2d(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& d2s = *nodes[0];
  const std::optional<DType> dtype = ir.get_dtype(d2s.input(0));
  if (!is_float(dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the 0/1 weight needs", d2s.input(0));
  const std::optional<int64_t> b = int_attr(ir, d2s, "blocksize");
  if (!b || *b > 8 || *b < 1)
    return decline(Cond("block_size"),
                   "the block size {} is not between 1 and 8, the kernels a ConvTranspose is given here",
                   b ? std::to_string(*b) : std::string("(none)"));
  // An empty list sets no restriction. Kernel and stride are both b, so one lookup covers the two.
  if (const auto strides = cx.caps.conv_transpose_strides; !strides.empty() && !contains(strides, *b))
    return decline(Cond("target_kernels"),
                   "the block size is {}, and this target's ConvTranspose takes the kernels {} only", *b,
                   and_list(strides));
  const auto in = known_dims(ir, d2s.input(0));
  if (!in || in->size() != 4)
    return decline(Cond("rank"), "the shape of '{}' is not known in four dimensions, so its channels cannot be counted",
                   d2s.input(0));
  const int64_t c = (*in)[1], bb = *b * *b;
  // The first test also turns away a count of 0, which the remainder alone would let through.
  if (c < bb || c % bb != 0)
    return decline(Cond("channels"),
                   "the channel count {} is no positive multiple of {}, so the channels do not fill whole blocks", c,
                   bb);
  const int64_t q = c / bb;
  if (!weight_elems({c, q, bb}))
    return decline(Cond("weight_size"), "the {} x {} x {} weight would pass 2^26 entries, too large a constant to add",
                   c, q, bb);
  // A missing mode means DCR, the ONNX default; any other text is handled as CRD.
  const bool dcr = attr<std::string>(ir, d2s, "mode").value_or("DCR") == "DCR";

  std::vector<int64_t> ones;
  for (int64_t ci = 0; ci < c; ++ci) {
    // (output channel, kernel position) of input channel ci
    const int64_t co = dcr ? ci % q : ci / bb, pos = dcr ? ci / q : ci % bb;
    // The index is flattened over [c, q, b, b]. With c = 8, b = 2 and q = 2, channel 5 goes to
    // output 1 in both modes, but to position 2 in DCR (index 46) and position 1 in CRD (index
    // 45).
    ones.push_back((ci * q + co) * bb + pos);
  }
  Patch p(ir);
  // With the kernel as large as the stride, the blocks written by neighbouring inputs do not
  // overlap, so each output element is a copy of one input element. Without crops the height is (H
  // - 1)·b + b = H·b.
  p.op("ConvTranspose", {d2s.input(0), one_hot(*dtype, {c, q, *b, *b}, ones)},
       {.outputs = d2s.output(0),
        .name = d2s.name() + "_2deconv",
        .attrs = {{"auto_pad", "NOTSET"},
                  {"strides", Ints{*b, *b}},
                  {"kernel_shape", Ints{*b, *b}},
                  {"pads", Ints{0, 0, 0, 0}},
                  {"group", int64_t{1}}}});
  p.remove(d2s);
  return p;
}

}  // namespace vexa::rules
