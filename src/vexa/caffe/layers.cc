// The conversion of each Caffe layer type: its inputs and weights, the converter it goes
// through, and the table of types with what OpenCV 4.6 runs.
#include "vexa/caffe/layers.h"

#include <algorithm>
#include <cmath>

#include "vexa/caffe/layer_catalog.h"
#include "vexa/caffe/ops.h"
#include "vexa/caffe/ops/util.h"

namespace vexa::c2o {

namespace {

constexpr int32_t kInt64 = onnx::TensorProto::INT64;

// Weight fills of random models: He-like weights, small biases, positive scales and variances.
Fill weights_of(int64_t fan_in) {
  // The bound shrinks with the inputs per output value, so sums keep a similar size: a fan-in of
  // 64 gives the range -0.125 to 0.125. The floor of 1 keeps a zero or negative fan-in from
  // reaching the division.
  const float r = 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fan_in, 1)));
  return {-r, r};
}
constexpr Fill kBias{-0.1f, 0.1f};
constexpr Fill kPositive{0.5f, 1.5f};
constexpr Fill kSlope{0.0f, 0.5f};

const CaffeShape& rank_at_least(const caffe::LayerParameter& layer, const Tensor& t, size_t rank) {
  // The result refers to the shape inside `t`, so the tensor passed in must outlive it, and
  // assigning a new value to that tensor changes what the reference shows.
  if (t.shape.size() < rank)
    fail("Layer '{}' of type '{}' needs an input of {} dimensions or more, '{}' has the shape {}", layer.name(),
         layer.type(), rank, t.name, shape_text(t.shape));
  return t.shape;
}

const CaffeShape& rank_of(const caffe::LayerParameter& layer, const Tensor& t, size_t rank) {
  // Demands the exact rank, for converters that index height and width as dimensions 2 and 3. The
  // result refers into `t` here as well.
  if (t.shape.size() != rank)
    fail("Layer '{}' of type '{}' needs an input of {} dimensions, '{}' has the shape {}", layer.name(), layer.type(),
         rank, t.name, shape_text(t.shape));
  return t.shape;
}

size_t layer_axis(const caffe::LayerParameter& layer, int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  // Negative axes count from the end: with 4 dimensions, -1 becomes 3 and -4 becomes 0, while 4
  // and -5 are refused. An input without dimensions has no valid axis.
  const int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r)
    fail("Layer '{}' of type '{}': axis {} lies outside an input of {} dimensions", layer.name(), layer.type(), axis,
         rank);
  return static_cast<size_t>(a);
}

ShapeList shapes_of(const std::vector<Tensor>& ts) {
  ShapeList out;
  for (const Tensor& t : ts) out.push_back(t.shape);
  return out;
}

// A per-channel constant broadcast over the dimensions after the channel axis.
CaffeShape channel_dims(int64_t c, size_t rank) {
  // ONNX broadcasting aligns shapes from the right, so the trailing ones put the channel count on
  // axis 1: 64 channels at rank 4 give [64, 1, 1], and at rank 2 just [64].
  CaffeShape d{c};
  for (size_t i = 2; i < rank; ++i) d.push_back(1);
  return d;
}

// The one node of a layer whose converter takes the layer's inputs and tops as they are.
template <class Create>
void direct(Assembly& a, const caffe::LayerParameter& layer, Create&& create, int inputs = 1,
            const std::vector<int32_t>& dtypes = {}) {
  // `create` is called with the layer, the node name, the input names, the tops and the input
  // shapes, in that order. Any converter with this signature fits, and `dtypes` passes straight on
  // to emit.
  const std::vector<Tensor> in = a.bottoms(layer, inputs);
  Names names;
  for (const Tensor& t : in) names.push_back(t.name);
  const std::string node = a.layer_node(layer);
  const Names outs = a.tops(layer);
  a.emit(create(layer, node, names, outs, shapes_of(in)), dtypes);
}

// ---- inputs, splits --------------------------------------------------------------------------

void input_layer(Assembly& a, caffe::LayerParameter& layer) {
  const auto& shapes = layer.input_param().shape();
  if (shapes.empty()) fail("Input layer '{}' declares no shape", layer.name());
  if (shapes.size() != 1 && shapes.size() != layer.top_size())
    fail("Input layer '{}' declares {} shapes for {} tops", layer.name(), shapes.size(), layer.top_size());
  for (int i = 0; i < layer.top_size(); ++i) {
    // A single shape serves all tops; otherwise top i takes shape i. The check above makes sure
    // that i is in range.
    const caffe::BlobShape& s = shapes.Get(shapes.size() == 1 ? 0 : i);
    a.input(&layer, layer.top(i), CaffeShape(s.dim().begin(), s.dim().end()));
  }
}

void split_layer(Assembly& a, caffe::LayerParameter& layer) {
  // Emits no node: the tops are registered as further names of the input tensor.
  const Tensor in = a.bottom(layer, 0);
  for (const std::string& top : layer.top()) a.alias(top, in.name);
}

// ---- convolutions, inner product ---------------------------------------------------------------

// Caffe's two-value fields: `one` or `many` (one value for both axes, or height and width),
// `h` and `w` when either is set.
std::vector<int64_t> hw(const caffe::LayerParameter& layer, const char* what,
                        const google::protobuf::RepeatedField<uint32_t>& many, bool has_hw, uint32_t h, uint32_t w,
                        int64_t none) {
  // The separate pair wins over the repeated field. If just one of the two is set the other
  // arrives as 0, which the caller's test for positive values refuses for a kernel or a stride but
  // accepts for a pad.
  if (has_hw) return {h, w};
  // `none` is what an absent field means. The caller passes 0 for the kernel, so that leaving it
  // out is refused, and 1 for stride and dilation.
  if (many.empty()) return {none, none};
  if (many.size() == 1) return {many.Get(0), many.Get(0)};
  if (many.size() == 2) return {many.Get(0), many.Get(1)};
  fail("Convolution layer '{}' gives {} values of {}: only 2-D convolutions convert", layer.name(), many.size(), what);
}

void convolution(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const CaffeShape& in = rank_of(layer, x, 4);
  const caffe::ConvolutionParameter& P = layer.convolution_param();
  // In the four dimensions required above, -3 is the same axis as 1.
  if (P.axis() != 1 && P.axis() != -3)
    fail("Convolution layer '{}': axis {} does not convert (only the channel axis 1)", layer.name(), P.axis());
  const auto k =
      hw(layer, "kernel_size", P.kernel_size(), P.has_kernel_h() || P.has_kernel_w(), P.kernel_h(), P.kernel_w(), 0);
  const auto s = hw(layer, "stride", P.stride(), P.has_stride_h() || P.has_stride_w(), P.stride_h(), P.stride_w(), 1);
  const auto p = hw(layer, "pad", P.pad(), P.has_pad_h() || P.has_pad_w(), P.pad_h(), P.pad_w(), 0);
  const auto d = hw(layer, "dilation", P.dilation(), false, 0, 0, 1);
  const int64_t group = P.group(), n = P.num_output();
  if (k[0] < 1 || k[1] < 1 || s[0] < 1 || s[1] < 1 || d[0] < 1 || d[1] < 1 || group < 1 || n < 1)
    fail("Convolution layer '{}': kernel {}, stride {}, dilation {}, group {} and num_output {} must all be positive",
         layer.name(), shape_text(k), shape_text(s), shape_text(d), group, n);
  // The weight shape below divides the input channels by the group, so an uneven split has to be
  // refused before that.
  if (in[1] % group != 0 || n % group != 0)
    fail("Convolution layer '{}': group {} does not divide the {} input channels and the {} outputs", layer.name(),
         group, in[1], n);
  CaffeShape out{in[0], n, 0, 0};
  // The division rounds down. With size 224, pad 3, kernel 7, stride 2 and dilation 1 this gives
  // (224 + 6 - 7) / 2 + 1 = 112. Dilation widens the kernel: size 3 with dilation 2 covers 5.
  for (size_t i = 0; i < 2; ++i) out[i + 2] = (in[i + 2] + 2 * p[i] - (d[i] * (k[i] - 1) + 1)) / s[i] + 1;
  const std::string node = a.layer_node(layer);
  // Each output channel sees only its group's inputs. With 64 channels in, 128 out, group 2 and a
  // 3 x 3 kernel the weights are [128, 32, 3, 3], and the fan-in for a random fill is 32 * 9 =
  // 288.
  Names inputs{x.name, a.weight(layer, 0, node, pname("Conv", 0), {n, in[1] / group, k[0], k[1]},
                                weights_of(in[1] / group * k[0] * k[1]))};
  if (P.bias_term()) inputs.push_back(a.weight(layer, 1, node, pname("Conv", 1), {n}, kBias));
  // ONNX lists the pads as both begins, then both ends. Caffe has one value per axis, so height
  // and width appear twice.
  AttrMap attrs{{"dilations", ints(d)},
                {"group", group},
                {"kernel_shape", ints(k)},
                {"pads", ints({p[0], p[1], p[0], p[1]})},
                {"strides", ints(s)}};
  a.emit(c2oNode(layer, node, "Conv", inputs, a.tops(layer), {in}, {out}, std::move(attrs)));
}

void deconvolution(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const CaffeShape& in = rank_of(layer, x, 4);
  const caffe::ConvolutionParameter& P = layer.convolution_param();
  const AttrMap dict = ConvTranspose::getConvTransposeAttri(layer);
  // The kernel is taken from the same attributes that getConvTransposeAttri derives from the
  // layer, and the weight shape below is built on it.
  const std::vector<int64_t> k = ints_of(dict, "kernel_shape");
  const int64_t group = P.group(), n = P.num_output();
  if (group < 1 || n < 1 || in[1] % group != 0 || n % group != 0)
    fail("Deconvolution layer '{}': group {} must divide the {} input channels and the {} outputs", layer.name(), group,
         in[1], n);
  const std::string node = a.layer_node(layer);
  // Input channels come first here, the reverse of a convolution. With 256 in, 128 out, group 1
  // and a 4 x 4 kernel the shape is [256, 128, 4, 4].
  Names inputs{x.name, a.weight(layer, 0, node, pname("ConvTranspose", 0), {in[1], n / group, k.at(0), k.at(1)},
                                weights_of(in[1] / group * k.at(0) * k.at(1)))};
  if (P.bias_term()) inputs.push_back(a.weight(layer, 1, node, pname("ConvTranspose", 1), {n}, kBias));
  a.emit(ConvTranspose::createConvTranspose(layer, node, inputs, a.tops(layer), {in}));
}

void inner_product(Assembly& a, caffe::LayerParameter& layer) {
  Tensor x = a.bottom(layer, 0);
  const CaffeShape& in = rank_at_least(layer, x, 2);
  const caffe::InnerProductParameter& P = layer.inner_product_param();
  // The axis is resolved before it is compared, so -1 is accepted for a two-dimensional input.
  if (layer_axis(layer, P.axis(), in.size()) != 1)
    fail("InnerProduct layer '{}': axis {} does not convert (only axis 1)", layer.name(), P.axis());
  // `k` is the number of values per batch entry: an input of [2, 512, 7, 7] gives 512 * 49 =
  // 25088.
  const int64_t n = P.num_output(), k = product(in, 1);
  if (n < 1) fail("InnerProduct layer '{}': num_output must be positive", layer.name());
  // Gemm takes matrices only, so further dimensions are folded into the second one. `in` refers to
  // x.shape and shows the flattened shape from here on, which is why `k` is computed earlier.
  if (in.size() > 2) x = a.step(layer, "flatten", "Flatten", {x.name}, {in[0], k}, AttrMap{{"axis", int64_t{1}}});
  const std::string node = a.layer_node(layer);
  const std::string w = a.weight(layer, 0, node, pname("InnerProduct", 0), {n, k}, weights_of(k));
  if (P.transpose()) {
    // The weights are stored [k, n]: Gemm takes them [n, k].
    google::protobuf::RepeatedField<float>& v = a.values(w);
    // A second buffer is needed, since writing in place would overwrite values not read yet. With
    // n = 2 and k = 3, the stored value 1 (row 0, column 1) moves to position 1 * 3 + 0 = 3.
    std::vector<float> t(static_cast<size_t>(n * k));
    for (int64_t r = 0; r < k; ++r)
      for (int64_t c = 0; c < n; ++c) t[static_cast<size_t>(c * k + r)] = v.Get(static_cast<int>(r * n + c));
    std::copy(t.begin(), t.end(), v.begin());
  }
  Names inputs{x.name, w};
  if (P.bias_term()) inputs.push_back(a.weight(layer, 1, node, pname("InnerProduct", 1), {n}, kBias));
  a.emit(Gemm::createGemm(layer, node, inputs, a.tops(layer), {x.shape}, n));
}

// ---- pooling ---------------------------------------------------------------------------------

void pooling(Assembly& a, caffe::LayerParameter& layer) {
  Tensor x = a.bottom(layer, 0);
  rank_of(layer, x, 4);
  const caffe::LayerParameter* source = &layer;
  // Declared outside the branch because `source` may point to it until the node is created at the
  // end.
  caffe::LayerParameter unpadded;
  if (const auto pads = Pooling::getPoolingZeroPad(layer, {x.shape})) {
    // Caffe averages the windows of its ceil mode over their part inside the padded input:
    // pad first, then pool that without pads and without counting the margin.
    const std::string pads_name = a.constant(layer.name() + "_pad", "_pads", {8}, *pads);
    // Entries 2 and 3 are the pads of height and width, and each size grows by twice its pad: [1,
    // 64, 55, 55] with pad 1 becomes [1, 64, 57, 57].
    const CaffeShape padded{x.shape[0], x.shape[1], x.shape[2] + 2 * (*pads)[2], x.shape[3] + 2 * (*pads)[3]};
    x = a.step(layer, "pad", "Pad", {x.name, pads_name}, padded, AttrMap{{"mode", "constant"}});
    // The pads move to the Pad step, so the pooling must not apply them again. They are cleared on
    // a copy, while the original layer still supplies the names and tops.
    unpadded = layer;
    caffe::PoolingParameter& P = *unpadded.mutable_pooling_param();
    P.set_pad(0);
    P.set_pad_h(0);
    P.set_pad_w(0);
    source = &unpadded;
  }
  const std::string node = a.layer_node(layer);
  // The second element type is for a second top, the pooling indices. max_unpool depends on it, as
  // it accepts only an int64 tensor as its second input.
  a.emit(Pooling::createPooling(*source, node, {x.name}, a.tops(layer), {x.shape}), {onnx::TensorProto::FLOAT, kInt64});
}

void max_unpool(Assembly& a, caffe::LayerParameter& layer) {
  const std::vector<Tensor> in = a.bottoms(layer, 2);
  const CaffeShape& x = rank_of(layer, in[0], 4);
  if (in[1].dtype != kInt64)
    fail("Layer '{}' of type '{}': '{}' holds no pooling indices (a pooling layer's second top)", layer.name(),
         layer.type(), in[1].name);
  const caffe::UpsampleParameter& U = layer.upsample_param();
  CaffeShape requested;
  // An explicit size counts only when height and width are both non-zero. Otherwise the output is
  // twice the input, so 10 x 10 becomes 20 x 20. Both candidates go to the converter in `sizes`,
  // with the first one empty when nothing was requested.
  if (U.upsample_h() != 0 && U.upsample_w() != 0) requested = {U.upsample_h(), U.upsample_w()};
  const ShapeList sizes{requested, {2 * x[2], 2 * x[3]}};
  const std::string node = a.layer_node(layer);
  const CaffeShape out{x[0], x[1], requested.empty() ? 2 * x[2] : requested[0],
                       requested.empty() ? 2 * x[3] : requested[1]};
  const std::string shape = a.constant(node, pname("MaxUnpool", 0), {4}, std::vector<int64_t>(out));
  a.emit(UnPooling::createUnPooling(layer, node, {in[0].name, in[1].name, shape}, a.tops(layer), shapes_of(in), sizes));
}

// ---- normalisation ---------------------------------------------------------------------------

// The Scale layer after a BatchNorm layer that takes its statistics' output alone.
bool scale_follows(const Assembly& a, const caffe::LayerParameter& bn) {
  // Only the next layer in the list is considered, so a Scale further down is converted by itself.
  if (a.at + 1 >= a.layers.size() || bn.top_size() != 1) return false;
  const caffe::LayerParameter& sc = a.layers[a.at + 1];
  if (sc.type() != "Scale" || sc.bottom_size() != 1 || sc.bottom(0) != bn.top(0) || sc.top_size() != 1) return false;
  // One axis starting at 1 means one factor per channel, which is the form the scale and bias
  // inputs of batch normalisation have.
  if (sc.scale_param().axis() != 1 || sc.scale_param().num_axes() != 1) return false;
  // A Scale that works in place replaces the name, so later readers already mean its output and
  // the merge hides nothing from them.
  if (sc.top(0) == bn.top(0)) return true;
  // With a new top name, the unscaled output may still be wanted. A later reader of it forbids the
  // merge, because the merged node yields only the Scale's tops. Once a layer writes the name
  // anew, readers after it mean another tensor and the search can stop. Bottoms are tested before
  // tops since an in-place layer reads the old value first.
  for (size_t j = a.at + 2; j < a.layers.size(); ++j) {
    const auto& l = a.layers[j];
    if (std::find(l.bottom().begin(), l.bottom().end(), bn.top(0)) != l.bottom().end()) return false;
    if (std::find(l.top().begin(), l.top().end(), bn.top(0)) != l.top().end()) return true;
  }
  return true;
}

void batch_norm(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const int64_t c = rank_at_least(layer, x, 2)[1];
  const bool merged = scale_follows(a, layer);
  // A merged node takes its name and tops from the Scale, while mean and variance still come from
  // this layer's blobs.
  const size_t index = merged ? a.at + 1 : a.at;
  const caffe::LayerParameter& out_layer = a.layers[index];
  const std::string node = a.layer_node(out_layer);
  // Caffe keeps the running sums with their factor: mean and variance are the sums over it.
  const std::string mean = a.weight(layer, 0, layer.name(), pname("BatchNorm", 0), {c}, kBias);
  const std::string var = a.weight(layer, 1, layer.name(), pname("BatchNorm", 1), {c}, kPositive);
  const float factor = a.scalar_blob(layer, 2, 1.0f);
  // With a stored sum of 2 and a factor of 4 the mean becomes 0.5. A factor of 0 sets mean and
  // variance to 0, which avoids dividing by it.
  const float scale = factor == 0.0f ? 0.0f : 1.0f / factor;
  for (const std::string& t : {mean, var})
    for (float& v : a.values(t)) v *= scale;
  std::string gamma, beta;
  if (merged) {
    // Records that the Scale's position is covered by this node, whose inputs and tops now include
    // that layer's own.
    a.taken.insert(index);
    gamma = a.weight(out_layer, 0, out_layer.name(), pname("Scale", 0), {c}, kPositive);
    beta = out_layer.scale_param().bias_term()
               ? a.weight(out_layer, 1, out_layer.name(), pname("Scale", 1), {c}, kBias)
               : a.constant(out_layer.name(), pname("Scale", 1), {c}, std::vector<float>(c, 0.0f));
  } else {
    // Factors of 1 and offsets of 0 leave the normalised values unchanged. The node needs both
    // inputs even when no Scale takes part.
    gamma = a.constant(layer.name(), pname("Scale", 0), {c}, std::vector<float>(c, 1.0f));
    beta = a.constant(layer.name(), pname("Scale", 1), {c}, std::vector<float>(c, 0.0f));
  }
  // The input order is the operator's own: data, scale, bias, mean, variance. Mean and variance
  // are loaded first but listed last.
  a.emit(BatchNorm::createBN(a.layers, node, {x.name, gamma, beta, mean, var}, a.tops(out_layer), {x.shape}, index));
}

void scale(Assembly& a, caffe::LayerParameter& layer) {
  if (layer.bottom_size() != 1)
    fail("Scale layer '{}' takes its scale from a second input: only a learned scale converts", layer.name());
  const Tensor x = a.bottom(layer, 0);
  const caffe::ScaleParameter& P = layer.scale_param();
  const size_t axis = layer_axis(layer, P.axis(), x.shape.size());
  // A negative num_axes reaches to the last dimension. With 0 axes `end` equals `axis` and the
  // scale is a single value.
  const size_t end = P.num_axes() < 0 ? x.shape.size() : axis + static_cast<size_t>(P.num_axes());
  if (end > x.shape.size())
    fail("Scale layer '{}': {} axes from axis {} exceed an input of shape {}", layer.name(), P.num_axes(), P.axis(),
         shape_text(x.shape));
  // Takes the scaled dimensions from the input and fills up with ones, so that broadcasting lines
  // up from the right. For an input of [1, 64, 14, 14] with axis 1, one axis gives [64, 1, 1] and
  // no axis gives [1, 1, 1].
  CaffeShape dims(x.shape.begin() + static_cast<long>(axis), x.shape.begin() + static_cast<long>(end));
  for (size_t i = end; i < x.shape.size(); ++i) dims.push_back(1);
  // The blobs are stored flat; the constants take the broadcasting shape.
  const std::string s = a.weight(layer, 0, layer.name(), pname("Scale", 0), dims, kPositive);
  // Without a bias the Mul is the layer's last node and carries its tops. With one, the Mul is an
  // intermediate step and the Add carries them.
  if (!P.bias_term()) {
    a.emit(c2oNode(layer, a.layer_node(layer), "Mul", {x.name, s}, a.tops(layer), {x.shape}, {x.shape}));
    return;
  }
  const Tensor scaled = a.step(layer, "mul", "Mul", {x.name, s}, x.shape);
  const std::string b = a.weight(layer, 1, layer.name(), pname("Scale", 1), dims, kBias);
  a.emit(c2oNode(layer, a.layer_node(layer), "Add", {scaled.name, b}, a.tops(layer), {x.shape}, {x.shape}));
}

void normalize(Assembly& a, caffe::LayerParameter& layer) {
  Tensor x = a.bottom(layer, 0);
  // A copy and not a reference, because `x` is replaced by the flattened tensor while the original
  // shape is needed again for the way back.
  const CaffeShape in = rank_at_least(layer, x, 2);
  const ShapeList flat = LpNormalization::getLpNormalizationInShape(layer, {in});
  // The shape helper decides the mode: a shape that differs from the input's means that the norm
  // runs over the flattened values and two reshapes are needed.
  const bool across = flat[0] != in;
  const bool scaled = a.has_blob(layer, 0);
  if (across) {
    const std::string shape =
        a.constant(layer.name() + "_flatten", pname("Reshape", 0), {2}, std::vector<int64_t>(flat[0]));
    x = a.step(layer, "flatten", "Reshape", {x.name, shape}, flat[0]);
  }
  // Up to four nodes arise: flatten, norm, unflatten and multiply. Only the final one may carry
  // the layer's name and tops, so the norm gets them only if neither an unflatten nor a multiply
  // follows.
  const bool last = !across && !scaled;
  const std::string node = last ? a.layer_node(layer) : a.node_name(layer.name() + "_norm");
  const Names norm_out = last ? a.tops(layer) : Names{a.tensor_name(node)};
  a.emit(LpNormalization::createLpNormalization(layer, node, {x.name}, norm_out, {x.shape}));
  std::string y = norm_out[0];
  if (across) {
    const std::string shape = a.constant(layer.name() + "_unflatten", pname("Reshape", 0),
                                         {static_cast<int64_t>(in.size())}, std::vector<int64_t>(in));
    // Without a learned scale the unflatten is the final node and ends the layer here. Otherwise
    // it is an intermediate step that feeds the Mul below.
    if (!scaled) {
      a.emit(c2oNode(layer, a.layer_node(layer), "Reshape", {y, shape}, a.tops(layer), {flat[0]}, {in}));
      return;
    }
    y = a.step(layer, "unflatten", "Reshape", {y, shape}, in).name;
  }
  if (!scaled) return;
  // A shared scale is one value for all channels; otherwise there is one per channel, shaped to
  // broadcast along axis 1.
  const bool shared = layer.norm_param().channel_shared();
  const std::string w = a.weight(layer, 0, layer.name(), pname("Normalize", 0),
                                 shared ? CaffeShape{1} : channel_dims(in[1], in.size()), kPositive);
  a.emit(c2oNode(layer, a.layer_node(layer), "Mul", {y, w}, a.tops(layer), {in}, {in}));
}

void lrn(Assembly& a, caffe::LayerParameter& layer) { direct(a, layer, LRN::createLRN); }

void ux_lrn(Assembly& a, caffe::LayerParameter& layer) {
  // Uses the attributes of the plain LRN under another operator name. The input shapes serve as
  // output shapes too, since the normalisation keeps them.
  direct(
      a, layer,
      [](const caffe::LayerParameter& l, const std::string& node, const Names& in, const Names& out,
         const ShapeList& shapes) { return c2oNode(l, node, "uxLRN", in, out, shapes, shapes, LRN::getLRNAttri(l)); });
}

// ---- element-wise ----------------------------------------------------------------------------

void eltwise(Assembly& a, caffe::LayerParameter& layer) {
  if (layer.bottom_size() < 2) fail("Eltwise layer '{}' needs two inputs or more", layer.name());
  std::vector<Tensor> in = a.bottoms(layer, 2);
  const std::vector<float> coeff = Eltwise::getEltwiseCoeff(layer, in.size());
  // The coefficients are applied as separate multiplications by a scalar before the inputs are
  // combined. A coefficient of 1 would change nothing and gets no node.
  for (size_t i = 0; i < coeff.size(); ++i) {
    if (coeff[i] == 1.0f) continue;
    const std::string c = a.constant(layer.name(), fmt::format("_coeff{}", i), {}, std::vector<float>{coeff[i]});
    in[i] = a.step(layer, fmt::format("scaled{}", i), "Mul", {in[i].name, c}, in[i].shape);
  }
  // Sub takes exactly two inputs; Add and Mul are binary: more inputs make a chain.
  const bool chain = layer.eltwise_param().operation() != caffe::EltwiseParameter::MAX;
  Tensor acc = in[0];
  // Joins all inputs but the last, pair by pair. For three inputs the loop runs once, on inputs 0
  // and 1, and the layer's own node then joins that result with input 2. For two it does not run
  // at all. MAX skips the chain, as its node takes any number of inputs.
  for (size_t i = 1; chain && i + 1 < in.size(); ++i) {
    const std::string node = a.node_name(fmt::format("{}_{}", layer.name(), i));
    const std::string out = a.tensor_name(node);
    const C2oNode n = Eltwise::createEltwise(layer, node, {acc.name, in[i].name}, {out}, {acc.shape, in[i].shape});
    a.emit(n);
    // The running shape is read back from the tensor just emitted, so the next pair is described
    // by the actual result.
    acc = a.tensor(out);
  }
  const std::vector<Tensor> last = chain ? std::vector<Tensor>{acc, in.back()} : in;
  Names names;
  for (const Tensor& t : last) names.push_back(t.name);
  const std::string node = a.layer_node(layer);
  a.emit(Eltwise::createEltwise(layer, node, names, a.tops(layer), shapes_of(last)));
}

void concat(Assembly& a, caffe::LayerParameter& layer) {
  const std::vector<Tensor> in = a.bottoms(layer);
  const caffe::ConcatParameter& P = layer.concat_param();
  // The older concat_dim counts only when it is set and axis is not, so an explicit axis wins.
  const int64_t raw = !P.has_axis() && P.has_concat_dim() ? int64_t{P.concat_dim()} : int64_t{P.axis()};
  const size_t axis = layer_axis(layer, raw, in[0].shape.size());
  CaffeShape out = in[0].shape;
  // Starts at 0 and gathers the sizes of all inputs, the first included. [1, 64, 28, 28] and [1,
  // 32, 28, 28] along axis 1 give [1, 96, 28, 28].
  out[axis] = 0;
  Names names;
  for (const Tensor& t : in) {
    // Equal rank is settled first, and `fits` stops the loop otherwise, so t.shape[i] stays in
    // range.
    bool fits = t.shape.size() == out.size();
    for (size_t i = 0; fits && i < out.size(); ++i) fits = i == axis || t.shape[i] == out[i];
    if (!fits)
      fail("Concat layer '{}': '{}' of shape {} does not join '{}' of shape {} along axis {}", layer.name(), t.name,
           shape_text(t.shape), in[0].name, shape_text(in[0].shape), raw);
    out[axis] += t.shape[axis];
    names.push_back(t.name);
  }
  const std::string node = a.layer_node(layer);
  a.emit(c2oNode(layer, node, "Concat", names, a.tops(layer), shapes_of(in), {out},
                 AttrMap{{"axis", static_cast<int64_t>(axis)}}));
}

void power(Assembly& a, caffe::LayerParameter& layer) {
  Tensor x = a.bottom(layer, 0);
  const caffe::PowerParameter& P = layer.power_param();
  struct Step {
    const char* what;
    const char* op;
    float value;
  };
  // The layer computes (scale * x + shift) ^ power, so the multiplication has to come before the
  // addition. Parts that change nothing are left out.
  std::vector<Step> steps;
  if (P.scale() != 1.0f) steps.push_back({"scale", "Mul", P.scale()});
  if (P.shift() != 0.0f) steps.push_back({"shift", "Add", P.shift()});
  const bool pow = P.power() != 1.0f;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string c =
        a.constant(layer.name(), std::string("_") + steps[i].what, {}, std::vector<float>{steps[i].value});
    // Whichever node comes last carries the layer's name and tops. With scale 2, shift 1 and power
    // 1, the Mul is an intermediate step and the Add ends the layer.
    if (i + 1 == steps.size() && !pow) {
      a.emit(c2oNode(layer, a.layer_node(layer), steps[i].op, {x.name, c}, a.tops(layer), {x.shape}, {x.shape}));
      return;
    }
    x = a.step(layer, steps[i].what, steps[i].op, {x.name, c}, x.shape);
  }
  const std::string node = a.layer_node(layer);
  // Reached only when scale, shift and power all have no effect. The Identity is still needed to
  // give the tops a node that produces them.
  if (!pow) {
    a.emit(Identity::createIdentity(layer, node, {x.name}, a.tops(layer), {x.shape}));
    return;
  }
  const std::string e = a.constant(layer.name(), "_power", {}, std::vector<float>{P.power()});
  a.emit(Pow::createPow(layer, node, {x.name, e}, a.tops(layer), {x.shape}));
}

void prelu(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const CaffeShape& in = rank_at_least(layer, x, 2);
  const std::string node = a.layer_node(layer);
  const bool shared = layer.prelu_param().channel_shared();
  // One slope for all channels, or one per channel with trailing ones so that it broadcasts along
  // axis 1.
  const std::string slope =
      a.weight(layer, 0, node, pname("PRelu", 0), shared ? CaffeShape{1} : channel_dims(in[1], in.size()), kSlope);
  a.emit(PRelu::createPRelu(layer, node, {x.name, slope}, a.tops(layer), {in}));
}

void clip(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const std::string node = a.layer_node(layer);
  const std::string lo = a.constant(node, pname("Clip", 0), {}, std::vector<float>{layer.clip_param().min()});
  const std::string hi = a.constant(node, pname("Clip", 1), {}, std::vector<float>{layer.clip_param().max()});
  a.emit(Clip::createClip(layer, node, {x.name, lo, hi}, a.tops(layer), {x.shape}));
}

void mul(Assembly& a, caffe::LayerParameter& layer) { direct(a, layer, Mul::createMul, 2); }
void div(Assembly& a, caffe::LayerParameter& layer) { direct(a, layer, Div::createDiv, 2); }
void matmul(Assembly& a, caffe::LayerParameter& layer) {
  direct(a, layer, MatrixMultiplication::createMatrixMultiplication, 2);
}

// ---- shape -----------------------------------------------------------------------------------

// Caffe's Crop keeps the input's dimensions before `axis` and takes the reference's from it
// on; the reference only sizes the crop, yet it is read: no graph output.
void crop(Assembly& a, caffe::LayerParameter& layer) {
  const std::vector<Tensor> in = a.bottoms(layer, 2);
  const CaffeShape& x = in[0].shape;
  const CaffeShape& ref = in[1].shape;
  if (ref.size() != x.size())
    fail("Crop layer '{}': the reference '{}' of shape {} has another rank than the input of shape {}", layer.name(),
         in[1].name, shape_text(ref), shape_text(x));
  const caffe::CropParameter& P = layer.crop_param();
  const size_t axis = layer_axis(layer, P.axis(), x.size());
  const size_t n = x.size() - axis;
  // No offset means 0 on all cropped axes and a single one applies to all of them. Any other
  // number must match the cropped axes one to one.
  if (P.offset_size() > 1 && static_cast<size_t>(P.offset_size()) != n)
    fail("Crop layer '{}': {} offsets for the {} cropped axes", layer.name(), P.offset_size(), n);
  CaffeShape out(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(axis));
  std::vector<int64_t> starts, ends, axes, steps(n, 1);
  // With an input of [1, 21, 568, 568], a reference of [1, 21, 500, 500], axis 2 and offset 19,
  // the crop starts at 19 and ends at 519 on axes 2 and 3. The result is [1, 21, 500, 500].
  for (size_t j = 0; j < n; ++j) {
    const int64_t off = P.offset_size() == 0 ? 0 : P.offset(P.offset_size() == 1 ? 0 : static_cast<int>(j));
    if (off + ref[axis + j] > x[axis + j])
      fail("Crop layer '{}': offset {} and size {} pass the end of axis {} (size {})", layer.name(), off, ref[axis + j],
           axis + j, x[axis + j]);
    starts.push_back(off);
    ends.push_back(off + ref[axis + j]);
    axes.push_back(static_cast<int64_t>(axis + j));
    out.push_back(ref[axis + j]);
  }
  const std::string node = a.layer_node(layer);
  const CaffeShape dims{static_cast<int64_t>(n)};
  const Names inputs{in[0].name, a.constant(node, pname("Slice", 0), dims, starts),
                     a.constant(node, pname("Slice", 1), dims, ends), a.constant(node, pname("Slice", 2), dims, axes),
                     a.constant(node, pname("Slice", 3), dims, steps)};
  a.reads(in[1].name);
  a.emit(Crop::createSlice(layer, node, inputs, a.tops(layer), shapes_of(in), {out}));
}

void reshape(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const CaffeShape& in = x.shape;
  const caffe::ReshapeParameter& P = layer.reshape_param();
  const int64_t r = static_cast<int64_t>(in.size());
  // A negative axis counts from one past the last dimension, so that -1 names the end of the
  // shape: at rank 4 it becomes 4, and new dimensions are appended there.
  const int64_t axis = P.axis() < 0 ? P.axis() + r + 1 : P.axis();
  const int64_t num = P.num_axes() == -1 ? r - axis : P.num_axes();
  if (axis < 0 || axis > r || num < 0 || axis + num > r)
    fail("Reshape layer '{}': axis {} and num_axes {} do not fit an input of shape {}", layer.name(), P.axis(),
         P.num_axes(), shape_text(in));
  // Only the dimensions from `axis` up to `axis + num` are replaced. Those before are copied here,
  // and those after are appended once the new ones are in place.
  CaffeShape out(in.begin(), in.begin() + axis);
  int infer = -1;
  for (int i = 0; i < P.shape().dim_size(); ++i) {
    const int64_t d = P.shape().dim(i);
    if (d == 0) {
      if (axis + i >= r) fail("Reshape layer '{}': dimension {} copies from beyond the input", layer.name(), i);
      out.push_back(in[static_cast<size_t>(axis + i)]);
    } else if (d == -1 && infer < 0) {
      // The 1 is a placeholder that leaves the product of the other dimensions unchanged. An input
      // of [2, 512, 7, 7] with the shape {0, -1} first gives [2, 1]; then 50176 elements over the
      // known 2 fill in 25088.
      infer = static_cast<int>(out.size());
      out.push_back(1);
    } else if (d < 1) {
      // A second -1 also ends here, since two unknown sizes could not be resolved.
      fail("Reshape layer '{}': dimension {} is {}", layer.name(), i, d);
    } else {
      out.push_back(d);
    }
  }
  out.insert(out.end(), in.begin() + axis + num, in.end());
  const int64_t total = product(in), known = a.elements(out, fmt::format("Reshape layer '{}'", layer.name()));
  if (infer >= 0) {
    if (known == 0 || total % known != 0)
      fail("Reshape layer '{}': {} elements do not fill the shape {}", layer.name(), total, shape_text(out));
    out[static_cast<size_t>(infer)] = total / known;
  }
  // Catches shapes without an inferred dimension, whose element count has not been compared with
  // the input's so far.
  if (product(out) != total)
    fail("Reshape layer '{}': the input of shape {} does not take the shape {}", layer.name(), shape_text(in),
         shape_text(out));
  const std::string node = a.layer_node(layer);
  const std::string shape =
      a.constant(node, pname("Reshape", 0), {static_cast<int64_t>(out.size())}, std::vector<int64_t>(out));
  a.emit(c2oNode(layer, node, "Reshape", {x.name, shape}, a.tops(layer), {in}, {out}));
}

void permute(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const size_t r = x.shape.size();
  std::vector<int64_t> perm;
  for (uint32_t o : layer.permute_param().order()) {
    if (o >= r || std::find(perm.begin(), perm.end(), o) != perm.end())
      fail("Permute layer '{}': the order names axis {} {}", layer.name(), o, o >= r ? "beyond the input" : "twice");
    perm.push_back(o);
  }
  // Axes that the order leaves out follow in ascending order, as the operator needs a full
  // permutation: {0, 2} at rank 4 becomes {0, 2, 1, 3}.
  for (size_t i = 0; i < r; ++i)
    if (std::find(perm.begin(), perm.end(), static_cast<int64_t>(i)) == perm.end())
      perm.push_back(static_cast<int64_t>(i));
  CaffeShape out;
  // Output dimension i is the input dimension named by perm[i], so [1, 3, 4, 5] under {0, 2, 3, 1}
  // gives [1, 4, 5, 3].
  for (int64_t p : perm) out.push_back(x.shape[static_cast<size_t>(p)]);
  const std::string node = a.layer_node(layer);
  a.emit(c2oNode(layer, node, "Transpose", {x.name}, a.tops(layer), {x.shape}, {out}, AttrMap{{"perm", ints(perm)}}));
}

void slice(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const caffe::SliceParameter& P = layer.slice_param();
  // As in concat, the older slice_dim counts only when axis is not set.
  const int64_t raw = P.has_slice_dim() && !P.has_axis() ? int64_t{P.slice_dim()} : int64_t{P.axis()};
  const size_t axis = layer_axis(layer, raw, x.shape.size());
  const int64_t dim = x.shape[axis], tops = layer.top_size();
  if (tops == 0) fail("Slice layer '{}' has no top", layer.name());
  std::vector<int64_t> sizes;
  if (P.slice_point_size() > 0) {
    if (P.slice_point_size() != tops - 1)
      fail("Slice layer '{}': {} slice points for {} tops", layer.name(), P.slice_point_size(), tops);
    int64_t prev = 0;
    for (uint32_t point : P.slice_point()) {
      // Points must rise strictly and stay inside the dimension, which leaves no piece empty. The
      // points 2 and 5 on a size of 10 give the pieces 2, 3 and 5, the last one from the remainder
      // after the loop.
      if (point <= prev || point >= dim)
        fail("Slice layer '{}': slice point {} lies outside ({}, {})", layer.name(), point, prev, dim);
      sizes.push_back(point - prev);
      prev = point;
    }
    sizes.push_back(dim - prev);
  } else {
    if (dim % tops != 0) fail("Slice layer '{}': {} tops do not split {} evenly", layer.name(), tops, dim);
    sizes.assign(static_cast<size_t>(tops), dim / tops);
  }
  ShapeList out;
  // Each piece has the input's shape except along the sliced axis.
  for (int64_t s : sizes) {
    out.push_back(x.shape);
    out.back()[axis] = s;
  }
  const std::string node = a.layer_node(layer);
  const std::string split = a.constant(node, pname("Split", 0), {tops}, sizes);
  a.emit(c2oNode(layer, node, "Split", {x.name, split}, a.tops(layer), {x.shape}, out,
                 AttrMap{{"axis", static_cast<int64_t>(axis)}}));
}

void flatten(Assembly& a, caffe::LayerParameter& layer) { direct(a, layer, Flatten::createFlatten); }
void softmax(Assembly& a, caffe::LayerParameter& layer) { direct(a, layer, Softmax::createSoftmax); }
// The output holds positions and not values, hence the int64 element type.
void argmax(Assembly& a, caffe::LayerParameter& layer) { direct(a, layer, ArgMax::createArgMax, 1, {kInt64}); }

void reverse(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  const CaffeShape& in = rank_at_least(layer, x, 2);
  const AttrMap dict = Reverse::getReverseAttri(layer);
  const int64_t time = dict.at("time_axis").as_int(), batch = dict.at("batch_axis").as_int();
  const std::string node = a.layer_node(layer);
  // Each batch entry gets the full length of the time axis, so the whole axis is reversed. An
  // input of [10, 4, 8] with time axis 0 and batch axis 1 needs the lengths [10, 10, 10, 10].
  const std::string lens = a.constant(
      node, pname("Reverse", 0), {in[static_cast<size_t>(batch)]},
      std::vector<int64_t>(static_cast<size_t>(in[static_cast<size_t>(batch)]), in[static_cast<size_t>(time)]));
  a.emit(Reverse::createReverse(layer, node, {x.name, lens}, a.tops(layer), {in}));
}

void roi_pooling(Assembly& a, caffe::LayerParameter& layer) { direct(a, layer, ROIPooling::createROIPooling, 2); }

void resize(Assembly& a, caffe::LayerParameter& layer) {
  const Tensor x = a.bottom(layer, 0);
  rank_of(layer, x, 4);
  const Resize::ResizeShape shape = Resize::getResizeOutShape(layer, {x.shape});
  const std::string node = a.layer_node(layer);
  // Inputs are told apart by position: data, region, scales, sizes. The region has no values here
  // but must hold its place.
  Names inputs{x.name, a.constant(node, pname("Resize", 0), {0}, std::vector<float>{})};
  if (shape.flag == "sizes") {
    // Fills the place of the scales, so that the sizes land in the fourth position. A Resize takes
    // either scales or sizes, and the other branch ends its list after the scales.
    inputs.push_back("");
    inputs.push_back(a.constant(node, pname("Resize", 2), {4}, std::vector<int64_t>(shape.output_shape[0])));
  } else {
    const std::vector<double>& s = shape.scale_param->at(0);
    inputs.push_back(a.constant(node, pname("Resize", 1), {4}, std::vector<float>(s.begin(), s.end())));
  }
  a.emit(Resize::createResize(layer, node, inputs, a.tops(layer), {x.shape}));
}

// A type without parameters whose one converter takes the layer as it comes.
template <C2oNode (*Create)(const caffe::LayerParameter&, const std::string&, const Names&, const Names&,
                            const ShapeList&)>
void simple(Assembly& a, caffe::LayerParameter& layer) {
  // The converter is a template argument and not a parameter, so each instance is a plain function
  // with the signature the table below stores.
  direct(a, layer, Create);
}

// OpenCV reads a height/width pair only when both are given; Caffe takes the other as 0.
template <class P>
bool lone_pair(const P& p) {
  // Comparing the two flags is true exactly when one of the pair is given: a kernel_h without a
  // kernel_w differs, while both or neither do not.
  const auto lone = [](bool h, bool w) { return h != w; };
  return lone(p.has_pad_h(), p.has_pad_w()) || lone(p.has_stride_h(), p.has_stride_w()) ||
         lone(p.has_kernel_h(), p.has_kernel_w());
}
bool conv_differs(const caffe::LayerParameter& l) { return lone_pair(l.convolution_param()); }
bool pool_differs(const caffe::LayerParameter& l) { return lone_pair(l.pooling_param()); }
// OpenCV's transposed convolution leaves out the dilation.
bool deconv_differs(const caffe::LayerParameter& l) {
  // An absent dilation gives an empty list and counts as no difference, as does an explicit 1.
  const auto& d = l.convolution_param().dilation();
  return conv_differs(l) || std::any_of(d.begin(), d.end(), [](uint32_t v) { return v != 1; });
}

// Types in name order. OpenCV 4.6 reads and runs each type marked so (with the parameters
// the Caffe schema names); the retyped "uxLRN" is an LRN layer to OpenCV and "MaxUnpool" a
// two-input Upsample layer, which it does not know.
const LayerKind kKinds[] = {
    {"ArgMax", argmax, false},
    {"BNLL", simple<BNLL::createBNLL>, true},
    {"BatchNorm", batch_norm, true},
    {"Clip", clip, false},
    {"Concat", concat, true},
    {"Convolution", convolution, true, conv_differs},
    {"Crop", crop, true},
    {"Deconvolution", deconvolution, true, deconv_differs},
    {"Div", div, false},
    {"Dropout", simple<Dropout::createDropout>, true},
    {"Eltwise", eltwise, true},
    {"Flatten", flatten, true},
    {"HardSigmoid", simple<HardSigmoid::createHardSigmoid>, false},
    {"HardSwishHK", simple<uxActivation::createActivation>, false},
    {"Identity", simple<Identity::createIdentity>, true},
    {"InnerProduct", inner_product, true},
    {"Input", input_layer, true},
    {"LRN", lrn, true},
    {"MatrixMultiplication", matmul, false},
    {"MaxUnpool", max_unpool, false},
    {"Mul", mul, false},
    {"Normalize", normalize, true},
    {"PReLU", prelu, true},
    {"Permute", permute, true},
    {"Pooling", pooling, true, pool_differs},
    {"Power", power, true},
    {"ROIPooling", roi_pooling, true},
    {"ReLU", simple<ReLU::createRelu>, true},
    {"ReduceL2", simple<ReduceL2::createReduceL2>, false},
    {"Reshape", reshape, true},
    {"Resize", resize, false},
    {"Reverse", reverse, false},
    {"Scale", scale, true},
    {"Sigmoid", simple<Sigmoid::createSigmoid>, true},
    {"Slice", slice, true},
    {"Softmax", softmax, true},
    {"Split", split_layer, true},
    {"TanH", simple<TanH::createTanH>, true},
    {"Upsample", resize, false},
    {"uxLRN", ux_lrn, true},
};

}  // namespace

std::span<const LayerKind> layer_kinds() { return kKinds; }

bool runs_in_opencv(const LayerKind& kind, const caffe::LayerParameter& layer) {
  // The table's mark holds for the type as a whole, and opencv_differs can withdraw it for a
  // single layer because of its parameters. A row without that function has no exceptions.
  return kind.by_opencv && !(kind.opencv_differs && kind.opencv_differs(layer));
}

const LayerKind* find_kind(std::string_view type) {
  // Names must match exactly, including case: "TanH" is found and "Tanh" is not. The returned
  // pointer leads into the static table and stays valid; a type that is not listed gives null,
  // which the caller has to test.
  for (const LayerKind& k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}

}  // namespace vexa::c2o
