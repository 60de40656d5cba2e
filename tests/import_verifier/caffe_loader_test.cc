// The Caffe loader and check: the Caffe input's test networks load with the check on and
// agree with OpenCV's Caffe reader; no weights; the Caffe stand-in's road with its blob
// names; a backend that may not run the network; the path checks.
#include <cmath>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/caffe_nets.h"
#include "loader_fixture.h"
#include "vexa/import_verifier/load_check.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

constexpr const char* kInPlace = R"(
name: "inplace"
input: "data" input_shape { dim: 1 dim: 3 dim: 8 dim: 8 }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1" convolution_param { num_output: 4 kernel_size: 3 } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool" type: "Pooling" bottom: "data" top: "pool" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
)";
const std::vector<LayerBlobs> kInPlaceBlobs = {{"conv1", {{{4, 3, 3, 3}}, {{4}}}}};

class CaffeLoader : public CheckedEngine {
 protected:
  std::pair<std::string, std::string> write_net(const std::string& prototxt, const std::vector<LayerBlobs>& blobs) {
    const std::string proto = dir.file("net.prototxt"), weights = dir.file("net.caffemodel");
    write_file_atomic(proto, prototxt);
    write_file_atomic(weights, weights_of(blobs).SerializeAsString());
    return {proto, weights};
  }
};

TEST_F(CaffeLoader, TestNetsAgreeWithOpenCV) {
  for (const CaffeNet& net : caffe_test_nets()) {
    SCOPED_TRACE(net.name);
    // Its input "ref" only sizes the crop: the graph does not take it, so OpenCV is not fed it.
    if (std::string_view(net.name) == "deconvolution and crop") continue;
    const auto [proto, weights] = write_net(net.prototxt, net.blobs);
    LogRecorder log(LogRecorder::kWarnings);
    ASSERT_EQ(engine.load_caffe(proto, weights), 0);
    EXPECT_EQ(engine.ori_model_path, proto);
    EXPECT_FALSE(log.has("disable caffe check"));
    // Inputs of one shape get the same check data, so a difference of two is all zeros.
    for (double cos : reference_cosines(engine)) EXPECT_TRUE(cos >= 0.9999 || std::isnan(cos)) << cos;
    EXPECT_LE(worst_relative_difference(engine), 1e-4);
  }
}

TEST_F(CaffeLoader, WithoutWeightsTheGraphIsTheReference) {
  const auto [proto, weights] = write_net(kInPlace, kInPlaceBlobs);
  {
    LogRecorder log(LogRecorder::kWarnings);  // a warning: the outputs mean nothing
    ASSERT_EQ(engine.load_caffe(proto), 0);
    EXPECT_TRUE(log.has("Blobs file None not exists! Generate random blobs! The model's outputs mean nothing"));
    EXPECT_FALSE(log.has("cosine"));
    const std::vector<Array> ours = graph_outputs(engine);
    ASSERT_EQ(ours.size(), engine.ori_outputs->size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(ours[i].equals((*engine.ori_outputs)[i]));
  }
  // A path that names no file (a typo) is refused before any conversion; so is an empty one.
  for (const std::string& path : {dir.file("none.cafemodel"), std::string()}) {
    LogRecorder log;
    EXPECT_EQ(error_of([&] { engine.load_caffe(proto, path); }), "Blobs file '" + path + "' not exists!");
    EXPECT_FALSE(log.has("Generate random blobs"));
  }
}

TEST_F(CaffeLoader, CaffeStandInReadsBlobsByName) {
  // The second network holds a user's blob named like the converter's in-place name of
  // relu1: the output of the pooling.
  std::string hashed = kInPlace;
  hashed.replace(hashed.find("top: \"pool\""), 11, "top: \"conv1#relu1\"");
  for (const std::string& net : {std::string(kInPlace), hashed}) {
    SCOPED_TRACE(net);
    const auto [proto, weights] = write_net(net, kInPlaceBlobs);
    VEXABase e{"", "debug"};
    ASSERT_EQ(e.config(make_args()), 0);
    e.check_dir = dir.path();
    load_check_settings().use_qz_caffe = true;
    LogRecorder log;
    const int rc = e.load_caffe(proto, weights);
    load_check_settings().use_qz_caffe = false;
    ASSERT_EQ(rc, 0);
    // The in-place ReLU's output "conv1#relu1" (beside the user's blob of that name:
    // "conv1#relu1_1") is read from the blob "conv1"; the user's blob from itself.
    bool named = false;
    for (const std::string& o : e.ir->outputs) named = named || o == "conv1#relu1";
    EXPECT_TRUE(named);
    EXPECT_FALSE(log.has("disable caffe check"));
    for (double cos : reference_cosines(e)) EXPECT_GE(cos, 0.9999);
  }
}

TEST_F(CaffeLoader, BackendRefusedWarns) {
  const auto [proto, weights] = write_net(kInPlace, kInPlaceBlobs);
  engine.check = false;
  ASSERT_EQ(engine.load_caffe(proto, weights), 0);
  struct Case {
    bool qz, by_qz, by_opencv;
    const char* warning;
  };
  for (const Case& c : {Case{false, true, false, "Some Ops not supported by opencv-caffe, disable caffe check!"},
                        Case{true, false, true, "Some Ops not supported by toolkit-caffe, disable caffe check!"}}) {
    SCOPED_TRACE(c.warning);
    load_check_settings().use_qz_caffe = c.qz;
    LogRecorder log;
    const CheckResult r = caffe_check(*engine.ir, proto, weights, engine.inputs_meta, c.by_qz, c.by_opencv, dir.path());
    load_check_settings().use_qz_caffe = false;
    EXPECT_TRUE(log.has(c.warning));
    const std::vector<Array> ours = Session(*engine.ir).run(r.onnx_inputs);
    ASSERT_EQ(r.outputs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(ours[i].equals(r.outputs[i]));
  }
}

TEST_F(CaffeLoader, PathChecks) {
  const auto [proto, weights] = write_net(kInPlace, kInPlaceBlobs);
  const std::string upper = dir.file("NET.PROTOTXT"), bak = dir.file("net.prototxt.bak");
  std::filesystem::copy_file(proto, upper);
  std::filesystem::copy_file(proto, bak);
  struct Case {
    std::string model, error;
  };
  for (const Case& c : std::vector<Case>{
           {dir.file("none.prototxt"), "Model file " + dir.file("none.prototxt") + " not exists!"},
           {upper, "The extension of 'NET.PROTOTXT' is not '.prototxt', please check if the model is correct!"},
           {bak, "The extension of 'net.prototxt.bak' is not '.prototxt', please check if the model is correct!"}}) {
    SCOPED_TRACE(c.model);
    EXPECT_THAT(error_of([&] { engine.load_caffe(c.model, weights); }), HasSubstr(c.error));
  }
  EXPECT_THAT(error_of([&] { engine.load_caffe(proto, weights, List{1}); }), HasSubstr("input_name=[1] is invalid"));
}

}  // namespace
}  // namespace vexa
