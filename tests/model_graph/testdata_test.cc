// Real models (ONNX's own converted PyTorch models) become graphs and rebuild; bad files
// and bad graphs give clear errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../common/model_builder.h"
#include "support/files.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr const char* kTestData = "/usr/share/libonnx-testdata/data";

TEST(ModelFolders, EveryConvertedModelBuildsAndRebuilds) {
  std::vector<fs::path> models;
  for (const char* folder : {"pytorch-converted", "pytorch-operator"})
    for (const auto& e : fs::directory_iterator(fs::path(kTestData) / folder))
      if (fs::exists(e.path() / "model.onnx")) models.push_back(e.path() / "model.onnx");
  std::sort(models.begin(), models.end());
  ASSERT_GT(models.size(), 100u);
  for (const auto& path : models) {
    SCOPED_TRACE(path.string());
    try {
      IRGraphOptions o;
      o.initializer_dat = std::make_shared<WeightStore>();
      o.settings.ori_model_path = path.string();
      IRGraph ir(read_onnx_model(path.string()), o);
      const size_t n_nodes = static_cast<size_t>(ir.node().size());
      ir.rebuild({.sort_nodes = true});
      EXPECT_EQ(static_cast<size_t>(ir.node().size()), n_nodes);
      EXPECT_EQ(ir.can_frees.size(), n_nodes);
      EXPECT_EQ(ir.consts.size(), static_cast<size_t>(ir.graph().initializer_size()));
      for (const auto& name : ir.consts) EXPECT_TRUE(ir.get_const(name)) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(BadInput, FilesThatAreNoModel) {
  TempDir dir;
  const auto m = ModelBuilder().input("x", {{1, 3}}).node("Relu", {"x"}, {"y"}, "r").output("y", {{1, 3}}).build();
  const std::string bytes = m.SerializeAsString();
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"text", "this is not a model\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".onnx");
    write_file_atomic(path, c.content);
    try {
      IRGraph ir(read_onnx_model(path));
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("is not an ONNX model"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_onnx_model(dir.file("missing.onnx")), ValueError);
}

// A valid model of If bodies 30, 50 and 1000 levels within one another: the first reads, the
// others are refused saying how deep they are and what the reader takes.
TEST(BadInput, ModelsNestedDeeperThanTheReaderTakes) {
  TempDir dir;
  for (const int depth : {30, 50, 1000}) {
    SCOPED_TRACE(depth);
    onnx::GraphProto body = ModelBuilder().node("Identity", {"c0"}, {"y"}).output("y", {{1}}).build().graph();
    for (int d = 0; d < depth; ++d) {
      onnx::GraphProto leaf = ModelBuilder().node("Identity", {"c0"}, {"y"}).output("y", {{1}}).build().graph();
      onnx::ModelProto outer = ModelBuilder().node("If", {"cond"}, {"y"}).output("y", {{1}}).build();
      onnx::NodeProto& n = *outer.mutable_graph()->mutable_node(0);
      *n.add_attribute() = attr("then_branch", onnx::GraphProto());
      n.mutable_attribute(0)->mutable_g()->Swap(&body);  // no copy of the levels within
      *n.add_attribute() = attr("else_branch", leaf);
      body.Swap(outer.mutable_graph());
    }
    onnx::ModelProto m = ModelBuilder().input("cond", std::vector<int64_t>{}, kBool).input("c0", {{1}}).build();
    *m.mutable_graph()->mutable_node() = body.node();
    *m.mutable_graph()->mutable_output() = body.output();
    const std::string path = dir.file("deep.onnx");
    write_file_atomic(path, m.SerializeAsString());
    std::string error;
    try {
      read_onnx_model(path);
    } catch (const ValueError& e) {
      error = e.what();
    }
    if (depth == 30) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_EQ(error, fmt::format("The model '{}' is nested deeper than the reader takes: its sub-graphs (the bodies "
                                 "of If, Loop and Scan) nest {} levels deep, its messages {} levels, and the reader "
                                 "takes messages nested 100 levels deep at most (about 30 levels of sub-graphs)!",
                                 path, depth, 3 * depth + 7));
  }
}

TEST(BadInput, WeightOfAWrongRankIsNoCrash) {
  // ONNX's own inference of the convolutions would read past these weights.
  struct Case {
    const char* op;
    Shape w;
    bool kernel_given;
  };
  const std::vector<Case> cases = {
      {"ConvTranspose", {2}, false},       {"ConvTranspose", {2}, true},      {"ConvTranspose", {2, 2, 1, 1, 1}, false},
      {"Conv", {2, 2, 1, 1, 1, 1}, false}, {"ConvInteger", {2, 2, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + shape_str(c.w));
    std::vector<onnx::AttributeProto> attrs;
    if (c.kernel_given) attrs.push_back(attr("kernel_shape", std::vector<int64_t>{1, 1}));
    const DType dt = c.op == std::string("ConvInteger") ? DType::uint8 : DType::float32;
    auto m = ModelBuilder()
                 .input("x", {{1, 2, 4, 4}}, to_onnx(dt))
                 .init("w", iota(c.w, dt))
                 .node(c.op, {"x", "w"}, {"y"}, "conv", attrs)
                 .output("y")
                 .build();
    IRGraph ir(m);
    EXPECT_FALSE(ir.get_shape("y"));  // the failed inference leaves the shape unknown
  }
}

// The conformance cases of ONNX's test data, its converted models and the ones it runs on
// real networks: none is refused before the inference. The models are dealt out to shards (the
// k-th of the sorted list to shard k % kShards), so that each case stays short under the
// sanitisers on a busy machine, where every read starts the checking child.
constexpr size_t kConformanceShards = 16;

std::vector<fs::path> conformance_models() {
  std::vector<fs::path> models;
  for (const auto& e : fs::recursive_directory_iterator(kTestData))
    if (e.path().filename() == "model.onnx") models.push_back(e.path());
  std::sort(models.begin(), models.end());
  return models;
}

class ConformanceShard : public ::testing::TestWithParam<size_t> {};

TEST_P(ConformanceShard, NoConformanceModelIsRefusedBeforeInference) {
  static const std::vector<fs::path> models = conformance_models();
  ASSERT_GT(models.size(), 1000u);
  for (size_t k = GetParam(); k < models.size(); k += kConformanceShards) {
    SCOPED_TRACE(models[k].string());
    EXPECT_NO_THROW(check_inference_input(read_onnx_model(models[k].string())));
  }
}

INSTANTIATE_TEST_SUITE_P(ModelFolders, ConformanceShard, ::testing::Range(size_t{0}, kConformanceShards));

TEST(BadInput, WeightsTooLargeToCount) {
  // A symbolic batch keeps the model checker away.
  auto m = ModelBuilder().input("x", {"N", 1}).node("Add", {"x", "big"}, {"y"}, "add").output("y").build();
  auto* big = m.mutable_graph()->add_initializer();  // 2^61 float32 elements, no data
  big->set_name("big");
  big->set_data_type(kF);
  big->add_dims(int64_t{1} << 61);
  try {
    IRGraph ir(m);
    FAIL() << "counted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("too large to count (at 'big')"), std::string::npos) << e.what();
  }
}

TEST(BadInput, NodeCycleIsNoCrash) {
  auto m = ModelBuilder()
               .input("a", {{2}})
               .node("Add", {"a", "d"}, {"c"}, "c")
               .node("Relu", {"c"}, {"d"}, "d")
               .node("Neg", {"c"}, {"e"}, "e")
               .output("e")
               .build();
  IRGraph ir(m);
  ir.rebuild({.sort_nodes = true, .clean_node = true});
  EXPECT_EQ(node_names(ir.node()), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(ir.operands.at("d").input->name(), "d");
}

}  // namespace
}  // namespace vexa
