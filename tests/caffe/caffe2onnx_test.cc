// The Caffe-to-ONNX converter: what the assembled model holds (names, parameter tensors,
// weights copied by layer name or made up, merged batch normalisation, graph inputs and
// outputs), the reference-run flags, and the errors that name a layer.
#include <gtest/gtest.h>

#include "../common/caffe_fixture.h"
#include "../common/error_of.h"
#include "evaluator/ir/ir_session.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/caffe/caffe2onnx.h"
#include "vexa/caffe/caffe_io.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using test::error_of;
using test::LayerBlobs;
using test::net_of;
using test::weights_of;

// Runs one whole conversion on a fresh converter, because createOnnxModel works once per
// Caffe2Onnx object. The network text is parsed by net_of. With no weights given, the converter
// fills the parameter tensors from its seed, so tests about names and shapes need no caffemodel.
// Weights are taken by value: a test can pass the same NetParameter again, or edit it between two
// calls, without touching a model already made.
onnx::ModelProto convert(const std::string& text, std::optional<caffe::NetParameter> weights = std::nullopt,
                         Caffe2OnnxOptions options = {}) {
  Caffe2Onnx c(net_of(text), std::move(weights), "tmp.onnx", std::move(options));
  return c.createOnnxModel();
}

// Finds a parameter tensor by exact name. The result points into `m`, so the model must outlive
// it; a temporary model lasts only to the end of the full expression.
const onnx::TensorProto& init(const onnx::ModelProto& m, const std::string& name) {
  for (const auto& t : m.graph().initializer())
    if (t.name() == name) return t;
  // A function that returns a value can't use the ASSERT macros, so a miss is recorded as a
  // non-fatal failure and the first initializer stands in for the result. The test is failed by
  // then, whatever the later comparisons say.
  ADD_FAILURE() << "no initializer " << name;
  return m.graph().initializer(0);
}

// Copies the values out, so unlike init() the result stays valid after a temporary model is gone,
// as in `floats(convert(text, legacy), "conv1_W")[3]`.
std::vector<float> floats(const onnx::ModelProto& m, const std::string& name) {
  return to_array(init(m, name)).to_vector<float>();
}

// "name:op(inputs>outputs)" per node.
std::string nodes_of(const onnx::ModelProto& m) {
  // Nodes are joined in the order the graph stores them, so a comparison with this string checks
  // node order, wiring and operator types at once. A Relu node 'relu1' reading 'conv1' gives
  // "relu1:Relu(conv1>conv1#relu1)". Attributes and tensor values don't show and need checks of
  // their own.
  std::string s;
  for (const auto& n : m.graph().node()) {
    s += (s.empty() ? "" : " | ") + n.name() + ":" + n.op_type() + "(";
    for (int i = 0; i < n.input_size(); ++i) s += (i ? "," : "") + n.input(i);
    s += ">";
    for (int i = 0; i < n.output_size(); ++i) s += (i ? "," : "") + n.output(i);
    s += ")";
  }
  return s;
}

// One image of 2 channels and 4 x 4 pixels, 32 elements. The trailing newline lets a test append
// its layers directly. Many expected shapes and messages in the tests rest on these sizes.
const std::string kData = "input: 'data' input_shape { dim: 1 dim: 2 dim: 4 dim: 4 }\n";
// With 2 input channels the weight is [3, 2, 3, 3], 54 values, and the bias holds 3. Kernel 3 with
// pad 1 keeps the 4 x 4 size, so 'conv1' is [1, 3, 4, 4].
const std::string kConv =
    "layer { name: 'conv1' type: 'Convolution' bottom: 'data' top: 'conv1' convolution_param { num_output: 3 "
    "kernel_size: 3 pad: 1 } }\n";

// Caffe lets a layer overwrite its own input blob, while ONNX allows each tensor name one writer.
// The ReLU here works in place on 'conv1', so its result needs a second name.
TEST(Caffe2Onnx, NamesFollowLayersAndBlobs) {
  const onnx::ModelProto m =
      convert(kData + kConv + "layer { name: 'relu1' type: 'ReLU' bottom: 'conv1' top: 'conv1' }\n");
  // An in-place result is called blob#layer, here 'conv1#relu1'; the first tensor of the blob
  // keeps the plain name. Parameters take the layer's name and a suffix.
  EXPECT_EQ(nodes_of(m), "conv1:Conv(data,conv1_W,conv1_b>conv1) | relu1:Relu(conv1>conv1#relu1)");
  ASSERT_EQ(m.graph().input_size(), 1);
  EXPECT_EQ(m.graph().input(0).name(), "data");
  ASSERT_EQ(m.graph().output_size(), 1);
  // The output is the last tensor written for the blob 'conv1', not the convolution's result,
  // which carries the bare name.
  EXPECT_EQ(m.graph().output(0).name(), "conv1#relu1");
  EXPECT_EQ(init(m, "conv1_W").dims_size(), 4);
  EXPECT_EQ(init(m, "conv1_b").data_type(), onnx::TensorProto::FLOAT);
  EXPECT_EQ(m.opset_import(0).version(), 17);
  // A standard model passes the ONNX checker.
  const TempDir dir;
  saveonnxmodel(m, dir.file("m.onnx"));
}

// Names the network writes that the converter would derive itself: each blob's first tensor
// and each layer's node keep the user's name, and the converter's own names step aside.
TEST(Caffe2Onnx, TheNetworksNamesStayTheUsers) {
  struct Case {
    const char* name;
    std::string text;
    std::string nodes;
    std::vector<std::string> outputs;
  };
  // The tail of a layer: its two closing braces end convolution_param and the layer itself, so it
  // must come last in the layer's text.
  const std::string conv2 = "convolution_param { num_output: 3 kernel_size: 1 } }\n";
  // Node names and tensor names are kept unique separately. In the third case a layer is called
  // 'n_flatten' but no blob is, so the derived Reshape node becomes 'n_flatten_1' while its output
  // tensor stays 'n_flatten'. 'n_norm' is both a layer and a blob, so there the derived node and
  // its tensor both take the suffix. In the first case the clashing blob is written after the
  // ReLU, so the converter has to know the network's names before it derives its own.
  const Case cases[] = {
      {"a blob named like an in-place result",
       kData + kConv + "layer { name: 'relu1' type: 'ReLU' bottom: 'conv1' top: 'conv1' }\n" +
           "layer { name: 'conv2' type: 'Convolution' bottom: 'conv1' top: 'conv1#relu1' " + conv2,
       "conv1:Conv(data,conv1_W,conv1_b>conv1) | relu1:Relu(conv1>conv1#relu1_1) | "
       "conv2:Conv(conv1#relu1_1,conv2_W,conv2_b>conv1#relu1)",
       {"conv1#relu1"}},
      {"blobs named like derived weights, one a graph output",
       kData + kConv + "layer { name: 'conv2' type: 'Convolution' bottom: 'conv1' top: 'conv1_W' " + conv2 +
           "layer { name: 'fc' type: 'InnerProduct' bottom: 'conv1_W' top: 'fc_W' inner_product_param { num_output: 2 "
           "} }\n",
       "conv1:Conv(data,conv1_W_1,conv1_b>conv1) | conv2:Conv(conv1,conv2_W,conv2_b>conv1_W) | "
       "fc_flatten:Flatten(conv1_W>fc_flatten) | fc:Gemm(fc_flatten,fc_W_1,fc_B>fc_W)",
       {"fc_W"}},
      {"layers named like derived nodes",
       kData + "layer { name: 'n' type: 'Normalize' bottom: 'data' top: 'n' }\n"
               "layer { name: 'n_norm' type: 'ReLU' bottom: 'n' top: 'n_norm' }\n"
               "layer { name: 'n_flatten' type: 'ReLU' bottom: 'n_norm' top: 'n_flatten_shape' }\n",
       "n_flatten_1:Reshape(data,n_flatten_shape_1>n_flatten) | n_norm_1:LpNormalization(n_flatten>n_norm_1) | "
       "n_unflatten:Reshape(n_norm_1,n_unflatten_shape>n_unflatten) | n:Mul(n_unflatten,n_W>n) | "
       "n_norm:Relu(n>n_norm) | n_flatten:Relu(n_norm>n_flatten_shape)",
       {"n_flatten_shape"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const onnx::ModelProto m = convert(c.text);
    // A renamed tensor has to be renamed in its readers too. The string shows both ends, such as
    // relu1 writing 'conv1#relu1_1' and conv2 reading it.
    EXPECT_EQ(nodes_of(m), c.nodes);
    std::vector<std::string> outputs;
    for (const auto& o : m.graph().output()) outputs.push_back(o.name());
    EXPECT_EQ(outputs, c.outputs);
    const TempDir dir;
    saveonnxmodel(m, dir.file("m.onnx"));  // the checker: one writer per name
  }
}

TEST(Caffe2Onnx, WeightsByLayerNameOrSeededAtRandom) {
  const std::string text = kData + kConv;
  // Two blobs for 'conv1', in Caffe's order: the weight, then the bias.
  const caffe::NetParameter w = weights_of({{"conv1", {{{3, 2, 3, 3}}, {{3}}}}});
  const onnx::ModelProto m = convert(text, w);
  // The values must arrive unchanged and in the same order, since Caffe and ONNX lay out
  // convolution weights alike: outputs, input channels, height, width.
  EXPECT_EQ(floats(m, "conv1_W"),
            std::vector<float>(w.layer(0).blobs(0).data().begin(), w.layer(0).blobs(0).data().end()));
  // Without weights: seeded, the same for the same seed.
  const onnx::ModelProto r1 = convert(text), r2 = convert(text), r3 = convert(text, std::nullopt, {.seed = 7});
  // Random weights have to be repeatable, so two conversions with default options agree; the seed
  // alone makes r3 differ.
  EXPECT_EQ(floats(r1, "conv1_W"), floats(r2, "conv1_W"));
  EXPECT_NE(floats(r1, "conv1_W"), floats(r3, "conv1_W"));
  // The made-up tensor gets its size from the layer's shapes: 3 x 2 x 3 x 3 = 54.
  EXPECT_EQ(floats(r1, "conv1_W").size(), 54u);
  // Legacy 4-D blob shapes and double data read too.
  caffe::NetParameter legacy;
  caffe::LayerParameter& l = *legacy.add_layer();
  l.set_name("conv1");
  caffe::BlobProto& b = *l.add_blobs();
  // The four old fields take the place of the `shape` message, which is left unset here, so the
  // reader has to build [3, 2, 3, 3] from them.
  b.set_num(3), b.set_channels(2), b.set_height(3), b.set_width(3);
  // The values go to double_data and the float `data` field stays empty. Each is half its index,
  // so element 3 must come out as 1.5 after the narrowing to float.
  for (int i = 0; i < 54; ++i) b.add_double_data(i * 0.5);
  *l.add_blobs() = test::seeded_blob({3}, 2);
  EXPECT_EQ(floats(convert(text, legacy), "conv1_W")[3], 1.5f);
}

// Once a caffemodel is given, a gap or a mismatch in it is an error. The random fill is only for
// conversions with no weights at all, so a partly matching file can't quietly yield a model with
// made-up parameters.
TEST(Caffe2Onnx, WeightsThatDoNotFitNameTheLayer) {
  const std::string text = kData + kConv;
  // The last dimension is 2 and not 3, so the blob holds 3 x 2 x 3 x 2 = 36 values against the 54
  // needed.
  EXPECT_EQ(error_of([&] {
              convert(text, weights_of({{"conv1", {{{3, 2, 3, 2}}, {{3}}}}}));
            }),
            "Layer 'conv1' of type 'Convolution': weight blob 0 holds 36 values, the layer's shapes need 54 "
            "([3, 2, 3, 3])");
  // The weight fits but the bias is absent. Blobs are counted from 0, so blob 1 is the second one.
  EXPECT_EQ(error_of([&] {
              convert(text, weights_of({{"conv1", {{{3, 2, 3, 3}}}}}));
            }),
            "Layer 'conv1' of type 'Convolution' has 1 weight blobs in the caffemodel, blob 1 is needed");
  // The file has a layer, but under another name; matching goes by name and not by position.
  EXPECT_EQ(error_of([&] {
              convert(text, weights_of({{"other", {{{1}}}}}));
            }),
            "Layer 'conv1' of type 'Convolution' has no weights in the caffemodel");
  // Two layers of the name the weights are matched by.
  EXPECT_EQ(error_of([&] {
              // The second layer reads and writes valid blobs, so only its repeated name is at
              // fault: one entry in the weights would have to serve both layers.
              convert(text +
                          "layer { name: 'conv1' type: 'Convolution' bottom: 'conv1' top: 'c2' "
                          "convolution_param { num_output: 3 kernel_size: 3 pad: 1 } }\n",
                      weights_of({{"conv1", {{{3, 2, 3, 3}}, {{3}}}}}));
            }),
            "Layer 1 ('conv1' of type 'Convolution') and layer 2 ('conv1' of type 'Convolution') share the name "
            "'conv1', by which the caffemodel's weights are matched: give each layer a name of its own");
  caffe::NetParameter declared = weights_of({{"conv1", {{{3, 2, 3, 3}}, {{3}}}}});
  // Only the declared shape changes, to 4 x 2 x 3 x 3 = 72, while the data keeps its 54 values.
  // That count is what the layer needs, yet the blob is still refused because its shape and its
  // data disagree.
  declared.mutable_layer(0)->mutable_blobs(0)->mutable_shape()->set_dim(0, 4);
  EXPECT_EQ(error_of([&] { convert(text, declared); }),
            "Layer 'conv1' of type 'Convolution': weight blob 0 holds 54 values (declared 72), the layer's shapes "
            "need 54 ([3, 2, 3, 3])");
}

// Caffe splits normalisation over two layers: BatchNorm holds the statistics, and Scale the
// learned factor and shift. ONNX's BatchNormalization takes all four tensors, so a pair that
// follows directly becomes one node.
TEST(Caffe2Onnx, BatchNormWithItsScaleIsOneNode) {
  const std::string bn =
      kData + "layer { name: 'bn' type: 'BatchNorm' bottom: 'data' top: 'data' batch_norm_param { eps: 0.001 } }\n";
  const std::string scale =
      "layer { name: 'sc' type: 'Scale' bottom: 'data' top: 'data' scale_param { bias_term: true } }\n";
  // BatchNorm's three blobs are the summed means, the summed variances and the one factor both are
  // divided by. Scale's two are the factor and the shift.
  caffe::NetParameter w = weights_of({{"bn", {{{2}}, {{2}}, {{1}}}}, {"sc", {{{2}}, {{2}}}}});
  // Replaces a blob's values but not its declared shape, so the number of values passed must match
  // the shape given to weights_of. It edits `w` in place, and later conversions see the change.
  auto set = [&](int layer, int blob, std::vector<float> v) {
    w.mutable_layer(layer)->mutable_blobs(blob)->mutable_data()->Assign(v.begin(), v.end());
  };
  set(0, 0, {2, 4});
  set(0, 1, {6, 8});
  set(0, 2, {2});
  set(1, 0, {0.5, 1.5});
  set(1, 1, {0.25, -1});
  const onnx::ModelProto m = convert(bn + scale, w);
  // The merged node takes the Scale layer's name and output, as that is the tensor later layers
  // read. The statistics keep names from 'bn', where their values come from. Inputs follow ONNX's
  // order: scale, shift, mean, variance.
  EXPECT_EQ(nodes_of(m), "sc:BatchNormalization(data,sc_scale,sc_b,bn_mean,bn_var>data#sc)");
  EXPECT_EQ(floats(m, "bn_mean"), (std::vector<float>{1, 2}));  // over the moving-average factor
  // The variances are divided by the same factor as the means: 6 / 2 = 3 and 8 / 2 = 4.
  EXPECT_EQ(floats(m, "bn_var"), (std::vector<float>{3, 4}));
  EXPECT_EQ(floats(m, "sc_scale"), (std::vector<float>{0.5, 1.5}));
  EXPECT_EQ(floats(m, "sc_b"), (std::vector<float>{0.25, -1}));
  // Read by position, so this also expects epsilon to be the node's first attribute.
  EXPECT_FLOAT_EQ(m.graph().node(0).attribute(0).f(), 0.001f);
  // Alone: unit scale, zero shift; a zero factor zeroes the statistics, as Caffe has it.
  set(0, 2, {0});
  // `w` still holds the blobs of 'sc', a layer this network lacks; weights for such a layer are
  // ignored.
  const onnx::ModelProto alone = convert(bn, w);
  EXPECT_EQ(nodes_of(alone), "bn:BatchNormalization(data,bn_scale,bn_b,bn_mean,bn_var>data#bn)");
  EXPECT_EQ(floats(alone, "bn_scale"), (std::vector<float>{1, 1}));
  // Dividing 2 and 4 by the zero factor would give infinities, so the zero case is handled apart
  // from the division.
  EXPECT_EQ(floats(alone, "bn_mean"), (std::vector<float>{0, 0}));
  // A Scale whose input another layer also reads stays a layer of its own.
  const std::string shared = kData +
                             "layer { name: 'bn' type: 'BatchNorm' bottom: 'data' top: 'b' }\n"
                             "layer { name: 'sc' type: 'Scale' bottom: 'b' top: 's' }\n"
                             "layer { name: 'r' type: 'ReLU' bottom: 'b' top: 'r' }\n";
  // The ReLU needs 'b' before scaling, and a merged node would no longer produce that tensor. The
  // Scale has no bias_term, so it turns into a single Mul with no Add.
  EXPECT_EQ(nodes_of(convert(shared)),
            "bn:BatchNormalization(data,bn_scale,bn_b,bn_mean,bn_var>b) | sc:Mul(b,sc_scale>s) | r:Relu(b>r)");
}

// When a layer expands, its last node keeps the layer's name and writes the layer's blob, and the
// helper nodes before it get derived names. Later layers therefore read the same blob name whether
// or not a layer expanded.
TEST(Caffe2Onnx, LayersThatBecomeSeveralNodes) {
  struct Case {
    const char* name;
    std::string text;
    std::string nodes;
  };
  // A coefficient of 1 adds no Mul, so only the first Eltwise input is scaled. Power computes
  // (shift + scale * x) ^ power, one node per step, and its defaults leave x unchanged, hence
  // Identity. The average pooling rounds its output up: ceil((14 + 2 - 3) / 2) + 1 = 8 windows,
  // the last covering positions 14 to 16 of a padded width of 16 (0 to 15), so one more element is
  // needed and a Pad node supplies it. Split emits nothing, and its readers are wired to 'data'.
  const Case cases[] = {
      {"eltwise coefficients scale their inputs",
       kData + "layer { name: 'e' type: 'Eltwise' bottom: 'data' bottom: 'data' top: 'e' eltwise_param { coeff: 0.5 "
               "coeff: 1 } }",
       "e_scaled0:Mul(data,e_coeff0>e_scaled0) | e:Add(e_scaled0,data>e)"},
      {"three inputs chain",
       kData + "layer { name: 'e' type: 'Eltwise' bottom: 'data' bottom: 'data' bottom: 'data' top: 'e' eltwise_param "
               "{ operation: PROD } }",
       "e_1:Mul(data,data>e_1) | e:Mul(e_1,data>e)"},
      {"inner product of an image flattens first",
       kData +
           "layer { name: 'fc' type: 'InnerProduct' bottom: 'data' top: 'fc' inner_product_param { num_output: 5 } }",
       "fc_flatten:Flatten(data>fc_flatten) | fc:Gemm(fc_flatten,fc_W,fc_B>fc)"},
      {"crop offsets are slice inputs",
       kData + "input: 'ref' input_shape { dim: 1 dim: 2 dim: 2 dim: 3 }\n"
               "layer { name: 'c' type: 'Crop' bottom: 'data' bottom: 'ref' top: 'c' crop_param { offset: 1 } }",
       "c:Slice(data,c_starts,c_ends,c_axes,c_steps>c)"},
      {"normalize across space", kData + "layer { name: 'n' type: 'Normalize' bottom: 'data' top: 'n' }",
       "n_flatten:Reshape(data,n_flatten_shape>n_flatten) | n_norm:LpNormalization(n_flatten>n_norm) | "
       "n_unflatten:Reshape(n_norm,n_unflatten_shape>n_unflatten) | n:Mul(n_unflatten,n_W>n)"},
      {"power",
       kData + "layer { name: 'p' type: 'Power' bottom: 'data' top: 'p' power_param { power: 2 scale: 3 shift: 1 } }",
       "p_scale:Mul(data,p_scale>p_scale_1) | p_shift:Add(p_scale_1,p_shift>p_shift_1) | p:Pow(p_shift_1,p_power>p)"},
      {"identity power", kData + "layer { name: 'p' type: 'Power' bottom: 'data' top: 'p' }", "p:Identity(data>p)"},
      {"a split is its input",
       kData + "layer { name: 's' type: 'Split' bottom: 'data' top: 'a' top: 'b' }\n"
               "layer { name: 'e' type: 'Eltwise' bottom: 'a' bottom: 'b' top: 'e' }",
       "e:Add(data,data>e)"},
      {"an average pooling past its pads pads first",
       "input: 'data' input_shape { dim: 1 dim: 2 dim: 14 dim: 14 }\n"
       "layer { name: 'p' type: 'Pooling' bottom: 'data' top: 'p' pooling_param { pool: AVE kernel_size: 3 stride: 2 "
       "pad: 1 } }",
       "p_pad:Pad(data,p_pad_pads>p_pad) | p:AveragePool(p_pad>p)"},
      {"slice", kData + "layer { name: 's' type: 'Slice' bottom: 'data' top: 'a' top: 'b' }",
       "s:Split(data,s_split>a,b)"},
      {"training layers are left out",
       kData + "layer { name: 'd' type: 'Dropout' bottom: 'data' top: 'd' include { phase: TRAIN } }\n"
               "layer { name: 'r' type: 'ReLU' bottom: 'data' top: 'r' exclude { phase: TRAIN } }",
       "r:Relu(data>r)"},
      {"the activation the kernel knows", kData + "layer { name: 'h' type: 'HardSwishHK' bottom: 'data' top: 'h' }",
       "h:uxActivation(data>h)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nodes_of(convert(c.text)), c.nodes);
  }
  // Picks the crop case by its position, so a case inserted before it in the table means changing
  // this index.
  const onnx::ModelProto crop = convert(cases[3].text);
  // The crop begins at axis 2 by default and the single offset serves both remaining axes, so both
  // starts are 1.
  EXPECT_EQ(to_array(init(crop, "c_starts")).to_vector<int64_t>(), (std::vector<int64_t>{1, 1}));
  // Each end is the offset plus the reference's size: 1 + 2 = 3 for the height and 1 + 3 = 4 for
  // the width.
  EXPECT_EQ(to_array(init(crop, "c_ends")).to_vector<int64_t>(), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(to_array(init(crop, "c_axes")).to_vector<int64_t>(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(init(crop, "c_steps").data_type(), onnx::TensorProto::INT64);
}

// The graph outputs are the blobs no layer reads, as Caffe's, each with the shape Caffe gives.
TEST(Caffe2Onnx, TheOutputsAreTheBlobsNoLayerReads) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> outputs;  // "name[shape]"
  };
  // Halves 'conv1' from 4 x 4 to 2 x 2, which gives the crops a reference whose shape comes from a
  // layer and not from an input.
  const std::string pool =
      "layer { name: 'p' type: 'Pooling' bottom: 'conv1' top: 'p' pooling_param { pool: MAX "
      "kernel_size: 2 stride: 2 } }\n";
  // Crop uses only the shape of its second input, so the Slice node doesn't read that tensor. It
  // still counts as read, or 'p' would turn up among the outputs. In the third case 'c' is [1, 3,
  // 2, 2] and 'q' is [1, 3, 1, 1]; axis 1 with offsets 0, 1, 1 takes all 3 channels and one pixel,
  // giving [1, 3, 1, 1]. In the last case Slice cuts 4 channels into 2 and 2, and the crop takes
  // its 2 x 2 size from the pooled second half.
  const Case cases[] = {
      {"a crop keeps the input's dimensions before its axis",
       kData + "input: 'ref' input_shape { dim: 1 dim: 1 dim: 2 dim: 2 }\n"
               "layer { name: 'c' type: 'Crop' bottom: 'data' bottom: 'ref' top: 'c' crop_param { offset: 1 } }",
       {"c[1, 2, 2, 2]"}},
      {"a crop's computed reference is read",
       kData + kConv + pool +
           "layer { name: 'c' type: 'Crop' bottom: 'conv1' bottom: 'p' top: 'c' crop_param { axis: 2 offset: 1 } }",
       {"c[1, 3, 2, 2]"}},
      {"a crop of a crop, each reference computed",
       kData + kConv + pool +
           "layer { name: 'q' type: 'Pooling' bottom: 'p' top: 'q' pooling_param { pool: MAX kernel_size: 2 "
           "stride: 2 } }\n"
           "layer { name: 'c' type: 'Crop' bottom: 'conv1' bottom: 'p' top: 'c' crop_param { offset: 1 } }\n"
           "layer { name: 'c2' type: 'Crop' bottom: 'c' bottom: 'q' top: 'c2' crop_param { axis: 1 offset: 0 "
           "offset: 1 offset: 1 } }",
       {"c2[1, 3, 1, 1]"}},
      {"LRN, PReLU, Slice, an in-place ReLU, Crop and Normalize",
       kData + "layer { name: 'cv' type: 'Convolution' bottom: 'data' top: 'cv' convolution_param { num_output: 4 "
               "kernel_size: 1 } }\n"
               "layer { name: 'lrn' type: 'LRN' bottom: 'cv' top: 'cv' lrn_param { local_size: 3 } }\n"
               "layer { name: 'pr' type: 'PReLU' bottom: 'cv' top: 'cv' }\n"
               "layer { name: 's' type: 'Slice' bottom: 'cv' top: 's0' top: 's1' }\n"
               "layer { name: 'p' type: 'Pooling' bottom: 's1' top: 'p' pooling_param { pool: MAX kernel_size: 2 "
               "stride: 2 } }\n"
               "layer { name: 'r' type: 'ReLU' bottom: 'p' top: 'p' }\n"
               "layer { name: 'c' type: 'Crop' bottom: 's0' bottom: 'p' top: 'c' crop_param { offset: 1 } }\n"
               "layer { name: 'n' type: 'Normalize' bottom: 'c' top: 'n' }",
       {"n[1, 2, 2, 2]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto m;
    // A conversion error is caught and shown as a mismatch against "<no error>", so the remaining
    // cases still run. `m` then stays empty.
    EXPECT_EQ(error_of([&] { m = convert(c.text); }), "<no error>");
    std::vector<std::string> outputs;
    for (const auto& o : m.graph().output()) {
      std::vector<int64_t> dims;
      // A dimension without a fixed value reads as 0 here, so the expected strings also require
      // every output size to be a known number.
      for (const auto& d : o.type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
      outputs.push_back(fmt::format("{}[{}]", o.name(), fmt::join(dims, ", ")));
    }
    EXPECT_EQ(outputs, c.outputs);
    const TempDir dir;
    // After a failed conversion there are no outputs; the guard keeps an empty model from adding a
    // second error to the one already reported.
    if (!outputs.empty()) saveonnxmodel(m, dir.file("m.onnx"));  // the checker and strict inference take the shapes
  }
}

// The old format writes `layers` with enum types such as CONVOLUTION in place of `layer` with
// string types. Names and wiring must come out as for a current network, in-place ReLU included.
TEST(Caffe2Onnx, LegacyNetsConvert) {
  const std::string text =
      kData +
      "layers { name: 'conv1' type: CONVOLUTION bottom: 'data' top: 'conv1' convolution_param { num_output: 3 "
      "kernel_size: 1 } }\n"
      "layers { name: 'relu1' type: RELU bottom: 'conv1' top: 'conv1' }\n"
      "layers { name: 'pool1' type: POOLING bottom: 'conv1' top: 'pool1' pooling_param { pool: MAX kernel_size: 2 "
      "stride: 2 } }\n";
  caffe::NetParameter w;
  // The weights use the old message as well, so matching by name has to look in `layers` and not
  // only in `layer`.
  caffe::V1LayerParameter& l = *w.add_layers();
  l.set_name("conv1");
  *l.add_blobs() = test::seeded_blob({3, 2, 1, 1}, 1);
  *l.add_blobs() = test::seeded_blob({3}, 2);
  // Built by hand and not through convert(), because the flag checked at the end belongs to the
  // converter, which convert() discards.
  Caffe2Onnx c(net_of(text), w, "tmp.onnx");
  const onnx::ModelProto m = c.createOnnxModel();
  EXPECT_EQ(
      nodes_of(m),
      "conv1:Conv(data,conv1_W,conv1_b>conv1) | relu1:Relu(conv1>conv1#relu1) | pool1:MaxPool(conv1#relu1>pool1)");
  EXPECT_TRUE(c.infer_by_opencv);
}

TEST(Caffe2Onnx, InputsAndTheirOrder) {
  // The eight input_dim numbers are shared out four at a time, so 'a' and 'b' are each [1, 2, 3,
  // 3].
  const std::string two =
      "input: 'a' input: 'b' input_dim: 1 input_dim: 2 input_dim: 3 input_dim: 3 input_dim: 1 "
      "input_dim: 2 input_dim: 3 input_dim: 3\n"
      "layer { name: 'e' type: 'Eltwise' bottom: 'a' bottom: 'b' top: 'e' }";
  const onnx::ModelProto declared = convert(two);
  EXPECT_EQ(declared.graph().input(0).name(), "a");
  // The inputname option sets the order of the graph's inputs. Each shape has to move along with
  // its name.
  const onnx::ModelProto swapped = convert(two, std::nullopt, {.inputname = std::vector<std::string>{"b", "a"}});
  EXPECT_EQ(swapped.graph().input(0).name(), "b");
  EXPECT_EQ(swapped.graph().input(1).type().tensor_type().shape().dim(2).dim_value(), 3);
  // The list must name the network's inputs exactly: an unknown name is an error, and so is an
  // input left out, as the next check shows.
  EXPECT_EQ(error_of([&] {
              convert(two, std::nullopt, {.inputname = std::vector<std::string>{"a", "c"}});
            }),
            "inputname names 'c', which is no input of the Caffe network");
  EXPECT_EQ(error_of([&] { convert(two, std::nullopt, {.inputname = std::vector<std::string>{"a"}}); }),
            "inputname leaves out the input 'b' of the Caffe network");
  // An Input layer declares inputs through its tops. One shape is given for two tops, so it serves
  // both, and 'x' and 'y' are each [2, 5].
  const onnx::ModelProto layer_input = convert(
      "layer { name: 'in' type: 'Input' top: 'x' top: 'y' input_param { shape { dim: 2 dim: 5 } } }\n"
      "layer { name: 'm' type: 'MatrixMultiplication' bottom: 'x' bottom: 'y' top: 'm' }");
  EXPECT_EQ(layer_input.graph().input_size(), 2);
  EXPECT_EQ(layer_input.graph().output(0).type().tensor_type().shape().dim(1).dim_value(), 5);
}

// The converter's flags tell which runtimes can serve for the reference run. One layer they can't
// run is enough to clear both.
TEST(Caffe2Onnx, TheReferenceRunsFlags) {
  struct Case {
    const char* name;
    std::string layer;
    bool by_opencv;
  };
  // The two deconvolutions differ only in dilation, 2 against 1, which pins the refusal on
  // dilation and not on the layer type. In the last case the pooling's second top carries the
  // indices that MaxUnpool reads.
  const Case cases[] = {
      {"OpenCV runs a convolution", kConv, true},
      {"not a Reverse", "layer { name: 'r' type: 'Reverse' bottom: 'data' top: 'r' }", false},
      {"not a dilated deconvolution",
       "layer { name: 'd' type: 'Deconvolution' bottom: 'data' top: 'd' convolution_param { num_output: 2 "
       "kernel_size: 3 dilation: 2 } }",
       false},
      {"a deconvolution",
       "layer { name: 'd' type: 'Deconvolution' bottom: 'data' top: 'd' convolution_param { "
       "num_output: 2 kernel_size: 3 dilation: 1 } }",
       true},
      {"not a pooling with pad_h alone",
       "layer { name: 'p' type: 'Pooling' bottom: 'data' top: 'p' pooling_param { kernel_size: 3 pad_h: 1 } }", false},
      {"not a two-input upsample",
       "layer { name: 'p' type: 'Pooling' bottom: 'data' top: 'p' top: 'i' pooling_param { kernel_size: 2 stride: 2 } "
       "}\n"
       "layer { name: 'u' type: 'MaxUnpool' bottom: 'p' bottom: 'i' top: 'u' }",
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Caffe2Onnx c(net_of(kData + k.layer), std::nullopt, "tmp.onnx");
    // The model itself isn't needed; the conversion runs so that the flags are read in their final
    // state.
    c.createOnnxModel();
    EXPECT_EQ(c.infer_by_opencv, k.by_opencv);
    EXPECT_EQ(c.infer_by_qzcaffe, k.by_opencv);
  }
  // Every type of the table converts.
  for (const CaffeLayerType& t : caffe_layer_types()) EXPECT_FALSE(t.type.empty());
}

// Each message names the layer or input at fault, and most add the numbers involved, so a user can
// find the place in the prototxt. The full text is compared, so a change of wording in the
// converter has to be made here too.
TEST(Caffe2Onnx, ErrorsNameTheLayer) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The sums behind some messages: kernel 5 on a size of 2 without padding gives 2 - 5 + 1 = -2;
  // group 2 divides the 2 input channels but not the 3 outputs; offset 3 plus size 2 is 5, past
  // the size of 4; 32 elements are no multiple of 5, so no value for -1 fits. The last input would
  // hold 10^15 elements, far over the limit of 2^31.
  const Case cases[] = {
      {"an unknown type", kData + "layer { name: 'h' type: 'HardSwish' bottom: 'data' top: 'h' }",
       "Layer 'h' of type 'HardSwish' does not convert"},
      {"a blob no layer writes", kData + "layer { name: 'r' type: 'ReLU' bottom: 'nothing' top: 'r' }",
       "Layer 'r' reads the blob 'nothing', which no layer before it writes"},
      {"an empty output",
       "input: 'data' input_shape { dim: 1 dim: 1 dim: 2 dim: 2 }\n"
       "layer { name: 'c' type: 'Convolution' bottom: 'data' top: 'c' convolution_param { "
       "num_output: 1 kernel_size: 5 } }",
       "Layer 'c' would give the Conv node an output of shape [1, 1, -2, -2]"},
      {"a group that does not divide",
       kData + "layer { name: 'c' type: 'Convolution' bottom: 'data' top: 'c' "
               "convolution_param { num_output: 3 kernel_size: 1 group: 2 } }",
       "Convolution layer 'c': group 2 does not divide the 2 input channels and the 3 outputs"},
      {"a reverse over axis 2",
       kData + "layer { name: 'r' type: 'Reverse' bottom: 'data' top: 'r' reverse_param { axis: 2 } }",
       "Reverse layer 'r': axis 2 does not convert (ReverseSequence reverses axis 0 or 1)"},
      {"a crop past the input's end",
       kData + "input: 'ref' input_shape { dim: 1 dim: 1 dim: 2 dim: 2 }\n"
               "layer { name: 'c' type: 'Crop' bottom: 'data' bottom: 'ref' top: 'c' crop_param { offset: 3 } }",
       "Crop layer 'c': offset 3 and size 2 pass the end of axis 2 (size 4)"},
      // The loader has removed its PriorBox layers: the prior boxes are written by no layer.
      {"the detection output of an SSD head",
       kData + kConv +
           "layer { name: 'conf' type: 'Softmax' bottom: 'conv1' top: 'conf' }\n"
           "layer { name: 'det' type: 'DetectionOutput' bottom: 'conv1' bottom: 'conf' bottom: 'prior' top: 'det' "
           "detection_output_param { num_classes: 3 nms_param { nms_threshold: 0.45 } code_type: CENTER_SIZE } }",
       "Layer 'det' of type 'DetectionOutput' does not convert: it decodes and selects the boxes after the network's "
       "head. Remove it from the prototxt to cut the network before it: 'conv1' and 'conf' are then the model's "
       "outputs, which your own code decodes with the boxes of the PriorBox layers"},
      {"a zero resize",
       kData + "layer { name: 'z' type: 'Resize' bottom: 'data' top: 'z' resize_param { interp_mode: LINEAR } }",
       "Resize layer 'z': the scales 0 and 0 give an output of 0 x 0 from 4 x 4"},
      {"nothing computed", kData, "The Caffe network '' computes nothing: it has no output"},
      {"an input without a shape", "input: 'data'\nlayer { name: 'r' type: 'ReLU' bottom: 'data' top: 'r' }",
       "Input 'data' of the network has no input_dim"},
      {"a reshape that does not fit",
       kData + "layer { name: 'r' type: 'Reshape' bottom: 'data' top: 'r' reshape_param { shape { dim: 5 dim: -1 } } }",
       "Reshape layer 'r': 32 elements do not fill the shape [5, 1]"},
      {"too large",
       "input: 'data' input_shape { dim: 100000 dim: 100000 dim: 100000 }\nlayer { name: 'r' type: 'ReLU' bottom: "
       "'data' top: 'r' }",
       "Input 'data': the shape [100000, 100000, 100000] holds more than 2147483648 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { convert(c.text); }), c.error);
  }
  // The first call must succeed; only the second one on the same object is refused. That's why
  // convert() builds a new converter each time.
  Caffe2Onnx once(net_of(kData + kConv), std::nullopt, "tmp.onnx");
  once.createOnnxModel();
  EXPECT_EQ(error_of([&] { once.createOnnxModel(); }), "Caffe2Onnx.createOnnxModel runs once per converter");
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// The table of several-node layers checks only that HardSwishHK becomes a uxActivation node; this
// test runs the node and checks its numbers.
TEST(Caffe2Onnx, TheActivationTheKernelKnowsRuns) {
  // uxActivation is no standard ONNX operator, so the extension hooks are installed before the
  // graph is built and run.
  install_op_extension_hooks();
  IRGraph ir(
      convert("input: 'x' input_shape { dim: 1 dim: 1 dim: 1 dim: 4 }\n"
              "layer { name: 'h' type: 'HardSwishHK' bottom: 'x' top: 'h' }"));
  // The values reach each part of the curve: -4 falls under the lower clamp and gives 0, -1 and
  // 0.5 lie between the clamps, and 4 passes the upper one, as 4 + 3 = 7 is cut to 6.
  const Array x = Array::from_vector(std::vector<float>{-4.0f, -1.0f, 0.5f, 4.0f}, {1, 1, 1, 4});
  // The feed is keyed by the graph input's name, which is the Caffe input's name 'x'.
  const std::vector<float> y = Session(ir).run(SessionFeed{{"x", x}}).at(0).to_vector<float>();
  const std::vector<float> in = x.to_vector<float>();
  // The factor is 0.16667 and not 1/6, and the comparison is tight enough to tell them apart: for
  // 4 the result is 4 * 6 * 0.16667 = 4.00008, where 1/6 would give 4.
  for (size_t i = 0; i < y.size(); ++i)
    EXPECT_FLOAT_EQ(y[i], in[i] * std::min(std::max(in[i] + 3.0f, 0.0f), 6.0f) * 0.16667f);
}

}  // namespace
}  // namespace vexa
