// The compiler's input model as the toolkit writes it (annotations, metadata, weights in
// files, per-set models) taken by the compiler library: what it reads back, what it
// carries into the device model and what it refuses.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "../common/quant_fixture.h"
#include "../common/runtime_host.h"
#include "evaluator/session.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/fbs/device_model.h"
#include "vexa/graph_export/dynshape_export.h"
#include "vexa/graph_export/model_info.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_runtime/vexa_runtime.h"
#include "vexa/vexa_utils/quant_tab_read.h"

namespace vexa {
namespace {

namespace dm = device_model;
using test::ModelBuilder;
using ::testing::HasSubstr;
using ::testing::Not;

// x [1,3,8,8] -> Conv(w, b) -> c -> Relu -> r -> Conv(w2) -> y
onnx::ModelProto small_cnn(int64_t side = 8) {
  Array w = test::iota({4, 3, 3, 3});
  for (float& v : w.mutable_values<float>()) v = (v - 50.0f) / 64.0f;
  Array w2 = test::iota({2, 4, 1, 1});
  for (float& v : w2.mutable_values<float>()) v = (v - 3.5f) / 4.0f;
  return ModelBuilder()
      .input("x", std::vector<int64_t>{1, 3, side, side})
      .init("w", w)
      .init("b", Array::from_vector<float>({0.25f, -0.5f, 0.0f, 1.0f}))
      .init("w2", w2)
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv", {test::attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Relu", {"c"}, {"r"}, "relu")
      .node("Conv", {"r", "w2"}, {"y"}, "conv2")
      .output("y", std::vector<int64_t>{1, 2, side, side})
      .build();
}

// The per-input description of small_cnn: x normalised by mean 0.5 and deviation 0.25 per
// channel, y a float output.
Map cnn_meta() {
  auto dims = [](std::initializer_list<int64_t> d) {
    List out;
    for (int64_t v : d) out.emplace_back(v);
    return Value(out);
  };
  const Map x{{"idx", int64_t{0}}, {"is_output", false},          {"shape", dims({1, 3, 8, 8})},   {"dtype", "float32"},
              {"layout", "nchw"},  {"mean", List{0.5, 0.5, 0.5}}, {"std", List{0.25, 0.25, 0.25}}, {"rgb2bgr", false}};
  const Map y{{"idx", int64_t{0}},
              {"is_output", true},
              {"shape", dims({1, 2, 8, 8})},
              {"dtype", "float32"},
              {"layout", "nchw"}};
  return Map{{"attrs", Map{{"x", x}, {"y", y}}}};
}

// Raw inputs in [0, 1).
Array raw_input(uint32_t seed) { return test::random_array({1, 3, 8, 8}, 500 + seed, 0, 1); }

// The table of small_cnn as the calibration driver computes it (int8, asymmetric,
// per-channel weights) from a few raw inputs.
QuantTab calibrate(IRGraph& ir, const Map& meta) {
  const TempDir data;
  std::vector<Array> raws;
  for (uint32_t k = 0; k < 4; ++k) raws.push_back(raw_input(k));
  return test::quantise(ir, meta, test::npy_dataset(data, "cal", raws));
}

class RoundTrip : public ::testing::Test {
 protected:
  VEXAConfig config() const {
    VEXAConfig c;
    c.target = "QZNPU f2";
    c.request_type = "int8";
    c.model_type = "full";
    c.external_data_dir = weight_dir();
    return c;
  }
  std::string weight_dir() const { return dir.file("check_external_data"); }
  ModelInfoContext info() const {
    ModelInfoContext c;
    c.ori_model_path = "small_cnn.onnx";
    c.toolkit_version = "0.1.0";
    c.target_platform = "qz0300";
    c.weight_dir = weight_dir();
    return c;
  }
  // Builds `onnx_path`; the code, the library's log and the device model (empty if none).
  std::tuple<int32_t, std::string, std::string> build(const std::string& onnx_path,
                                                      const VEXANormalize& normalize = VEXANormalize()) {
    const std::string out = dir.file("check.vexa");
    std::filesystem::remove(out);
    int32_t code = 0;
    std::string err;
    ::testing::internal::CaptureStderr();
    try {
      code = VEXACompiler::build(onnx_path, config(), normalize, out);
    } catch (const VEXACompilerError& e) {
      code = -100;
      err = e.what();
    }
    err += ::testing::internal::GetCapturedStderr();
    return {code, err, std::filesystem::exists(out) ? read_file(out) : std::string()};
  }
  // The network's model as the readers restore it (the weights its codes hold in float32).
  static onnx::ModelProto carried(const std::string& bytes, int network = 0) {
    const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
    return dm::network_model(*root.networks()->Get(network), "the network");
  }
  // The constants of `source` that network `network` carries (their count): its int8 weights
  // `coded` as codes whose values lie within half a step of the weights (the board's run
  // agrees with the simulator's, below), every other one as it is.
  static int expect_carried(const std::string& bytes, int network, const IRGraph& source,
                            const std::set<std::string>& coded) {
    const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
    std::map<std::string, float> step;
    for (const dm::WeightCodes& w : dm::network_weights(*root.networks()->Get(network)))
      step[w.name] = *std::max_element(w.scale.begin(), w.scale.end());
    EXPECT_EQ(step.size(), coded.size());
    int constants = 0;
    const onnx::ModelProto inside = carried(bytes, network);
    for (const auto& t : inside.graph().initializer()) {
      const auto want = source.get_const(t.name());
      if (!want) continue;
      ++constants;
      if (!coded.count(t.name())) {
        EXPECT_TRUE(to_array(t).equals(*want)) << t.name();
        continue;
      }
      EXPECT_TRUE(step.count(t.name())) << t.name();
      const std::vector<float> got = to_array(t).to_vector<float>(), was = want->to_vector<float>();
      EXPECT_EQ(got.size(), was.size()) << t.name();
      for (size_t i = 0; i < got.size() && i < was.size(); ++i)
        EXPECT_LE(std::abs(got[i] - was[i]), step[t.name()] * 0.5001f) << t.name() << " " << i;
    }
    return constants;
  }
  TempDir dir;
};

TEST_F(RoundTrip, AnnotatedModelIsReadBackAndCompiled) {
  IRGraph ir(small_cnn(), {.initializer_dat = std::make_shared<WeightStore>()});
  const QuantTab table = calibrate(ir, cnn_meta());
  QuantTab tab = table;
  add_quant_to_ir(ir, tab);
  // The engine's reader of an annotated model it loads (weights inside).
  IRGraph whole(small_cnn());
  QuantTab whole_tab = calibrate(whole, cnn_meta());
  add_quant_to_ir(whole, whole_tab);
  const QuantTab parsed = _parse_onnx_quant_tab(IRGraph(whole.model), QuantizedDtype::w8a8);
  ModelInfoContext ctx = info();
  add_fw_inf_to_ir(ctx, ir, tab, {.max_onnx_weight = 1});  // every held weight in a file
  const std::string path = dir.file("check.onnx");
  ir.save_onnx(path);

  // The shared reader and the engine's table reader give the table back.
  onnx::ModelProto saved;
  ASSERT_TRUE(saved.ParseFromString(read_file(path)));
  const QuantTab back = read_quant_annotations(saved);
  // The annotations hold the table as the export leaves it: the border conversions gone,
  // their inner records on the border tensors.
  EXPECT_EQ(back.keys(), tab.keys());
  EXPECT_FALSE(tab.contains("x_int8"));
  auto f32 = [](const Value& list) {
    List out;
    for (const Value& v : list.as_list()) out.emplace_back(static_cast<double>(static_cast<float>(v.as_number())));
    return Value(out);
  };
  for (const auto& [name, rec] : tab) {
    SCOPED_TRACE(name);
    for (const QuantTab* got : {&back, &parsed}) {
      const QuantRecord& r = got->at(name);
      EXPECT_EQ(r.at("dtype"), rec.at("dtype"));
      EXPECT_EQ(r.at("qmethod"), tab.at(name).at("qmethod"));
      for (const char* key : {"min", "max", "scale"}) EXPECT_EQ(r.at(key), f32(rec.at(key))) << key;
      EXPECT_EQ(r.at("zero_point"), rec.at("zero_point"));
    }
  }
  EXPECT_TRUE(check_quant_records(back).empty());

  // Compiled: the weights from their files, the input type from the metadata.
  const auto [code, err, bytes] = build(path);
  ASSERT_EQ(code, 0) << err;
  const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
  EXPECT_EQ(root.target_platform()->str(), "qz0300");
  EXPECT_EQ(root.inputs()->Get(0)->dtype()->str(), "int8");
  const onnx::ModelProto inside = carried(bytes);
  EXPECT_EQ(expect_carried(bytes, 0, IRGraph(small_cnn()), {"w", "w2"}), 3);
  // The records of the constants without their ranges, which the board does not read.
  const QuantTab held = read_quant_annotations(inside);
  EXPECT_EQ(held.keys(), tab.keys());
  for (const std::string name : {"w", "b", "w2"})
    for (const char* key : {"min", "max", "ori_min", "ori_max"}) EXPECT_FALSE(held.at(name).contains(key)) << name;
  EXPECT_EQ(held.at("w").at("scale"), f32(tab.at("w").at("scale")));
}

// The whole road: the graph calibrated by the calibration driver, annotated in the
// compiler's input format (no requantisation entries or tensors), compiled, and run on the
// virtual board, which gives what the simulator gives on the graph and its table, bit for bit.
// The input's normalisation is folded into its quantisation (the board folds it from the
// device model's normalisation) and the Conv output before the Relu stays float.
TEST_F(RoundTrip, TheBoardRunsTheDeviceModelAsTheSimulatorRunsTheGraph) {
  test::RuntimeHost host;
  IRGraph ir(small_cnn(), {.initializer_dat = std::make_shared<WeightStore>()});
  Map meta = cnn_meta();
  QuantTab table = calibrate(ir, meta);
  // The float32 input is converted at the border: its inner tensor carries the int8 record.
  ASSERT_EQ(table.at("x").at("dtype"), Value("float32"));
  ASSERT_EQ(table.at("x_int8").at("dtype"), Value("int8"));
  ASSERT_EQ(table.at("c").at("qmode"), Value("replace"));

  std::unique_ptr<IRGraph> work = ir.deepcopy();
  QuantTab tab = table;
  add_quant_to_ir(*work, tab);
  ModelInfoContext ctx = info();
  ctx.target_platform = "qz0400";
  add_fw_inf_to_ir(ctx, *work, tab, {.max_onnx_weight = 1});
  const std::string path = dir.file("check.onnx");
  work->save_onnx(path);
  for (const auto& vi : work->graph().input()) EXPECT_THAT(vi.name(), Not(HasSubstr("qmode"))) << vi.name();
  for (const auto& a : work->graph().quantization_annotation())
    for (const auto& e : a.quant_parameter_tensor_names()) EXPECT_THAT(e.key(), Not(HasSubstr("qmode")));

  const auto [code, err, bytes] =
      build(path, VEXANormalize(List{List{0.5, 0.5, 0.5}}, List{List{0.25, 0.25, 0.25}}, List{List{0, 1, 2}}));
  ASSERT_EQ(code, 0) << err;
  VEXARuntime board(test::qz0400());
  board.build_graph(bytes);
  Simulator sim(ir, meta, table, {.log = false});
  for (uint32_t seed : {70u, 80u}) {
    SCOPED_TRACE(seed);
    const Array x = raw_input(seed);
    board.set_inputs(std::vector<Array>{x}, std::vector<std::string>{"nchw"}, std::vector<int64_t>{0});
    board.run();
    const std::vector<Array> got = board.get_outputs().outputs;
    const std::vector<Array> want = sim.inference(InputList{x}, {"nchw"}, {0});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_TRUE(got[0].equals(want[0]));
  }
  board.release();
}

TEST_F(RoundTrip, AModelMissingAScaleIsRefused) {
  IRGraph ir(small_cnn());
  QuantTab tab = calibrate(ir, cnn_meta());
  add_quant_to_ir(ir, tab);
  ModelInfoContext ctx = info();
  add_fw_inf_to_ir(ctx, ir, tab);
  auto& inits = *ir.graph().mutable_initializer();
  const auto it = std::find_if(inits.begin(), inits.end(), [](const auto& t) { return t.name() == "r_quant_scale"; });
  ASSERT_NE(it, inits.end());
  inits.erase(it);
  const std::string path = dir.file("check.onnx");
  write_file_atomic(path, ir.model.SerializeAsString());
  const auto [code, err, bytes] = build(path);
  EXPECT_EQ(code, -100);
  EXPECT_THAT(err, HasSubstr("VEXACompiler_build failed. Error code: -2"));
  EXPECT_THAT(err, HasSubstr("'r_quant_scale'"));
  EXPECT_TRUE(bytes.empty());
}

TEST_F(RoundTrip, PerSetModelsMakeOneDynamicDeviceModel) {
  auto ir = std::make_unique<IRGraph>(small_cnn(), IRGraphOptions{.initializer_dat = std::make_shared<WeightStore>()});
  QuantTab engine = calibrate(*ir, cnn_meta());
  DynamicShapes sets;
  for (int64_t h : {8, 16}) sets["x"].push_back(DimList{int64_t{1}, int64_t{3}, h, h});
  ir->update_dynamic_shapes(sets);
  ir->update_dynamic_shapes();
  add_share_weight_inf_to_ir(*ir);
  QuantTab tab = engine;
  add_quant_to_ir(*ir, tab);
  ModelInfoContext ctx = info();
  add_fw_inf_to_ir(ctx, *ir, tab, {.max_onnx_weight = 1});
  std::vector<std::string> paths;
  DynShapeContext dyn{.quant_tab = &engine, .dyn_check_onnx_paths = &paths, .out_dir = dir.path()};
  save_dynamic_shape_onnx(dyn, *ir, true);
  ASSERT_EQ(paths.size(), 2u);

  const std::string out = dir.file("dyn.vexa");
  ::testing::internal::CaptureStderr();
  const int32_t code =
      VEXACompiler::build_dynshape({{{1, 3, 8, 8}, {1, 3, 16, 16}}}, paths, config(), VEXANormalize(), out);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0) << err;
  const std::string bytes = read_file(out);
  const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
  ASSERT_EQ(root.networks()->size(), 2u);
  IRGraph source(small_cnn());
  for (int s = 0; s < 2; ++s) {
    const onnx::ModelProto inside = carried(bytes, s);
    EXPECT_EQ(inside.graph().input(0).type().tensor_type().shape().dim(2).dim_value(), s ? 16 : 8);
    EXPECT_EQ(expect_carried(bytes, s, source, {"w", "w2"}), 3);
  }
}

}  // namespace
}  // namespace vexa
