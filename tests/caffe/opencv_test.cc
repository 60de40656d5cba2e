// Networks written here (prototxt, and caffemodels with seeded blobs through our schema)
// converted and run by the evaluator agree with OpenCV's Caffe reader run on the same files:
// every output within 1e-4 of its range. That OpenCV reads the files at all checks the
// schema's field numbers.
#include <opencv2/dnn.hpp>

#include <gtest/gtest.h>

#include "../common/caffe_nets.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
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

TEST(CaffeAgainstOpenCV, EveryNetAgrees) {
  for (const test::CaffeNet& net : test::caffe_test_nets()) {
    SCOPED_TRACE(net.name);
    expect_matches_opencv(net.prototxt, net.blobs);
  }
}

}  // namespace
}  // namespace vexa
