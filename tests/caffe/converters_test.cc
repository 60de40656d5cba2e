// The layer converters, family by family: the node each makes (type, attributes in order,
// output shapes) for the cases of their contracts, mended ones included, and their errors;
// and the parameter-tensor table.
#include <functional>

#include <gtest/gtest.h>

#include "../common/caffe_fixture.h"
#include "../common/error_of.h"
#include "support/value.h"
#include "vexa/caffe/layer_catalog.h"
#include "vexa/caffe/ops.h"

namespace vexa {
namespace {

using test::error_of;
using test::layer_of;
namespace c = c2o;

std::string value_text(const Value& v) {
  // Printing at 32-bit precision keeps expected strings short: a slope of 0.1 stored as a float
  // reads 0.1, where its value widened to double would print as 0.10000000149011612.
  if (v.is_float()) return float32_repr(static_cast<float>(v.as_float()));
  if (v.is_list()) {
    std::string s = "[";
    // The string starts as a lone bracket, so a size above 1 means an element has been written and
    // a comma is due. The recursion applies the float rule inside lists too.
    for (const Value& e : v.as_list()) s += (s.size() > 1 ? ", " : "") + value_text(e);
    return s + "]";
  }
  return repr(v);
}

std::string attrs_text(const AttrMap& m) {
  std::string s;
  // Each pair brings its own leading space, so the text can follow the operator name directly and
  // an empty map adds nothing. Pairs appear in the map's iteration order, which makes attribute
  // order part of what is tested.
  for (const auto& [k, v] : m) s += " " + k + "=" + value_text(v);
  return s;
}

std::string shapes_text(const ShapeList& l) {
  std::string s;
  // The separator depends on the text so far, not on the shape's rank. A shape without dimensions
  // still prints as [], as in the expected text Pow -> [2] [].
  for (const CaffeShape& x : l) s += (s.empty() ? "" : " ") + shape_text(x);
  return s;
}

// "<op> key=value ... -> shape shape"
std::string described(const C2oNode& n) {
  // Without output shapes the text ends in the arrow and a space, which is what the identity row
  // expects.
  return n.op_type + attrs_text(n.attributes) + " -> " + shapes_text(n.output_shape);
}

// A conversion and its expected text. Storing a callable delays the conversion until run calls it,
// so an error raised by the converter is caught there and compared like any other result.
struct Case {
  const char* name;
  std::function<C2oNode()> make;
  std::string want;  // described(node), or the start of the error
};

// Whether the expected text holds the arrow decides how strictly it is compared. Without it a
// prefix is enough, so a row can stop after the attributes it is about. A result shorter than the
// prefix simply fails to match, since substr returns what there is. Exceptions other than
// ValueError are not caught and fail the test.
void run(const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string got;
    try {
      got = described(k.make());
    } catch (const ValueError& e) {
      got = e.what();
    }
    // A whole description is compared whole, an error or a description's start as a prefix.
    if (k.want.find(" -> ") != std::string::npos)
      EXPECT_EQ(got, k.want);
    else
      EXPECT_EQ(got.substr(0, k.want.size()), k.want);
  }
}

const Names kIn{"x"}, kOut{"y"};

// Shared by the pooling rows: ceil mode is on unless a row turns it off, and a second output name
// asks for the indices as well.
C2oNode pool(const std::string& param, ShapeList in, bool ceil = true, Names out = kOut) {
  return c::Pooling::createPooling(layer_of("name: 'p' type: 'Pooling' pooling_param { " + param + " }"), "p", kIn, out,
                                   in, ceil);
}

TEST(CaffeConverters, Pooling) {
  run({
      {"exact windows",
       [] {
         // (7 + 2 * 1 - 3) / 2 = 3 without remainder, plus one gives 4 windows per side. Rounding
         // plays no part and the pads stay as given.
         return pool("kernel_size: 3 stride: 2 pad: 1", {{1, 3, 7, 7}});
       },
       "MaxPool kernel_shape=[3, 3] strides=[2, 2] pads=[1, 1, 1, 1] -> [1, 3, 4, 4]"},
      {"ceil mode enlarges the far pads",
       [] {
         // (6 - 3) / 2 = 1.5 rounds up to 2, so there are 3 windows. The last starts at 4 and
         // covers 4 to 6, one cell past the input, so the far pads grow to 1. Pads list the two
         // near sides first, then the two far ones.
         return pool("kernel_size: 3 stride: 2", {{1, 3, 6, 6}});
       },
       "MaxPool kernel_shape=[3, 3] strides=[2, 2] pads=[0, 0, 1, 1] -> [1, 3, 3, 3]"},
      {"floor mode",
       [] {
         // The same input as in the row above, rounded down: 1.5 becomes 1, which leaves 2 windows
         // and no need for a far pad.
         return pool("kernel_size: 3 stride: 2", {{1, 3, 6, 6}}, false);
       },
       "MaxPool kernel_shape=[3, 3] strides=[2, 2] pads=[0, 0, 0, 0] -> [1, 3, 2, 2]"},
      {"mended: a last window starting in the padding goes",
       [] {
         // Rounding up gives (5 + 2 - 2) / 2 = 2.5, so 3, plus one is 4 windows. The fourth would
         // start at 3 * 2 = 6, which is not below input plus near pad, 5 + 1 = 6. It would see no
         // input at all and is dropped, leaving 3.
         return pool("kernel_size: 2 stride: 2 pad: 1", {{1, 8, 5, 5}});
       },
       "MaxPool kernel_shape=[2, 2] strides=[2, 2] pads=[1, 1, 1, 1] -> [1, 8, 3, 3]"},
      {"kernel_h wins over kernel_size",
       [] {
         // With both parts given, kernel_size 5 plays no role: 9 - 3 + 1 = 7 rows and 9 - 2 + 1 =
         // 8 columns.
         return pool("kernel_size: 5 kernel_h: 3 kernel_w: 2", {{1, 1, 9, 9}});
       },
       "MaxPool kernel_shape=[3, 2] strides=[1, 1] pads=[0, 0, 0, 0] -> [1, 1, 7, 8]"},
      {"kernel_h alone",
       [] {
         return pool("kernel_size: 5 kernel_h: 3", {{1, 1, 9, 9}});
       },
       "MaxPool kernel_shape=[3, 0]"},
      {"stride_h with stride_w",
       [] {
         // The pair stride_h and stride_w replaces stride when both are set. The next row gives
         // one of them, and stride is used for both directions.
         return pool("kernel_size: 1 stride: 2 stride_h: 3 stride_w: 1", {{1, 1, 9, 9}});
       },
       "MaxPool kernel_shape=[1, 1] strides=[3, 1]"},
      {"stride_h alone is ignored",
       [] {
         return pool("kernel_size: 1 stride: 2 stride_h: 3", {{1, 1, 9, 9}});
       },
       "MaxPool kernel_shape=[1, 1] strides=[2, 2]"},
      {"pad_h and pad_w",
       [] {
         // Height and width differ: 9 + 2 * 2 - 3 + 1 = 11 and 9 + 2 * 1 - 3 + 1 = 9.
         return pool("kernel_size: 3 pad_h: 2 pad_w: 1", {{1, 1, 9, 9}});
       },
       "MaxPool kernel_shape=[3, 3] strides=[1, 1] pads=[2, 1, 2, 1] -> [1, 1, 11, 9]"},
      {"pad with pad_w conflicts",
       [] {
         // For pooling, pad together with one of its parts is an error and neither wins. The unset
         // pad_h shows up as 0 in the message.
         return pool("kernel_size: 3 pad: 1 pad_w: 1", {{1, 1, 9, 9}});
       },
       "Pooling Layer: p pad[1] is conflicted with pad_h[0],pad_w[1]"},
      {"global max",
       [] {
         // A global pool needs neither kernel nor pads, so the node carries no attributes. Batch
         // and channels are kept and both spatial sizes become 1.
         return pool("pool: MAX global_pooling: true", {{1, 512, 7, 7}});
       },
       "GlobalMaxPool -> [1, 512, 1, 1]"},
      {"global average",
       [] {
         return pool("pool: AVE global_pooling: true", {{1, 512, 7, 7}});
       },
       "GlobalAveragePool -> [1, 512, 1, 1]"},
      {"average counts its pads",
       [] {
         return pool("pool: AVE kernel_size: 3 stride: 2 pad: 1", {{1, 3, 7, 7}});
       },
       "AveragePool kernel_shape=[3, 3] strides=[2, 2] pads=[1, 1, 1, 1] count_include_pad=1 -> [1, 3, 4, 4]"},
      {"mended: without pads the ceil margin does not count",
       [] {
         // The far pad of 1 comes from rounding up, not from the layer. Since the layer sets no
         // pad, count_include_pad is 0 and an average at the edge divides by the cells that lie
         // inside the input.
         return pool("pool: AVE kernel_size: 3 stride: 2", {{1, 3, 6, 6}});
       },
       "AveragePool kernel_shape=[3, 3] strides=[2, 2] pads=[0, 0, 1, 1] count_include_pad=0 -> [1, 3, 3, 3]"},
      {"no kernel: one window",
       [] {
         return pool("pool: MAX", {{1, 2, 5, 5}});
       },
       "MaxPool kernel_shape=[0, 0] strides=[1, 1] pads=[0, 0, 0, 0] -> [1, 2, 1, 1]"},
      {"two outputs shape the indices",
       [] {
         // The indices have one entry per pooled value, so the second output repeats the first
         // shape: (4 - 2) / 2 + 1 = 2 per side.
         return pool("kernel_size: 2 stride: 2", {{1, 2, 4, 4}}, true, {"y", "i"});
       },
       "MaxPool kernel_shape=[2, 2] strides=[2, 2] pads=[0, 0, 0, 0] -> [1, 2, 2, 2] [1, 2, 2, 2]"},
      {"stochastic pooling does not convert",
       [] {
         return pool("pool: STOCHASTIC kernel_size: 2", {{1, 2, 4, 4}});
       },
       "Pooling layer 'p': pooling method 2 does not convert"},
      {"stride 0",
       [] {
         // The stride is a divisor in the size formula, so 0 has to be refused before any size is
         // computed.
         return pool("kernel_size: 2 stride: 0", {{1, 2, 4, 4}});
       },
       "Pooling: stride 0"},
      {"a short input shape",
       [] {
         return pool("kernel_size: 2", {{1, 2, 4}});
       },
       "Pooling: the input shape has 3"},
  });
  // The zero pad that average windows past the far pad need.
  const auto zero_pad = [](const std::string& param, CaffeShape in) {
    return c::Pooling::getPoolingZeroPad(layer_of("name: 'p' pooling_param { " + param + " }"), {in});
  };
  // (14 + 2 - 3) / 2 = 6.5 rounds up to 7, giving 8 windows that need 7 * 2 + 3 = 17 cells where
  // input and pads offer 16. The result lists four starts, then four ends, over N, C, H and W. It
  // holds the layer's own pad of 1 on both sides, not the extra cell.
  EXPECT_EQ(zero_pad("pool: AVE kernel_size: 3 stride: 2 pad: 1", {1, 3, 14, 14}),
            (std::vector<int64_t>{0, 0, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(zero_pad("pool: AVE kernel_size: 3 stride: 2 pad: 1", {1, 3, 7, 7}), std::nullopt);  // exact
  EXPECT_EQ(zero_pad("pool: AVE kernel_size: 3 stride: 2", {1, 3, 6, 6}), std::nullopt);         // no pads
  // Same sizes as in the first check, but a maximum takes no count of its padding, so there is
  // nothing to pad with zeros.
  EXPECT_EQ(zero_pad("pool: MAX kernel_size: 3 stride: 2 pad: 1", {1, 3, 14, 14}), std::nullopt);
  // The map a call returns is its own.
  AttrMap first = c::Pooling::getPoolingAttri(layer_of("pooling_param { kernel_size: 2 }"), true);
  // If both calls handed out one shared map, the emptied pads would turn up in the second result.
  first.insert_or_assign("pads", Value(List{}));
  EXPECT_EQ(attrs_text(c::Pooling::getPoolingAttri(layer_of("pooling_param { kernel_size: 2 }"), true)),
            " kernel_shape=[2, 2] strides=[1, 1] pads=[0, 0, 0, 0]");
}

// The sizes hold two entries, the requested one first. An empty entry means not set, and a null
// optional means the sizes were not given at all; the rows treat these differently.
C2oNode unpool(std::optional<ShapeList> sizes, ShapeList in = {{1, 64, 45, 60}}) {
  return c::UnPooling::createUnPooling(layer_of("name: 'u'"), "u", {"x", "i"}, kOut, in, sizes);
}

TEST(CaffeConverters, UnpoolingAndRegionPooling) {
  run({
      {"the default size",
       [] {
         // Nothing is requested, so the output is the input doubled, 45 * 2 = 90 and 60 * 2 = 120,
         // and there is no difference to pad.
         return unpool(ShapeList{{}, {90, 120}});
       },
       "MaxUnpool kernel_shape=[2, 2] strides=[2, 2] pads=[0, 0, 0, 0] -> [1, 64, 90, 120]"},
      {"a requested size",
       [] {
         // The requested 89 x 119 becomes the output. Each side is one short of the doubled 90 x
         // 120, and those differences are the two ones in the pads.
         return unpool(ShapeList{{89, 119}, {90, 120}});
       },
       "MaxUnpool kernel_shape=[2, 2] strides=[2, 2] pads=[1, 0, 1, 0] -> [1, 64, 89, 119]"},
      {"negative differences stay",
       [] {
         // Asking for more than the doubled size gives 90 - 96 = -6 and 120 - 128 = -8. The values
         // are passed on with their sign and not raised to 0.
         return unpool(ShapeList{{96, 128}, {90, 120}});
       },
       "MaxUnpool kernel_shape=[2, 2] strides=[2, 2] pads=[-6, 0, -8, 0] -> [1, 64, 96, 128]"},
      {"doubling keeps N and C",
       [] {
         // The second entry is set but its 1 x 1 is not the output: 7 and 5 are doubled to 14 and
         // 10. Just the first input shape is used, so the extra [9] has no effect.
         return unpool(ShapeList{{}, {1, 1}}, {{2, 3, 7, 5}, {9}});
       },
       "MaxUnpool kernel_shape=[2, 2] strides=[2, 2] pads=[0, 0, 0, 0] -> [2, 3, 14, 10]"},
      {"no sizes", [] { return unpool(std::nullopt); }, "UnPooling layer 'u': needs the requested"},
      {"neither size set",
       [] {
         return unpool(ShapeList{{}, {}});
       },
       "UnPooling layer 'u': the requested and"},
      {"regions",
       [] {
         // The output has one entry per region: 300 comes from the first dimension of the second
         // input, 512 from the channels of the first, and 7 x 7 from the layer.
         return c::ROIPooling::createROIPooling(
             layer_of("name: 'r' roi_pooling_param { pooled_h: 7 pooled_w: 7 spatial_scale: 0.0625 }"), "r",
             {"f", "rois"}, kOut, {{1, 512, 38, 50}, {300, 5}});
       },
       "MaxRoiPool pooled_shape=[7, 7] spatial_scale=0.0625 -> [300, 512, 7, 7]"},
      {"height before width, no batch",
       [] {
         // The feature map's batch of 2 does not appear in the result; the leading 1 is the number
         // of regions.
         return c::ROIPooling::createROIPooling(layer_of("roi_pooling_param { pooled_h: 6 pooled_w: 3 }"), "r",
                                                {"f", "rois"}, kOut, {{2, 256, 14, 14}, {1, 5}});
       },
       "MaxRoiPool pooled_shape=[6, 3] spatial_scale=1.0 -> [1, 256, 6, 3]"},
      {"one input shape",
       [] {
         return c::ROIPooling::createROIPooling(layer_of(""), "r", {"f"}, kOut, {{1, 2, 3, 4}});
       },
       "ROIPooling: needs input shape 1"},
  });
  AttrMap a = c::UnPooling::getUnPoolingAttri(layer_of(""));
  a.insert_or_assign("pads", Value(List{Value(1)}));
  EXPECT_EQ(attrs_text(c::UnPooling::getUnPoolingAttri(layer_of("name: 'other'"))),
            " kernel_shape=[2, 2] strides=[2, 2] pads=[0, 0, 0, 0]");
}

C2oNode deconv(const std::string& param, ShapeList in = {{1, 16, 10, 12}}) {
  return c::ConvTranspose::createConvTranspose(layer_of("convolution_param { " + param + " }"), "d", kIn, kOut, in);
}

TEST(CaffeConverters, ConvTransposeGemmAndMatMul) {
  // Output size is (input - 1) * stride + dilation * (kernel - 1) + 1 - both pads. In the worked
  // example that is 9 * 2 + 4 - 2 = 20 for the height of 10 and 11 * 2 + 4 - 2 = 24 for the width
  // of 12.
  run({
      {"the worked example", [] { return deconv("num_output: 8 kernel_size: 4 stride: 2 pad: 1"); },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[4, 4] pads=[1, 1, 1, 1] strides=[2, 2] -> [1, 8, 20, 24]"},
      {"dilation",
       [] {
         // Only the first of the repeated dilations counts and is used for both directions. A
         // kernel of 3 then spans 2 * 2 + 1 = 5 cells, and 4 + 5 = 9.
         return deconv("num_output: 1 dilation: 2 dilation: 3 kernel_size: 3", {{1, 1, 5, 5}});
       },
       "ConvTranspose dilations=[2, 2] group=1 kernel_shape=[3, 3] pads=[0, 0, 0, 0] strides=[1, 1] -> [1, 1, 9, 9]"},
      {"pad_w alone",
       [] {
         return deconv("num_output: 1 kernel_size: 1 pad_w: 3", {{1, 1, 8, 8}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[1, 1] pads=[0, 3, 0, 3]"},
      {"pad wins over pad_h",
       [] {
         // Unlike in pooling, pad together with pad_h is no conflict here: pad is used and the 5
         // is ignored.
         return deconv("num_output: 1 kernel_size: 3 pad: 1 pad_h: 5", {{1, 1, 8, 8}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[3, 3] pads=[1, 1, 1, 1]"},
      {"two pads written four times",
       [] {
         return deconv("num_output: 1 kernel_size: 3 pad: 1 pad: 2", {{1, 1, 8, 8}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[3, 3] pads=[1, 2, 1, 2, 1, 2, 1, 2] strides=[1, 1] -> "
       "[1, 1, 8, 6]"},
      {"kernel_h overrides kernel_size",
       [] {
         return deconv("num_output: 1 kernel_size: 3 kernel_h: 5", {{1, 1, 8, 8}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[5, 0]"},
      {"two kernel sizes",
       [] {
         return deconv("num_output: 1 kernel_size: 3 kernel_size: 5", {{1, 1, 8, 8}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[3, 5, 3, 5] pads=[0, 0, 0, 0] strides=[1, 1] -> [1, 1, "
       "10, 12]"},
      {"stride_h and stride_w",
       [] {
         // No single stride is set, so the pair is used: 3 * 2 + 1 = 7 per side. Given a stride as
         // well, as in the next row, the pair's value is ignored.
         return deconv("num_output: 1 kernel_size: 1 stride_h: 2 stride_w: 2", {{1, 1, 4, 4}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[1, 1] pads=[0, 0, 0, 0] strides=[2, 2] -> [1, 1, 7, 7]"},
      {"stride wins over stride_h",
       [] {
         return deconv("num_output: 1 kernel_size: 1 stride: 2 stride_h: 3", {{1, 1, 4, 4}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[1, 1] pads=[0, 0, 0, 0] strides=[2, 2]"},
      {"a negative size passes",
       [] {
         // Height and width are read at positions 2 and 3, so the trailing 7 has no effect. (1 -
         // 1) * 1 + 1 - 2 = -1, and the converter reports that size without an error.
         return deconv("num_output: 2 kernel_size: 1 pad: 1", {{1, 1, 1, 1, 7}});
       },
       "ConvTranspose dilations=[1, 1] group=1 kernel_shape=[1, 1] pads=[1, 1, 1, 1] strides=[1, 1] -> [1, 2, -1, -1]"},
      {"group",
       [] {
         return deconv("num_output: 8 group: 4 kernel_size: 2 stride: 2", {{1, 8, 3, 3}});
       },
       "ConvTranspose dilations=[1, 1] group=4 kernel_shape=[2, 2] pads=[0, 0, 0, 0] strides=[2, 2] -> [1, 8, 6, 6]"},
      {"gemm",
       [] {
         // The batch of 32 comes from the first shape and the 1000 from the last argument. Weights
         // are laid out as outputs by inputs, 1000 x 512, which is why transB is 1.
         return c::Gemm::createGemm(layer_of(""), "g", {"x", "w", "b"}, kOut, {{32, 512, 1, 1}, {1000, 512}, {1000}},
                                    1000);
       },
       "Gemm alpha=1.0 beta=1.0 transA=0 transB=1 -> [32, 1000]"},
      {"gemm of two dimensions",
       [] {
         return c::Gemm::createGemm(layer_of(""), "g", kIn, kOut, {{1, 4096}}, 21);
       },
       "Gemm alpha=1.0 beta=1.0 transA=0 transB=1 -> [1, 21]"},
      {"matmul",
       [] {
         return c::MatrixMultiplication::createMatrixMultiplication(layer_of(""), "m", {"a", "b"}, kOut,
                                                                    {{1, 64, 128}, {1, 128, 32}});
       },
       "MatMul -> [1, 64, 32]"},
      {"matmul keeps the first input's leading dimensions",
       [] {
         // The first input gives everything but the last dimension, the second gives the 7. The
         // ranks need not match, and the leading 2 and 3 are copied from the first input.
         return c::MatrixMultiplication::createMatrixMultiplication(layer_of(""), "m", {"a", "b"}, kOut,
                                                                    {{2, 3, 4, 5}, {5, 7}});
       },
       "MatMul -> [2, 3, 4, 7]"},
      {"matmul of one input",
       [] {
         return c::MatrixMultiplication::createMatrixMultiplication(layer_of(""), "m", kIn, kOut, {{2, 3}});
       },
       "MatrixMultiplication: needs input shape 1"},
  });
}

C2oNode resize(const std::string& text, ShapeList in = {{1, 3, 20, 30}}) {
  // A named local, because createResize takes a layer it may modify: for an Upsample it writes the
  // scale into resize_param.
  caffe::LayerParameter l = layer_of("name: 'z' " + text);
  return c::Resize::createResize(l, "z", kIn, kOut, in);
}

TEST(CaffeConverters, UpsampleAndResize) {
  const auto up = [](const std::string& scale, ShapeList in) {
    return c::Upsample::createUpsample(layer_of("upsample_param { scale: " + scale + " }"), "u", kIn, kOut, in);
  };
  run({
      {"upsample",
       [&] {
         return up("2", {{1, 64, 13, 13}});
       },
       "Upsample mode='nearest' -> [1, 64, 26, 26]"},
      {"a fractional scale truncates",
       [&] {
         // The scale itself is cut to 2 before multiplying, hence 13 * 2 = 26. Truncating the
         // product 13 * 2.5 = 32.5 would have given 32.
         return up("2.5", {{1, 64, 13, 13}});
       },
       "Upsample mode='nearest' -> [1, 64, 26, 26]"},
      {"scale 3",
       [&] {
         return up("3", {{2, 8, 5, 7}, {1}});
       },
       "Upsample mode='nearest' -> [2, 8, 15, 21]"},
      {"scale 1",
       [&] {
         return up("1", {{2, 8, 5, 7}});
       },
       "Upsample mode='nearest' -> [2, 8, 5, 7]"},
      {"one dimension", [&] { return up("2", {{3}}); }, "Upsample mode='nearest' -> [3, 3, 6, 6]"},
      {"two dimensions",
       [&] {
         // Two dimensions are refused, although a single one is accepted in the row above. There
         // the lone 3 stands for all four dimensions, and the last two are doubled to 6.
         return up("2", {{3, 4}});
       },
       "Upsample layer '': an input of 2 dimensions"},
      {"resize to sizes",
       [] { return resize("type: 'Resize' resize_param { interp_mode: LINEAR height: 40 width: 60 }"); },
       "Resize mode='linear' -> [1, 3, 40, 60]"},
      {"resize by scales",
       [] { return resize("type: 'Resize' resize_param { interp_mode: NEAREST height_scale: 2 width_scale: 3 }"); },
       "Resize mode='nearest' -> [1, 3, 40, 90]"},
      {"upsample by its scale", [] { return resize("type: 'Upsample' upsample_param { scale: 2 }"); },
       "Resize coordinate_transformation_mode='asymmetric' mode='nearest' -> [1, 3, 40, 60]"},
      {"height alone takes the scales",
       [] {
         // A fixed size needs both height and width. With the width unset the scales decide: 20 *
         // 2 = 40 and 30 * 1 = 30.
         return resize("type: 'Resize' resize_param { interp_mode: CUBIC height: 40 height_scale: 2 width_scale: 1 }");
       },
       "Resize mode='cubic' -> [1, 3, 40, 30]"},
      {"mended: sizes floor",
       [] {
         // Sizes round down, 5 * 1.5 = 7.5 to 7 and 7 * 0.5 = 3.5 to 3. AREA gets no mode
         // attribute, so the operator name stands alone.
         return resize("type: 'Resize' resize_param { interp_mode: AREA height_scale: 1.5 width_scale: 0.5 }",
                       {{1, 3, 5, 7}});
       },
       "Resize -> [1, 3, 7, 3]"},
      {"mended: an empty size is an error",
       [] { return resize("type: 'Resize' resize_param { interp_mode: LINEAR }"); },
       "Resize layer 'z': the scales 0 and 0 give an output of 0 x 0 from 20 x 30"},
      {"only the first code counts",
       [] {
         return resize("type: 'Resize' resize_param { interp_mode: NEAREST interp_mode: LINEAR height: 2 width: 2 }");
       },
       "Resize mode='nearest' -> [1, 3, 2, 2]"},
      {"another type: no attributes",
       [] {
         // Given height and width, the input's own spatial sizes are not needed, so a shape of two
         // dimensions is enough: N and C are kept and 2 x 2 is appended.
         return resize("type: 'Interp' resize_param { height: 2 width: 2 }", {{1, 3}});
       },
       "Resize -> [1, 3, 2, 2]"},
      {"no interp_mode", [] { return resize("type: 'Resize' resize_param { height: 2 width: 2 }"); },
       "Resize layer 'z' has no interp_mode"},
  });
  // An Upsample layer's scale lands in its resize_param.
  caffe::LayerParameter l = layer_of("type: 'Upsample' upsample_param { scale: 3 }");
  const c::Resize::ResizeShape s = c::Resize::getResizeOutShape(l, {{1, 3, 4, 5}});
  EXPECT_EQ(s.flag, "scales");
  // One parameter tensor of four values, a scale each for N, C, H and W. The first two are 1, so
  // batch and channels keep their size.
  EXPECT_EQ(s.param_shape, (ShapeList{{4}}));
  EXPECT_EQ(*s.scale_param, (std::vector<std::vector<double>>{{1.0, 1.0, 3.0, 3.0}}));
  // The call has changed the layer it was given, so code that later reads resize_param finds the
  // upsample scale there.
  EXPECT_EQ(l.resize_param().height_scale(), 3.0f);
  EXPECT_EQ(l.resize_param().width_scale(), 3.0f);
  caffe::LayerParameter sized = layer_of("type: 'Resize' resize_param { height: 4 width: 6 }");
  EXPECT_EQ(c::Resize::getResizeOutShape(sized, {{1, 3}}).flag, "sizes");
  // Fixed sizes leave the scales unset, so a caller has to look at the flag or the optional before
  // using them.
  EXPECT_FALSE(c::Resize::getResizeOutShape(sized, {{1, 3}}).scale_param);
}

C2oNode eltwise(const std::string& param, ShapeList in) {
  Names names;
  // One made-up input name per shape keeps the two lists the same length.
  for (size_t i = 0; i < in.size(); ++i) names.push_back("x" + std::to_string(i));
  return c::Eltwise::createEltwise(layer_of("name: 'e' eltwise_param { " + param + " }"), "e", names, kOut, in);
}

TEST(CaffeConverters, ElementWise) {
  // Two orders of the same shapes, 3 elements against 192, to tell a rule that takes the first
  // input from one that takes the larger.
  const ShapeList small_big{{1, 3, 1, 1}, {1, 3, 8, 8}}, big_small{{1, 3, 8, 8}, {1, 3, 1, 1}};
  run({
      {"a sum by default",
       [] {
         return c::Eltwise::createEltwise(layer_of(""), "e", {"a", "b"}, kOut, {{1, 64, 1, 1}, {1, 64, 56, 56}});
       },
       "Add -> [1, 64, 1, 1]"},
      {"[1, -1] is a difference", [&] { return eltwise("coeff: 1.0 coeff: -1.0", big_small); }, "Sub -> [1, 3, 8, 8]"},
      {"[-1, 1] is a sum", [&] { return eltwise("coeff: -1 coeff: 1", big_small); }, "Add -> [1, 3, 8, 8]"},
      {"[1, -1, 1] is a sum",
       [&] {
         // A subtraction needs exactly the two coefficients 1 and -1. With three inputs the node
         // stays an Add, even though the list begins the same way.
         return eltwise("coeff: 1 coeff: -1 coeff: 1", {{2}, {2}, {2}});
       },
       "Add -> [2]"},
      {"product takes the larger input", [&] { return eltwise("operation: PROD", small_big); }, "Mul -> [1, 3, 8, 8]"},
      {"in either order", [&] { return eltwise("operation: PROD", big_small); }, "Mul -> [1, 3, 8, 8]"},
      {"a sum takes the first", [&] { return eltwise("operation: SUM", small_big); }, "Add -> [1, 3, 1, 1]"},
      {"max on a tie takes the first",
       [] {
         return eltwise("operation: MAX", {{1, 2, 3}, {1, 3, 2}});
       },
       "Max -> [1, 2, 3]"},
      {"an empty shape counts one element",
       [] {
         // An empty shape is a scalar with one element, while [0, 5] holds none. The scalar is
         // therefore the larger input and its shape [] is the result.
         return eltwise("operation: PROD", {{}, {0, 5}});
       },
       "Mul -> []"},
      {"no input holds an element",
       [] {
         return eltwise("operation: MAX", {{0}, {2, 0}});
       },
       "Eltwise layer 'e': no input holds an element"},
      {"max of three",
       [] {
         return eltwise("operation: MAX", {{2, 2}, {2, 2}, {4, 4}});
       },
       "Max -> [4, 4]"},
      {"mended: mul broadcasts",
       [] {
         // Mul works out a real broadcast: 64 from one input and 8 x 8 from the other. An Eltwise
         // product instead takes the shape of one input whole.
         return c::Mul::createMul(layer_of(""), "m", {"a", "b"}, kOut, {{1, 64, 1, 1}, {1, 1, 8, 8}});
       },
       "Mul -> [1, 64, 8, 8]"},
      {"mul of one input",
       [] {
         return c::Mul::createMul(layer_of(""), "m", kIn, kOut, {{1, 3, 224, 224}});
       },
       "Mul -> [1, 3, 224, 224]"},
      {"mul of three",
       [] {
         // Shapes are aligned at their last dimension and shorter ones are filled with ones in
         // front, so [2, 1], [5] and [1, 1] meet as [2, 5].
         return c::Mul::createMul(layer_of(""), "m", {"a", "b", "c"}, kOut, {{2, 1}, {5}, {1, 1}});
       },
       "Mul -> [2, 5]"},
      {"mul of shapes that do not broadcast",
       [] {
         return c::Mul::createMul(layer_of(""), "m", {"a", "b"}, kOut, {{2, 3}, {4}});
       },
       "Mul: the input shapes [2, 3] and [4] do not broadcast"},
      {"reduce l2",
       [] {
         return c::ReduceL2::createReduceL2(layer_of(""), "r", kIn, kOut, {{1, 256, 7, 7}, {4}});
       },
       "ReduceL2 keepdims=1 -> [1, 1, 1, 1]"},
      {"reduce l2 of a scalar", [] { return c::ReduceL2::createReduceL2(layer_of(""), "r", kIn, kOut, {{}}); },
       "ReduceL2 keepdims=1 -> []"},
  });
  // The factors a sum scales its inputs by.
  const auto coeff = [](const std::string& param, size_t n) {
    return c::Eltwise::getEltwiseCoeff(layer_of("name: 'e' eltwise_param { " + param + " }"), n);
  };
  // Factors are returned only when the node's operator does not already express them. Ones change
  // nothing, [1, -1] is covered by Sub, and a maximum ignores them; each of these gives an empty
  // list. [-1, 1] becomes an Add, so its sign has to be applied to the first input.
  EXPECT_EQ(coeff("coeff: 0.5 coeff: 0.5", 2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(coeff("coeff: -1 coeff: 1", 2), (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_TRUE(coeff("coeff: 1 coeff: 1", 2).empty());
  EXPECT_TRUE(coeff("coeff: 1 coeff: -1", 2).empty());
  EXPECT_TRUE(coeff("operation: MAX coeff: 2 coeff: 3", 2).empty());
  EXPECT_EQ(error_of([&] { coeff("coeff: 1 coeff: 2", 3); }), "Eltwise layer 'e' has 2 coefficients for 3 inputs");
}

TEST(CaffeConverters, OneToOneAndActivations) {
  const ShapeList in{{1, 64, 56, 56}};
  // The clip bounds and the power are set although the converters do not turn them into
  // attributes. The rows for clip and pow would show it if they did.
  const caffe::LayerParameter bare = layer_of("clip_param { min: -1 max: 1 } power_param { power: 3 }");
  // Most of these converters pass the input shapes through as they are, one output shape per input
  // shape, which is why pow and div list two. A slope of -0.0 compares equal to 0 and gives a
  // plain Relu; any other slope in these rows, negative ones included, gives LeakyRelu.
  run({
      {"bnll", [&] { return c::BNLL::createBNLL(bare, "n", kIn, kOut, in); }, "Softplus -> [1, 64, 56, 56]"},
      {"pow",
       [&] {
         return c::Pow::createPow(bare, "n", {"x", "e"}, kOut, {{2}, {}});
       },
       "Pow -> [2] []"},
      {"clip with bounds set",
       [&] {
         return c::Clip::createClip(bare, "n", {"x", "lo", "hi"}, kOut, in);
       },
       "Clip -> [1, 64, 56, 56]"},
      {"div",
       [&] {
         return c::Div::createDiv(bare, "n", {"a", "b"}, kOut, {{2, 3}, {2, 3}});
       },
       "Div -> [2, 3] [2, 3]"},
      {"prelu",
       [&] {
         return c::PRelu::createPRelu(bare, "n", {"x", "s"}, kOut, in);
       },
       "PRelu -> [1, 64, 56, 56]"},
      {"tanh", [&] { return c::TanH::createTanH(bare, "n", kIn, kOut, in); }, "Tanh -> [1, 64, 56, 56]"},
      {"sigmoid", [&] { return c::Sigmoid::createSigmoid(bare, "n", kIn, kOut, in); }, "Sigmoid -> [1, 64, 56, 56]"},
      {"identity", [&] { return c::Identity::createIdentity(bare, "n", kIn, kOut, {}); }, "Identity -> "},
      {"relu", [&] { return c::ReLU::createRelu(layer_of(""), "n", kIn, kOut, in); }, "Relu -> [1, 64, 56, 56]"},
      {"relu of slope -0",
       [&] { return c::ReLU::createRelu(layer_of("relu_param { negative_slope: -0.0 }"), "n", kIn, kOut, in); },
       "Relu -> [1, 64, 56, 56]"},
      {"leaky relu",
       [&] { return c::ReLU::createRelu(layer_of("relu_param { negative_slope: 0.1 }"), "n", kIn, kOut, in); },
       "LeakyRelu alpha=0.1 -> [1, 64, 56, 56]"},
      {"a negative slope",
       [&] { return c::ReLU::createRelu(layer_of("relu_param { negative_slope: -0.5 }"), "n", kIn, kOut, in); },
       "LeakyRelu alpha=-0.5 -> [1, 64, 56, 56]"},
      {"hard sigmoid",
       [&] {
         return c::HardSigmoid::createHardSigmoid(layer_of("hardsigmoid_param { alpha: 0.25 beta: 0.375 }"), "n", kIn,
                                                  kOut, in);
       },
       "HardSigmoid alpha=0.25 beta=0.375 -> [1, 64, 56, 56]"},
      {"dropout carries no attribute",
       [&] { return c::Dropout::createDropout(layer_of("dropout_param { dropout_ratio: 0.25 }"), "n", kIn, kOut, in); },
       "Dropout -> [1, 64, 56, 56]"},
      {"activation",
       [&] { return c::uxActivation::createActivation(layer_of("type: 'HardSwishHK'"), "n", kIn, kOut, in); },
       "uxActivation type='HardSwishHK' -> [1, 64, 56, 56]"},
  });
  // The attributes exist but createDropout leaves them off its node, so a caller that wants them
  // has to ask here.
  EXPECT_EQ(attrs_text(c::Dropout::getDropoutAttri(layer_of("dropout_param { dropout_ratio: 0.25 }"))),
            " ratio=0.25 training_mode=False");
}

TEST(CaffeConverters, Normalisation) {
  // The converter gets the whole list and a position, because a Scale takes its settings from the
  // layer before it. sc reads bn's 0.001 and 0.9. sc2 follows sc, which has no batch-norm
  // settings, and so gets the defaults. The lower-case scale does not match the type name and
  // reads its own, also defaults.
  std::vector<caffe::LayerParameter> layers{
      layer_of("name: 'bn' type: 'BatchNorm' batch_norm_param { eps: 0.001 moving_average_fraction: 0.9 }"),
      layer_of("name: 'sc' type: 'Scale'"), layer_of("name: 'sc2' type: 'Scale'"),
      layer_of("name: 'lone' type: 'scale'")};
  const ShapeList in{{1, 8, 4, 4}};
  const auto lrn = [](const std::string& p) { return layer_of("lrn_param { " + p + " }"); };
  const auto norm = [](const std::string& p) { return layer_of("type: 'Normalize' norm_param { " + p + " }"); };
  run({
      {"batch norm", [&] { return c::BatchNorm::createBN(layers, "bn", kIn, kOut, in, 0); },
       "BatchNormalization epsilon=0.001 momentum=0.9 -> [1, 8, 4, 4]"},
      {"a scale takes the batch norm before it", [&] { return c::BatchNorm::createBN(layers, "sc", kIn, kOut, in, 1); },
       "BatchNormalization epsilon=0.001 momentum=0.9"},
      {"defaults from an empty predecessor", [&] { return c::BatchNorm::createBN(layers, "sc2", kIn, kOut, in, 2); },
       "BatchNormalization epsilon=1e-05 momentum=0.999"},
      {"another letter case is its own source", [&] { return c::BatchNorm::createBN(layers, "l", kIn, kOut, in, 3); },
       "BatchNormalization epsilon=1e-05 momentum=0.999"},
      {"a position outside", [&] { return c::BatchNorm::createBN(layers, "x", kIn, kOut, in, 4); },
       "BatchNorm: no layer at position 4"},
      {"a scale first", [&] { return c::BatchNorm::createBN(std::span(layers).subspan(1), "x", kIn, kOut, in, 0); },
       "Scale layer 'sc' has no layer before it"},
      {"softmax over ones",
       [] {
         // The operator depends on the last two dimensions: both must be 1 for Softmax. Here they
         // are, whatever the 100 channels. In the next row the last one is 100, and uxSoftmaxV13
         // is chosen.
         return c::Softmax::createSoftmax(layer_of(""), "s", kIn, kOut, {{1, 100, 1, 1}});
       },
       "Softmax axis=1 -> [1, 100, 1, 1]"},
      {"softmax of two dimensions",
       [] {
         return c::Softmax::createSoftmax(layer_of(""), "s", kIn, kOut, {{1, 100}});
       },
       "uxSoftmaxV13 axis=1 -> [1, 100]"},
      {"softmax over space",
       [] {
         return c::Softmax::createSoftmax(layer_of(""), "s", kIn, kOut, {{1, 21, 64, 64}});
       },
       "uxSoftmaxV13 axis=1"},
      {"[5, 1]",
       [] {
         // The last dimension is 1 but the one before it is 5. Compare [7], which is settled by
         // its last dimension alone, with [1], where the missing second-to-last one is needed and
         // its absence is an error.
         return c::Softmax::createSoftmax(layer_of(""), "s", kIn, kOut, {{5, 1}});
       },
       "uxSoftmaxV13"},
      {"[1, 1]",
       [] {
         // The short expected text still tells the two operators apart, because the other name
         // does not begin with Softmax.
         return c::Softmax::createSoftmax(layer_of(""), "s", kIn, kOut, {{1, 1}});
       },
       "Softmax"},
      {"[7]", [] { return c::Softmax::createSoftmax(layer_of(""), "s", kIn, kOut, {{7}}); }, "uxSoftmaxV13"},
      {"the axis plays no part",
       [] {
         return c::Softmax::createSoftmax(layer_of("softmax_param { axis: 3 }"), "s", kIn, kOut, {{1, 4, 1, 1}});
       },
       "Softmax axis=3"},
      {"[1]", [] { return c::Softmax::createSoftmax(layer_of("name: 's'"), "s", kIn, kOut, {{1}}); },
       "Softmax layer 's': the input shape [1] has no second-to-last"},
      {"lrn", [&] { return c::LRN::createLRN(lrn("local_size: 5 alpha: 0.0001 beta: 0.75 k: 2"), "l", kIn, kOut, in); },
       "LRN alpha=0.0001 beta=0.75 bias=1.0 size=5 -> [1, 8, 4, 4]"},
      {"mended: normalise across space per sample",
       [&] {
         // The node reports the shape it was given; any flattening for normalisation across space
         // is worked out separately by getLpNormalizationInShape below.
         return c::LpNormalization::createLpNormalization(norm("across_spatial: true"), "n", kIn, kOut, {{1, 512}});
       },
       "LpNormalization axis=1 p=2 -> [1, 512]"},
      {"normalise per position",
       [&] {
         return c::LpNormalization::createLpNormalization(norm("across_spatial: false"), "n", kIn, kOut,
                                                          {{1, 512, 38, 38}});
       },
       "LpNormalization axis=1 p=2 -> [1, 512, 38, 38]"},
      {"another type",
       [&] { return c::LpNormalization::createLpNormalization(layer_of("type: 'normalize'"), "n", kIn, kOut, in); },
       "LpNormalization axis=-1 p=2"},
  });
  // Across space, channels and positions are joined into one vector per sample, 3 * 4 * 5 = 60, so
  // axis 1 covers them together. Otherwise the shape stays and axis 1 covers the channels at one
  // position.
  EXPECT_EQ(c::LpNormalization::getLpNormalizationInShape(norm("across_spatial: true"), {{2, 3, 4, 5}}),
            (ShapeList{{2, 60}}));
  EXPECT_EQ(c::LpNormalization::getLpNormalizationInShape(norm("across_spatial: false"), {{2, 3, 4, 5}}),
            (ShapeList{{2, 3, 4, 5}}));
}

TEST(CaffeConverters, Shapes) {
  const auto arg = [](const std::string& p, ShapeList in) {
    return c::ArgMax::createArgMax(layer_of("argmax_param { " + p + " }"), "a", kIn, kOut, in);
  };
  const auto flat = [](const std::string& p, ShapeList in) {
    return c::Flatten::createFlatten(layer_of("flatten_param { " + p + " }"), "f", kIn, kOut, in);
  };
  const auto rev = [](const std::string& p) {
    return c::Reverse::createReverse(layer_of("name: 'r' reverse_param { " + p + " }"), "r", {"x", "lens"}, kOut,
                                     {{5, 2, 3}});
  };
  run({
      {"argmax over channels",
       [&] {
         return arg("axis: 1", {{1, 21, 64, 64}});
       },
       "ArgMax axis=1 -> [1, 1, 64, 64]"},
      {"argmax without an axis",
       [&] {
         // The axis defaults to 0, so the 4 is what shrinks to 1. The second input shape has no
         // effect.
         return arg("", {{4, 21, 64, 64}, {9}});
       },
       "ArgMax axis=0 -> [1, 21, 64, 64]"},
      {"argmax over the last axis",
       [&] {
         return arg("axis: 3", {{1, 21, 64, 64}});
       },
       "ArgMax axis=3 -> [1, 21, 64, 1]"},
      {"argmax from the end",
       [&] {
         // The attribute keeps the -1 as written, while the shape calculation counts it from the
         // end: of [2, 3] the 3 becomes 1.
         return arg("axis: -1", {{2, 3}});
       },
       "ArgMax axis=-1 -> [2, 1]"},
      {"argmax outside",
       [&] {
         return arg("axis: 4", {{1, 2, 3, 4}});
       },
       "ArgMax: axis 4 lies outside"},
      {"flatten",
       [&] {
         // Dimensions before the axis are multiplied into the first output size and the others
         // into the second: 1 and 16 * 6 * 6 = 576. With a single dimension the second product is
         // empty and counts as 1, hence [5, 1].
         return flat("axis: 1", {{1, 16, 6, 6}});
       },
       "Flatten axis=1 -> [1, 576]"},
      {"flatten without parameters",
       [&] {
         return flat("", {{8, 512}});
       },
       "Flatten axis=1 -> [8, 512]"},
      {"flatten one dimension", [&] { return flat("", {{5}}); }, "Flatten axis=1 -> [5, 1]"},
      {"flatten at axis 2",
       [&] {
         // 2 * 3 = 6 and 4 * 5 = 20. The end_axis of 2 does not stop the product: the last 5 is
         // still multiplied in.
         return flat("axis: 2 end_axis: 2", {{2, 3, 4, 5}});
       },
       "Flatten axis=2 -> [6, 20]"},
      {"crop to the reference",
       [] {
         // The second input shape is the reference and becomes the output as it is. Five names
         // against two shapes are accepted, so the names are not matched to shapes.
         return c::Crop::createCrop(layer_of(""), "c", {"x", "s", "e", "a", "t"}, kOut,
                                    {{1, 21, 64, 64}, {1, 21, 60, 60}});
       },
       "Slice -> [1, 21, 60, 60]"},
      {"crop of three inputs",
       [] {
         return c::Crop::createCrop(layer_of(""), "c", kIn, kOut, {{1, 10, 7, 7}, {4, 4}, {9}});
       },
       "Slice -> [4, 4]"},
      {"crop of one input", [] { return c::Crop::createCrop(layer_of(""), "c", kIn, kOut, {{1}}); },
       "Crop: needs input shape 1"},
      {"slice of given shapes",
       [] {
         // The output shape is the last argument, handed in ready-made; the input shape [9, 9] is
         // not compared with it.
         return c::Crop::createSlice(layer_of(""), "c", kIn, kOut, {{9, 9}}, {{1, 3, 224, 224}});
       },
       "Slice -> [1, 3, 224, 224]"},
      {"reverse over axis 0", [&] { return rev("axis: 0"); }, "ReverseSequence batch_axis=1 time_axis=0 -> [5, 2, 3]"},
      {"reverse over axis 1", [&] { return rev("axis: 1"); }, "ReverseSequence batch_axis=0 time_axis=1 -> [5, 2, 3]"},
      {"mended: another axis is refused", [&] { return rev("axis: 2"); },
       "Reverse layer 'r': axis 2 does not convert (ReverseSequence reverses axis 0 or 1)"},
      {"mended: -1 too", [&] { return rev("axis: -1"); }, "Reverse layer 'r': axis -1 does not convert"},
  });
}

TEST(CaffeConverters, TheNodeRecordBecomesAnOnnxNode) {
  const C2oNode n = c::Pooling::createPooling(layer_of("name: 'p' pooling_param { pool: AVE kernel_size: 2 }"), "pool",
                                              {"a"}, {"b"}, {{1, 1, 4, 4}});
  const onnx::NodeProto node = n.to_onnx();
  EXPECT_EQ(node.name(), "pool");
  EXPECT_EQ(node.op_type(), "AveragePool");
  // The record keeps the Caffe layer's own name, p, apart from the node name pool that the caller
  // chose.
  EXPECT_EQ(n.layer, "p");
  // kernel_shape, strides, pads and count_include_pad, in this order. The ASSERT protects the
  // indexed reads below from running past the end.
  ASSERT_EQ(node.attribute_size(), 4);
  EXPECT_EQ(node.attribute(0).name(), "kernel_shape");
  EXPECT_EQ(node.attribute(0).type(), onnx::AttributeProto::INTS);
  EXPECT_EQ(node.attribute(3).type(), onnx::AttributeProto::INT);
  const onnx::NodeProto lrn = c::LRN::createLRN(layer_of(""), "l", {"a"}, {"b"}, {{1}}).to_onnx();
  // alpha has a whole-number default here and must still be stored as FLOAT, since ONNX fixes the
  // attribute's type regardless of its value.
  EXPECT_EQ(lrn.attribute(0).type(), onnx::AttributeProto::FLOAT);
  const onnx::NodeProto act =
      c::uxActivation::createActivation(layer_of("type: 'HardSwishHK'"), "a", {"a"}, {"b"}, {{1}}).to_onnx();
  EXPECT_EQ(act.attribute(0).s(), "HardSwishHK");
  // The node carries the default domain even though uxActivation is not a standard operator.
  EXPECT_EQ(act.domain(), "");
}

TEST(CaffeCatalog, NineteenKeysInStepWithTheirTypes) {
  const ParamNames& names = op_pname();
  const ParamTypes& types = op_ptype();
  // Equal sizes are asserted before the loop because one iterator walks the second table while the
  // loop walks the first. Without that guarantee it could run past the end.
  ASSERT_EQ(names.size(), 19u);
  ASSERT_EQ(types.size(), 19u);
  std::vector<size_t> lengths;
  int floats = 0, int64s = 0;
  auto t = types.begin();
  for (const auto& [key, suffixes] : names) {
    EXPECT_EQ(t->first, key);
    ASSERT_EQ(t->second.size(), suffixes.size()) << key;
    lengths.push_back(suffixes.size());
    // The conditional yields one of the two counters as an lvalue, and that one is raised. Any
    // code other than FLOAT lands in the second counter.
    for (int32_t code : t->second) (code == onnx::TensorProto::FLOAT ? floats : int64s) += 1;
    ++t;
  }
  // The suffix counts add up to 32, the same as 21 floats plus 11 others below. An added or
  // removed suffix has to be carried into both places.
  EXPECT_EQ(lengths, (std::vector<size_t>{2, 2, 2, 1, 2, 2, 1, 1, 1, 3, 1, 1, 1, 1, 3, 1, 4, 1, 2}));
  EXPECT_EQ(floats, 21);
  EXPECT_EQ(int64s, 11);
  // These suffixes have no leading underscore, unlike those of InnerProduct and Upsample below, so
  // code that joins a name and a suffix cannot assume one.
  EXPECT_EQ(names.at("Clip"), (std::vector<std::string>{"min", "max"}));
  EXPECT_EQ(names.at("InnerProduct"), (std::vector<std::string>{"_W", "_B"}));
  EXPECT_EQ(names.at("Upsample"), (std::vector<std::string>{"_Scale"}));
  EXPECT_EQ(types.at("Resize"),
            (std::vector<int32_t>{onnx::TensorProto::FLOAT, onnx::TensorProto::FLOAT, onnx::TensorProto::INT64}));
  EXPECT_TRUE(names.contains("uxProposal"));
  // Pooling has no entry, so at() would throw for it; a lookup for an arbitrary layer type has to
  // test with contains first.
  EXPECT_FALSE(names.contains("Pooling"));
  EXPECT_FALSE(types.contains("Pooling"));
}

}  // namespace
}  // namespace vexa
