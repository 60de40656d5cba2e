// The two hybrid quantisation steps on a small quantised model: the three files of step 1,
// the data record read back, an edited configuration applied by step 2 on a fresh engine
// (the device model's annotations show the raised dtypes), step 2 repeated on the engine of
// step 1 as a fresh engine gives it, and the refusals: missing files, another configuration,
// a damaged or foreign data file, a model or data file (or the weight file of a large model)
// changed after step 1 or sealed again over settings the configuration refuses, and a
// generation that leaves no device model.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../common/engine_fixture.h"
#include "../common/quant_fixture.h"
#include "support/files.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/vexa_base/build_vexa.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_base/vexair_package.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A compile that reports success and writes nothing.
int32_t writes_nothing(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) { return 0; }

class HybridSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Array> raws;
    for (uint32_t s = 0; s < 8; ++s) raws.push_back(random_array({1, 3, 8, 8}, 500 + s, 0, 1));
    dataset = npy_dataset(dir, "cal", raws);
    model = save_model(dir, "net.fp32.onnx", small_net());
    std::filesystem::create_directory(dir.file("out"));
  }
  Map keys() const { return Map{{"target_platform", "qz0400"}}; }
  void load(VEXABase& e) {
    ASSERT_EQ(e.config(make_args(keys())), 0);
    ASSERT_EQ(e.load_onnx(model), 0);
  }
  std::string base() const { return std::filesystem::absolute(dir.file("out")).string() + "/net.fp32"; }
  // Step 1 into out/; the configuration edited: c1 in int16, the pooled p in float16 (the
  // flattened f is gone: the Flatten becomes a Reshape that merges into the Gemm's own).
  void step1(VEXABase& e) {
    load(e);
    ASSERT_EQ(e.hybrid_quantization_step1(dataset, std::nullopt, dir.file("out")), 0);
    const std::string cfg = read_file(base() + ".quantization.cfg");
    write_file_atomic(base() + ".quantization.cfg", replaced(cfg, "custom_quantize_layers: {}",
                                                             "custom_quantize_layers:\n    c1: int16\n    p: float16"));
  }
  int step2(VEXABase& e) {
    return e.hybrid_quantization_step2(base() + ".model", base() + ".data", base() + ".quantization.cfg");
  }
  // The annotations of the compiler input the generation wrote (check mode).
  QuantTab annotations() const {
    onnx::ModelProto m;
    EXPECT_TRUE(m.ParseFromString(read_file(dir.file("check.onnx"))));
    return read_quant_annotations(m);
  }
  TempDir dir;
  std::string dataset, model;
};

TEST_F(HybridSteps, FilesRecordAndAppliedConfiguration) {
  VEXABase e1("", false);
  step1(e1);
  for (const char* suffix : {".model", ".data", ".quantization.cfg"})
    EXPECT_TRUE(std::filesystem::exists(base() + suffix)) << suffix;
  EXPECT_FALSE(std::filesystem::exists(*e1.check_vexa_path));

  const Map rec = read_record_file(base() + ".data", "VEXAHQDT", 2, "hybrid quantization data file");
  std::vector<std::string> names;
  for (const auto& [k, v] : rec) names.push_back(k);
  EXPECT_THAT(names, ElementsAre("ori_model_path", "quantizer.param", "inputs_meta", "expand_batch_size", "args",
                                 "quant_tab", "npu_target"));
  EXPECT_EQ(rec.at("ori_model_path").as_text(), model);
  EXPECT_EQ(rec.at("expand_batch_size").as_int(), 1);
  EXPECT_EQ(rec.at("inputs_meta").as_map().at("dataset").as_text(), dataset);
  Map tab;
  for (const auto& [n, r] : e1.quantizer->quant_tab()) tab.insert_or_assign(n, Map(r));
  EXPECT_TRUE(rec.at("quant_tab") == Value(tab));

  // A fresh engine, in check mode: the graph from the model file, the raised dtypes in the
  // device model's annotations.
  VEXABase e2("", false);
  e2.check = true;
  e2.check_dir = dir.path();
  ASSERT_EQ(step2(e2), 0);
  EXPECT_TRUE(e2.hybrid_model_flag);
  EXPECT_TRUE(std::filesystem::exists(*e2.check_vexa_path));
  EXPECT_TRUE(std::filesystem::exists(dir.file("check6_dtype_cast.onnx")));
  EXPECT_EQ(e2.ori_model_path, model);
  const QuantTab ann = annotations();
  EXPECT_EQ(get_text(ann.at("c1"), qkey::dtype), "int16");
  EXPECT_EQ(get_text(ann.at("p"), qkey::dtype), "float16");
  EXPECT_EQ(get_text(ann.at("y"), qkey::dtype), "int8");
  bool cast = false;
  for (const onnx::NodeProto& n : e2.ir->node()) cast |= n.op_type() == "uxDtypeCast";
  EXPECT_TRUE(cast);
}

// Step 2 again and again on the engine of step 1 (which still holds its graph), with a
// simulator open on the last device model: each call gives the device model a fresh
// engine's step 2 gives from the same files, byte for byte.
TEST_F(HybridSteps, RepeatedStep2EqualsFreshEngine) {
  VEXABase e1("", false);
  step1(e1);
  const std::string edited = read_file(base() + ".quantization.cfg");
  const std::string unedited =
      replaced(edited, "custom_quantize_layers:\n    c1: int16\n    p: float16", "custom_quantize_layers: {}");
  const std::string tail =
      replaced(unedited, "custom_quantize_layers: {}", "custom_quantize_layers:\n    p: float16\n    y: float16");
  const struct {
    const char* name;
    const std::string& cfg;
  } cases[] = {
      {"edited", edited}, {"tail", tail}, {"unedited", unedited}, {"tail again", tail}, {"edited again", edited}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(dir.file("case.cfg"), c.cfg);
    auto run = [&](VEXABase& e) {
      EXPECT_EQ(e.hybrid_quantization_step2(base() + ".model", base() + ".data", dir.file("case.cfg")), 0);
      return read_file(*e.check_vexa_path);
    };
    VEXABase fresh("", false);
    EXPECT_EQ(run(e1), run(fresh));
    ASSERT_EQ(e1.init_runtime(std::nullopt, std::nullopt, false, false, false, 0, std::nullopt), 0);
  }
  // A further step 1 is refused now that a device model exists.
  EXPECT_EQ(e1.hybrid_quantization_step1(dataset), -1);
}

// export_vexa writes over none of the files the steps read: the model file of step 1, its
// calibration list and the three files of step 2, on the engine of step 1 and a fresh one.
TEST_F(HybridSteps, ExportRefusesTheFilesOfTheSteps) {
  VEXABase e1("", false);
  step1(e1);
  VEXABase e2("", false);
  ASSERT_EQ(step2(e1), 0);
  ASSERT_EQ(step2(e2), 0);
  const std::pair<std::string, std::string> cases[] = {
      {model, "the model file"},
      {dataset, "the calibration list"},
      {base() + ".model", "the model_input file"},
      {base() + ".data", "the data_input file"},
      {base() + ".quantization.cfg", "the model_quantization_cfg file"}};
  for (VEXABase* e : {&e1, &e2})
    for (const auto& [target, what] : cases) {
      SCOPED_TRACE(target);
      const std::string before = read_file(target);
      EXPECT_THAT(error_of([&] { e->export_vexa(target); }),
                  HasSubstr(fmt::format("export_vexa would write '{}', which is {} '", target, what)));
      EXPECT_EQ(read_file(target), before);
    }
  EXPECT_EQ(e2.export_vexa(dir.file("out/net.vexa")), 0);
}

TEST_F(HybridSteps, NamesWithoutOutputFolderAndCustomHybrid) {
  VEXABase e("", false);
  load(e);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int rc =
      e.hybrid_quantization_step1(dataset, std::nullopt, std::nullopt, false, 1, List{Value(List{"c1", "y"})});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(rc, 0);
  const std::string cfg = read_file(dir.file("net.fp32.quantization.cfg"));
  // The range's outputs with records, in forward order, the pair's input left out.
  const std::string layers = cfg.substr(0, cfg.find("quantize_parameters:"));
  // (Every name is quoted: "y" unquoted is a boolean to YAML 1.1 readers.)
  EXPECT_THAT(layers, HasSubstr("    \"r_int8\": float16\n    \"p\": float16\n")) << layers;
  EXPECT_THAT(layers, HasSubstr("    \"y\": float16\n"));
  EXPECT_THAT(layers, ::testing::Not(HasSubstr("c1")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("net.fp32.model")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("net.fp32.data")));
}

TEST_F(HybridSteps, Refusals) {
  VEXABase e1("", false);
  step1(e1);
  {
    // All three missing: the first is named.
    LogRecorder log;
    VEXABase e("", false);
    EXPECT_EQ(e.hybrid_quantization_step2(dir.file("a"), dir.file("b"), dir.file("c")), -1);
    EXPECT_TRUE(log.has("The model_input file " + dir.file("a") + " not found!"));
    EXPECT_FALSE(log.has("The data_input file"));
  }
  {
    // Another configuration: the message says which, and the engine keeps its own.
    VEXABase e("", false);
    ASSERT_EQ(e.config(make_args(Map{{"target_platform", "qz0400"}, {"optimization_level", 1}})), 0);
    const std::shared_ptr<ConfigArgs> own = e.args;
    EXPECT_EQ(error_of([&] { step2(e); }),
              "The config of 'step2' is inconsistent with 'step1', it is better not to call the 'vexa.config' in "
              "step2!");
    EXPECT_EQ(e.args, own);
    EXPECT_FALSE(e.ori_model_path);
    EXPECT_FALSE(e.ir);
  }
  // The original model, or a copy of it, for step 1's model: the message names the three files.
  std::filesystem::copy_file(model, dir.file("copy.onnx"));
  for (const std::string& original : {model, dir.file("copy.onnx")}) {
    VEXABase e("", false);
    EXPECT_EQ(error_of([&] { e.hybrid_quantization_step2(original, base() + ".data", base() + ".quantization.cfg"); }),
              "The model_input file " + original +
                  " is the model hybrid_quantization_step1 started from: step 2 reads the three files that step 1 "
                  "wrote, model_input='" +
                  base() + ".model', data_input='" + base() + ".data' and model_quantization_cfg='" + base() +
                  ".quantization.cfg'!");
    EXPECT_FALSE(e.ir);
  }
  // Damaged or foreign data files: refused before any engine field changes. A changed byte
  // that still parses (where it lands depends on the folder's name) fails the seal instead.
  const std::string data = read_file(base() + ".data");
  std::string tampered = data;
  tampered[tampered.size() / 2] = '{';
  const std::string cases[] = {data.substr(0, data.size() - 7), "VEXAIRPK" + data.substr(8), tampered,
                               replaced(data, std::string("\x02\0\0\0", 4), std::string("\x01\0\0\0", 4))};
  for (const std::string& bytes : cases) {
    write_file_atomic(dir.file("bad.data"), bytes);
    VEXABase e("", false);
    try {
      e.hybrid_quantization_step2(base() + ".model", dir.file("bad.data"), base() + ".quantization.cfg");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& err) {
      EXPECT_THAT(err.what(), AnyOf(HasSubstr("hybrid quantization data file"), HasSubstr("changed after step 1")));
    }
    EXPECT_FALSE(e.ori_model_path);
    EXPECT_FALSE(e.args);
    EXPECT_FALSE(e.ir);
  }
  // A generation that writes no device model returns -1, even where an earlier one lay.
  {
    VEXABase e("", false);
    write_file_atomic(*e.check_vexa_path, "stale");
    ScopedEnv test_mode("TEST_MODE", "1");
    const VexacBuildBody old = set_vexac_build_body(writes_nothing);
    const int rc = step2(e);
    set_vexac_build_body(old);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(std::filesystem::exists(*e.check_vexa_path));
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Only the configuration is for editing: a .model or .data changed after step 1 is refused
// before the engine changes, a bit flipped anywhere in either too; a data file sealed again
// over edited settings is held to the configuration's own checks.
// A model too large for one file: the weight file beside it is under the seal too.
TEST_F(HybridSteps, AWeightFileBesideTheModelIsSealed) {
  VEXABase e1("", false);
  e1.hybrid_save_limits.max_protobuf = 64;  // every filled model is "too large"
  step1(e1);
  const std::string weights = base() + ".model.data";
  ASSERT_TRUE(std::filesystem::exists(weights));
  {
    VEXABase e("", false);
    EXPECT_EQ(step2(e), 0);
  }
  const std::string bytes = read_file(weights);
  const std::string changed = "The weight file '" + weights + "' of the model_input file '" + base() +
                              ".model' was changed after step 1: only the .quantization.cfg is for editing!";
  for (const size_t at : {size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 1);
    write_file_atomic(weights, flipped);
    VEXABase e("", false);
    EXPECT_EQ(error_of([&] { step2(e); }), changed) << at;
    EXPECT_FALSE(e.ir);
  }
  write_file_atomic(weights, bytes + "x");
  VEXABase e("", false);
  EXPECT_EQ(error_of([&] { step2(e); }), changed);
  std::filesystem::remove(weights);
  EXPECT_THAT(error_of([&] { step2(e); }), HasSubstr(weights));
  EXPECT_FALSE(e.ir);
}

TEST_F(HybridSteps, EditedModelOrDataAreRefused) {
  VEXABase e1("", false);
  step1(e1);
  const std::string model_file = base() + ".model", data_file = base() + ".data";
  const std::string model_bytes = read_file(model_file), data_bytes = read_file(data_file);
  auto step2_error = [&](const std::string& model_path, const std::string& data_path) {
    VEXABase e("", false);
    const std::string err =
        error_of([&] { e.hybrid_quantization_step2(model_path, data_path, base() + ".quantization.cfg"); });
    EXPECT_FALSE(e.ir);
    EXPECT_FALSE(e.args);
    return err;
  };
  const std::string changed_data = "The data_input file '" + dir.file("bad.data") +
                                   "' was changed after step 1: only the .quantization.cfg is for "
                                   "editing!";
  // Single-bit flips over both files, each refused.
  for (size_t k = 0; k < 48; ++k) {
    const size_t at = 24 + k * (data_bytes.size() - 24) / 48;
    std::string flipped = data_bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (k % 8)));
    write_file_atomic(dir.file("bad.data"), flipped);
    EXPECT_THAT(step2_error(model_file, dir.file("bad.data")),
                ::testing::AnyOf(changed_data, HasSubstr("hybrid quantization data file")))
        << at;
  }
  for (size_t k = 0; k < 48; ++k) {
    const size_t at = k * model_bytes.size() / 48;
    std::string flipped = model_bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (k % 8)));
    write_file_atomic(dir.file("bad.model"), flipped);
    EXPECT_EQ(step2_error(dir.file("bad.model"), data_file), "The model_input file '" + dir.file("bad.model") +
                                                                 "' was changed after step 1 (it is not the model "
                                                                 "written with '" +
                                                                 data_file +
                                                                 "'): only the .quantization.cfg is for editing!")
        << at;
  }
  // The record edited and written again under its old seal; then sealed again.
  Map seal;
  const Map rec = read_record_file(data_file, "VEXAHQDT", 2, "hybrid quantization data file", &seal);
  auto with_args = [&](const std::string& key, const Value& v) {
    Map r = rec;
    r.at("args").as_map().insert_or_assign(key, v);
    return r;
  };
  write_record_file(dir.file("bad.data"), "VEXAHQDT", 2, with_args("target_platform", ""), seal);
  EXPECT_EQ(step2_error(model_file, dir.file("bad.data")), changed_data);

  Map batch = rec;
  batch.insert_or_assign("expand_batch_size", int64_t{1} << 31);
  Map no_key = rec;
  no_key.at("args").as_map().erase("remove_reshape");
  Map no_alg = rec;
  no_alg.at("quantizer.param").as_map().erase("qalgorithm");
  // The shape sets that follow the seven keys in the file of a graph with sets.
  auto with_sets = [&](const Value& shapes, std::optional<Value> diff = Value()) {
    Map r = rec;
    r.insert_or_assign("dynamic_shapes", shapes);
    if (diff) r.insert_or_assign("dynamic_diff", *diff);
    return r;
  };
  const List two_sets{ints({1, 3, 8, 8}), ints({1, 3, 4, 4})};
  const struct {
    Map record;
    std::string error;
  } resealed[] = {
      {with_args("target_platform", ""), "its settings fail the configuration's checks: Invalid target_platform ''"},
      {with_args("remove_reshape", -1), "its settings fail the configuration's checks: "},
      {with_args("pruner", std::nan("")), "its settings fail the configuration's checks: "},
      {with_args("quantize_weight", "no"), "its settings fail the configuration's checks: "},
      {with_args("custom_string", std::string(100000, 'c')),
       "its settings fail the configuration's checks: The length of custom_string must be less than 1024"},
      {batch, "its 'expand_batch_size' is 2147483648, not one of 1 to 128"},
      {no_key, "its settings fail the configuration's checks: "},
      {no_alg, "its 'quantizer.param' names the algorithm None, its 'args' the quantized_algorithm 'normal'"},
      {with_args("target_platform", "qz0300"), "is not the NPU generation"},
      {with_sets(Map{{"x", two_sets}}, std::nullopt), "no 'dynamic_diff'"},
      {with_sets(Value(int64_t{5})), "its shape sets do not read: "},
      {with_sets(Map{{"x", two_sets}}, Value(List{})), "its shape sets do not read: "},
      {with_sets(Map{{"x", two_sets}, {"c1", List{ints({1, 4, 8, 8})}}}),
       "its 'dynamic_shapes' holds 1 shape set(s) of 'c1', not 2"},
      {with_sets(Map{{"c1", two_sets}}), "its 'dynamic_shapes' holds no shape sets of the model's input 'x'"},
  };
  for (const auto& c : resealed) {
    SCOPED_TRACE(c.error);
    Map s = seal;
    s.insert_or_assign("record_sha256", sha256_hex(record_bytes(c.record)));
    write_record_file(dir.file("bad.data"), "VEXAHQDT", 2, c.record, s);
    const std::string err = step2_error(model_file, dir.file("bad.data"));
    EXPECT_THAT(err, HasSubstr("The hybrid quantization data file '" + dir.file("bad.data") + "' is damaged: "));
    EXPECT_THAT(err, HasSubstr(c.error));
  }
}

// Step 2 builds the YUV front end that step 1's configuration asked for, the planes as the
// build gives them, also from a data file of step 1 whose input records do not hold it yet
// (written before they did): its configuration's inputs_yuv_fmt then gives it.
TEST_F(HybridSteps, Step2BuildsTheYuvFrontEndOfStep1) {
  Map keys{{"target_platform", "qz0400"}, {"inputs_yuv_fmt", List{"nv12"}}, {"quant_img_RGB2BGR", List{int64_t{1}}}};
  VEXABase built("", false);
  ASSERT_EQ(built.config(make_args(keys)), 0);
  ASSERT_EQ(built.load_onnx(model), 0);
  ASSERT_EQ(built.build(true, dataset).code, 0);
  const std::vector<std::string> planes{"x_y_channel", "x_uv_channel"};
  ASSERT_EQ(built.ir->inputs, planes);
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "an older data file" : "the data file");
    VEXABase e1("", false);
    ASSERT_EQ(e1.config(make_args(keys)), 0);
    ASSERT_EQ(e1.load_onnx(model), 0);
    ASSERT_EQ(e1.hybrid_quantization_step1(dataset, std::nullopt, dir.file("out")), 0);
    if (older) {
      Map seal;
      Map rec = read_record_file(base() + ".data", "VEXAHQDT", 2, "hybrid quantization data file", &seal);
      Map& x = rec.at("inputs_meta").as_map().at("attrs").as_map().at("x").as_map();
      ASSERT_TRUE(x.contains("yuv"));
      x.erase("yuv");
      seal.insert_or_assign("record_sha256", sha256_hex(record_bytes(rec)));
      write_record_file(base() + ".data", "VEXAHQDT", 2, rec, seal);
    }
    VEXABase e2("", false);
    ASSERT_EQ(step2(e2), 0);
    EXPECT_EQ(e2.ir->inputs, planes);
    for (const std::string& name : planes)
      EXPECT_EQ(e2.inputs_meta.at("attrs").as_map().at(name), built.inputs_meta.at("attrs").as_map().at(name)) << name;
    // The front end swaps the colours as the build's does: the same conversion constants.
    EXPECT_EQ(e2.ir->get_const("x_std")->to_vector<float>(), built.ir->get_const("x_std")->to_vector<float>());
  }
}

// Step 2 applies set_op_attr as the build does: what the build refuses, step 2 refuses.
TEST_F(HybridSteps, Step2SetsTheOperatorAttributesAsTheBuildDoes) {
  const Map kwargs{{"set_op_attr", Map{{"c1", Map{{"pre_norm", true}}}}}};
  VEXABase built("", false);
  ASSERT_EQ(built.config(make_args(keys(), kwargs)), 0);
  ASSERT_EQ(built.load_onnx(model), 0);
  const std::string refusal = "Op [Conv] not support set attr";
  EXPECT_THAT(error_of([&] { built.build(true, dataset); }), HasSubstr(refusal));
  VEXABase e1("", false);
  ASSERT_EQ(e1.config(make_args(keys(), kwargs)), 0);
  ASSERT_EQ(e1.load_onnx(model), 0);
  ASSERT_EQ(e1.hybrid_quantization_step1(dataset, std::nullopt, dir.file("out")), 0);
  VEXABase e2("", false);
  EXPECT_THAT(error_of([&] { step2(e2); }), HasSubstr(refusal));
}

}  // namespace
}  // namespace vexa
