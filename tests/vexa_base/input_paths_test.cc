// Each input setting through each path: the tensors that the build's calibration, the hybrid
// steps, accuracy_analysis, an exported package and the demo feed the model are the build's,
// and every compiled demo gives its golden outputs on the virtual board. The settings: colour
// order with means and deviations per channel (as True and as 1), a YUV front end on one and
// on each of two inputs, integer and bool inputs (ids beyond 2^24 among them), an 8-bit
// picture input, a colour picture for a grey input and shape sets.
#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/demo_run.h"
#include "../common/engine_fixture.h"
#include "../common/onnx_build.h"
#include "../common/picture.h"
#include "../common/yuv_planes.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/calibrator.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ::testing::HasSubstr;

// The normal algorithm's ranges, keeping the first sample the calibration feeds each tensor
// of `names`: what the build and hybrid step 1 give the model's inputs.
class FeedRecorder final : public Calibrator {
 public:
  FeedRecorder(const std::vector<std::string>& names, std::map<std::string, Array>& fed) : names_(names), fed_(fed) {}
  CalibRange range(std::string_view name, std::span<const Array> values) const override {
    if (std::find(names_.begin(), names_.end(), name) != names_.end() && !fed_.contains(std::string(name)))
      fed_.emplace(std::string(name), values.front().copy());
    const auto [lo, hi] = value_extremes(values);
    return {lo, hi, lo, hi};
  }

 private:
  std::vector<std::string> names_;
  std::map<std::string, Array>& fed_;
};

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

std::string save_png(const TempDir& dir, const std::string& name, const cv::Mat& bgr) {
  EXPECT_TRUE(cv::imwrite(dir.file(name), bgr));
  return dir.file(name);
}

std::string save_array(const TempDir& dir, const std::string& name, const Array& a) {
  save_npy(dir.file(name), a);
  return dir.file(name);
}

// A picture whose red channel is high and blue channel low, with structure: a swapped colour
// order shows in every channel-mixing output.
cv::Mat reddish(int side, uint32_t seed) {
  cv::Mat bgr = picture(side, side, seed);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      cv::Vec3b& p = bgr.at<cv::Vec3b>(y, x);
      p[0] = static_cast<uint8_t>(p[0] / 8);        // blue
      p[2] = static_cast<uint8_t>(200 + p[2] / 5);  // red
    }
  return bgr;
}

// The luma and chroma planes of a picture, float32 [1, 1, h, w] and [1, 1, h/2, w].
std::pair<Array, Array> planes_of(const cv::Mat& bgr, bool nv21) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const Planes p = i420(rgb);
  return {plane(p.y), plane(interleaved(p, nv21))};
}

Array conv_weight(int64_t cout, int64_t cin, uint32_t seed) { return random_array({cout, cin, 1, 1}, seed, 0.25f, 1); }

// x [1, 3, s, s] -> Conv 1x1 mixing the channels -> y
onnx::ModelProto colour_model(const Dims& dims = std::vector<int64_t>{1, 3, 8, 8}) {
  return ModelBuilder(13)
      .input("x", dims)
      .init("w", conv_weight(3, 3, 1), false)
      .node("Conv", {"x", "w"}, {"y"}, "conv")
      .output("y")
      .build();
}

// a, b [1, 3, 8, 8] -> two Convs -> Add -> y
onnx::ModelProto two_picture_model() {
  return ModelBuilder(13)
      .input("a", std::vector<int64_t>{1, 3, 8, 8})
      .input("b", std::vector<int64_t>{1, 3, 8, 8})
      .init("wa", conv_weight(3, 3, 2), false)
      .init("wb", conv_weight(3, 3, 3), false)
      .node("Conv", {"a", "wa"}, {"ca"}, "conv_a")
      .node("Conv", {"b", "wb"}, {"cb"}, "conv_b")
      .node("Add", {"ca", "cb"}, {"y"}, "add")
      .output("y")
      .build();
}

// int32, int64, uint8 and bool [1, 1, 2, 2] -> Casts to float -> Adds -> y; ids int64 [1, 4]
// -> Sub 2^25 -> Cast -> z
constexpr int64_t kIdBase = int64_t{1} << 25;
onnx::ModelProto integer_model() {
  ModelBuilder b(13);
  const std::vector<int64_t> s{1, 1, 2, 2};
  b.input("i32", s, DType::int32).input("i64", s, DType::int64).input("u8", s, DType::uint8);
  b.input("flag", s, DType::bool_).input("ids", std::vector<int64_t>{1, 4}, DType::int64);
  for (const char* in : {"i32", "i64", "u8", "flag"})
    b.node("Cast", {in}, {std::string(in) + "_f"}, std::string(in) + "_cast", {attr("to", int64_t{1})});
  b.node("Add", {"i32_f", "i64_f"}, {"s1"}, "add1").node("Add", {"s1", "u8_f"}, {"s2"}, "add2");
  b.node("Add", {"s2", "flag_f"}, {"y"}, "add3").output("y");
  b.init("base", Array::from_vector(std::vector<int64_t>{kIdBase}, {}), false);
  b.node("Sub", {"ids", "base"}, {"d"}, "sub").node("Cast", {"d"}, {"z"}, "ids_cast", {attr("to", int64_t{1})});
  return b.output("z").build();
}

// x uint8 [1, 3, 8, 8] -> Cast -> Conv -> y
onnx::ModelProto byte_picture_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8}, DType::uint8)
      .init("w", conv_weight(3, 3, 4), false)
      .node("Cast", {"x"}, {"xf"}, "cast", {attr("to", int64_t{1})})
      .node("Conv", {"xf", "w"}, {"y"}, "conv")
      .output("y")
      .build();
}

// x [1, 1, 8, 8] -> Conv 1x1 -> y
onnx::ModelProto grey_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 1, 8, 8})
      .init("w", floats({2.0f}, {1, 1, 1, 1}), false)
      .node("Conv", {"x", "w"}, {"y"}, "conv")
      .output("y")
      .build();
}

List per_input(std::initializer_list<std::vector<double>> lists) {
  List out;
  for (const std::vector<double>& l : lists) out.push_back(Value(real_list(l)));
  return out;
}

// One input setting: the model, the configuration, one calibration sample (a file per input)
// and the inputs of the runs (a file per input of the built model).
struct Row {
  std::string name;
  std::string target;
  onnx::ModelProto model;
  Map keys;
  std::vector<std::string> sample, run;
  std::string warning;  // said by the build, accuracy_analysis and demo_emitter
};

class InputPaths : public ::testing::Test {
 protected:
  void configure(VEXABase& e, const Row& row) {
    Map keys = row.keys;
    keys.insert_or_assign("target_platform", row.target);
    ASSERT_EQ(e.config(make_args(keys)), 0);
    ASSERT_EQ(e.load_onnx(model_path), 0);
  }
  // The graph inputs of an engine's built model, and their records' settings that a path
  // takes.
  static std::vector<std::string> input_records(const VEXABase& e) {
    std::vector<std::string> out;
    const Map& attrs = e.inputs_meta.at("attrs").as_map();
    for (const std::string& name : e.ir->inputs) {
      const Map& r = attrs.at(name).as_map();
      out.push_back(fmt::format("{} {} {} {} {} {} {}", name, repr(r.at("idx")), repr(r.at("shape")),
                                repr(r.at("dtype")), repr(r.at("mean")), repr(r.at("std")), r.at("rgb2bgr").truthy()));
    }
    return out;
  }
  // accuracy_analysis of `e` on the row's run inputs into `folder`: the float tensors it fed
  // each graph input and the simulated outputs.
  struct Analysis {
    std::map<std::string, Array> fed, outputs;
  };
  Analysis analyse(VEXABase& e, const Row& row, const std::string& folder) {
    Analysis a;
    List inputs;
    for (const std::string& f : row.run) inputs.emplace_back(f);
    EXPECT_EQ(e.accuracy_analysis(inputs, folder, std::nullopt, std::nullopt), 0);
    for (const std::string& name : e.ir->inputs) a.fed.emplace(name, load_npy(folder + "/golden/npy/" + name + ".npy"));
    for (const std::string& name : e.ir->outputs)
      a.outputs.emplace(name, load_npy(folder + "/simulator/npy/" + name + ".npy"));
    return a;
  }
  // What each graph input of the built model takes at run time: the calibration's tensor where
  // the run gives the input the sample's file, else the run's array as it is (a plane, an
  // integer input).
  static std::map<std::string, Array> run_feed(const VEXABase& e, const Row& row,
                                               const std::vector<std::string>& loaded,
                                               const std::map<std::string, Array>& cal) {
    std::map<std::string, Array> out;
    for (size_t i = 0; i < e.ir->inputs.size(); ++i) {
      const std::string& name = e.ir->inputs[i];
      const auto at = std::find(loaded.begin(), loaded.end(), name);
      if (cal.contains(name) && at != loaded.end() && row.sample[at - loaded.begin()] == row.run[i])
        out.emplace(name, cal.at(name));
      else if (row.run[i].ends_with(".npy"))
        out.emplace(name, load_npy(row.run[i]));
    }
    return out;
  }
  void expect_fed(const std::map<std::string, Array>& got, const std::map<std::string, Array>& want,
                  const std::string& path) {
    for (const auto& [name, a] : want) {
      ASSERT_TRUE(got.contains(name)) << path << ": " << name;
      EXPECT_TRUE(same_bits(got.at(name), a)) << path << ": " << name;
    }
  }
  // The demo of engine `e` on the row's run inputs: each array it stores for the program is
  // what the model takes of the input (`feed`), in the input's type.
  void emit_demo(VEXABase& e, const Row& row, const std::string& kind, const std::map<std::string, Array>& feed,
                 const std::map<std::string, Array>* outputs = nullptr) {
    const std::string folder = dir.file(row.name + "/demo_" + kind);
    ASSERT_EQ(e.export_vexa(dir.file(row.name + "/" + kind + ".vexa")), 0);
    List inputs;
    for (const std::string& f : row.run) inputs.emplace_back(f);
    ASSERT_EQ(e.demo_emitter(folder, inputs), 0);
    const Map& attrs = e.inputs_meta.at("attrs").as_map();
    for (size_t i = 0; i < e.ir->inputs.size(); ++i) {
      const std::string& name = e.ir->inputs[i];
      const std::string stem = fs::path(row.run[i]).stem().string();
      const std::string stored = folder + "/data/inputs/" + stem + ".npy";
      if (!fs::exists(stored)) continue;  // a w8a8 model's picture, copied as it is
      const Array a = load_npy(stored);
      EXPECT_EQ(dtype_name(a.dtype()), attrs.at(name).as_map().at("dtype").as_text()) << kind << ": " << name;
      ASSERT_TRUE(feed.contains(name)) << kind << ": " << name;
      EXPECT_TRUE(same_bits(a, feed.at(name))) << kind << ": " << name;
    }
    // The golden outputs are what accuracy_analysis computes of the same files.
    if (outputs)
      for (const auto& [name, want] : *outputs)
        EXPECT_TRUE(same_bits(load_npy(folder + "/data/outputs/golden/" + name + ".npy"), want))
            << kind << ": " << name;
    demos.push_back({.folder = folder, .chip = row.target});
  }

  void run_row(const Row& row) {
    SCOPED_TRACE(row.name);
    fs::create_directories(dir.file(row.name));
    model_path = save_model(dir, row.name + "/" + "net.onnx", row.model);
    std::string list;
    for (const std::string& f : row.sample) list += (list.empty() ? "" : " ") + f;
    const std::string dataset = dir.file(row.name + "/dataset.txt");
    write_file_atomic(dataset, list + "\n");

    // The build: its calibration's tensors, its device model's inputs and their records.
    VEXABase built("", false);
    configure(built, row);
    const std::vector<std::string> loaded_inputs = built.ir->inputs;
    std::map<std::string, Array> cal;
    {
      const CalibratorRegistration reg(
          QuantAlgorithm::normal,
          {"records the feed", [&](const QuantParam&) {
             return std::unique_ptr<Calibrator>(std::make_unique<FeedRecorder>(loaded_inputs, cal));
           }});
      const LogRecorder log;
      ASSERT_EQ(built.build(true, dataset).code, 0);
      if (!row.warning.empty()) {
        EXPECT_TRUE(log.has(row.warning)) << "build";
      }
    }
    const std::vector<std::string> records = input_records(built);
    const std::map<std::string, Array> feed = run_feed(built, row, loaded_inputs, cal);

    // Hybrid step 1 calibrates on the same tensors; step 2 on a fresh engine builds the same
    // inputs, front ends included, which take the same tensors to the same outputs.
    VEXABase step1("", false);
    configure(step1, row);
    std::map<std::string, Array> cal1;
    {
      const CalibratorRegistration reg(
          QuantAlgorithm::normal,
          {"records the feed", [&](const QuantParam&) {
             return std::unique_ptr<Calibrator>(std::make_unique<FeedRecorder>(loaded_inputs, cal1));
           }});
      ASSERT_EQ(step1.hybrid_quantization_step1(dataset, std::nullopt, dir.file(row.name)), 0);
    }
    expect_fed(cal1, cal, "hybrid step 1");
    EXPECT_EQ(cal1.size(), cal.size());
    VEXABase step2("", false);
    const std::string base = fs::absolute(dir.file(row.name + "/net")).string();
    ASSERT_EQ(step2.hybrid_quantization_step2(base + ".model", base + ".data", base + ".quantization.cfg"), 0);
    EXPECT_EQ(input_records(step2), records);

    std::optional<LogRecorder> log(std::in_place);
    const Analysis by_build = analyse(built, row, dir.file(row.name + "/analysis_build"));
    expect_fed(by_build.fed, feed, "accuracy_analysis");
    if (!row.warning.empty()) {
      EXPECT_TRUE(log->has(row.warning)) << "accuracy_analysis";
    }
    const Analysis by_step2 = analyse(step2, row, dir.file(row.name + "/analysis_step2"));
    expect_fed(by_step2.fed, by_build.fed, "hybrid step 2");
    expect_fed(by_step2.outputs, by_build.outputs, "hybrid step 2's outputs");

    // The package takes its records along: a load of it feeds and computes as the build does.
    ASSERT_EQ(built.export_vexa(dir.file(row.name + "/net.vexair")), 0);
    VEXABase package("", false);
    ASSERT_EQ(package.load_vexa(dir.file(row.name + "/net.vexair")), 0);
    EXPECT_EQ(input_records(package), records);
    const Analysis by_package = analyse(package, row, dir.file(row.name + "/analysis_package"));
    expect_fed(by_package.fed, by_build.fed, "package");
    expect_fed(by_package.outputs, by_build.outputs, "package's outputs");

    // The demos of the quantised build and of the float one, which takes no YUV front end.
    log.reset();
    log.emplace();
    emit_demo(built, row, "w8a8", by_build.fed, &by_build.outputs);
    if (!row.warning.empty()) {
      EXPECT_TRUE(log->has(row.warning)) << "demo_emitter";
    }
    if (row.keys.contains("inputs_yuv_fmt")) return;
    VEXABase floating("", false);
    configure(floating, row);
    ASSERT_EQ(floating.build(false).code, 0);
    EXPECT_EQ(input_records(floating), records);
    emit_demo(floating, row, "float", by_build.fed);
  }

  TempDir dir;
  std::string model_path;
  std::vector<DemoRun> demos;
};

TEST_F(InputPaths, EverySettingFeedsWhatTheBuildFeedsOnEveryPath) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the demo program is built without the sanitizers, so it cannot load this "
                  "build's instrumented runtime library; the plain build runs it";
#endif
  const std::string red = save_png(dir, "red.png", reddish(8, 1));
  const std::string red16 = save_png(dir, "red16.png", reddish(16, 2));
  const std::string other = save_png(dir, "other.png", reddish(8, 3));
  // The smaller set's picture as an array (accuracy_analysis takes arrays for a model of sets).
  cv::Mat small_rgb;
  cv::cvtColor(reddish(8, 6), small_rgb, cv::COLOR_BGR2RGB);
  Array pixels(DType::float32, {1, 3, 8, 8});
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) pixels.mutable_data<float>()[(c * 8 + y) * 8 + x] = small_rgb.at<cv::Vec3b>(y, x)[c];
  const std::string small = save_array(dir, "small.npy", pixels);
  const auto [y12, uv12] = planes_of(reddish(8, 4), false);
  const auto [y21, uv21] = planes_of(reddish(8, 5), true);
  const std::string by = save_array(dir, "b_y.npy", y12), buv = save_array(dir, "b_uv.npy", uv12);
  const std::string ay = save_array(dir, "a_y.npy", y21), auv = save_array(dir, "a_uv.npy", uv21);
  const auto int_file = [&](const char* name, DType t, std::vector<int64_t> v, Shape s) {
    return save_array(dir, name, Array::from_vector(v, s).astype(t));
  };
  const std::vector<std::string> integers = {
      int_file("i32.npy", DType::int32, {-7, 0, 9, 70000}, {1, 1, 2, 2}),
      int_file("i64.npy", DType::int64, {3, -4, 5, 6}, {1, 1, 2, 2}),
      int_file("u8.npy", DType::uint8, {0, 17, 200, 255}, {1, 1, 2, 2}),
      int_file("flag.npy", DType::bool_, {1, 0, 0, 1}, {1, 1, 2, 2}),
      int_file("ids.npy", DType::int64, {kIdBase + 1, kIdBase + 3, kIdBase + 5, kIdBase + 1001}, {1, 4}),
  };
  const Map colour{{"mean_values", per_input({{10, 20, 30}})}, {"std_values", per_input({{2, 4, 8}})}};
  const auto with = [](Map m, const std::string& key, const Value& v) {
    m.insert_or_assign(key, v);
    return m;
  };
  const Map two{{"mean_values", per_input({{0, 0, 0}, {16, 32, 64}})},
                {"std_values", per_input({{1, 1, 1}, {2, 2, 2}})}};
  const std::vector<Row> rows = {
      {"rgb2bgr", "qz0400", colour_model(), with(colour, "quant_img_RGB2BGR", true), {red}, {red}},
      {"rgb2bgr_1", "qz0400", colour_model(), with(colour, "quant_img_RGB2BGR", List{int64_t{1}}), {red}, {red}},
      {"yuv_second",
       "qz0400",
       two_picture_model(),
       with(with(two, "quant_img_RGB2BGR", List{false, true}), "inputs_yuv_fmt", List{Value(), "nv12"}),
       {red, other},
       {red, by, buv}},
      {"yuv_both",
       "qz0400",
       two_picture_model(),
       with(with(two, "quant_img_RGB2BGR", List{true, false}), "inputs_yuv_fmt", List{"nv21", "nv12"}),
       {red, other},
       {ay, auv, by, buv}},
      {"integers", "qz0300", integer_model(), {}, integers, integers},
      {"byte_picture", "qz0400", byte_picture_model(), {}, {red}, {red}},
      {"grey", "qz0400", grey_model(), {}, {red}, {red}, "taken as grey (0.299 R + 0.587 G + 0.114 B)"},
      {"shape_sets",
       "qz0400",
       colour_model(Dims{1, 3, "H", "W"}),
       Map{{"quant_img_RGB2BGR", true}, {"dynamic_input", List{List{ints({1, 3, 16, 16})}, List{ints({1, 3, 8, 8})}}}},
       {red16},
       {small}},
  };
  for (const Row& row : rows) {
    try {
      run_row(row);
    } catch (const std::exception& e) {  // a refusal ends its row, not the table
      ADD_FAILURE() << row.name << ": " << e.what();
    }
  }

  // Every compiled demo gives its golden outputs, bit for bit.
  TempDir board;
  std::vector<std::future<bool>> runs;
  for (DemoRun& d : demos)
    runs.push_back(std::async(std::launch::async, [&] { return build_and_run(d, board.path()); }));
  for (size_t k = 0; k < demos.size(); ++k) {
    const DemoRun& d = demos[k];
    ASSERT_TRUE(runs[k].get()) << d.folder << ":\n" << d.log;
    const std::string outputs = d.folder + "/install/data/outputs/";
    // y is each model's first output, z the integer model's second.
    int compared = 0;
    for (const auto& [name, k_out] : {std::pair{"y", 0}, std::pair{"z", 1}}) {
      const std::string golden = outputs + "golden/" + name + ".npy";
      if (!fs::exists(golden)) continue;
      const Array want = load_npy(golden), got = load_npy(outputs + "runtime/output_" + std::to_string(k_out) + ".npy");
      EXPECT_TRUE(same_bits(got, want.astype(DType::float32))) << d.folder << " " << name << ":\n" << d.log;
      ++compared;
    }
    EXPECT_GT(compared, 0) << d.folder;
  }
}

}  // namespace
}  // namespace vexa
