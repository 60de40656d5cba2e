// A quantised build of the bundled example with an NV12 input: the device model declares the
// luma and chroma inputs, and the simulator and the virtual board, fed a picture's planes,
// agree with the model built without the block and fed OpenCV's RGB of the same planes;
// accuracy_analysis compares the conversion in the pixels' range, and a swap flag of 1 is True.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <opencv2/imgproc.hpp>

#include "../common/engine_fixture.h"
#include "../common/picture.h"
#include "../common/quant_fixture.h"
#include "../common/runtime_host.h"
#include "../common/yuv_planes.h"
#include "support/npy.h"
#include "vexa/fbs/device_model.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {
namespace {

using namespace test;

const std::string kExamples = std::string(VEXA_SOURCE_DIR) + "/examples";

int open(VEXABase& e, std::optional<std::string> target = std::nullopt) {
  return e.init_runtime(std::move(target), std::nullopt, false, false, false, 0, std::nullopt, false, "int8");
}

// [1, 3, h, w] float32 from an 8-bit RGB picture.
Array nchw(const cv::Mat& rgb) {
  Array a(DType::float32, {1, 3, rgb.rows, rgb.cols});
  float* p = a.mutable_data<float>();
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < rgb.rows; ++r)
      for (int x = 0; x < rgb.cols; ++x) *p++ = rgb.at<cv::Vec3b>(r, x)[c];
  return a;
}

class YuvInput : public ::testing::Test {
 protected:
  void build(VEXABase& e, bool yuv, bool quantise) {
    Map keys{{"target_platform", "qz0400"},
             {"mean_values", List{Value(List{0.0, 0.0, 0.0})}},
             {"std_values", List{Value(List{255.0, 255.0, 255.0})}}};
    if (yuv) keys.insert_or_assign("inputs_yuv_fmt", List{"nv12"});
    ASSERT_EQ(e.config(make_args(keys)), 0);
    ASSERT_EQ(e.load_onnx(kExamples + "/model/small_cnn.onnx"), 0);
    ASSERT_EQ(
        e.build(quantise, quantise ? std::optional<std::string>(kExamples + "/dataset/dataset.txt") : std::nullopt)
            .code,
        0);
  }

  RuntimeHost host;
  LogRecorder log;
};

TEST_F(YuvInput, PlanesOnSimulatorAndBoardAgreeWithTheRgbModel) {
  VEXABase e("", false);
  build(e, true, true);
  EXPECT_EQ(e.ir->inputs, (std::vector<std::string>{"image_y_channel", "image_uv_channel"}));
  const Map& attrs = e.inputs_meta.at("attrs").as_map();
  EXPECT_EQ(attrs.at("image_y_channel").as_map().at("shape"),
            Value(List{int64_t{1}, int64_t{1}, int64_t{32}, int64_t{32}}));
  EXPECT_EQ(attrs.at("image_uv_channel").as_map().at("shape"),
            Value(List{int64_t{1}, int64_t{1}, int64_t{16}, int64_t{32}}));

  // The block applies the mean and std: the tensor it writes folds none into its codes.
  EXPECT_FALSE(e.quantizer->quant_tab().at("image").contains("qmode"));

  // The device model declares the two planes as its inputs.
  const std::string bytes = read_file(*e.check_vexa_path);
  const fbs::Model& root = device_model::model_root(bytes, device_model::read_header(bytes));
  ASSERT_TRUE(root.inputs());
  std::vector<std::string> declared;
  for (const auto* t : *root.inputs()) declared.push_back(t->name()->str());
  EXPECT_EQ(declared, (std::vector<std::string>{"image_y_channel", "image_uv_channel"}));

  VEXABase ref("", false);
  build(ref, false, false);

  for (uint32_t seed : {3u, 4u}) {
    SCOPED_TRACE(seed);
    cv::Mat rgb;
    cv::cvtColor(picture(32, 32, seed), rgb, cv::COLOR_BGR2RGB);
    const Planes p = i420(rgb);
    const cv::Mat back = semi_planar_rgb(p, false);
    const List planes{Value(plane(p.y)), Value(plane(interleaved(p, false)))};

    ASSERT_EQ(open(ref), 0);
    const auto want = ref.inference(List{Value(nchw(back))}, Value("nchw"));
    ASSERT_TRUE(want);
    ASSERT_EQ(open(e), 0);
    const auto sim = e.inference(planes, Value("nchw"));
    ASSERT_EQ(open(e, "qz0400"), 0);
    const auto board = e.inference(planes, Value("nchw"));
    ASSERT_TRUE(sim && board);
    ASSERT_EQ(sim->outputs.size(), 1u);
    ASSERT_EQ(board->outputs.size(), 1u);
    EXPECT_GE(cosine(sim->outputs[0], want->outputs[0]), 0.99);
    EXPECT_GE(cosine(board->outputs[0], want->outputs[0]), 0.99);
  }
}

// accuracy_analysis of planes whose colours leave [0, 255] before the device clips them: the
// float reference of the conversion takes the device's pixels too, so the block's RGB tensor
// shows no loss that is not the model's.
TEST_F(YuvInput, TheAnalysisComparesTheConversionInThePixelsRange) {
  VEXABase e("", false);
  build(e, true, true);
  TempDir dir;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> any(0, 255);
  Array y(DType::float32, {1, 1, 32, 32}), uv(DType::float32, {1, 1, 16, 32});
  for (Array* a : {&y, &uv})
    for (float& v : a->mutable_values<float>()) v = static_cast<float>(any(gen));
  save_npy(dir.file("y.npy"), y);
  save_npy(dir.file("uv.npy"), uv);
  ASSERT_EQ(
      e.accuracy_analysis(List{dir.file("y.npy"), dir.file("uv.npy")}, dir.file("out"), std::nullopt, std::nullopt), 0);
  const Array pixels = load_npy(dir.file("out/golden/npy/imageyuv2rgb.npy"));
  const std::vector<float> v = pixels.to_vector<float>();
  EXPECT_GE(*std::min_element(v.begin(), v.end()), 0.0f);
  EXPECT_LE(*std::max_element(v.begin(), v.end()), 255.0f);
  EXPECT_GE(cosine(load_npy(dir.file("out/golden/npy/image.npy")), load_npy(dir.file("out/simulator/npy/image.npy"))),
            0.9999);
}

// A swap flag of 1 means what True means in the front end, as on every path: the same device
// model.
TEST_F(YuvInput, ASwapFlagOfOneBuildsWhatTrueBuilds) {
  std::vector<std::string> models;
  for (const Value& flag : {Value(List{true}), Value(List{int64_t{1}}), Value(List{false})}) {
    VEXABase e("", false);
    ASSERT_EQ(e.config(make_args(
                  Map{{"target_platform", "qz0400"}, {"inputs_yuv_fmt", List{"nv12"}}, {"quant_img_RGB2BGR", flag}})),
              0);
    ASSERT_EQ(e.load_onnx(kExamples + "/model/small_cnn.onnx"), 0);
    ASSERT_EQ(e.build(true, kExamples + "/dataset/dataset.txt").code, 0);
    models.push_back(read_file(*e.check_vexa_path));
  }
  EXPECT_EQ(models[1], models[0]);
  EXPECT_NE(models[2], models[0]);
}

}  // namespace
}  // namespace vexa
