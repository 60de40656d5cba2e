// The YUV input block: the channel width, the block's names, constants and numbers (against
// the BT.601 formula and OpenCV's NV12/NV21 conversion), the new inputs' descriptions and
// records, the consumers' adaptation, the report and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/picture.h"
#include "../common/quant_record.h"
#include "../common/run_graph.h"
#include "../common/yuv_planes.h"
#include "support/onnx_node.h"
#include "vexa/graph_tools/yuv_preprocess.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/qat_import/preprocess_entry.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/input_record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {
namespace {

using namespace test;
using yuv::Up_to_til;

// ---- fixtures -------------------------------------------------------------------------

Map input_entry(int64_t idx, const Shape& shape) {
  // These nine keys, in this order, are also what the test of the new entries expects for the
  // planes. The mean of 0 and std of 1 stand for an input with no normalisation.
  return Map{{"idx", idx},
             {"shape", Value(int_list(shape))},
             {"layout", "nchw"},
             {"is_output", false},
             {"range", Value(List{int64_t{0}, int64_t{255}})},
             {"dtype", "float32"},
             {"mean", Value(real_list({0, 0, 0}))},
             {"std", Value(real_list({1, 1, 1}))},
             {"rgb2bgr", false}};
}

// The configured per-input list's numbers at `idx`, as the load puts them into a front end.
std::optional<std::vector<double>> configured(const Value& per_input, size_t idx) {
  // Nullopt covers four cases: no list at all, a list too short for this input, an entry that is
  // no list, and an empty entry. The count isn't checked here, so two means get through and are
  // refused later by insert_yuv_preprocess.
  if (!per_input.is_list() || idx >= per_input.as_list().size() || !per_input.as_list()[idx].is_list() ||
      per_input.as_list()[idx].as_list().empty())
    return std::nullopt;
  std::vector<double> out;
  for (const Value& v : per_input.as_list()[idx].as_list()) out.push_back(v.as_number());
  return out;
}

// A graph with an int8 record of every tensor that is no constant, a description of every
// input and output, the formats `fmts` and the configuration's other keys of the block.
struct Net {
  // The graph, the records and the descriptions below are the three arguments of
  // insert_yuv_preprocess, which edits them in place.
  std::unique_ptr<IRGraph> ir;
  QuantTab tab;
  // Holds one map under "attrs", keyed by tensor name, for inputs and outputs together.
  Map meta;
  // One entry per graph input by position. Nullopt leaves that input as it is, and a list shorter
  // than the inputs leaves the rest as they are.
  std::vector<std::optional<YuvFmt>> fmts;
  // Read by describe() only. The block sees these values through the input records, so a change
  // after describe() has no effect.
  Map args;
  // The formats and the configuration's keys go into the input records by position, as the
  // load puts them there (no key without formats).
  void describe() {
    // With no formats the records get no kYuvKey at all. That differs from a list holding nullopt,
    // which writes the key with an empty front end.
    if (fmts.empty()) return;
    for (auto& [name, rec] : meta.at("attrs").as_map()) {
      Map& r = rec.as_map();
      // Any truthy mark counts as an output here, including the integer 1, so such an entry gets
      // no front end.
      if (r.at("is_output").truthy()) continue;
      // The position comes from the record's idx and not from the order of the map, because
      // formats, means, stds and swap flags are all listed by input position.
      const auto idx = static_cast<size_t>(r.at("idx").as_int());
      const Value& rgb = args.at("quant_img_RGB2BGR");
      // A plain false, or a list too short for this input, means no swap. The list's own value is
      // passed on unchanged, so an integer 1 stays an integer for the block to interpret.
      r.insert_or_assign("rgb2bgr", rgb.is_list() && idx < rgb.as_list().size() ? rgb.as_list()[idx] : Value(false));
      std::optional<YuvFront> front;
      if (idx < fmts.size() && fmts[idx])
        front = YuvFront{*fmts[idx], configured(args.at("mean_values"), idx), configured(args.at("std_values"), idx)};
      // Written for inputs without a format too, once any formats are configured.
      r.insert_or_assign(std::string(kYuvKey), yuv_entry(front));
    }
  }
  // Through the build's entry, which hands the three arguments to the body.
  void insert() {
    // Must come first, since the formats reach the block only through the records. It also
    // rewrites rgb2bgr and the front end on each call, so a test that edits those has to call
    // describe() itself and then the function directly.
    describe();
    insert_yuv_preprocess(*ir, tab, meta);
  }
};

using Fmts = std::vector<std::optional<YuvFmt>>;

Net net(const ModelBuilder& b, Fmts fmts = {YuvFmt::nv12}) {
  // Installed before the graph is built, because some models here hold uxDtypeCast nodes, which
  // are not standard ONNX operators.
  install_op_extension_hooks();
  Net n;
  n.ir = b.ir();
  // The record maps 0 to 6 onto the int8 codes: with scale 6/255 and zero point -128, code -128 is
  // 0 and code 127 is 255 * 6/255 = 6. Constants get no record, so those found later for the
  // block's weights come from the insertion.
  for (const auto& [name, op] : n.ir->operands)
    if (!n.ir->is_const(name))
      n.tab.insert_or_assign(
          name,
          quant_record(name,
                       {.min = Doubles{0}, .max = Doubles{6}, .scale = Doubles{6.0 / 255}, .zero_point = Ints{-128}}));
  Map attrs;
  int64_t i = 0;
  for (const std::string& in : n.ir->inputs)
    attrs.insert_or_assign(in, Value(input_entry(i++, int_dims(*n.ir->get_shape(in), in))));
  // Outputs count from 0 again, so an input and an output may share an idx. Only is_output tells
  // them apart.
  i = 0;
  for (const std::string& out : n.ir->outputs)
    attrs.insert_or_assign(out, Value(Map{{"idx", i++}, {"is_output", true}}));
  n.meta = Map{{"attrs", Value(attrs)}};
  n.fmts = std::move(fmts);
  // The defaults mean no swap, no mean and no std. Tests replace single keys before insert().
  n.args = Map{{"quant_img_RGB2BGR", false}, {"mean_values", Value()}, {"std_values", Value()}};
  return n;
}

// x [1, 3, h, w] -> Relu -> out
ModelBuilder relu_model(const std::string& x = "data", int64_t h = 8, int64_t w = 8) {
  // The height and width must be multiples of 4 for the block to be accepted. The refusal tests
  // build their own models for other shapes.
  ModelBuilder b(13);
  b.input(x, std::vector<int64_t>{1, 3, h, w}).node("Relu", {x}, {"out"}, "relu").output("out");
  return b;
}

// x -> Conv (cout 1x1 filters, stride) -> name
void conv_consumer(ModelBuilder& b, const std::string& x, int64_t cin, const std::string& name, int64_t cout,
                   int64_t stride) {
  // A 1x1 kernel keeps the output size simple: [1, 3, 224, 224] with 32 filters and stride 2 gives
  // [1, 32, 112, 112]. The width tests rely on these sizes.
  b.init(name + "_w", random_array({cout, cin, 1, 1}, 7));
  b.node("Conv", {x, name + "_w"}, {name}, name, {attr("strides", std::vector<int64_t>{stride, stride})});
  b.output(name);
}

// The block's output X for the given planes (X added to the graph's outputs).
Array block_output(const IRGraph& ir, const Array& y, const Array& uv, const std::string& x = "data") {
  // A copy of the model, so that the extra output goes into the session alone and the graph under
  // test keeps its own outputs.
  onnx::ModelProto m = ir.model;
  *m.mutable_graph()->add_output() = vinfo(x, std::nullopt);
  // X is no longer an input after the insertion but the result of the block, so it can be asked
  // for by its old name while the two planes are fed.
  return graph_session(ir, m).run({{x + "_y_channel", y}, {x + "_uv_channel", uv}}, {x})[0];
}

// Rows are red, green and blue, columns Y, U and V.
constexpr float kM[3][3] = {{1.164f, 0.0f, 1.596f}, {1.164f, -0.392f, -0.813f}, {1.164f, 2.017f, 0.0f}};
// The offsets fold in the black level 16 and the chroma centre 128. For red, -1.164 * 16 - 1.596 *
// 128 = -222.912. For green, -18.624 + (0.392 + 0.813) * 128 = 135.616.
constexpr float kB[3] = {-222.9119873046875f, 135.616f, -276.8f};

// The conversion unclamped: colour i of (Y, U, V).
double bt601(int i, double y, double u, double v) { return kM[i][0] * y + kM[i][1] * u + kM[i][2] * v + kB[i]; }

// ---- Up_to_til and the channel width ----------------------------------------------------

TEST(UpToTil, RaisesToTheNextMultipleOf16) {
  // Rounding goes up, not to the nearest multiple: 3 gives 16, and 17 gives 32. Exact multiples
  // stay. Negative values also go up, so -5.5 gives 0 while -16 remains -16.
  const std::vector<std::pair<double, int64_t>> cases = {{0, 0},       {3, 16},      {16, 16},   {17, 32},
                                                         {49, 64},     {8.0, 16},    {24.0, 32}, {40.0, 48},
                                                         {184.0, 192}, {936.0, 944}, {-5.5, 0},  {-16, -16}};
  for (const auto& [x, want] : cases) EXPECT_EQ(Up_to_til(x), want) << x;
}

// The defaults describe a block that isn't widened: 48 channels, which is 3 colours times the 16
// pixels of a 4x4 tile, and no message.
struct WidthCase {
  std::string name;
  Shape i_shape;
  std::vector<std::pair<int64_t, int64_t>> convs;  // per consumer: filters, stride
  bool through_cast = false;                       // the consumers read a single uxDtypeCast
  bool cast_beside = false;                        // a uxDtypeCast reads the input beside them
  int64_t real_cout = 48;
  bool message = false;
};

// The size of the consumers' outputs decides how far the conversion is widened. For [1, 64, 224,
// 224] that is 3211264, less 275968 for the block, over the 56 * 56 = 3136 tiles: 936.0, raised to
// 944.
TEST(ChannelWidth, EstimatesTheMemoryOfTheBlockAndOfTheConsumers) {
  const std::vector<WidthCase> cases = {
      {"no consumer", {1, 3, 224, 224}, {}},
      {"consumer output [1, 16, 112, 112]: M below the block", {1, 3, 224, 224}, {{16, 2}}},
      {"worked example: [1, 32, 112, 112] widens to 64", {1, 3, 224, 224}, {{32, 2}}, false, false, 64},
      {"[1, 64, 224, 224] widens to 944", {1, 3, 224, 224}, {{64, 1}}, false, false, 944},
      {"[1, 8, 224, 224] on one channel: 192 with the message", {1, 1, 224, 224}, {{8, 1}}, false, false, 192, true},
      {"[1, 32, 224, 224] on one channel: 448 goes back to 48", {1, 1, 224, 224}, {{32, 1}}},
      {"two consumers [1, 16, 240, 320]", {1, 3, 480, 640}, {{16, 2}, {16, 2}}, false, false, 64},
      {"one consumer [1, 32, 240, 320]", {1, 3, 480, 640}, {{32, 2}}, false, false, 64},
      {"a single uxDtypeCast counts its consumers", {1, 3, 224, 224}, {{32, 2}}, true, false, 64},
      // The cast's own output [1, 3, 224, 224] counts 802816 beside the 200704 of
      // [1, 16, 112, 112]: (1003520 - 275968) / 3136 = 232.0, raised to 240.
      {"a uxDtypeCast beside another consumer counts itself", {1, 3, 224, 224}, {{16, 2}}, false, true, 240},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(13);
    b.input("data", c.i_shape);
    std::string src = "data";
    if (c.through_cast || c.cast_beside) {
      b.node("uxDtypeCast", {"data"}, {"data_c"}, "cast", {attr("i_dtype", "int8"), attr("o_dtype", "float16")});
      // The consumers now hang off the cast, which becomes the only reader of the input. The
      // estimate must look past it, so the expected width equals that of the same consumer without
      // a cast.
      if (c.through_cast) src = "data_c";
      // Here the convolutions keep reading the input itself. The cast's result becomes a graph
      // output so that the node has a use.
      if (c.cast_beside) b.output("data_c");
    }
    for (size_t k = 0; k < c.convs.size(); ++k)
      conv_consumer(b, src, c.i_shape[1], "conv" + std::to_string(k), c.convs[k].first, c.convs[k].second);
    install_op_extension_hooks();
    auto ir = b.ir();
    // Starts recording after the graph is built, so the list holds only what channel_width logs.
    LogRecorder log;
    const yuv::ChannelWidth w = yuv::channel_width(*ir, c.i_shape, std::as_const(*ir).next_nodes("data"), "data");
    // The basic width stays 48 in each case, including the ones with a one-channel input. Only
    // real_cout moves.
    EXPECT_EQ(w.basic_cout, 48);
    EXPECT_EQ(w.real_cout, c.real_cout);
    // Widening alone isn't enough for the message: the cases that go to 64, 240 and 944 expect an
    // empty log.
    const Strings want_debug =
        c.message ? Strings{"For optimize memory reuse, datayuv2rgb use channel 192 instead of 48"} : Strings{};
    EXPECT_EQ(log.messages(), want_debug);
  }
}

// The two Reshapes yield [1, 3, 50176] and [3, 50176]. Neither has four dimensions, so they are
// left out of the estimate and the width stays at 48.
TEST(ChannelWidth, ConsumerOutputsOfOtherRanksAddNothing) {
  ModelBuilder b(13);
  b.input("data", std::vector<int64_t>{1, 3, 224, 224});
  b.init("shape3", int64s({1, 3, -1}));
  b.node("Reshape", {"data", "shape3"}, {"r3"}, "r3").output("r3");
  b.init("shape2", int64s({3, -1}));
  b.node("Reshape", {"data", "shape2"}, {"r2"}, "r2").output("r2");
  auto ir = b.ir();
  EXPECT_EQ(yuv::channel_width(*ir, {1, 3, 224, 224}, std::as_const(*ir).next_nodes("data"), "data").real_cout, 48);
}

// ---- the block: names, shapes, constants ----------------------------------------------------

// The Relu's output [1, 3, 480, 640] widens the conversion: (4915200 - 1689600) / 19200 =
// 168.0, raised to 176 channels, of which 48 to 175 are zero.
TEST(YuvBlock, NamesShapesAndConstantsOfTheBlock) {
  for (YuvFmt fmt : {YuvFmt::nv12, YuvFmt::nv21}) {
    SCOPED_TRACE(enum_text(fmt));
    Net n = net(relu_model("data", 480, 640), {fmt});
    n.insert();
    const IRGraph& ir = *n.ir;
    EXPECT_EQ(ir.inputs, (Names{"data_y_channel", "data_uv_channel"}));
    // Luma is tiled 4x4 into 16 channels. The chroma plane has half the height but the full width,
    // since U and V alternate along a row, so its 2x4 tiles give 8 channels. Both land on the same
    // 120x160 grid, which is what lets the Concat join them into 24.
    const std::vector<std::pair<std::string, Ints>> shapes = {{"data_y_channel", {1, 1, 480, 640}},
                                                              {"data_uv_channel", {1, 1, 240, 640}},
                                                              {"data_y_channel_tiling", {1, 16, 120, 160}},
                                                              {"data_uv_channel_tiling", {1, 8, 120, 160}},
                                                              {"data_yuv_concat", {1, 24, 120, 160}},
                                                              {"datayuv2rgb", {1, 176, 120, 160}},
                                                              {"data", {1, 3, 480, 640}},
                                                              {"data_y_channel_tiling_w", {16, 1, 4, 4}},
                                                              {"data_uv_channel_tiling_w", {8, 1, 2, 4}},
                                                              {"datayuv2rgb_wBT601_l", {176, 24, 1, 1}},
                                                              {"datayuv2rgb_bBT601_l", {176}},
                                                              {"data_std", {176, 3, 4, 4}},
                                                              {"data_mean_div_by_std", {3}}};
    for (const auto& [name, want] : shapes) {
      // The shapes are looked up by tensor name, so this also proves that the nodes and constants
      // carry exactly these names.
      const std::optional<DimList> s = ir.get_shape(name);
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(int_dims(*s, name), want) << name;
    }
    EXPECT_EQ(ir.get_dtype("data_y_channel"), DType::float32);

    struct NodeWant {
      std::string name, op;
      Names inputs;
      std::string output;
      std::vector<std::pair<std::string, Ints>> ints;
    };
    // The last node writes to "data", the name of the old input. The Relu therefore keeps reading
    // the same tensor name and needs no edit.
    const std::vector<NodeWant> nodes = {
        {"data_y_channel_tiling",
         "Conv",
         {"data_y_channel", "data_y_channel_tiling_w"},
         "data_y_channel_tiling",
         {{"kernel_shape", {4, 4}}, {"dilations", {1, 1}}, {"strides", {4, 4}}, {"pads", {0, 0, 0, 0}}}},
        {"data_uv_channel_tiling",
         "Conv",
         {"data_uv_channel", "data_uv_channel_tiling_w"},
         "data_uv_channel_tiling",
         {{"kernel_shape", {2, 4}}, {"dilations", {1, 1}}, {"strides", {2, 4}}, {"pads", {0, 0, 0, 0}}}},
        {"data_yuv_concat", "Concat", {"data_y_channel_tiling", "data_uv_channel_tiling"}, "data_yuv_concat", {}},
        {"datayuv2rgb",
         "Conv",
         {"data_yuv_concat", "datayuv2rgb_wBT601_l", "datayuv2rgb_bBT601_l"},
         "datayuv2rgb",
         {{"kernel_shape", {1, 1}}, {"dilations", {1, 1}}, {"strides", {1, 1}}, {"pads", {0, 0, 0, 0}}}},
        {"datayuv2rgb_inverse_tile",
         "ConvTranspose",
         {"datayuv2rgb", "data_std", "data_mean_div_by_std"},
         "data",
         {{"dilations", {1, 1}}, {"strides", {4, 4}}, {"kernel_shape", {4, 4}}, {"pads", {0, 0, 0, 0}}}},
    };
    for (const NodeWant& want : nodes) {
      SCOPED_TRACE(want.name);
      const onnx::NodeProto& node = node_of(ir, want.name);
      EXPECT_EQ(node.op_type(), want.op);
      EXPECT_EQ(inputs_of(node), want.inputs);
      EXPECT_EQ(Names(node.output().begin(), node.output().end()), Names{want.output});
      // The attribute names are collected in node order and compared as a list, so an extra, a
      // missing or a moved attribute fails.
      Names attr_names;
      for (const auto& a : node.attribute()) attr_names.push_back(a.name());
      Names want_names;
      for (const auto& [key, v] : want.ints) {
        want_names.push_back(key);
        EXPECT_EQ(attr_ints(node, key), v) << key;
      }
      if (want.op == "Concat") {
        EXPECT_EQ(attr_names, Names{"axis"});
        EXPECT_EQ(attr_int(node, "axis"), 1);
      } else {
        // The convolutions carry `group` as their last attribute, after the ones in the table. The
        // order in which it is appended here matters.
        want_names.push_back("group");
        EXPECT_EQ(attr_names, want_names);
        EXPECT_EQ(attr_int(node, "group"), 1);
      }
    }

    // Tiling weights: [k][0][i][j] is 1 when k = 4i + j (NV21: 4i + (j xor 1)).
    const std::vector<float> luma = ir.get_const("data_y_channel_tiling_w")->to_vector<float>();
    // NV21 stores V before U. Flipping the lowest bit of the column, so that channel 0 reads
    // column 1 and channel 1 reads column 0, puts the pair back in U, V order. The conversion
    // weights are therefore the same for both formats.
    const std::vector<float> chroma = ir.get_const("data_uv_channel_tiling_w")->to_vector<float>();
    for (int k = 0; k < 16; ++k)
      for (int p = 0; p < 16; ++p) EXPECT_EQ(luma[k * 16 + p], k == p ? 1.0f : 0.0f);
    const bool nv21 = fmt == YuvFmt::nv21;
    for (int k = 0; k < 8; ++k)
      for (int p = 0; p < 8; ++p) EXPECT_EQ(chroma[k * 8 + p], (nv21 ? (k ^ 1) : k) == p ? 1.0f : 0.0f);

    // The conversion: exact float32 values, row 16i + 4j + k reads the pixel's luma and the
    // U and V of its chroma pair.
    const std::vector<float> w = ir.get_const("datayuv2rgb_wBT601_l")->to_vector<float>();
    const std::vector<float> bias = ir.get_const("datayuv2rgb_bBT601_l")->to_vector<float>();
    // Written out to float32 precision, because the comparison below is exact and a weight
    // computed along another path could differ in the last bit.
    const float exact_w[3][3] = {{1.1640000343322754f, 0.0f, 1.5959999561309814f},
                                 {1.1640000343322754f, -0.3919999897480011f, -0.8130000233650208f},
                                 {1.1640000343322754f, 2.0169999599456787f, 0.0f}};
    const float exact_b[3] = {-222.9119873046875f, 135.61599731445313f, -276.79998779296875f};
    // The red offset is one float step nearer to zero than the float closest to -222.912.
    // Replacing the constant by the rounded decimal would break the exact match.
    EXPECT_EQ(exact_b[0], std::nextafter(-222.912f, 0.0f));
    for (int o = 0; o < 176; ++o) {
      // Example: o = 27 is colour 1, row 2, column 3 of the tile. Its luma channel is 4 * 2 + 3 =
      // 11. Its chroma pair is row 1, pair 1, so m = 16 + 2 * (2 + 1) = 22 for U, and 23 holds V.
      const int i = o / 16, j = o % 16 / 4, k = o % 4, m = 16 + 2 * (2 * (j / 2) + k / 2);
      for (int c = 0; c < 24; ++c) {
        // The test for o >= 48 has to come first. At o = 175 the colour index i is 10, far past
        // the three rows of exact_w.
        const float want = o >= 48          ? 0.0f
                           : c == 4 * j + k ? exact_w[i][0]
                           : c == m         ? exact_w[i][1]
                           : c == m + 1     ? exact_w[i][2]
                                            : 0.0f;
        EXPECT_EQ(w[o * 24 + c], want) << o << " " << c;
      }
      // The same guard as above keeps i within exact_b, and the padding channels must get no
      // offset either.
      EXPECT_EQ(bias[o], o < 48 ? exact_b[i] : 0.0f) << o;
    }
    // The inverse tiling: [16i + 4j + k, i, j, k] is 1, the bias 0 without mean and std.
    const std::vector<float> d = ir.get_const("data_std")->to_vector<float>();
    // Each row has 3 * 4 * 4 = 48 weights, one per colour and tile position. Rows from 48 on have
    // no matching p and so must be wholly zero, which drops the widened channels from the result.
    for (int o = 0; o < 176; ++o)
      for (int p = 0; p < 48; ++p) EXPECT_EQ(d[o * 48 + p], o == p ? 1.0f : 0.0f);
    EXPECT_EQ(ir.get_const("data_mean_div_by_std")->to_vector<float>(), Floats({0, 0, 0}));
  }
}

// ---- numbers --------------------------------------------------------------------------------

TEST(YuvBlock, PicturePlanesGiveTheFormulaAndOpenCvsConversion) {
  // Unequal sides make a swap of height and width show, and both are multiples of 4.
  const int h = 48, w = 64;
  cv::Mat rgb;
  // The picture is turned to RGB first, as the planes are made from RGB and the block without a
  // swap gives RGB.
  cv::cvtColor(picture(h, w, 5), rgb, cv::COLOR_BGR2RGB);
  const Planes p = i420(rgb);
  for (bool nv21 : {false, true}) {
    SCOPED_TRACE(nv21 ? "nv21" : "nv12");
    Net n = net(relu_model("data", h, w), {nv21 ? YuvFmt::nv21 : YuvFmt::nv12});
    n.insert();
    // The same picture is interleaved in the order of the format under test, so both formats must
    // give the same colours.
    const Array out = block_output(*n.ir, plane(p.y), plane(interleaved(p, nv21)));
    ASSERT_EQ(out.shape(), (Shape{1, 3, h, w}));
    const cv::Mat cv_rgb = semi_planar_rgb(p, nv21);
    const float* o = out.data<float>();
    int64_t compared = 0;
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
          // The block's output is laid out by channel, then row, then column, while the OpenCV
          // picture below keeps the three colours of a pixel together.
          const double got = o[(c * h + r) * w + x];
          // One U and one V serve each 2x2 group of pixels, hence the halved coordinates.
          const double want =
              bt601(c, p.y.at<uint8_t>(r, x), p.u.at<uint8_t>(r / 2, x / 2), p.v.at<uint8_t>(r / 2, x / 2));
          // The tolerance is relative but never falls below 2e-4, so values near zero aren't held
          // to an impossible precision.
          ASSERT_NEAR(got, want, 2e-4 * std::max(1.0, std::abs(want))) << c << " " << r << " " << x;
          const int cv_v = cv_rgb.at<cv::Vec3b>(r, x)[c];
          if (cv_v < 1 || cv_v > 254) continue;  // OpenCV clamps there
          ++compared;
          // OpenCV returns whole numbers, so a difference of up to one step is allowed here. The
          // formula above is the stricter check.
          ASSERT_NEAR(got, cv_v, 1.0) << c << " " << r << " " << x;
        }
    // Skipping clamped pixels could leave little to compare. At least nine tenths of the 9216
    // values, that is more than 8294, have to take part.
    EXPECT_GT(compared, 3 * h * w * 9 / 10);
  }
}

// One colour fills the whole picture. `want` lists the three output channels in order, after any
// swap and normalisation.
struct PixelCase {
  std::string name;
  float y, u, v;
  Value mean, std, rgb2bgr;
  std::vector<double> want;
  double tol = 1e-3;
};

// The outer list runs over the inputs and holds one entry, so the numbers belong to the input at
// position 0.
List per_input(std::vector<double> v) { return List{Value(real_list(v))}; }

// For Y 100, U 150, V 200, red is 116.4 + 319.2 - 222.912 = 212.688. Mean 10 and std 2 make it
// 101.344. With the swap, channel 0 holds blue: (142.150 - 10) / 2 = 66.075. So mean and std
// follow the output channel, not the colour.
TEST(YuvBlock, PixelCasesWithMeanStdAndSwap) {
  const std::vector<PixelCase> cases = {
      {"plain", 100, 150, 200, Value(), Value(), false, {212.688, 30.616, 142.150}},
      {"mean and std", 100, 150, 200, per_input({10, 20, 30}), per_input({2, 4, 5}), false, {101.344, 2.654, 22.430}},
      {"mean, std and swap",
       100,
       150,
       200,
       per_input({10, 20, 30}),
       per_input({2, 4, 5}),
       List{true},
       {66.075, 2.654, 36.538}},
      {"mean only", 100, 150, 200, per_input({10, 20, 30}), Value(), false, {202.688, 10.616, 112.150}},
      {"std only", 100, 150, 200, Value(), per_input({2, 4, 5}), false, {106.344, 7.654, 28.430}},
      {"a swap flag of 1 swaps as True does",
       100,
       150,
       200,
       Value(),
       Value(),
       List{int64_t{1}},
       {142.150, 30.616, 212.688}},
      {"[False] does not swap", 100, 150, 200, Value(), Value(), List{false}, {212.688, 30.616, 142.150}},
      {"black", 16, 128, 128, Value(), Value(), false, {0, 0, 0}, 1e-4},
      {"white", 235, 128, 128, Value(), Value(), false, {254.916, 254.916, 254.916}},
      {"zeros, unclamped", 0, 0, 0, Value(), Value(), false, {-222.912, 135.616, -276.8}},
      {"255s, unclamped", 255, 255, 255, Value(), Value(), false, {480.888, 125.161, 534.355}},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A 4x4 picture is a single tile, the smallest size the block takes.
    Net n = net(relu_model("data", 4, 4));
    n.args.insert_or_assign("mean_values", c.mean);
    n.args.insert_or_assign("std_values", c.std);
    n.args.insert_or_assign("quant_img_RGB2BGR", c.rgb2bgr);
    n.insert();
    Array y(DType::float32, {1, 1, 4, 4}), uv(DType::float32, {1, 1, 2, 4});
    for (float& v : y.mutable_values<float>()) v = c.y;
    float* q = uv.mutable_data<float>();
    // Even columns hold U and odd columns V, the NV12 order that net() uses by default.
    for (int i = 0; i < 8; ++i) q[i] = i % 2 ? c.v : c.u;
    const Array out = block_output(*n.ir, y, uv);
    // The picture is uniform, so all 16 pixels must agree. A wrong tile position would not show
    // here, which the picture test covers.
    for (int ch = 0; ch < 3; ++ch)
      for (int i = 0; i < 16; ++i) ASSERT_NEAR(out.data<float>()[ch * 16 + i], c.want[ch], c.tol) << ch << " " << i;
  }
}

TEST(YuvBlock, TheSwapFollowsTheInputsPosition) {
  ModelBuilder b(13);
  b.input("a", std::vector<int64_t>{1, 3, 4, 4}).input("b", std::vector<int64_t>{1, 3, 4, 4});
  b.node("Add", {"a", "b"}, {"out"}, "add").output("out");
  Net n = net(b, {std::nullopt, YuvFmt::nv12});
  // The formats and flags are read at the same position: entry 1 belongs to `b`. Reading entry 0,
  // or counting only the converted inputs, would give false and no swap.
  n.args.insert_or_assign("quant_img_RGB2BGR", Value(List{false, true}));
  n.insert();
  // Weights are stored with 48 values per channel of the conversion, 16 for each output colour. So
  // row 0 at offset 32 links red to channel 2, and row 32 at offset 0 links blue to channel 0.
  const std::vector<float> d = n.ir->get_const("b_std")->to_vector<float>();
  EXPECT_EQ(d[0 * 48 + 2 * 16], 1.0f);  // red of the pixel (0, 0) goes to output channel 2
  EXPECT_EQ(d[32 * 48 + 0], 1.0f);      // blue to channel 0
  // Input `a` has no format and keeps both its name and its place before the new planes.
  EXPECT_EQ(n.ir->inputs, (Names{"a", "b_y_channel", "b_uv_channel"}));
}

// The widening serves memory reuse only and must not change a pixel. The same planes go through
// blocks of 48, 64 and 944 channels.
TEST(YuvBlock, WidthsGiveTheSameOutput) {
  const int64_t side = 224;
  cv::Mat rgb;
  cv::cvtColor(picture(side, side, 9), rgb, cv::COLOR_BGR2RGB);
  const Planes p = i420(rgb);
  const Array y = plane(p.y), uv = plane(interleaved(p, false));
  std::vector<Array> outs;
  for (const auto& [filters, stride, want] :
       std::vector<std::tuple<int64_t, int64_t, int64_t>>{{16, 2, 48}, {32, 2, 64}, {64, 1, 944}}) {
    SCOPED_TRACE(want);
    ModelBuilder b(13);
    b.input("data", std::vector<int64_t>{1, 3, side, side});
    conv_consumer(b, "data", 3, "conv", filters, stride);
    Net n = net(b);
    // Uneven means and stds are used so that the comparison covers the normalisation too, not only
    // the colour conversion.
    n.args.insert_or_assign("mean_values", Value(per_input({123.5, 116.25, 103.5})));
    n.args.insert_or_assign("std_values", Value(per_input({58.5, 57.0, 57.25})));
    n.insert();
    EXPECT_EQ(int_dims(*n.ir->get_shape("datayuv2rgb"), "w")[1], want);
    // The first dimension of the ConvTranspose weight must equal its input's channel count, so it
    // has to widen with the conversion.
    EXPECT_EQ(n.ir->get_const("data_std")->shape()[0], want);
    outs.push_back(block_output(*n.ir, y, uv));
  }
  // Both wider blocks are compared with the one of 48 channels, where no channel is padding.
  expect_close(outs[1], outs[0], 1e-5f);
  expect_close(outs[2], outs[0], 1e-5f);
}

// ---- descriptions and records ----------------------------------------------------------------

// a, b [1, 3, 4, 4] -> Add -> o
ModelBuilder two_inputs() {
  ModelBuilder b(13);
  b.input("A", std::vector<int64_t>{1, 3, 4, 4}).input("B", std::vector<int64_t>{1, 3, 4, 4});
  b.node("Add", {"A", "B"}, {"O"}, "add").output("O");
  return b;
}

// Fails the test by throwing if the name has no description, so the callers need no separate
// check.
int64_t idx_of(const Net& n, const std::string& name) {
  return n.meta.at("attrs").as_map().at(name).as_map().at("idx").as_int();
}

// Each converted input takes one more place, so the inputs behind it move up by one: B goes from 1
// to 2 when A is converted. With both converted, B's planes get 2 and 3. The output O is counted
// apart and stays at 0.
TEST(YuvInputs, DescriptionsAndGraphInputsMoveForTheNewInputs) {
  struct Case {
    std::string name;
    Fmts fmts;
    Names inputs;
    std::vector<std::pair<std::string, int64_t>> idx;
  };
  const std::vector<Case> cases = {
      {"A converted",
       {YuvFmt::nv12},
       {"A_y_channel", "A_uv_channel", "B"},
       {{"A_y_channel", 0}, {"A_uv_channel", 1}, {"B", 2}, {"O", 0}}},
      {"B converted",
       {std::nullopt, YuvFmt::nv21},
       {"A", "B_y_channel", "B_uv_channel"},
       {{"A", 0}, {"B_y_channel", 1}, {"B_uv_channel", 2}, {"O", 0}}},
      {"both converted",
       {YuvFmt::nv12, YuvFmt::nv21},
       {"A_y_channel", "A_uv_channel", "B_y_channel", "B_uv_channel"},
       {{"A_y_channel", 0}, {"A_uv_channel", 1}, {"B_y_channel", 2}, {"B_uv_channel", 3}, {"O", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net n = net(two_inputs(), c.fmts);
    n.insert();
    EXPECT_EQ(n.ir->inputs, c.inputs);
    const Map& attrs = n.meta.at("attrs").as_map();
    // The equal size proves that the entry of the converted input itself is gone, which looking up
    // the expected names would not show.
    EXPECT_EQ(attrs.size(), c.idx.size());
    for (const auto& [name, idx] : c.idx) EXPECT_EQ(idx_of(n, name), idx) << name;
  }

  // The new entries: nine keys in order, whatever X's entry held.
  Net n = net(two_inputs());
  n.meta.at("attrs").as_map().at("A").as_map().insert_or_assign("rgb2bgr", true);
  n.insert();
  const Map& y = n.meta.at("attrs").as_map().at("A_uv_channel").as_map();
  // The key order is part of the check. In the text below, mean and std have one value each
  // because a plane has one channel.
  EXPECT_EQ(y.keys(), (Names{"idx", "shape", "layout", "is_output", "range", "dtype", "mean", "std", "rgb2bgr"}));
  EXPECT_EQ(repr(Value(y)),
            "{'idx': 1, 'shape': [1, 1, 2, 4], 'layout': 'nchw', 'is_output': False, 'range': [0, 1], "
            "'dtype': 'float32', 'mean': [0.0], 'std': [1.0], 'rgb2bgr': False}");
  // A's entry is removed and the planes are appended at the end, so the map's order no longer
  // follows idx. Readers have to use idx for the position.
  EXPECT_EQ(n.meta.at("attrs").as_map().keys(), (Names{"B", "O", "A_y_channel", "A_uv_channel"}));
}

// A graph of shape sets: the planes take each set's picture, and every set's model infers with
// them (the largest set's first, as the graph's own shapes).
TEST(YuvInputs, ThePlanesTakeEachShapeSet) {
  Net n = net(relu_model("data", 12, 8));
  // The two sets have different heights and widths, with areas of 96 and 64, so the planes can't
  // simply be scaled from the graph's own shape.
  n.ir->update_dynamic_shapes(DynamicShapes{{"data", ShapeSets{DimList{1, 3, 12, 8}, DimList{1, 3, 4, 16}}}});
  n.insert();
  // Reads through each optional, so a shape set that could not be inferred must not occur here.
  const auto sets = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const std::optional<DimList>& s : n.ir->dynamic_shapes->at(name)) out.push_back(dims_str(*s));
    return out;
  };
  // The chroma height is halved for each set on its own: 12 becomes 6 and 4 becomes 2, while the
  // widths 8 and 16 stay.
  EXPECT_EQ(sets("data_y_channel"), (Names{"[1, 1, 12, 8]", "[1, 1, 4, 16]"}));
  EXPECT_EQ(sets("data_uv_channel"), (Names{"[1, 1, 6, 8]", "[1, 1, 2, 16]"}));
  // Called without new input shapes, this infers the sets again from the planes. `data` is now
  // computed inside the graph and must come back to its original shapes.
  n.ir->update_dynamic_shapes();
  EXPECT_EQ(sets("data"), (Names{"[1, 3, 12, 8]", "[1, 3, 4, 16]"}));
  EXPECT_EQ(sets("out"), (Names{"[1, 3, 12, 8]", "[1, 3, 4, 16]"}));
}

TEST(YuvInputs, AnOutputMarkOtherThanTrueCountsAsAnInput) {
  Net n = net(two_inputs());
  // The integer 1 is truthy, so describe() still skips this entry, but it is not the boolean true.
  // The insertion therefore treats O as an input when it renumbers.
  n.meta.at("attrs").as_map().at("O").as_map().insert_or_assign("is_output", int64_t{1});
  n.meta.at("attrs").as_map().at("O").as_map().insert_or_assign("idx", int64_t{1});
  n.insert();
  // O shares idx 1 with B here, and both lie behind the converted input, so both move to 2.
  EXPECT_EQ(idx_of(n, "O"), 2);
  EXPECT_EQ(idx_of(n, "B"), 2);
}

TEST(YuvRecords, PixelRecordsConstantRecordsAndBiases) {
  Net n = net(relu_model());
  // A record under one of the block's own names, and of another dtype. The insertion has to
  // replace it: the check below expects int8 for this tensor too.
  n.tab.insert_or_assign("data_yuv_concat", quant_record("data_yuv_concat", {.dtype = "int16"}));
  // Copied before the normalisation keys are added, so the later comparison shows that exactly
  // those keys are gone.
  const QuantRecord x_before = n.tab.at("data");
  QuantRecord& x = n.tab.at("data");
  set_text(x, qkey::qmode, qval::fuse_mean_std);
  set_reals(x, qkey::qmode_multipliers, {16384, 16384, 16384});
  set_ints(x, qkey::qmode_shifts, {14, 14, 14});
  set_reals(x, qkey::qmode_offsets, {-128, -128, -128});
  // Already counts the "data_yuv_concat" record added above, which is why the block adds 11
  // records and not 12.
  const size_t before = n.tab.size();
  n.insert();
  QuantTab& tab = n.tab;

  const Names pixel = {"data_y_channel",         "data_uv_channel", "data_y_channel_tiling",
                       "data_uv_channel_tiling", "data_yuv_concat", "datayuv2rgb"};
  // Scale 1 and zero point -128 make the codes plain pixel values: code q stands for q + 128, so
  // -128 to 127 covers 0 to 255 with no loss.
  for (const std::string& t : pixel)
    EXPECT_EQ(repr(Value(Map(tab.at(t)))),
              "{'name': '" + t +
                  "', 'dtype': 'int8', 'qmethod': 'layer', 'qtype': 'asym', 'min': [0.0], 'max': [255.0], "
                  "'scale': [1.0], 'zero_point': [-128], 'ori_min': [0.0], 'ori_max': [255.0]}");
  // Constants: layer ranges, int8 weights and int32 biases from the records of the node.
  const QuantRecord& luma = tab.at("data_y_channel_tiling_w");
  EXPECT_EQ(luma.keys(),
            (Names{"name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point", "ori_min", "ori_max"}));
  EXPECT_EQ(get_text(luma, qkey::dtype), "int8");
  EXPECT_EQ(get_reals(luma, qkey::ori_min), Doubles{0.0});
  EXPECT_EQ(get_reals(luma, qkey::ori_max), Doubles{1.0});
  // The weights are only 0 and 1, so the range 0 to 1 over 255 steps gives a scale of 1/255, and
  // the zero point -128 stands for 0.
  EXPECT_EQ(get_reals(luma, qkey::scale), Doubles{1.0 / 255});
  EXPECT_EQ(get_ints(luma, qkey::zero_point), Ints{-128});
  const QuantRecord& w = tab.at("datayuv2rgb_wBT601_l");
  // The range is taken from the stored float32 weights. The cast matters, since the double -0.813
  // is not equal to the nearest float.
  EXPECT_EQ(get_reals(w, qkey::ori_min), Doubles{static_cast<float>(-0.813)});
  EXPECT_EQ(get_reals(w, qkey::ori_max), Doubles{static_cast<float>(2.017)});
  // A bias is added to products of input and weight, so its scale must be the product of those two
  // scales, and its zero point must be 0. Each row names a bias with the weight and the input it
  // belongs to.
  for (const auto& [bias, weight, in] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"datayuv2rgb_bBT601_l", "datayuv2rgb_wBT601_l", "data_yuv_concat"},
           {"data_mean_div_by_std", "data_std", "datayuv2rgb"}}) {
    const QuantRecord& b = tab.at(bias);
    EXPECT_EQ(get_text(b, qkey::dtype), "int32") << bias;
    EXPECT_EQ(get_ints(b, qkey::zero_point), Ints{0}) << bias;
    // Asserted before the first element is read below.
    ASSERT_EQ(get_reals(b, qkey::scale).size(), 1u) << bias;
    EXPECT_DOUBLE_EQ(get_reals(b, qkey::scale)[0],
                     get_reals(tab.at(in), qkey::scale)[0] * get_reals(tab.at(weight), qkey::scale)[0])
        << bias;
  }
  // X keeps its record but for the input normalisation its codes folded in, which the block
  // now applies; only the block's records are new (no conversion for int8 readers).
  EXPECT_EQ(tab.at("data"), x_before);
  EXPECT_EQ(tab.size(), before + 11);  // 12 block names, one of which was there
  // The Relu's output has an int8 record, so X needs no float16 conversion.
  EXPECT_FALSE(tab.find("data_fp") != tab.end());
}

// ---- consumers ---------------------------------------------------------------------------------

TEST(YuvConsumers, AConversionNodeIsBypassedForAllItsReadersAndSlots) {
  // The cast is the only reader of the input. Its readers are moved to X itself and the node goes
  // away, so X has to take over the cast result's record.
  ModelBuilder b(13);
  b.input("data", std::vector<int64_t>{1, 3, 4, 4});
  b.node("uxDtypeCast", {"data"}, {"c"}, "cast", {attr("i_dtype", "int8"), attr("o_dtype", "float16")});
  b.node("Relu", {"c"}, {"r1"}, "relu1").output("r1");
  b.node("Add", {"c", "c"}, {"r2"}, "add").output("r2");
  Net n = net(b);
  // Differs from X's record in dtype, range, scale and zero point, so the check below can tell
  // which of the two records X ends up with.
  n.tab.insert_or_assign("c", quant_record("c", {.dtype = "int16",
                                                 .min = Doubles{-2},
                                                 .max = Doubles{2},
                                                 .scale = Doubles{4.0 / 65535},
                                                 .zero_point = Ints{0}}));
  n.tab.at("data").insert_or_assign("only_x", Value(true));
  // The expected record is a merge: the values of `c` win, the name becomes that of X, and a key
  // that only X had is kept.
  QuantRecord want = n.tab.at("c");
  set_text(want, qkey::name, "data");
  want.insert_or_assign("only_x", Value(true));
  n.insert();
  EXPECT_FALSE(find_node(*n.ir, "cast"));
  EXPECT_EQ(inputs_of(node_of(*n.ir, "relu1")), Names{"data"});
  // Both slots of the Add read `c`, so both must be renamed. Stopping at the first would leave an
  // input that nothing produces.
  EXPECT_EQ(inputs_of(node_of(*n.ir, "add")), (Names{"data", "data"}));
  EXPECT_EQ(n.tab.at("data"), want);
  // The Add counts once although it reads X in two slots.
  EXPECT_EQ(n.ir->next_nodes("data").size(), 2u);
}

// The cast's result is a graph output here. Bypassing the node would leave `c` with no producer,
// so the node and X's record have to stay as they were.
TEST(YuvConsumers, AConversionNodeWithoutReadersStays) {
  ModelBuilder b(13);
  b.input("data", std::vector<int64_t>{1, 3, 4, 4});
  b.node("uxDtypeCast", {"data"}, {"c"}, "cast", {attr("i_dtype", "int8"), attr("o_dtype", "float16")}).output("c");
  Net n = net(b);
  const QuantRecord x = n.tab.at("data");
  n.insert();
  EXPECT_TRUE(find_node(*n.ir, "cast"));
  EXPECT_EQ(n.tab.at("data"), x);
}

// What a reader computes in is taken from the record of its output: r1 is float16 and r2 is int16,
// so both need the conversion, while r3 keeps int8 and reads X directly.
TEST(YuvConsumers, ReadersThatDoNotComputeInInt8ShareOneFloat16Conversion) {
  ModelBuilder b(13);
  b.input("data", std::vector<int64_t>{1, 3, 4, 4});
  b.node("Relu", {"data"}, {"r1"}, "relu1").output("r1");
  b.node("Add", {"data", "data"}, {"r2"}, "add").output("r2");
  b.node("Sigmoid", {"data"}, {"r3"}, "sig").output("r3");
  Net n = net(b);
  n.tab.at("r1").insert_or_assign("dtype", "float16");
  n.tab.at("r2").insert_or_assign("dtype", "int16");
  n.insert();
  int casts = 0;
  for (const auto& node : n.ir->node())
    if (node.op_type() == "uxDtypeCast") {
      // Counted and not just looked up by name, since two readers need the conversion and must
      // share a single node.
      ++casts;
      EXPECT_EQ(node.name(), "data_fp");
      EXPECT_EQ(inputs_of(node), Names{"data"});
      EXPECT_EQ(Names(node.output().begin(), node.output().end()), Names{"data_fp"});
      EXPECT_EQ(attr_string(node, "i_dtype"), "int8");
      EXPECT_EQ(attr_string(node, "o_dtype"), "float16");
    }
  EXPECT_EQ(casts, 1);
  EXPECT_EQ(inputs_of(node_of(*n.ir, "relu1")), Names{"data_fp"});
  EXPECT_EQ(inputs_of(node_of(*n.ir, "add")), (Names{"data_fp", "data"}));  // the first slot only
  EXPECT_EQ(inputs_of(node_of(*n.ir, "sig")), Names{"data"});               // int8
  // A float16 tensor has no scale or range, so the number lists are empty. The record also has no
  // 'qtype' key, unlike the int8 ones.
  EXPECT_EQ(repr(Value(Map(n.tab.at("data_fp")))),
            "{'name': 'data_fp', 'dtype': 'float16', 'qmethod': '', 'min': [], 'max': [], 'scale': [], "
            "'zero_point': [], 'ori_min': [], 'ori_max': []}");
}

// ---- the report -------------------------------------------------------------------------------

TEST(YuvReport, CellsOf20Characters) {
  // A cell is 20 characters wide. The name of 17 characters is padded with three spaces, while the
  // one of 18 is cut to 17 and gets three dots, although it would have fitted.
  EXPECT_EQ(yuv::_fpad("images_uv_channel"), "images_uv_channel   ");
  EXPECT_EQ(yuv::_fpad("front_camera_image"), "front_camera_imag...");
  EXPECT_EQ(yuv::_fpad("[1, 3, 1080, 1920]"), "[1, 3, 1080, 1920...");
  EXPECT_EQ(yuv::_fpad(""), std::string(20, ' '));
  // Each of the four cells is led by a space, so a row is 4 * 21 = 84 characters long.
  EXPECT_EQ(yuv::_translate("Origin Input", "Shape", "New Input", "Shape"),
            " Origin Input" + std::string(8, ' ') + " Shape" + std::string(15, ' ') + " New Input" +
                std::string(11, ' ') + " Shape" + std::string(15, ' '));
}

// The left half lists the inputs before the insertion and the right half those after it. One
// converted input makes the right side one row longer, so the last row has blank cells on the
// left.
TEST(YuvReport, InputsBeforeAndAfter) {
  ModelBuilder b(13);
  b.input("images", std::vector<int64_t>{1, 3, 480, 640}).input("scale_factor", std::vector<int64_t>{1, 4});
  b.node("Relu", {"images"}, {"o1"}, "relu1").output("o1");
  b.node("Relu", {"scale_factor"}, {"o2"}, "relu2").output("o2");
  Net n = net(b);
  LogRecorder log;
  // The counter runs across the whole program, so only the difference taken after the insertion
  // means anything.
  const int64_t warned = VEXALog::n_warn();
  n.insert();
  const Strings want = {
      "insert_yuv_preprocess: After insert yuv2rgb block. Model input info has changed.",
      "insert_yuv_preprocess:  Origin Input         Shape                New Input            Shape               ",
      "insert_yuv_preprocess:  images               [1, 3, 480, 640]     images_y_channel     [1, 1, 480, 640]    ",
      "insert_yuv_preprocess:  scale_factor         [1, 4]               images_uv_channel    [1, 1, 240, 640]    ",
      "insert_yuv_preprocess:                                            scale_factor         [1, 4]              ",
  };
  EXPECT_EQ(log.warnings(), want);
  EXPECT_EQ(VEXALog::n_warn() - warned, 5);
  // The table rows are the 23 characters of the "insert_yuv_preprocess: " prefix plus the 84 of
  // the cells. The first line is the headline and is left out.
  for (size_t i = 1; i < want.size(); ++i) EXPECT_EQ(log.warnings()[i].size(), 23u + 84u);
}

// The formats are configured here, but the only entry is nullopt, so the records do carry the key
// with an empty front end. The insertion has to go through them and change nothing.
TEST(YuvReport, NoConvertedInputReportsNothing) {
  Net n = net(relu_model(), {std::nullopt});
  // Comparing serialized bytes covers names, shapes, constants and nodes at once.
  const std::string model = n.ir->model.SerializeAsString();
  LogRecorder log;
  n.insert();
  EXPECT_TRUE(log.messages().empty());  // no input changed
  EXPECT_EQ(n.ir->model.SerializeAsString(), model);
}

// The empty list replaces net()'s NV12 default, so describe() returns early and the records have
// no front end key. Unlike the test above, this one also compares the records and the
// descriptions.
TEST(YuvReport, NothingConfiguredReturnsAtOnce) {
  // No formats: the configuration's inputs_yuv_fmt was None.
  Net n = net(relu_model(), {});
  const std::string model = n.ir->model.SerializeAsString();
  const QuantTab tab = n.tab;
  const Map meta = n.meta;
  LogRecorder log;
  n.insert();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(n.ir->model.SerializeAsString(), model);
  EXPECT_EQ(n.tab, tab);
  EXPECT_EQ(n.meta, meta);
}

// ---- refusals ------------------------------------------------------------------------------

TEST(YuvRefusals, BadEntriesAreRefusedBeforeAnyEdit) {
  struct Case {
    std::string name;
    Shape shape;
    Map args;
    std::string message;
    // The last three fields have defaults, so a case that needs `edit` must still spell out `fmts`
    // and `sets` before it.
    Fmts fmts = {YuvFmt::nv12};
    ShapeSets sets = {};                        // the input's shape sets, when the graph has any
    std::function<void(Map& attrs)> edit = {};  // of the records, after the load's
  };
  const Shape ok = {1, 3, 8, 8};
  auto shape_refusal = [](const std::string& shape) {
    return "The input 'data' of shape " + shape +
           " can not take a YUV input: it must be [1, 3, H, W] with H and W multiples of 4!";
  };
  const std::vector<Case> cases = {
      {"a front end of no graph input",
       ok,
       {},
       "The input 'ghost' of inputs_yuv_fmt 'nv12' is no input of the model: its inputs are ['data']!",
       {std::nullopt},
       {},
       [](Map& attrs) {
         // A copy of the real input's entry under a name the graph doesn't have. The model's own
         // input has no format in this case, so the refusal can only come from the ghost.
         Map ghost = attrs.at("data").as_map();
         ghost.insert_or_assign("idx", int64_t{1});
         ghost.insert_or_assign(std::string(kYuvKey), yuv_entry(YuvFront{YuvFmt::nv12}));
         attrs.insert_or_assign("ghost", Value(std::move(ghost)));
       }},
      {"height not a multiple of 4", {1, 3, 30, 32}, {}, shape_refusal("[1, 3, 30, 32]")},
      {"width not a multiple of 4", {1, 3, 32, 30}, {}, shape_refusal("[1, 3, 32, 30]")},
      {"one channel", {1, 1, 8, 8}, {}, shape_refusal("[1, 1, 8, 8]")},
      {"batch 2", {2, 3, 8, 8}, {}, shape_refusal("[2, 3, 8, 8]")},
      {"rank 3", {3, 8, 8}, {}, shape_refusal("[3, 8, 8]")},
      {"a smaller set not a multiple of 4",
       ok,
       {},
       "The input 'data' of shape [1, 3, 8, 6] (a set of dynamic_input) can not take a YUV input: it must be [1, 3, "
       "H, W] with H and W multiples of 4!",
       {YuvFmt::nv12},
       {DimList{1, 3, 8, 8}, DimList{1, 3, 8, 6}}},
      {"std of 0",
       ok,
       {{"std_values", List{Value(List{1.0, 0.0, 1.0})}}},
       "The std_values[0][1] of the input 'data' is 0: the YUV input block can not divide by it!"},
      {"mean without the input's values",
       ok,
       {{"mean_values", List{Value(List{1.0, 2.0})}}},
       "The mean_values has no three values for the input 'data' at position 0!"},
      {"a record without its colour order",
       ok,
       {},
       "inputs_meta['attrs']['data'] has no 'rgb2bgr'!",
       {YuvFmt::nv12},
       {},
       [](Map& attrs) { attrs.at("data").as_map().erase("rgb2bgr"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(13);
    b.input("data", c.shape).node("Relu", {"data"}, {"out"}, "relu").output("out");
    Net n = net(b, c.fmts);
    // The first set is acceptable and the second has a width of 6, so each set has to be checked,
    // not only the shape the graph itself carries.
    if (!c.sets.empty()) n.ir->update_dynamic_shapes(DynamicShapes{{"data", c.sets}});
    for (const auto& [key, v] : c.args) n.args.insert_or_assign(key, v);
    // Called here and not through insert(), which would run describe() again after the edit and
    // put an erased rgb2bgr back.
    n.describe();
    if (c.edit) c.edit(n.meta.at("attrs").as_map());
    // The snapshots are taken after the edit, so they hold the broken state that the refusal must
    // leave untouched.
    const std::string model = n.ir->model.SerializeAsString();
    const QuantTab tab = n.tab;
    const Map meta = n.meta;
    LogRecorder log;
    EXPECT_EQ(error_of([&] { insert_yuv_preprocess(*n.ir, n.tab, n.meta); }), c.message);
    EXPECT_EQ(n.ir->model.SerializeAsString(), model);
    EXPECT_EQ(n.tab, tab);
    EXPECT_EQ(n.meta, meta);
    // No report may appear either, since it would announce a change that didn't happen.
    EXPECT_FALSE(log.has("Model input info has changed"));
  }
}

// Both gaps concern the output `out`, not the converted input. Its description is needed for the
// renumbering, and its record tells what the Relu computes in.
TEST(YuvRefusals, MissingDescriptionsAndRecordsAreRefusedBeforeAnyEdit) {
  for (const std::string what : {"description", "record"}) {
    SCOPED_TRACE(what);
    Net n = net(relu_model());
    // Has to run before the erasure, since describe() itself reads is_output from each entry.
    n.describe();
    if (what == "description")
      n.meta.at("attrs").as_map().at("out").as_map().erase("is_output");
    else
      n.tab.erase("out");
    const std::string model = n.ir->model.SerializeAsString();
    const std::string want = what == "description"
                                 ? "inputs_meta['attrs']['out'] has no integer 'idx' or no 'is_output'!"
                                 : "quant_tab has no record with a dtype of 'out', which the input 'data' reaches "
                                   "through 'relu'!";
    // The function is called directly, as the descriptions are already filled in and insert()
    // would read the erased key.
    EXPECT_EQ(error_of([&] { insert_yuv_preprocess(*n.ir, n.tab, n.meta); }), want);
    EXPECT_EQ(n.ir->model.SerializeAsString(), model);
  }
}

}  // namespace
}  // namespace vexa
