// End to end: the example model built float and w8a8, a demo project generated for an image
// and for an array input, each configured, built and installed with CMake and run through
// its run.sh on the virtual board (from its folder, or by its path from another); the outputs
// equal the golden files. One of the models has a name that a shell would expand.
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/demo_run.h"
#include "../common/log_recorder.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/facade/vexa.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kExamples = VEXA_SOURCE_DIR "/examples";

using test::build_and_run;
using Demo = test::DemoRun;

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

TEST(DemoProject, BuiltInstalledAndRunOnTheVirtualBoardGivesTheGoldenOutputs) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the demo program is built without the sanitizers, so it cannot load this "
                  "build's instrumented runtime library; the plain build runs it";
#endif
  TempDir dir;
  test::LogRecorder log;
  // An array input of values in [0, 255) that lie off the quantisation grid once normalised
  // (and off its rounding ties, where the folded normalisation of a quantised input may
  // choose the neighbouring step).
  std::vector<float> values(3 * 32 * 32);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(static_cast<double>((i * 2654435761u) % 1000003) / 1000003.0 * 255.0);
  const std::string array_input = dir.file("pixels.npy");
  save_npy(array_input, Array::from_vector(values, {1, 3, 32, 32}));
  const std::string image_input = kExamples + "/dataset/image_1.png";
  const std::string odd_name = "a b'$(touch x).vexa";

  std::vector<Demo> demos;
  for (const bool quantised : {false, true}) {
    const std::string kind = quantised ? "w8a8" : "float";
    const std::string model = dir.file(kind + "/" + (quantised ? odd_name : "small_cnn.vexa"));
    fs::create_directories(dir.file(kind));
    VEXA vexa(false);
    ASSERT_EQ(vexa.config(Map{{"target_platform", "qz0400"},
                              {"mean_values", List{List{0, 0, 0}}},
                              {"std_values", List{List{255, 255, 255}}}}),
              0);
    ASSERT_EQ(vexa.load_onnx(kExamples + "/model/small_cnn.onnx"), 0);
    ASSERT_EQ(vexa.build(quantised, kExamples + "/dataset/dataset.txt").code, 0);
    ASSERT_EQ(vexa.export_vexa(model), 0);
    for (const auto& [input, name] : {std::pair{image_input, "image"}, std::pair{array_input, "array"}}) {
      const std::string folder = dir.file(kind + "/demo_" + name);
      ASSERT_EQ(vexa.demo_emitter(folder, List{input}), 0);
      EXPECT_TRUE(log.has("Demo_emitter success. Folder named \"" + folder + "\" should be created."));
      demos.push_back({.folder = folder});
    }
    // The w8a8 model's image is copied; every other input is stored as an array.
    EXPECT_EQ(fs::exists(dir.file(kind + "/demo_image/data/inputs/image_1.png")), quantised);
  }

  TempDir board;
  std::vector<std::future<bool>> runs;
  for (size_t k = 0; k < demos.size(); ++k)  // every second project run from another folder
    runs.push_back(std::async(std::launch::async,
                              [&d = demos[k], &board, k] { return build_and_run(d, board.path(), k % 2 == 1); }));
  for (size_t k = 0; k < demos.size(); ++k) {
    const Demo& d = demos[k];
    ASSERT_TRUE(runs[k].get()) << d.folder << ":\n" << d.log;
    EXPECT_THAT(d.log, HasSubstr("output 0 'logits' [1, 10] -> data/outputs/runtime/output_0.npy"));
    const std::string install = d.folder + "/install/";
    for (const std::string entry : {"vexa_app_demo", "lib/libvexa_api.so", "run.sh", "data/inputs"})
      EXPECT_TRUE(fs::exists(install + entry)) << install + entry;
    const Array golden = load_npy(install + "data/outputs/golden/logits.npy");
    const Array got = load_npy(install + "data/outputs/runtime/output_0.npy");
    EXPECT_TRUE(same_bits(got, golden)) << d.folder;
    // The odd name reached the program whole, and nothing ran it as a command.
    EXPECT_FALSE(fs::exists(install + "x") || fs::exists(d.folder + "/x")) << d.folder;
  }
  EXPECT_TRUE(fs::exists(dir.file("w8a8/demo_image/install/" + odd_name)));
}

}  // namespace
}  // namespace vexa
