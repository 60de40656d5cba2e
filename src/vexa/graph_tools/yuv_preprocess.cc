// The YUV input block: checks of every entry, the five nodes and their constants, the
// channel width, the graph input replacement with descriptions and records, and the report.
#include "vexa/graph_tools/yuv_preprocess.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <source_location>
#include <utility>

#include <fmt/format.h>

#include "support/array.h"
#include "support/onnx_node.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/input_record.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace yuv {

int64_t Up_to_til(double channel_in) {
  const double q = std::floor(channel_in / 16);
  double r = std::fmod(channel_in, 16);
  if (r < 0) r += 16;  // the remainder takes the divisor's sign
  return static_cast<int64_t>((q + (r != 0 ? 1 : 0)) * 16);
}

namespace {
constexpr size_t kStrlen = 20;  // width of a report cell
}  // namespace

std::string _fpad(std::string_view a) {
  if (a.size() > kStrlen - 3) return std::string(a.substr(0, kStrlen - 3)) + "...";
  return std::string(a) + std::string(kStrlen - a.size(), ' ');
}

std::string _translate(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return " " + _fpad(a) + " " + _fpad(b) + " " + _fpad(c) + " " + _fpad(d);
}

ChannelWidth channel_width(const IRGraph& ir, const Shape& i_shape, std::vector<const onnx::NodeProto*> next_layers,
                           std::string_view rgb_in_name) {
  if (i_shape.size() != 4) fail("The YUV input block needs a shape [N, C, H, W], not {}", repr(i_shape));
  const int64_t N = i_shape[0], C = i_shape[1], H = i_shape[2], W = i_shape[3];
  if (N <= 0 || H <= 0 || W <= 0)
    fail("The YUV input block needs a positive batch, height and width, not {}", repr(i_shape));
  constexpr double T = TILING_HW;
  auto U = Up_to_til;
  // n * c * H / T * W / T, evaluated left to right: a tiled tensor of c channels.
  auto tiled = [&](int64_t n_c) { return static_cast<double>(n_c * H) / T * W / T; };

  const int64_t basic_cout = 3 * TILING_HW * TILING_HW;
  int64_t real_cout = basic_cout;
  bool optimize_mem_use = false;

  // The consumers' 4-D outputs, channels raised to multiples of 16; through a single
  // conversion node, those of its consumers.
  if (next_layers.size() == 1 && next_layers[0]->op_type() == "uxDtypeCast")
    next_layers = ir.next_nodes(*next_layers[0]);
  int64_t M = 0;
  for (const onnx::NodeProto* node : next_layers)
    for (const std::string& t : node->output()) {
      if (t.empty()) continue;  // a left-out optional output
      const std::optional<DimList> dims = ir.get_shape(t);
      if (!dims) fail(logged, "The shape of '{}', an output of '{}', is unknown!", t, node->name());
      if (dims->size() != 4) continue;
      const Shape s = int_dims(*dims, t);
      M += s[0] * U(static_cast<double>(s[1])) * s[2] * s[3];
    }

  // The block up to the Concat: the planes, the two tiling outputs, the Concat output.
  double total_peak = static_cast<double>(N * C * H * W) / 2;
  total_peak += tiled(N * U(T * T));
  total_peak += tiled(N * U(T * T / 2));
  const double yuv_use = tiled(N * U(T * T * 1.5));
  double available_for_reuse = total_peak;
  total_peak += yuv_use;
  const double available_ward = total_peak;

  double before_c16_rgb_use = tiled(N * U(static_cast<double>(basic_cout)));
  if (before_c16_rgb_use > available_for_reuse) {
    available_for_reuse = total_peak;
    total_peak += before_c16_rgb_use;
  } else if (available_for_reuse + yuv_use < static_cast<double>(M)) {
    // Widen the conversion output to take the memory the block frees anyway.
    real_cout = U((static_cast<double>(M) - available_for_reuse - yuv_use) / (H / T) / (W / T));
    while (static_cast<double>(N * real_cout) * (H / T) * (W / T) < available_for_reuse)
      real_cout = U(static_cast<double>(real_cout + 1));
    before_c16_rgb_use = static_cast<double>(N * real_cout) * (H / T) * (W / T);
    available_for_reuse = total_peak;
    total_peak += before_c16_rgb_use;
  }

  const int64_t c16_rgb_use = N * U(3) * H * W;
  if (static_cast<double>(c16_rgb_use) > available_for_reuse) {
    available_for_reuse = total_peak;
    total_peak += static_cast<double>(c16_rgb_use);
  } else {
    available_for_reuse = total_peak - static_cast<double>(c16_rgb_use);
    optimize_mem_use = true;
  }

  if (available_for_reuse < static_cast<double>(M)) {
    const double full_rgb_use = static_cast<double>(M) - available_ward;
    real_cout = U(full_rgb_use / (H / T) / (W / T));
    if (real_cout > basic_cout) {
      const double defualt_peak = optimize_mem_use ? total_peak + static_cast<double>(M) - available_for_reuse
                                                   : total_peak + static_cast<double>(M);
      const int64_t new_peak = 2 * M;
      if (static_cast<double>(new_peak) <= defualt_peak)
        VEXALog::d(fmt::format("For optimize memory reuse, {} use channel {} instead of {}",
                               std::string(rgb_in_name) + "yuv2rgb", real_cout, basic_cout));
      else
        real_cout = basic_cout;
    }
    if (real_cout <= basic_cout) real_cout = basic_cout;
  }
  return {basic_cout, real_cout};
}

}  // namespace yuv

namespace {

using yuv::TILING_HW;

constexpr std::string_view kCast = "uxDtypeCast";

// BT.601 limited range: colour i (red, green, blue) from Y, U, V, and its offset.
constexpr float BT601_l_weight[3][3] = {
    {1.1640000343322754f, 0.0f, 1.5959999561309814f},
    {1.1640000343322754f, -0.3919999897480011f, -0.8130000233650208f},
    {1.1640000343322754f, 2.0169999599456787f, 0.0f},
};
constexpr float BT601_l_bias[3] = {-222.9119873046875f, 135.61599731445313f, -276.79998779296875f};
constexpr std::string_view CONVERT_MATRIC_NAME = "BT601_l";

// One input's front end, checked.
struct Entry {
  int64_t in_index = 0;  // the input's position (its record's idx)
  YuvFmt fmt = YuvFmt::nv12;
  std::string rgb_in_name;                       // X
  Shape i_shape;                                 // [1, 3, H, W]
  std::vector<Shape> set_shapes;                 // X's shape in each shape set of the graph (none: no sets)
  int32_t elem_type = 0;                         // ONNX element type of X
  bool swap = false;                             // the record's rgb2bgr is true
  std::optional<std::vector<double>> mean, std;  // this input's first three values when configured
  yuv::ChannelWidth width;
};

// The first three of the front end's values (`key`: "mean_values" or "std_values" for the
// messages), none when none are configured.
std::optional<std::vector<double>> channel_values(const std::optional<std::vector<double>>& values,
                                                  std::string_view key, const Entry& e) {
  if (!values) return std::nullopt;
  if (values->size() < 3)
    fail(logged, "The {} has no three values for the input '{}' at position {}!", key, e.rgb_in_name, e.in_index);
  return std::vector<double>(values->begin(), values->begin() + 3);
}

Map& attrs_of(Map& inputs_meta) {
  auto it = inputs_meta.find("attrs");
  if (it == inputs_meta.end() || !it->second.is_map()) fail(logged, "inputs_meta has no 'attrs' map!");
  return it->second.as_map();
}

void check_descriptions(Map& inputs_meta, const std::string& x) {
  Map& attrs = attrs_of(inputs_meta);
  for (const auto& [name, rec] : attrs) {
    if (!rec.is_map() || rec.as_map().find("is_output") == rec.as_map().end() ||
        rec.as_map().find("idx") == rec.as_map().end() || !rec.as_map().at("idx").is_int())
      fail(logged, "inputs_meta['attrs']['{}'] has no integer 'idx' or no 'is_output'!", name);
  }
  if (attrs.find(x) == attrs.end()) fail(logged, "inputs_meta['attrs'] has no entry of the input '{}'!", x);
}

void need_record(const QuantTab& quant_tab, const std::string& t, const onnx::NodeProto& by, const std::string& x,
                 bool dtype) {
  auto it = quant_tab.find(t);
  if (it == quant_tab.end() || (dtype && !has_key(it->second, qkey::dtype)))
    fail(logged, "quant_tab has no record{} of '{}', which the input '{}' reaches through '{}'!",
         dtype ? " with a dtype" : "", t, x, by.name());
}

// The records the consumers' adaptation reads: a conversion consumer's output and X when
// the conversion has readers, another consumer's output with its dtype.
void check_records(const IRGraph& ir, const QuantTab& quant_tab, const std::string& x) {
  for (const onnx::NodeProto* nl : ir.next_nodes(x)) {
    if (nl->output_size() == 0 || nl->output(0).empty())
      fail(logged, "The node '{}' that reads the input '{}' has no output!", nl->name(), x);
    if (nl->op_type() == kCast) {
      if (ir.next_nodes(*nl).empty()) continue;
      need_record(quant_tab, x, *nl, x, false);
      need_record(quant_tab, nl->output(0), *nl, x, false);
    } else {
      need_record(quant_tab, nl->output(0), *nl, x, true);
    }
  }
}

// Every front end of the records, checked against the graph, the descriptions and the table
// before anything is edited.
std::vector<Entry> checked_entries(const IRGraph& ir, const QuantTab& quant_tab, Map& inputs_meta) {
  std::vector<Entry> out;
  for (const std::string& x : described_inputs(inputs_meta)) {
    const Map& rec = attrs_of(inputs_meta).at(x).as_map();
    const std::optional<YuvFront> front = yuv_front(rec, x);
    if (!front) continue;
    Entry e;
    e.in_index = rec.at("idx").as_int();
    e.fmt = front->fmt;
    e.rgb_in_name = x;
    if (std::find(ir.inputs.begin(), ir.inputs.end(), x) == ir.inputs.end())
      fail(logged, "The input '{}' of inputs_yuv_fmt '{}' is no input of the model: its inputs are {}!", x,
           enum_text(e.fmt), repr(Value(List(ir.inputs.begin(), ir.inputs.end()))));

    // The block's output is [1, 3, 4 * (H / 4), 4 * (W / 4)]: only such an input keeps the
    // shape its consumers read, in every shape set.
    const auto fits = [](const std::optional<DimList>& dims) {
      return dims && dims->size() == 4 && all_values(*dims) && (*dims)[0].value() == 1 && (*dims)[1].value() == 3 &&
             (*dims)[2].value() > 0 && (*dims)[2].value() % TILING_HW == 0 && (*dims)[3].value() > 0 &&
             (*dims)[3].value() % TILING_HW == 0;
    };
    const std::optional<DimList> dims = ir.get_shape(x);
    const ShapeSets* sets = nullptr;
    if (ir.dynamic_shapes)
      if (const auto it = ir.dynamic_shapes->find(x); it != ir.dynamic_shapes->end()) sets = &it->second;
    const std::optional<DimList>* unfit = fits(dims) ? nullptr : &dims;
    if (sets)
      for (const std::optional<DimList>& set : *sets)
        if (!unfit && !fits(set)) unfit = &set;
    if (unfit)
      fail(logged,
           "The input '{}' of shape {}{} can not take a YUV input: it must be [1, 3, H, W] with H and W multiples of "
           "{}!",
           x, *unfit ? dims_str(**unfit) : std::string("None"), unfit == &dims ? "" : " (a set of dynamic_input)",
           TILING_HW);
    e.i_shape = int_dims(*dims, x);
    if (sets)
      for (const std::optional<DimList>& set : *sets) e.set_shapes.push_back(int_dims(*set, x));
    const std::optional<DType> dtype = ir.get_dtype(x);
    if (!dtype) fail(logged, "The element type of the input '{}' is unknown!", x);
    e.elem_type = to_tensor_type(*dtype);

    // The colour order every path takes from the record: any true value swaps.
    const auto rgb2bgr = rec.find("rgb2bgr");
    if (rgb2bgr == rec.end()) fail(logged, "inputs_meta['attrs']['{}'] has no 'rgb2bgr'!", x);
    e.swap = rgb2bgr->second.truthy();
    e.std = channel_values(front->std, "std_values", e);
    e.mean = channel_values(front->mean, "mean_values", e);
    if (e.std)
      for (size_t i = 0; i < 3; ++i)
        if ((*e.std)[i] == 0)
          fail(logged, "The std_values[{}][{}] of the input '{}' is 0: the YUV input block can not divide by it!",
               e.in_index, i, x);

    check_descriptions(inputs_meta, x);
    check_records(ir, quant_tab, x);
    e.width = yuv::channel_width(ir, e.i_shape, ir.next_nodes(x), x);
    out.push_back(std::move(e));
  }
  return out;
}

// ---- the block ------------------------------------------------------------------------

onnx::NodeProto make_node(std::string_view op_type, const std::vector<std::string>& inputs, const std::string& output,
                          const std::string& name) {
  onnx::NodeProto n;
  n.set_op_type(std::string(op_type));
  for (const std::string& i : inputs) n.add_input(i);
  n.add_output(output);
  n.set_name(name);
  return n;
}

// Conv / ConvTranspose attributes in the given order; group 1 and zero pads always.
void conv_attrs(onnx::NodeProto& n, const std::vector<std::pair<std::string, std::vector<int64_t>>>& ints) {
  for (const auto& [key, v] : ints) set_attr_ints(n, key, v);
  set_attr_ints(n, "pads", {0, 0, 0, 0});
  set_attr_int(n, "group", 1);
}

onnx::ValueInfoProto value_info(const std::string& name, int32_t elem_type, const Shape& shape) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  vi.mutable_type()->mutable_tensor_type()->set_elem_type(elem_type);
  inf_shape_set(vi, shape);
  return vi;
}

Array zeros(Shape shape) {
  Array a(DType::float32, std::move(shape));
  for (float& v : a.mutable_values<float>()) v = 0;
  return a;
}

// What one entry adds: the new inputs' value infos, the nodes in insertion order, the
// tensors that take the int8 pixel record, and the constant inputs (node position in
// `ops`, input index) that take a record of their own.
struct Block {
  Shape y_shape, uv_shape;
  onnx::ValueInfoProto y_tensor, uv_tensor;
  std::vector<onnx::NodeProto> ops;
  std::vector<std::string> tensor_need_qtable;
  std::vector<std::pair<size_t, int>> const_tensor_need_qtable;
  std::string concat;  // the Concat's output, which the conversion reads
};

// The two planes, their tiling convolutions and the Concat: channel 4i + j of the Concat is
// the luma at row i, column j of a 4x4 block; channel 16 + 4i + 2p + q the chroma row i,
// pair p, U for q = 0 and V for q = 1 (NV21 reverses each stored pair in the weights).
void add_tiling(IRGraph& ir, const Entry& e, Block& b) {
  const std::string& x = e.rgb_in_name;
  const int64_t H = e.i_shape[2], W = e.i_shape[3];
  const std::string y_name = tensor_name_join(ir, x, "_y_channel"), uv_name = tensor_name_join(ir, x, "_uv_channel");
  b.y_shape = {1, 1, H, W};
  b.uv_shape = {1, 1, H / 2, W};
  b.y_tensor = value_info(y_name, e.elem_type, b.y_shape);
  b.uv_tensor = value_info(uv_name, e.elem_type, b.uv_shape);
  b.tensor_need_qtable = {y_name, uv_name};

  const std::string y_conv = tensor_name_join(ir, y_name, "_tiling");
  Array weight = zeros({TILING_HW * TILING_HW, 1, TILING_HW, TILING_HW});
  for (int64_t k = 0; k < TILING_HW * TILING_HW; ++k) weight.mutable_data<float>()[k * TILING_HW * TILING_HW + k] = 1;
  const std::string y_weight = tensor_name_join(ir, y_conv, "_w");
  ir.set_const(y_weight, weight);
  onnx::NodeProto conv_0 = make_node("Conv", {y_name, y_weight}, y_conv, y_conv);
  conv_attrs(conv_0,
             {{"kernel_shape", {TILING_HW, TILING_HW}}, {"dilations", {1, 1}}, {"strides", {TILING_HW, TILING_HW}}});
  b.const_tensor_need_qtable.emplace_back(b.ops.size(), 1);
  b.tensor_need_qtable.push_back(y_conv);
  b.ops.push_back(std::move(conv_0));

  const std::string uv_conv = tensor_name_join(ir, uv_name, "_tiling");
  const int64_t uv_ch = TILING_HW / 2 * TILING_HW;
  weight = zeros({uv_ch, 1, TILING_HW / 2, TILING_HW});
  for (int64_t k = 0; k < uv_ch; ++k) {
    const int64_t at = e.fmt == YuvFmt::nv21 ? k ^ 1 : k;  // NV21: V, U pairs
    weight.mutable_data<float>()[k * uv_ch + at] = 1;
  }
  const std::string uv_weight = tensor_name_join(ir, uv_conv, "_w");
  ir.set_const(uv_weight, weight);
  onnx::NodeProto conv_1 = make_node("Conv", {uv_name, uv_weight}, uv_conv, uv_conv);
  conv_attrs(
      conv_1,
      {{"kernel_shape", {TILING_HW / 2, TILING_HW}}, {"dilations", {1, 1}}, {"strides", {TILING_HW / 2, TILING_HW}}});
  b.const_tensor_need_qtable.emplace_back(b.ops.size(), 1);
  b.tensor_need_qtable.push_back(uv_conv);
  b.ops.push_back(std::move(conv_1));

  const std::string concat_name = tensor_name_join(ir, x, "_yuv_concat");
  b.concat = concat_name;
  onnx::NodeProto concat = make_node("Concat", {y_conv, uv_conv}, concat_name, concat_name);
  set_attr_int(concat, "axis", 1);
  b.tensor_need_qtable.push_back(concat_name);
  b.ops.push_back(std::move(concat));
}

// The BT.601 convolution (channel 16i + 4j + k: colour i of the pixel at row j, column k of
// the block) and the inverse tiling that writes X, reversing the colour order and applying
// 1 / std and -mean / std per output channel.
void add_conversion(IRGraph& ir, const Entry& e, Block& b) {
  const std::string& x = e.rgb_in_name;
  const int64_t real_cout = e.width.real_cout, basic_cout = e.width.basic_cout;
  const int64_t T = TILING_HW, in_ch = 3 * T * (T / 2);  // 24

  const std::string yuv2rgb_conv = tensor_name_join(ir, x, "yuv2rgb");
  std::string weight_name = tensor_name_join(ir, yuv2rgb_conv, fmt::format("_w{}", CONVERT_MATRIC_NAME));
  std::string bias_name = tensor_name_join(ir, yuv2rgb_conv, fmt::format("_b{}", CONVERT_MATRIC_NAME));
  Array weight = zeros({real_cout, in_ch, 1, 1});
  Array bias = zeros({real_cout});
  float* w = weight.mutable_data<float>();
  float* bi = bias.mutable_data<float>();
  for (int64_t i = 0; i < 3; ++i)
    for (int64_t j = 0; j < T; ++j)
      for (int64_t k = 0; k < T; ++k) {
        const int64_t o = i * T * T + j * T + k;
        const int64_t m = 16 + 2 * (2 * (j / 2) + k / 2);  // the U of the pair that covers the pixel
        w[o * in_ch + j * T + k] = BT601_l_weight[i][0];
        w[o * in_ch + m] = BT601_l_weight[i][1];
        w[o * in_ch + m + 1] = BT601_l_weight[i][2];
        bi[o] = BT601_l_bias[i];
      }
  ir.set_const(weight_name, weight);
  ir.set_const(bias_name, bias);
  onnx::NodeProto conv_2 = make_node("Conv", {b.concat, weight_name, bias_name}, yuv2rgb_conv, yuv2rgb_conv);
  conv_attrs(conv_2, {{"kernel_shape", {1, 1}}, {"dilations", {1, 1}}, {"strides", {1, 1}}});
  b.const_tensor_need_qtable.emplace_back(b.ops.size(), 1);
  b.const_tensor_need_qtable.emplace_back(b.ops.size(), 2);
  b.tensor_need_qtable.push_back(yuv2rgb_conv);
  b.ops.push_back(std::move(conv_2));

  const std::string deconv_name = tensor_name_join(ir, yuv2rgb_conv, "_inverse_tile");
  weight = zeros({real_cout, 3, T, T});
  w = weight.mutable_data<float>();
  for (int64_t o = 0; o < basic_cout; ++o) {
    const int64_t colour = o / (T * T), c = e.swap ? 2 - colour : colour;
    w[o * 3 * T * T + c * T * T + o % (T * T)] = 1;
  }
  bias = zeros({3});
  bi = bias.mutable_data<float>();
  for (int64_t i = 0; i < 3; ++i) {
    if (e.std) {
      const double s = (*e.std)[i];
      const float sf = static_cast<float>(s);  // the float32 division of the weight slice
      for (int64_t o = 0; o < real_cout; ++o)
        for (int64_t p = 0; p < T * T; ++p) w[o * 3 * T * T + i * T * T + p] /= sf;
      if (e.mean) bi[i] = static_cast<float>(-(*e.mean)[i] / s);
    } else if (e.mean) {
      bi[i] = static_cast<float>(-(*e.mean)[i]);
    }
  }
  weight_name = tensor_name_join(ir, x, "_std");
  bias_name = tensor_name_join(ir, x, "_mean_div_by_std");
  ir.set_const(weight_name, weight);
  ir.set_const(bias_name, bias);
  onnx::NodeProto deconv = make_node("ConvTranspose", {yuv2rgb_conv, weight_name, bias_name}, x, deconv_name);
  conv_attrs(deconv, {{"dilations", {1, 1}}, {"strides", {T, T}}, {"kernel_shape", {T, T}}});
  b.const_tensor_need_qtable.emplace_back(b.ops.size(), 1);
  b.const_tensor_need_qtable.emplace_back(b.ops.size(), 2);
  b.ops.push_back(std::move(deconv));
}

// ---- wiring, descriptions and records --------------------------------------------------

// The pixel record of the block's tensors: int8 codes q standing for q + 128.
QuantRecord pixel_record(const std::string& name) {
  QuantRecord r;
  set_text(r, qkey::name, name);
  set_text(r, qkey::dtype, "int8");
  set_text(r, qkey::qmethod, qval::layer);
  set_text(r, qkey::qtype, qval::asym);
  set_reals(r, qkey::min, {0.0});
  set_reals(r, qkey::max, {255.0});
  set_reals(r, qkey::scale, {1.0});
  set_ints(r, qkey::zero_point, {-128});
  set_reals(r, qkey::ori_min, {0.0});
  set_reals(r, qkey::ori_max, {255.0});
  return r;
}

QuantRecord const_record(const std::string& name, int const_index, const ConstRange& range) {
  QuantRecord r;
  set_text(r, qkey::name, name);
  set_text(r, qkey::dtype, const_index <= 1 ? "int8" : "int32");
  set_text(r, qkey::qmethod, qval::layer);
  set_text(r, qkey::qtype, qval::asym);
  set_reals(r, qkey::min, range.min);
  set_reals(r, qkey::max, range.max);
  set_reals(r, qkey::scale, {});
  set_ints(r, qkey::zero_point, {});
  set_reals(r, qkey::ori_min, range.min);
  set_reals(r, qkey::ori_max, range.max);
  return r;
}

QuantRecord float16_record(const std::string& name) {
  QuantRecord r;
  set_text(r, qkey::name, name);
  set_text(r, qkey::dtype, "float16");
  set_text(r, qkey::qmethod, "");
  for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point, qkey::ori_min, qkey::ori_max})
    set_value(r, key, List{});
  return r;
}

Map input_description(int64_t idx, const Shape& shape) {
  Map m;
  m.insert_or_assign("idx", idx);
  m.insert_or_assign("shape", Value(int_list(shape)));
  m.insert_or_assign("layout", "nchw");
  m.insert_or_assign("is_output", false);
  m.insert_or_assign("range", Value(List{int64_t{0}, int64_t{1}}));
  m.insert_or_assign("dtype", "float32");
  m.insert_or_assign("mean", Value(real_list({0.0})));
  m.insert_or_assign("std", Value(real_list({1.0})));
  m.insert_or_assign("rgb2bgr", false);
  return m;
}

// X's graph input becomes the luma input at its place, the chroma input right after it; in a
// graph of shape sets the planes take each set's picture size.
void replace_graph_input(IRGraph& ir, const Entry& e, const Block& b) {
  if (!e.set_shapes.empty()) {
    ShapeSets y, uv;
    for (const Shape& s : e.set_shapes) {
      y.emplace_back(to_dims({1, 1, s[2], s[3]}));
      uv.emplace_back(to_dims({1, 1, s[2] / 2, s[3]}));
    }
    ir.dynamic_shapes->insert_or_assign(b.y_tensor.name(), std::move(y));
    ir.dynamic_shapes->insert_or_assign(b.uv_tensor.name(), std::move(uv));
  }
  auto* list = ir.graph().mutable_input();
  for (int i = 0; i < list->size(); ++i) {
    if (list->Get(i).name() != e.rgb_in_name) continue;
    *list->Mutable(i) = b.y_tensor;
    *list->Add() = b.uv_tensor;
    for (int j = list->size() - 1; j > i + 1; --j) list->SwapElements(j, j - 1);
    return;
  }
}

void describe_inputs(Map& inputs_meta, const std::string& x, const Block& b) {
  Map& attrs = attrs_of(inputs_meta);
  const int64_t rgb_idx = attrs.at(x).as_map().at("idx").as_int();
  for (auto& [name, rec] : attrs) {
    Map& r = rec.as_map();
    const Value& is_output = r.at("is_output");
    if (is_output.is_bool() && is_output.as_bool()) continue;  // outputs keep their numbering
    Value& idx = r.at("idx");
    if (idx.as_int() > rgb_idx) idx = idx.as_int() + 1;
  }
  attrs.insert_or_assign(b.y_tensor.name(), Value(input_description(rgb_idx, b.y_shape)));
  attrs.insert_or_assign(b.uv_tensor.name(), Value(input_description(rgb_idx + 1, b.uv_shape)));
  attrs.erase(x);
}

// X is no graph input any more and the block applies its mean and std: a requantisation mode
// that folds them into the input's codes would apply them a second time.
void drop_input_normalisation(QuantTab& quant_tab, const std::string& x) {
  auto it = quant_tab.find(x);
  if (it == quant_tab.end()) return;
  QuantRecord& rec = it->second;
  if (!text_is(rec, qkey::qmode, qval::fuse_mean_std) && !text_is(rec, qkey::qmode, qval::use_mean_std)) return;
  for (const std::string& key : rec.keys())
    if (key.starts_with(qkey::qmode)) erase_key(rec, key);
}

// The consumers of X: a conversion node that followed the replaced input is bypassed (its
// readers read X in every slot that named its output, X takes its record); consumers that
// do not compute in int8 share one int8-to-float16 conversion X + "_fp".
std::vector<onnx::NodeProto*> adapt_consumers(IRGraph& ir, QuantTab& quant_tab, QuantTab& temp, const std::string& x) {
  std::vector<onnx::NodeProto*> remove_ops;
  const std::string fp = tensor_name_join(ir, x, "_fp", &quant_tab);
  bool fp_inserted = false;
  for (onnx::NodeProto* nl : ir.next_nodes(x)) {
    if (nl->op_type() == kCast) {
      const std::string nl_outname = nl->output(0);
      const std::vector<onnx::NodeProto*> readers = ir.next_nodes(*nl);
      for (onnx::NodeProto* r : readers)
        for (int k = 0; k < r->input_size(); ++k)
          if (r->input(k) == nl_outname) r->set_input(k, x);
      if (readers.empty()) continue;  // kept, and X's record with it
      const QuantRecord from = quant_tab.at(nl_outname);
      QuantRecord& rec = quant_tab.at(x);
      for (const auto& [key, v] : from) rec.insert_or_assign(key, v);
      set_text(rec, qkey::name, x);
      remove_ops.push_back(nl);
      continue;
    }
    if (get_text(quant_tab.at(nl->output(0)), qkey::dtype) == "int8") continue;
    if (!fp_inserted) {
      onnx::NodeProto cast = make_node(kCast, {x}, fp, fp);
      auto* a = cast.add_attribute();
      a->set_name("i_dtype");
      a->set_type(onnx::AttributeProto::STRING);
      a->set_s("int8");
      a = cast.add_attribute();
      a->set_name("o_dtype");
      a->set_type(onnx::AttributeProto::STRING);
      a->set_s("float16");
      ir.insert_nodes({cast});
      fp_inserted = true;
    }
    for (int k = 0; k < nl->input_size(); ++k)
      if (nl->input(k) == x) {
        nl->set_input(k, fp);
        break;
      }
    temp.insert_or_assign(fp, float16_record(fp));
  }
  return remove_ops;
}

void insert_block(IRGraph& ir, QuantTab& quant_tab, Map& inputs_meta, const Entry& e, const Block& b,
                  const YuvQuantMath& qmath) {
  const std::string& x = e.rgb_in_name;
  replace_graph_input(ir, e, b);
  ir.insert_nodes(b.ops);
  ir.rebuild();
  describe_inputs(inputs_meta, x, b);

  QuantTab temp;
  for (const std::string& t : b.tensor_need_qtable) temp.insert_or_assign(t, pixel_record(t));
  for (const auto& [op, const_index] : b.const_tensor_need_qtable) {
    const onnx::NodeProto& node = b.ops[op];
    const std::string& const_name = node.input(const_index);
    const ConstRange range = qmath.get_const_min_max(ir, node, const_name, qval::layer, std::nullopt);
    QuantRecord& rec = temp.insert_or_assign(const_name, const_record(const_name, const_index, range)).first->second;
    qmath.cal_scale_zp(ir, rec);
    if (const_index > 1) qmath.cal_bias(ir, node, temp);
  }

  drop_input_normalisation(quant_tab, x);
  const std::vector<onnx::NodeProto*> remove_ops = adapt_consumers(ir, quant_tab, temp, x);
  ir.remove_nodes(remove_ops);
  ir.rebuild();
  for (auto& [name, rec] : temp) quant_tab.insert_or_assign(name, std::move(rec));
}

}  // namespace

bool is_yuv_conversion(const onnx::NodeProto& node) {
  // The block names the conversion's weight after it, with the matrix's name.
  return node.op_type() == "Conv" && node.input_size() >= 2 &&
         node.input(1).find(fmt::format("_w{}", CONVERT_MATRIC_NAME)) != std::string::npos;
}

void insert_yuv_preprocess(IRGraph& ir, QuantTab& quant_tab, Map& inputs_meta, const YuvQuantMath& qmath) {
  const std::source_location here = std::source_location::current();
  if (!yuv_configured(inputs_meta)) return;
  const std::vector<std::string> _origin_inputs = ir.inputs;
  std::vector<std::optional<DimList>> _origin_shape;
  for (const std::string& name : _origin_inputs) _origin_shape.push_back(ir.get_shape(name));

  const auto entries = checked_entries(ir, quant_tab, inputs_meta);
  if (entries.empty()) return;  // no input takes YUV: nothing changed
  for (const Entry& e : entries) {
    Block b;
    add_tiling(ir, e, b);
    add_conversion(ir, e, b);
    insert_block(ir, quant_tab, inputs_meta, e, b, qmath);
  }

  auto shape_text = [](const std::optional<DimList>& s) { return s ? dims_str(*s) : std::string("None"); };
  VEXALog::w("After insert yuv2rgb block. Model input info has changed.", true, false, here);
  VEXALog::w(yuv::_translate("Origin Input", "Shape", "New Input", "Shape"), true, false, here);
  for (size_t p = 0; p < ir.inputs.size(); ++p) {
    const std::string& _new = ir.inputs[p];
    const bool had = p < _origin_inputs.size();
    const std::string _ori = had ? _origin_inputs[p] : std::string();
    const std::string _ori_shape = had ? shape_text(_origin_shape[p]) : std::string();
    VEXALog::w(yuv::_translate(_ori, _ori_shape, _new, shape_text(ir.get_shape(_new))), true, false, here);
  }
}

}  // namespace vexa
