/*
 * Runs a Caffe network through OpenCV while keeping its blobs by name. The constructor parses the
 * prototxt to learn the input shapes and which layer last writes each blob. forward() then loads
 * the network afresh, feeds it the input blobs and stores the results through that same list of
 * writers.
 */
#include "platform/qzcaffe/qzcaffe.h"

#include <algorithm>

#include <opencv2/dnn.hpp>

#include "support/error.h"
#include "support/files.h"
#include "vexa/caffe/caffe_io.h"
#include "vexa/import_verifier/opencv_arrays.h"

namespace vexa::qzcaffe {

namespace {

Shape shape_of(const caffe::BlobShape& s) { return Shape(s.dim().begin(), s.dim().end()); }

}  // namespace

void set_mode_cpu() {}

Net::Net(const std::string& prototxt, const std::string& caffemodel, Phase phase)
    : prototxt_(prototxt), caffemodel_(caffemodel) {
  if (phase != TEST) fail("The Caffe stand-in runs networks in the test phase only ({})", prototxt);
  const caffe::NetParameter net = parse_prototxt(read_file(prototxt), prototxt);
  const auto add_input = [&](const std::string& name, const Shape& shape) {
    inputs_.push_back(name);
    blobs.insert_or_assign(name, Blob{Array(DType::float32, shape)});
  };
  for (int i = 0; i < net.input_size(); ++i) {
    if (i < net.input_shape_size()) {
      add_input(net.input(i), shape_of(net.input_shape(i)));
    } else if (net.input_dim_size() >= 4 * (i + 1)) {
      // The old input_dim form is one flat list with four dims per input, so input 1 takes entries
      // 4 to 7.
      add_input(net.input(i), Shape(net.input_dim().begin() + 4 * i, net.input_dim().begin() + 4 * (i + 1)));
    } else {
      fail("The input '{}' of {} declares no shape", net.input(i), prototxt);
    }
  }
  for (const caffe::LayerParameter& layer : net.layer()) {
    if (layer.type() == "Input") {
      for (int k = 0; k < layer.top_size(); ++k) {
        // Tops beyond the last shape reuse it, so one shape serves them all; with no shape the
        // index is -1.
        const int s = std::min(k, layer.input_param().shape_size() - 1);
        if (s < 0) fail("The Input layer '{}' of {} declares no shape", layer.name(), prototxt);
        add_input(layer.top(k), shape_of(layer.input_param().shape(s)));
      }
      continue;
    }
    // OpenCV names a layer's output by the layer; further tops of one layer are not reached.
    for (int k = 0; k < layer.top_size(); ++k) {
      if (!blobs.contains(layer.top(k))) blobs.insert_or_assign(layer.top(k), Blob{});
      if (k > 0) continue;
      // For a convolution followed by an in-place ReLU on the same top, only the ReLU's entry
      // remains, so the blob receives the values after the ReLU.
      std::erase_if(writers_, [&](const auto& w) { return w.first == layer.top(0); });
      writers_.emplace_back(layer.top(0), layer.name());
    }
  }
  try {
    // The result is dropped; loading here makes an unreadable network fail at construction instead
    // of in forward().
    cv::dnn::readNetFromCaffe(prototxt_, caffemodel_);
  } catch (const cv::Exception& e) {
    fail("The Caffe network {} with {} cannot be read: {}", prototxt_, caffemodel_, e.what());
  }
}

void Net::forward() {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(prototxt_, caffemodel_);
    for (const std::string& name : inputs_) net.setInput(to_blob(blobs.at(name).data), name);
    std::vector<std::string> layers;
    // outs comes back in the order of these layer names, which is the order of writers_, so index
    // i pairs each result with its blob.
    for (const auto& [blob, layer] : writers_) layers.push_back(layer);
    std::vector<cv::Mat> outs;
    net.forward(outs, layers);
    for (size_t i = 0; i < writers_.size(); ++i) blobs.at(writers_[i].first).data = from_blob(outs[i]);
  } catch (const cv::Exception& e) {
    fail("The Caffe network {} cannot be run: {}", prototxt_, e.what());
  }
}

}  // namespace vexa::qzcaffe
