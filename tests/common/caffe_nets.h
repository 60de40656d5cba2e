// The Caffe networks of the numeric checks, written out here or deploy files of tests/data:
// prototxt text and the blobs their caffemodels hold (seeded by weights_of). Each covers a
// family of layers that OpenCV 4.6's Caffe reader runs as Caffe does, so that a converted
// network and OpenCV's run of the same files can be compared output by output.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "caffe_fixture.h"
#include "support/files.h"

namespace vexa::test {

struct CaffeNet {
  const char* name;
  std::string prototxt;
  std::vector<LayerBlobs> blobs;
};

// The deploy file `file` of tests/data, without the layer named `cut` when one is named.
inline std::string deploy_file(const std::string& file, const std::string& cut = "") {
  const std::string text = read_file(std::string(VEXA_TEST_DATA) + "/" + file, "a test network");
  if (cut.empty()) return text;
  caffe::NetParameter net = net_of(text);
  auto& layers = *net.mutable_layer();
  layers.erase(std::remove_if(layers.begin(), layers.end(), [&](const auto& l) { return l.name() == cut; }),
               layers.end());
  std::string out;
  google::protobuf::TextFormat::PrintToString(net, &out);
  return out;
}

// The weights of a convolution of `in` channels per group, a kxk kernel and `out` filters
// (with its bias), scaled to keep the activations of a deep network in range.
inline LayerBlobs conv_blobs(const std::string& layer, int64_t out, int64_t in, int64_t k) {
  const float r = std::sqrt(6.0f / static_cast<float>(in * k * k));
  return {layer, {{{out, in, k, k}, -r, r}, {{out}, -0.1f, 0.1f}}};
}

inline const std::vector<CaffeNet>& caffe_test_nets() {
  static const std::vector<CaffeNet> nets = {
      {"convolutions, normalisation and activations",
       R"(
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
layer { name: "lrn_w" type: "LRN" bottom: "leaky" top: "lrn_w"
        lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 alpha: 0.5 beta: 0.75 } }
layer { name: "bn2" type: "BatchNorm" bottom: "conv2" top: "bn2" }
layer { name: "scale2" type: "Scale" bottom: "data" top: "scale2" }
)",
       {{"conv1", {{{8, 2, 3, 3}}, {{8}}}},
        {"bn1", {{{8}}, {{8}, 0.5f, 2.0f}, {{1}, 2.0f, 3.0f}}},
        {"scale1", {{{8}}, {{8}}}},
        {"conv2", {{{6, 8, 3, 2}}, {{6}}}},
        {"prelu", {{{6}}}},
        {"bn2", {{{6}}, {{6}, 0.5f, 2.0f}, {{1}, 0.5f, 1.0f}}},
        {"scale2", {{{4}}}}}},
      {"every pooling kind",
       R"(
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
       {}},
      {"eltwise with coefficients",
       R"(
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
       {}},
      {"fully connected, softmax, flatten, concat",
       R"(
input: "data" input_shape { dim: 2 dim: 3 dim: 4 dim: 4 }
layer { name: "ip1" type: "InnerProduct" bottom: "data" top: "ip1" inner_product_param { num_output: 10 } }
layer { name: "relu1" type: "ReLU" bottom: "ip1" top: "ip1" }
layer { name: "ip2" type: "InnerProduct" bottom: "ip1" top: "ip2" inner_product_param { num_output: 5 bias_term: false } }
layer { name: "prob" type: "Softmax" bottom: "ip2" top: "prob" }
layer { name: "flat" type: "Flatten" bottom: "data" top: "flat" }
layer { name: "cat" type: "Concat" bottom: "flat" bottom: "ip1" top: "cat" concat_param { axis: 1 } }
layer { name: "sm" type: "Softmax" bottom: "data" top: "sm" }
)",
       {{"ip1", {{{10, 48}}, {{10}}}}, {"ip2", {{{5, 10}}}}}},
      {"reshape, permute, slice and power",
       R"(
input: "data" input_shape { dim: 1 dim: 6 dim: 4 dim: 6 }
layer { name: "resh" type: "Reshape" bottom: "data" top: "resh" reshape_param { shape { dim: 0 dim: 3 dim: -1 dim: 0 } } }
layer { name: "perm" type: "Permute" bottom: "resh" top: "perm" permute_param { order: 0 order: 2 order: 3 order: 1 } }
layer { name: "slice" type: "Slice" bottom: "data" top: "s0" top: "s1" top: "s2" slice_param { axis: 1 slice_point: 2 slice_point: 5 } }
layer { name: "pw0" type: "Power" bottom: "s0" top: "pw0" power_param { power: 2 } }
layer { name: "pw1" type: "Power" bottom: "s1" top: "pw1" power_param { scale: 0.5 shift: 1 } }
layer { name: "pw2" type: "Power" bottom: "s2" top: "pw2" power_param { scale: -1 } }
)",
       {}},
      {"normalize both ways",
       R"(
layer { name: "in" type: "Input" top: "data" input_param { shape { dim: 1 dim: 4 dim: 5 dim: 5 } } }
layer { name: "n_all" type: "Normalize" bottom: "data" top: "n_all" norm_param { across_spatial: true channel_shared: true } }
layer { name: "n_pos" type: "Normalize" bottom: "data" top: "n_pos" norm_param { across_spatial: false channel_shared: false } }
)",
       {{"n_all", {{{1}, 0.5f, 2.0f}}}, {"n_pos", {{{4}, 0.5f, 2.0f}}}}},
      {"deconvolution and crop",
       R"(
input: "data" input_shape { dim: 1 dim: 4 dim: 6 dim: 6 }
input: "ref" input_shape { dim: 1 dim: 6 dim: 8 dim: 8 }
layer { name: "deconv" type: "Deconvolution" bottom: "data" top: "deconv"
        convolution_param { num_output: 6 group: 2 kernel_size: 4 stride: 2 pad: 1 } }
layer { name: "crop" type: "Crop" bottom: "deconv" bottom: "ref" top: "crop" crop_param { axis: 2 offset: 2 offset: 3 } }
)",
       {{"deconv", {{{4, 3, 4, 4}}, {{6}}}}}},
      // FCN-32s in small: its score map, upsampled beyond the picture, cropped against the
      // picture's blob ("data") from axis 2 on, keeping its 21 channels.
      {"FCN-32s deploy file",
       deploy_file("fcn32s-deploy.prototxt"),
       {conv_blobs("conv1_1", 8, 3, 3),
        conv_blobs("conv1_2", 8, 8, 3),
        conv_blobs("conv2_1", 16, 8, 3),
        conv_blobs("conv2_2", 16, 16, 3),
        conv_blobs("conv3_1", 32, 16, 3),
        conv_blobs("conv3_2", 32, 32, 3),
        conv_blobs("conv3_3", 32, 32, 3),
        conv_blobs("conv4_1", 64, 32, 3),
        conv_blobs("conv4_2", 64, 64, 3),
        conv_blobs("conv4_3", 64, 64, 3),
        conv_blobs("conv5_1", 64, 64, 3),
        conv_blobs("conv5_2", 64, 64, 3),
        conv_blobs("conv5_3", 64, 64, 3),
        conv_blobs("fc6", 128, 64, 7),
        conv_blobs("fc7", 128, 128, 1),
        conv_blobs("score_fr", 21, 128, 1),
        {"upscore", {{{21, 21, 64, 64}, -0.25f, 0.25f}}}}},
      // An SSD deploy file (its PriorBox and DetectionOutput layers with their parameters) cut
      // before its DetectionOutput, as the refusal of that layer says: the PriorBox layers and
      // their Concat go, the boxes' offsets and the class scores are the outputs.
      {"SSD deploy file cut before its detection output",
       deploy_file("ssd-deploy.prototxt", "detection_out"),
       {conv_blobs("conv0", 16, 3, 3),
        conv_blobs("conv1/dw", 16, 1, 3),
        conv_blobs("conv1", 32, 16, 1),
        conv_blobs("conv2/dw", 32, 1, 3),
        conv_blobs("conv2", 64, 32, 1),
        conv_blobs("conv3/dw", 64, 1, 3),
        conv_blobs("conv3", 64, 64, 1),
        {"conv3_norm", {{{64}, 10.0f, 30.0f}}},
        conv_blobs("conv4/dw", 64, 1, 3),
        conv_blobs("conv4", 128, 64, 1),
        conv_blobs("conv3_norm_mbox_loc", 12, 64, 1),
        conv_blobs("conv3_norm_mbox_conf", 63, 64, 1),
        conv_blobs("conv4_mbox_loc", 24, 128, 3),
        conv_blobs("conv4_mbox_conf", 126, 128, 3)}},
      // One layer after the network's own input, whose top is the network's output.
      {"one layer after the input's dimensions",
       R"(
input: "data" input_dim: 1 input_dim: 3 input_dim: 4 input_dim: 4
layer { name: "relu" type: "ReLU" bottom: "data" top: "r" }
)",
       {}},
      {"one layer after the input's shape",
       R"(
input: "data" input_shape { dim: 1 dim: 2 dim: 3 dim: 5 }
layer { name: "tanh" type: "TanH" bottom: "data" top: "t" }
)",
       {}},
  };
  return nets;
}

}  // namespace vexa::test
