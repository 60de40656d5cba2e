// The compiler's input model as the toolkit writes it (annotations, metadata, weights in
// files, per-set models) taken by the compiler library: what it reads back, what it
// carries into the device model and what it refuses.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "platform/session/session.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/fbs/device_model.h"
#include "vexa/graph_export/dynshape_export.h"
#include "vexa/graph_export/model_info.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/qmath/record.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_utils/quant_tab_read.h"

namespace vexa {
namespace {

namespace dm = device_model;
using test::ModelBuilder;
using ::testing::HasSubstr;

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

// Per tensor the range over a few inputs (constants: their values), int8 asym parameters.
QuantTab calibrate(IRGraph& ir) {
  session::Evaluator eval(small_cnn(), {.keep_intermediates = true});
  OrderedMap<std::string, std::pair<double, double>> ranges;
  auto widen = [&](const std::string& name, const Array& a) {
    auto [it, fresh] = ranges.try_emplace(name, 0.0, 0.0);
    for (double v : a.to_vector<double>()) {
      it->second.first = std::min(it->second.first, v);
      it->second.second = std::max(it->second.second, v);
    }
  };
  for (int k = 0; k < 3; ++k) {
    Array x = test::iota({1, 3, 8, 8});
    for (float& v : x.mutable_values<float>()) v = std::sin(v * 0.37f + static_cast<float>(k));
    const std::vector<Array> outs = eval.run({{"x", x}}, {"c", "r", "y"});
    widen("x", x);
    widen("c", outs[0]);
    widen("r", outs[1]);
    widen("y", outs[2]);
  }
  for (const char* w : {"w", "b", "w2"}) widen(w, *ir.get_const(w));
  QuantTab tab;
  for (const std::string& name : {"x", "w", "b", "c", "r", "w2", "y"}) {
    const auto [lo, hi] = ranges.at(name);
    QuantRecord r;
    set_text(r, qkey::name, name);
    set_text(r, qkey::dtype, name == "b" ? "int32" : "int8");
    set_text(r, qkey::qtype, "asym");
    set_value(r, qkey::min, List{lo});
    set_value(r, qkey::max, List{hi});
    set_value(r, qkey::ori_min, List{lo});
    set_value(r, qkey::ori_max, List{hi});
    if (name == "b") {
      set_value(r, qkey::scale, List{0.001});
      set_value(r, qkey::zero_point, List{0});
    } else {
      cal_scale_zp(ir, r);
    }
    tab.insert_or_assign(name, std::move(r));
  }
  return tab;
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
  std::tuple<int32_t, std::string, std::string> build(const std::string& onnx_path) {
    const std::string out = dir.file("check.vexa");
    std::filesystem::remove(out);
    int32_t code = 0;
    std::string err;
    ::testing::internal::CaptureStderr();
    try {
      code = VEXACompiler::build(onnx_path, config(), VEXANormalize(), out);
    } catch (const VEXACompilerError& e) {
      code = -100;
      err = e.what();
    }
    err += ::testing::internal::GetCapturedStderr();
    return {code, err, std::filesystem::exists(out) ? read_file(out) : std::string()};
  }
  static onnx::ModelProto carried(const std::string& bytes, int network = 0) {
    const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
    onnx::ModelProto m;
    const auto* onnx_bytes = root.networks()->Get(network)->onnx_model();
    EXPECT_TRUE(m.ParseFromArray(onnx_bytes->data(), static_cast<int>(onnx_bytes->size())));
    return m;
  }
  TempDir dir;
};

TEST_F(RoundTrip, AnnotatedModelIsReadBackAndCompiled) {
  IRGraph ir(small_cnn(), {.initializer_dat = std::make_shared<WeightStore>()});
  const QuantTab table = calibrate(ir);
  QuantTab tab = table;
  add_quant_to_ir(ir, tab);
  // The engine's reader of an annotated model it loads (weights inside).
  IRGraph whole(small_cnn());
  QuantTab whole_tab = table;
  add_quant_to_ir(whole, whole_tab);
  const QuantTab parsed = _parse_onnx_quant_tab(IRGraph(whole.model), "w8a8");
  ModelInfoContext ctx = info();
  add_fw_inf_to_ir(ctx, ir, tab, {.max_onnx_weight = 1});  // every held weight in a file
  const std::string path = dir.file("check.onnx");
  ir.save_onnx(path);

  // The shared reader and the engine's table reader give the table back.
  onnx::ModelProto saved;
  ASSERT_TRUE(saved.ParseFromString(read_file(path)));
  const QuantTab back = read_quant_annotations(saved);
  EXPECT_EQ(back.keys(), table.keys());
  auto f32 = [](const Value& list) {
    List out;
    for (const Value& v : list.as_list()) out.emplace_back(static_cast<double>(static_cast<float>(v.as_number())));
    return Value(out);
  };
  for (const auto& [name, rec] : table) {
    SCOPED_TRACE(name);
    for (const QuantTab* got : {&back, &parsed}) {
      const QuantRecord& r = got->at(name);
      EXPECT_EQ(r.at("dtype"), rec.at("dtype"));
      EXPECT_EQ(r.at("qmethod"), Value("layer"));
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
  IRGraph source(small_cnn());
  int weights = 0;
  for (const auto& t : inside.graph().initializer())
    if (const auto want = source.get_const(t.name())) {
      EXPECT_TRUE(to_array(t).equals(*want)) << t.name();
      ++weights;
    }
  EXPECT_EQ(weights, 3);
  EXPECT_EQ(read_quant_annotations(inside).keys(), table.keys());
}

TEST_F(RoundTrip, AModelMissingAScaleIsRefused) {
  IRGraph ir(small_cnn());
  QuantTab tab = calibrate(ir);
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
  QuantTab engine = calibrate(*ir);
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
    for (const auto& t : inside.graph().initializer())
      if (const auto want = source.get_const(t.name())) EXPECT_TRUE(to_array(t).equals(*want)) << t.name();
  }
}

}  // namespace
}  // namespace vexa
