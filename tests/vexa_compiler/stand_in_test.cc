// The compiler library through the bridge: device models written and read back, the models
// it refuses (with a negative code and a log line), shape sets, weight files, the queries.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/annotated_model.h"
#include "../common/error_of.h"
#include "../common/graph_fixtures.h"
#include "../common/model_builder.h"
#include "support/files.h"
#include "support/memory_info.h"
#include "support/npy.h"
#include "vexa/fbs/device_model.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_compiler/vexa_compiler.h"

namespace vexa {
namespace {

namespace dm = device_model;
using test::ModelBuilder;
using ::testing::EndsWith;
using ::testing::HasSubstr;

void set_meta(onnx::ModelProto& m, const std::string& key, const std::string& value) {
  auto* e = m.add_metadata_props();
  e->set_key(key);
  e->set_value(value);
}

onnx::ModelProto conv_relu(int64_t side = 8) {
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 3, side, side})
      .init("w", test::iota({4, 3, 1, 1}))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Relu", {"c"}, {"y"}, "relu")
      .output("y", std::vector<int64_t>{1, 4, side, side});
  b.graph().set_doc_string("{'attrs': {'x': {'idx': 0}}, 'quant_tab': {}, 'dynamic_shapes': {}}");
  return b.build();
}

struct Built {
  int32_t code = 0;
  std::string what;  // the bridge's error
  std::string err;   // the bridge's error and the library's stderr
  std::string bytes;
};

class StandIn : public ::testing::Test {
 protected:
  std::string save(const std::string& name, const onnx::ModelProto& m) {
    const std::string path = dir.file(name);
    write_file_atomic(path, m.SerializeAsString());
    return path;
  }
  VEXAConfig config(std::string target = "QZNPU f2") const {
    VEXAConfig c;
    c.target = std::move(target);
    c.request_type = "int8";
    c.model_type = "full";
    c.external_data_dir = dir.file("check_external_data");
    return c;
  }
  // Builds and returns the code, the library's log and the written file (empty if none).
  template <class F>
  Built run(F&& f) {
    Built out;
    ::testing::internal::CaptureStderr();
    try {
      out.code = f();
    } catch (const VEXACompilerError& e) {
      out.code = -100;
      out.what = out.err = e.what();
    }
    out.err += ::testing::internal::GetCapturedStderr();
    if (std::filesystem::exists(vexa_path())) out.bytes = read_file(vexa_path());
    return out;
  }
  std::string vexa_path() const { return dir.file("check.vexa"); }

  TempDir dir;
};

TEST_F(StandIn, LibraryLivesInThePerHostFolder) {
  EXPECT_THAT(vexac_lib_path(), EndsWith("/api/lib/linux-x86_64/libvexac.so"));
  EXPECT_TRUE(std::filesystem::exists(vexac_lib_path()));
}

TEST_F(StandIn, FloatModelBecomesADeviceModelTheLoaderReads) {
  onnx::ModelProto m = conv_relu();
  set_meta(m, "target_platform", "qz0300");
  set_meta(m, "batch_size", "0");
  set_meta(m, "input_info", R"({"x": {"dtype": "float32", "layout": "NHWC"}})");
  const std::string path = save("check.onnx", m);
  const VEXANormalize norm(List{List{0.5, 1, 2}}, List{List{255.0, 255.0, 255.0}}, List{List{0, 1, 2}});
  const Built b = run([&] { return VEXACompiler::build(path, config(), norm, vexa_path()); });
  ASSERT_EQ(b.code, 0) << b.err;

  const dm::Header h = dm::read_header(b.bytes);
  EXPECT_EQ(h.kind, dm::Kind::full);
  EXPECT_EQ(h.version, dm::kVersion);
  const dm::Description d = dm::read_description(b.bytes, h);
  EXPECT_EQ(d.target_platform, "qz0300");
  EXPECT_EQ(d.batch_size, "1");
  EXPECT_EQ(d.description, m.graph().doc_string());

  const fbs::Model& root = dm::model_root(b.bytes, h);
  EXPECT_EQ(root.target()->str(), "QZNPU f2");
  EXPECT_EQ(root.request_type()->str(), "int8");
  ASSERT_EQ(root.inputs()->size(), 1u);  // the weight is no input
  const fbs::TensorInfo& x = *root.inputs()->Get(0);
  EXPECT_EQ(x.name()->str(), "x");
  EXPECT_EQ(x.layout()->str(), "NHWC");
  EXPECT_EQ(std::vector<double>(x.std()->begin(), x.std()->end()), (std::vector<double>{255, 255, 255}));
  EXPECT_EQ(x.mean()->Get(0), 0.5);
  EXPECT_EQ(root.outputs()->Get(0)->layout()->str(), "NCHW");
  onnx::ModelProto carried;
  ASSERT_TRUE(carried.ParseFromArray(root.networks()->Get(0)->onnx_model()->data(),
                                     static_cast<int>(root.networks()->Get(0)->onnx_model()->size())));
  EXPECT_EQ(carried.graph().node_size(), 2);
}

TEST_F(StandIn, TheWeightsAlignmentInItsInputLeavesTheDeviceModelAsItIs) {
  // The same graph saved as it serialises and with its weights aligned (doc strings of spaces
  // before some of them) compiles to the same bytes; a weight's own doc string stays in both.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 64, 4, 4});
  std::string in = "x";
  for (size_t i = 1; i <= 8; ++i) {
    const std::string w(i, static_cast<char>('a' + i)), out = i == 8 ? "y" : "c" + std::to_string(i);
    b.init(w, test::random_array({64, 64, 1, 1}, static_cast<uint32_t>(i)));
    b.node("Conv", {in, w}, {out}, "conv" + std::to_string(i));
    in = out;
  }
  b.output("y", std::vector<int64_t>{1, 64, 4, 4});
  b.graph().set_doc_string("{'attrs': {'x': {'idx': 0}}, 'quant_tab': {}, 'dynamic_shapes': {}}");
  onnx::ModelProto m = b.build();
  set_meta(m, "target_platform", "qz0300");
  IRGraph ir(std::move(m), test::with_store());
  ASSERT_EQ(ir.initializer_dat->size(), 8u);
  ir.get_const_tensor("cc")->set_doc_string("its own");
  std::vector<std::string> made;
  for (const size_t align : {size_t{0}, size_t{8}}) {
    const std::string path = dir.file("check.onnx");
    ir.save_onnx(path, false, {.weight_align = align});
    onnx::ModelProto saved;
    ASSERT_TRUE(saved.ParseFromString(read_file(path)));
    const auto padded = std::count_if(saved.graph().initializer().begin(), saved.graph().initializer().end(),
                                      [](const onnx::TensorProto& t) { return t.doc_string().starts_with(" "); });
    EXPECT_EQ(padded > 0, align > 0);
    const Built built = run([&] { return VEXACompiler::build(path, config(), VEXANormalize(), vexa_path()); });
    ASSERT_EQ(built.code, 0) << built.err;
    made.push_back(built.bytes);
  }
  EXPECT_EQ(made[0], made[1]);
}

TEST_F(StandIn, MiniRuntimeForm) {
  onnx::ModelProto m = conv_relu();
  set_meta(m, "target_platform", "qy0110");
  const std::string path = save("check.onnx", m);
  VEXAConfig c = config("QZNPU t3");
  c.model_type = "mini";
  const Built b = run([&] { return VEXACompiler::build(path, c, VEXANormalize(), vexa_path()); });
  ASSERT_EQ(b.code, 0) << b.err;
  const dm::Header h = dm::read_header(b.bytes);
  EXPECT_EQ(h.kind, dm::Kind::mini);
  EXPECT_EQ(dm::read_description(b.bytes, h).target_platform, "qy0110");
  EXPECT_EQ(dm::model_root(b.bytes, h).model_type()->str(), "mini");
}

TEST_F(StandIn, RefusesModelsItCannotTake) {
  struct Case {
    const char* name;
    std::function<void(onnx::ModelProto&)> edit;
    std::string target;
    int32_t code;
    const char* log;
  };
  const Case cases[] = {
      {"int8 tensor missing its zero point",
       [](onnx::ModelProto& m) {
         test::annotate(m, {.tensor = "c",
                            .dtype = "int8",
                            .scale = {0.1f},
                            .zero_point = {0},
                            .min = {-1},
                            .max = {1},
                            .skip = {"zero_point"}});
       },
       "QZNPU f2", -2, "names 'c_quant_zero_point', which the model does not hold"},
      {"per-channel scales of another length",
       [](onnx::ModelProto& m) {
         test::annotate(m, {.tensor = "w",
                            .dtype = "int8",
                            .scale = {0.1f, 0.2f},
                            .zero_point = {0},
                            .min = {-1, -1},
                            .max = {1, 1}});
       },
       "QZNPU f2", -2, "differ in length"},
      {"control flow", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(1)->set_op_type("If"); }, "QZNPU f2",
       -3, "operator 'If' of node 'relu' is not supported on QZNPU f2"},
      {"recurrent op on lite", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(1)->set_op_type("GRU"); },
       "QZNPU lite", -3, "operator 'GRU' of node 'relu' is not supported on QZNPU lite"},
      {"recurrent op on the chip the model names",
       [](onnx::ModelProto& m) {
         m.mutable_graph()->mutable_node(1)->set_op_type("LSTM");
         set_meta(m, "target_platform", "qz0230");
       },
       "QZNPU lite", -3, "operator 'LSTM' of node 'relu' is not supported on qz0230"},
      {"attention on w1",
       [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(1)->set_op_type("uxSDPAttention"); }, "QZNPU w1", -3,
       "operator 'uxSDPAttention' of node 'relu' is not supported on QZNPU w1"},
      {"foreign domain", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(1)->set_domain("com.acme"); },
       "QZNPU f2", -3, "operator 'com.acme.Relu'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(vexa_path());
    onnx::ModelProto m = conv_relu();
    c.edit(m);
    const std::string path = save("check.onnx", m);
    const Built b = run([&] { return VEXACompiler::build(path, config(c.target), VEXANormalize(), vexa_path()); });
    EXPECT_EQ(b.code, -100);
    // The library's reason follows the code in the error, as in its log line.
    EXPECT_THAT(b.what, HasSubstr("VEXACompiler_build failed. Error code: " + std::to_string(c.code) + ": "));
    EXPECT_THAT(b.what, HasSubstr(c.log));
    EXPECT_THAT(b.err, HasSubstr("E vexac: "));
    EXPECT_TRUE(b.bytes.empty());  // nothing written
  }

  // A complete int8 annotation, a plugin op and a recurrent op on a generation that has one pass.
  onnx::ModelProto m = conv_relu();
  test::annotate(m, {.tensor = "c", .dtype = "int8", .scale = {0.1f}, .zero_point = {0}, .min = {-1}, .max = {1}});
  m.mutable_graph()->mutable_node(1)->set_op_type("If");
  set_meta(m, "plugin_op", "If");
  const std::string path = save("check.onnx", m);
  EXPECT_EQ(run([&] { return VEXACompiler::build(path, config(), VEXANormalize(), vexa_path()); }).code, 0);
  EXPECT_EQ(
      run([&] { return VEXACompiler::build(dir.file("none.onnx"), config(), VEXANormalize(), vexa_path()); }).code,
      -100);
}

// A device model that cannot be written (a file-size limit, as a full disk) into the toolkit's
// temporary folder says so, the folder and that TMPDIR moves it. 0 when it does.
int unwritable_device_model(const std::string& model, const VEXAConfig& c, const std::string& vexa_path) {
  const char* env = std::getenv("TMPDIR");
  const std::string want = "VEXACompiler_build failed. Error code: -5: cannot write the toolkit's temporary file '" +
                           vexa_path + "' in '" + (env && *env ? env : "/tmp") +
                           "': the compiler could not write the device model. Set TMPDIR to a folder with more "
                           "room to put the temporary files there";
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  small.rlim_cur = 64;
  ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string got =
      test::error_of<VEXACompilerError>([&] { VEXACompiler::build(model, c, VEXANormalize(), vexa_path); });
  ::setrlimit(RLIMIT_FSIZE, &was);
  if (got == want) return 0;
  std::fprintf(stderr, "got:  %s\nwant: %s\n", got.c_str(), want.c_str());
  return 1;
}

// Builds of a model of 48 MiB of weights under address-space limits of ever more room (in
// this process, a child of the test): every one that fails ran out of memory, never "could
// not write the device model" (the compiler's allocation failed while it wrote the file).
int builds_under_limits(const std::string& model, const VEXAConfig& c, const std::string& vexa_path) {
  VEXACompiler::build(model, c, VEXANormalize(), vexa_path);  // the library loaded, its pages mapped
  rlimit was{};
  ::getrlimit(RLIMIT_AS, &was);
  int out_of_memory = 0, built = 0;
  for (int room = 8; room <= 400; room += 8) {
    const uint64_t mapped = memory_info().address_space;
    rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(mapped + (uint64_t{static_cast<unsigned>(room)} << 20));
    ::setrlimit(RLIMIT_AS, &tight);
    std::string got;
    try {
      VEXACompiler::build(model, c, VEXANormalize(), vexa_path);
    } catch (const std::bad_alloc& e) {
      got = std::string("out of memory: ") + e.what();
    } catch (const std::exception& e) {
      got = e.what();
    }
    ::setrlimit(RLIMIT_AS, &was);
    if (got.empty()) {
      ++built;
    } else if (got.rfind("out of memory: ", 0) == 0) {
      ++out_of_memory;
    } else {
      std::fprintf(stderr, "room %d MiB: %s\n", room, got.c_str());
      return 1;
    }
  }
  if (out_of_memory == 0 || built == 0) {
    std::fprintf(stderr, "%d builds ran out of memory, %d built\n", out_of_memory, built);
    return 2;
  }
  return 0;
}

TEST_F(StandIn, ACompilerThatRunsOutOfMemoryWhileWritingSaysSo) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory takes the address space that the limit would cut";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 2048})
      .init("w", test::iota({6144, 2048}))
      .node("Gemm", {"x", "w"}, {"y"}, "fc", {test::attr("transB", int64_t{1})})
      .output("y", std::vector<int64_t>{1, 6144});
  b.graph().set_doc_string("{'attrs': {'x': {'idx': 0}}, 'quant_tab': {}, 'dynamic_shapes': {}}");
  const std::string path = save("dense.onnx", b.build());
  EXPECT_EXIT(std::exit(builds_under_limits(path, config(), vexa_path())), ::testing::ExitedWithCode(0), "");
}

TEST_F(StandIn, ADeviceModelThatCannotBeWrittenSaysWhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = save("check.onnx", conv_relu());
  EXPECT_EXIT(std::exit(unwritable_device_model(path, config(), vexa_path())), ::testing::ExitedWithCode(0), "");
}

TEST_F(StandIn, ShapeSetsMakeOneDeviceModel) {
  const std::string p0 = save("check_dynshape0.onnx", conv_relu(8));
  const std::string p1 = save("check_dynshape1.onnx", conv_relu(16));
  const Built b = run([&] {
    return VEXACompiler::build_dynshape({{{1, 3, 8, 8}, {1, 3, 16, 16}}}, {p0, p1}, config(), VEXANormalize(),
                                        vexa_path());
  });
  ASSERT_EQ(b.code, 0) << b.err;
  const fbs::Model& root = dm::model_root(b.bytes, dm::read_header(b.bytes));
  EXPECT_EQ(root.networks()->size(), 2u);
  const auto* range = root.inputs()->Get(0)->shape_range()->range();
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ(range->Get(1)->dims()->Get(3), 16);

  const Built wrong = run([&] {
    return VEXACompiler::build_dynshape({{{1, 3, 8, 8}}}, {p0, p1}, config(), VEXANormalize(), dir.file("x.vexa"));
  });
  EXPECT_THAT(wrong.err, HasSubstr("VEXACompiler_build_dynshape failed. Error code: -4"));
  EXPECT_THAT(wrong.err, HasSubstr("input 'x' has 1 shapes for 2 models"));
}

TEST_F(StandIn, ShapeSetsOfRemoveWeightHoldTheFirstSetsWeightsOnce) {
  // The configuration's entry on every set's model: the later set shares w; without it on the
  // first set's (the export marks every later set), each set holds its own.
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked);
    onnx::ModelProto m0 = conv_relu(8), m1 = conv_relu(16);
    if (asked) set_meta(m0, "remove_weight", "true");
    set_meta(m1, "remove_weight", "true");
    const std::string p0 = save("check_dynshape0.onnx", m0), p1 = save("check_dynshape1.onnx", m1);
    const Built b = run([&] {
      return VEXACompiler::build_dynshape({{{1, 3, 8, 8}, {1, 3, 16, 16}}}, {p0, p1}, config(), VEXANormalize(),
                                          vexa_path());
    });
    ASSERT_EQ(b.code, 0) << b.err;
    const fbs::Model& root = dm::model_root(b.bytes, dm::read_header(b.bytes));
    const onnx::ModelProto first = dm::network_model(*root.networks()->Get(0), "network 0");
    EXPECT_TRUE(dm::network_shared(*root.networks()->Get(0)).empty());
    EXPECT_EQ(dm::network_shared(*root.networks()->Get(1)),
              asked ? std::vector<std::string>{"w"} : std::vector<std::string>{});
    const onnx::ModelProto second = dm::network_model(*root.networks()->Get(1), "network 1", &first);
    EXPECT_EQ(second.graph().initializer(0).SerializeAsString(), m1.graph().initializer(0).SerializeAsString());
  }
}

TEST_F(StandIn, WeightsKeptInFilesGoIntoTheDeviceModel) {
  onnx::ModelProto m = conv_relu();
  onnx::TensorProto& w = *m.mutable_graph()->mutable_initializer(0);
  w.clear_raw_data();
  set_meta(m, "external_data", R"({"w": "w.npy"})");
  std::filesystem::create_directory(dir.file("check_external_data"));
  save_npy(dir.file("check_external_data/w.npy"), test::iota({4, 3, 1, 1}));
  const std::string path = save("check.onnx", m);
  const Built b = run([&] { return VEXACompiler::build(path, config(), VEXANormalize(), vexa_path()); });
  ASSERT_EQ(b.code, 0) << b.err;
  const fbs::Model& root = dm::model_root(b.bytes, dm::read_header(b.bytes));
  onnx::ModelProto carried;
  ASSERT_TRUE(carried.ParseFromArray(root.networks()->Get(0)->onnx_model()->data(),
                                     static_cast<int>(root.networks()->Get(0)->onnx_model()->size())));
  EXPECT_TRUE(to_array(carried.graph().initializer(0)).equals(test::iota({4, 3, 1, 1})));

  // A file name that leaves the folder is refused.
  set_meta(m, "external_data", R"({"w": "../w.npy"})");
  m.mutable_metadata_props()->erase(m.mutable_metadata_props()->begin());
  const std::string bad = save("bad.onnx", m);
  EXPECT_THAT(run([&] { return VEXACompiler::build(bad, config(), VEXANormalize(), dir.file("b.vexa")); }).err,
              HasSubstr("external_data names '../w.npy' for 'w', which is no file name"));
}

TEST_F(StandIn, ConvolutionQueries) {
  VEXAConvShape s;
  EXPECT_FALSE(VEXACompiler::if_insert_tp_for_conv(s));
  s = {.target = "QZNPU v2",
       .conv_dtype = "int8",
       .input_shape = {4, 64, 1, 1},
       .output_shape = {4, 32, 1, 1},
       .group = 1,
       .kernel_size = {1, 1},
       .strides = {1, 1},
       .dilations = {1, 1},
       .pads = {0, 0, 0, 0}};
  EXPECT_TRUE(VEXACompiler::if_insert_tp_for_conv(s));
  s.input_shape[0] = 1;
  EXPECT_FALSE(VEXACompiler::if_insert_tp_for_conv(s));

  Array half(DType::int8, {4, 2, 1, 1});
  half.mutable_values<int8_t>()[0] = 3;
  half.mutable_values<int8_t>()[5] = -1;
  EXPECT_EQ(VEXACompiler::if_sparse_infer_for_conv("v2", "int8", half, 1), 1);
  EXPECT_EQ(VEXACompiler::if_sparse_infer_for_conv("lite", "int8", half, 1), 0);
  EXPECT_EQ(VEXACompiler::if_sparse_infer_for_conv("v2", "int8", half, 2), 0);
  EXPECT_EQ(VEXACompiler::if_sparse_infer_for_conv("v2", "int8", test::iota({4, 2, 1, 1}).astype(DType::int8), 1), 0);
}

}  // namespace
}  // namespace vexa
