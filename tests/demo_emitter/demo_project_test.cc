// End to end: a table of builds (the example model float and w8a8, for a batch of 4, with its
// border Reshapes removed; a model of three inputs, one behind a Reshape, with them removed),
// a demo project generated for an image and for an array input, each configured, built and
// installed with CMake and run through its run.sh on the virtual board (from its folder, or by
// its path from another); the outputs equal the golden files in shape and values. One of the
// models has a name that a shell would expand.
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/demo_run.h"
#include "../common/engine_fixture.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/facade/vexa.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kExamples = VEXA_SOURCE_DIR "/examples";

using test::build_and_run;
using Demo = test::DemoRun;

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

// a [1, 3, 8, 8] -> Conv -> MaxPool -> p; b [1, 48] -> Reshape [1, 3, 4, 4]; v [1, 3, 4, 4];
// (p + b) * v -> Reshape [1, 48] -> y
onnx::ModelProto three_inputs() {
  return test::ModelBuilder(13)
      .input("a", std::vector<int64_t>{1, 3, 8, 8})
      .input("b", std::vector<int64_t>{1, 48})
      .input("v", std::vector<int64_t>{1, 3, 4, 4})
      .init("w", test::random_array({3, 3, 1, 1}, 1), false)
      .init("s4", Array::from_vector(std::vector<int64_t>{1, 3, 4, 4}, {4}), false)
      .init("s2", Array::from_vector(std::vector<int64_t>{1, 48}, {2}), false)
      .node("Conv", {"a", "w"}, {"c"}, "conv")
      .node("MaxPool", {"c"}, {"p"}, "pool",
            {test::attr("kernel_shape", std::vector<int64_t>{2, 2}), test::attr("strides", std::vector<int64_t>{2, 2})})
      .node("Reshape", {"b", "s4"}, {"b4"}, "reshape_b")
      .node("Add", {"p", "b4"}, {"s"}, "add")
      .node("Mul", {"s", "v"}, {"m"}, "mul")
      .node("Reshape", {"m", "s2"}, {"y"}, "reshape_y")
      .output("y")
      .build();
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
  // The whole batch of four, of which sample k is the array shifted by k.
  std::vector<float> batch_values;
  for (int k = 0; k < 4; ++k)
    for (const float v : values) batch_values.push_back(std::fmod(v + 10.0f * static_cast<float>(k), 255.0f));
  const std::string batch_input = dir.file("batch.npy");
  save_npy(batch_input, Array::from_vector(batch_values, {4, 3, 32, 32}));
  // The three-input model's calibration list and demo inputs.
  const std::string three = test::save_model(dir, "three.onnx", three_inputs());
  std::vector<std::string> three_files;
  for (const auto& [name, shape] : {std::pair{"a", Shape{1, 3, 8, 8}}, {"b", Shape{1, 48}}, {"v", Shape{1, 3, 4, 4}}}) {
    three_files.push_back(dir.file(std::string(name) + ".npy"));
    save_npy(three_files.back(), test::random_array(shape, static_cast<uint32_t>(three_files.size()), -2, 2));
  }
  write_file_atomic(dir.file("three.txt"), three_files[0] + " " + three_files[1] + " " + three_files[2] + "\n");

  struct Build {
    std::string name;
    bool quantised;
    std::string model_file;                       // the exported model's file name
    std::vector<std::vector<std::string>> demos;  // each demo's input files
    Map keys;                                     // beside the target (and the example's normalisation)
    std::optional<int64_t> batch;
    std::string model = kExamples + "/model/small_cnn.onnx";
    std::string dataset = kExamples + "/dataset/dataset.txt";
  };
  const std::vector<Build> builds = {
      {"float", false, "small_cnn.vexa", {{image_input}, {array_input}}},
      {"w8a8", true, odd_name, {{image_input}, {array_input}}},
      // A batch: the whole batch, one sample (repeated, as inference repeats it) and a picture.
      {"batch4", true, "m.vexa", {{batch_input}, {array_input}, {image_input}}, {}, 4},
      {"batch4_float", false, "m.vexa", {{image_input}}, {}, 4},
      // The model's own shapes where the device model's border Reshapes are removed.
      {"remove_reshape", true, "m.vexa", {{array_input}}, Map{{"remove_reshape", true}}},
      {"remove_reshape_three",
       true,
       "m.vexa",
       {three_files},
       Map{{"remove_reshape", true}},
       {},
       three,
       dir.file("three.txt")},
  };
  std::vector<Demo> demos;
  std::vector<std::string> golden_names;
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    const std::string model = dir.file(b.name + "/" + b.model_file);
    fs::create_directories(dir.file(b.name));
    VEXA vexa(false);
    Map keys = b.keys;
    keys.insert_or_assign("target_platform", "qz0400");
    if (b.model != three) {
      keys.insert_or_assign("mean_values", List{List{0, 0, 0}});
      keys.insert_or_assign("std_values", List{List{255, 255, 255}});
    }
    ASSERT_EQ(vexa.config(keys), 0);
    ASSERT_EQ(vexa.load_onnx(b.model), 0);
    ASSERT_EQ(vexa.build(b.quantised, b.quantised ? std::optional(b.dataset) : std::nullopt, b.batch).code, 0);
    ASSERT_EQ(vexa.export_vexa(model), 0);
    for (size_t k = 0; k < b.demos.size(); ++k) {
      const std::string folder = dir.file(b.name + "/demo_" + std::to_string(k));
      List inputs;
      for (const std::string& f : b.demos[k]) inputs.emplace_back(f);
      ASSERT_EQ(vexa.demo_emitter(folder, inputs), 0);
      EXPECT_TRUE(log.has("Demo_emitter success. Folder named \"" + folder + "\" should be created."));
      demos.push_back({.folder = folder});
      golden_names.push_back(b.model == three ? "y" : "logits");
    }
  }
  // The w8a8 model's image is copied; every other input is stored as an array.
  EXPECT_TRUE(fs::exists(dir.file("w8a8/demo_0/data/inputs/image_1.png")));
  EXPECT_FALSE(fs::exists(dir.file("float/demo_0/data/inputs/image_1.png")));

  TempDir board;
  std::vector<std::future<bool>> runs;
  for (size_t k = 0; k < demos.size(); ++k)  // every second project run from another folder
    runs.push_back(std::async(std::launch::async,
                              [&d = demos[k], &board, k] { return build_and_run(d, board.path(), k % 2 == 1); }));
  for (size_t k = 0; k < demos.size(); ++k) {
    const Demo& d = demos[k];
    ASSERT_TRUE(runs[k].get()) << d.folder << ":\n" << d.log;
    const std::string install = d.folder + "/install/";
    for (const std::string entry : {"vexa_app_demo", "lib/libvexa_api.so", "run.sh", "data/inputs"})
      EXPECT_TRUE(fs::exists(install + entry)) << install + entry;
    const Array golden = load_npy(install + "data/outputs/golden/" + golden_names[k] + ".npy");
    const Array got = load_npy(install + "data/outputs/runtime/output_0.npy");
    EXPECT_TRUE(same_bits(got, golden)) << d.folder << ": " << shape_str(got.shape()) << " for "
                                        << shape_str(golden.shape());
    EXPECT_THAT(d.log, HasSubstr(fmt::format("output 0 '{}' {} -> data/outputs/runtime/output_0.npy", golden_names[k],
                                             golden.shape())));
    // Nothing asked the runtime for a shape set the model does not have.
    EXPECT_THAT(d.log, Not(HasSubstr("no shape set"))) << d.folder;
    // The odd name reached the program whole, and nothing ran it as a command.
    EXPECT_FALSE(fs::exists(install + "x") || fs::exists(d.folder + "/x")) << d.folder;
  }
  EXPECT_TRUE(fs::exists(dir.file("w8a8/demo_0/install/" + odd_name)));
  // Each sample of the batch has its own outputs.
  const Array batch = load_npy(dir.file("batch4/demo_0/data/outputs/golden/logits.npy"));
  EXPECT_EQ(batch.shape(), (Shape{4, 10}));
  const std::vector<float> rows = batch.to_vector<float>();
  EXPECT_NE(std::vector<float>(rows.begin(), rows.begin() + 10),
            std::vector<float>(rows.begin() + 10, rows.begin() + 20));
}

}  // namespace
}  // namespace vexa
