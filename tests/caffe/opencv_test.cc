// Networks written here (prototxt, and caffemodels with seeded blobs through our schema)
// converted and run by the evaluator agree with OpenCV's Caffe reader run on the same files:
// every output within 1e-4 of its range. That OpenCV reads the files at all checks the
// schema's field numbers.
#include <opencv2/dnn.hpp>

#include <gtest/gtest.h>

#include "../common/run_graph.h"
#include "caffe_fixture.h"
#include "platform/session/ir/ir_session.h"
#include "support/files.h"
#include "vexa/caffe/caffe2onnx.h"
#include "vexa/caffe/caffe_io.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using test::BlobSpec;
using test::LayerBlobs;

cv::Mat to_mat(const Array& a) {
  std::vector<int> sizes(a.shape().begin(), a.shape().end());
  const Array f = a.astype(DType::float32);
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(f.data<float>())).clone();
}

// Converts and runs the network both ways on the same seeded inputs.
void expect_matches_opencv(const std::string& prototxt, const std::vector<LayerBlobs>& blobs) {
  const TempDir dir;
  const std::string proto = dir.file("net.prototxt"), weights = dir.file("net.caffemodel");
  write_file_atomic(proto, prototxt);
  write_file_atomic(weights, test::weights_of(blobs).SerializeAsString());

  CaffeModel loaded = loadcaffemodel(proto, weights, dir.path());
  ASSERT_TRUE(loaded.model);
  Caffe2Onnx c(std::move(loaded.net), std::move(loaded.model), "tmp.onnx");
  onnx::ModelProto model = c.createOnnxModel();
  EXPECT_TRUE(c.infer_by_opencv);
  std::map<std::string, std::string> producer;
  for (const auto& n : model.graph().node())
    for (const auto& o : n.output()) producer[o] = n.name();
  std::vector<std::string> outputs, layers;
  for (const auto& o : model.graph().output()) {
    outputs.push_back(o.name());
    layers.push_back(producer.at(o.name()));
  }

  // Every input the network declares, also one that only gives a crop its size.
  SessionFeed feed;
  uint64_t seed = 11;
  for (const auto& in : model.graph().input()) {
    Shape shape;
    for (const auto& d : in.type().tensor_type().shape().dim()) shape.push_back(d.dim_value());
    feed.insert_or_assign(in.name(), test::random_floats(shape, seed++));
  }
  install_op_extension_hooks();  // graphs see the custom operator types
  IRGraph ir(model);
  SessionFeed graph_feed;
  for (const std::string& name : ir.inputs) graph_feed.insert_or_assign(name, feed.at(name));
  const std::vector<Array> ours = Session(ir).run(graph_feed);

  cv::dnn::Net net = cv::dnn::readNetFromCaffe(proto, weights);
  for (const auto& [name, array] : feed) net.setInput(to_mat(array), name);
  std::vector<cv::Mat> theirs;
  net.forward(theirs, layers);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(outputs[i] + " of layer " + layers[i]);
    const std::vector<float> got = ours[i].astype(DType::float32).to_vector<float>();
    const cv::Mat& want = theirs[i];
    ASSERT_EQ(got.size(), want.total());
    std::vector<float> w(want.begin<float>(), want.end<float>());
    const auto [lo, hi] = std::minmax_element(w.begin(), w.end());
    const double tol = 1e-4 * std::max<double>(*hi - *lo, 1e-6);
    double worst = 0;
    for (size_t k = 0; k < w.size(); ++k) worst = std::max(worst, std::abs(double(got[k]) - w[k]));
    EXPECT_LE(worst, tol) << "range " << *lo << " .. " << *hi;
  }
}

TEST(CaffeAgainstOpenCV, ConvolutionsNormalisationAndActivations) {
  expect_matches_opencv(R"(
name: "convs"
input: "data" input_shape { dim: 1 dim: 4 dim: 9 dim: 9 }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 8 kernel_size: 3 pad: 2 dilation: 2 group: 2 } }
layer { name: "bn1" type: "BatchNorm" bottom: "conv1" top: "conv1" batch_norm_param { eps: 0.001 } }
layer { name: "scale1" type: "Scale" bottom: "conv1" top: "conv1" scale_param { bias_term: true } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "conv2" type: "Convolution" bottom: "conv1" top: "conv2"
        convolution_param { num_output: 6 kernel_h: 3 kernel_w: 2 stride_h: 2 stride_w: 1 pad_h: 1 pad_w: 0 } }
layer { name: "prelu" type: "PReLU" bottom: "conv2" top: "conv2" }
layer { name: "leaky" type: "ReLU" bottom: "conv2" top: "leaky" relu_param { negative_slope: 0.1 } }
layer { name: "lrn" type: "LRN" bottom: "leaky" top: "lrn" lrn_param { local_size: 3 alpha: 0.5 beta: 0.75 } }
layer { name: "bn2" type: "BatchNorm" bottom: "conv2" top: "bn2" }
layer { name: "scale2" type: "Scale" bottom: "data" top: "scale2" }
)",
                        {{"conv1", {{{8, 2, 3, 3}}, {{8}}}},
                         {"bn1", {{{8}}, {{8}, 0.5f, 2.0f}, {{1}, 2.0f, 3.0f}}},
                         {"scale1", {{{8}}, {{8}}}},
                         {"conv2", {{{6, 8, 3, 2}}, {{6}}}},
                         {"prelu", {{{6}}}},
                         {"bn2", {{{6}}, {{6}, 0.5f, 2.0f}, {{1}, 0.5f, 1.0f}}},
                         {"scale2", {{{4}}}}});
}

TEST(CaffeAgainstOpenCV, EveryPoolingKind) {
  expect_matches_opencv(R"(
layer { name: "in" type: "Input" top: "a" top: "b" top: "c"
        input_param { shape { dim: 1 dim: 8 dim: 5 dim: 5 } shape { dim: 1 dim: 3 dim: 14 dim: 14 }
                      shape { dim: 1 dim: 3 dim: 6 dim: 6 } } }
layer { name: "max_ceil" type: "Pooling" bottom: "a" top: "max_ceil" pooling_param { pool: MAX kernel_size: 2 stride: 2 pad: 1 } }
layer { name: "max_pad" type: "Pooling" bottom: "b" top: "max_pad" pooling_param { pool: MAX kernel_size: 3 stride: 2 pad: 1 } }
layer { name: "ave_pad" type: "Pooling" bottom: "b" top: "ave_pad" pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 } }
layer { name: "ave_ceil" type: "Pooling" bottom: "c" top: "ave_ceil" pooling_param { pool: AVE kernel_size: 3 stride: 2 } }
layer { name: "ave" type: "Pooling" bottom: "b" top: "ave" pooling_param { pool: AVE kernel_size: 2 stride: 2 } }
layer { name: "ave_hw" type: "Pooling" bottom: "c" top: "ave_hw" pooling_param { pool: AVE kernel_h: 3 kernel_w: 2 stride_h: 1 stride_w: 2 pad_h: 1 pad_w: 0 } }
layer { name: "gmax" type: "Pooling" bottom: "c" top: "gmax" pooling_param { pool: MAX global_pooling: true } }
layer { name: "gave" type: "Pooling" bottom: "b" top: "gave" pooling_param { pool: AVE global_pooling: true } }
)",
                        {});
}

TEST(CaffeAgainstOpenCV, EltwiseWithCoefficients) {
  expect_matches_opencv(R"(
layer { name: "in" type: "Input" top: "x" top: "y" top: "z"
        input_param { shape { dim: 1 dim: 3 dim: 4 dim: 4 } shape { dim: 1 dim: 3 dim: 4 dim: 4 }
                      shape { dim: 1 dim: 3 dim: 4 dim: 4 } } }
layer { name: "e_coeff" type: "Eltwise" bottom: "x" bottom: "y" top: "e_coeff" eltwise_param { coeff: 0.5 coeff: -2 } }
layer { name: "e_sub" type: "Eltwise" bottom: "x" bottom: "y" top: "e_sub" eltwise_param { coeff: 1 coeff: -1 } }
layer { name: "e_prod" type: "Eltwise" bottom: "x" bottom: "y" top: "e_prod" eltwise_param { operation: PROD } }
layer { name: "e_max" type: "Eltwise" bottom: "x" bottom: "y" bottom: "z" top: "e_max" eltwise_param { operation: MAX } }
layer { name: "e_sum3" type: "Eltwise" bottom: "x" bottom: "y" bottom: "z" top: "e_sum3" eltwise_param { coeff: 1 coeff: 2 coeff: 3 } }
layer { name: "e_plain" type: "Eltwise" bottom: "x" bottom: "z" top: "e_plain" }
)",
                        {});
}

TEST(CaffeAgainstOpenCV, FullyConnectedSoftmaxFlattenConcat) {
  expect_matches_opencv(R"(
input: "data" input_shape { dim: 2 dim: 3 dim: 4 dim: 4 }
layer { name: "ip1" type: "InnerProduct" bottom: "data" top: "ip1" inner_product_param { num_output: 10 } }
layer { name: "relu1" type: "ReLU" bottom: "ip1" top: "ip1" }
layer { name: "ip2" type: "InnerProduct" bottom: "ip1" top: "ip2" inner_product_param { num_output: 5 bias_term: false } }
layer { name: "prob" type: "Softmax" bottom: "ip2" top: "prob" }
layer { name: "flat" type: "Flatten" bottom: "data" top: "flat" }
layer { name: "cat" type: "Concat" bottom: "flat" bottom: "ip1" top: "cat" concat_param { axis: 1 } }
layer { name: "sm" type: "Softmax" bottom: "data" top: "sm" }
)",
                        {{"ip1", {{{10, 48}}, {{10}}}}, {"ip2", {{{5, 10}}}}});
}

TEST(CaffeAgainstOpenCV, ReshapePermuteSliceAndPower) {
  expect_matches_opencv(R"(
input: "data" input_shape { dim: 1 dim: 6 dim: 4 dim: 6 }
layer { name: "resh" type: "Reshape" bottom: "data" top: "resh" reshape_param { shape { dim: 0 dim: 3 dim: -1 dim: 0 } } }
layer { name: "perm" type: "Permute" bottom: "resh" top: "perm" permute_param { order: 0 order: 2 order: 3 order: 1 } }
layer { name: "slice" type: "Slice" bottom: "data" top: "s0" top: "s1" top: "s2" slice_param { axis: 1 slice_point: 2 slice_point: 5 } }
layer { name: "pw0" type: "Power" bottom: "s0" top: "pw0" power_param { power: 2 } }
layer { name: "pw1" type: "Power" bottom: "s1" top: "pw1" power_param { scale: 0.5 shift: 1 } }
layer { name: "pw2" type: "Power" bottom: "s2" top: "pw2" power_param { scale: -1 } }
)",
                        {});
}

TEST(CaffeAgainstOpenCV, NormalizeBothWays) {
  expect_matches_opencv(R"(
layer { name: "in" type: "Input" top: "data" input_param { shape { dim: 1 dim: 4 dim: 5 dim: 5 } } }
layer { name: "n_all" type: "Normalize" bottom: "data" top: "n_all" norm_param { across_spatial: true channel_shared: true } }
layer { name: "n_pos" type: "Normalize" bottom: "data" top: "n_pos" norm_param { across_spatial: false channel_shared: false } }
)",
                        {{"n_all", {{{1}, 0.5f, 2.0f}}}, {"n_pos", {{{4}, 0.5f, 2.0f}}}});
}

TEST(CaffeAgainstOpenCV, DeconvolutionAndCrop) {
  expect_matches_opencv(R"(
input: "data" input_shape { dim: 1 dim: 4 dim: 6 dim: 6 }
input: "ref" input_shape { dim: 1 dim: 6 dim: 8 dim: 8 }
layer { name: "deconv" type: "Deconvolution" bottom: "data" top: "deconv"
        convolution_param { num_output: 6 group: 2 kernel_size: 4 stride: 2 pad: 1 } }
layer { name: "crop" type: "Crop" bottom: "deconv" bottom: "ref" top: "crop" crop_param { axis: 2 offset: 2 offset: 3 } }
)",
                        {{"deconv", {{{4, 3, 4, 4}}, {{6}}}}});
}

}  // namespace
}  // namespace vexa
