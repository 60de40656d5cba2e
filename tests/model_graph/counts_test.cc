// Weight size, compute and op-type histogram against hand-computed figures.
#include <gtest/gtest.h>

#include "../common/graph_fixtures.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Checks the numbers that calc_params_tflops and calc_node_freq derive from a graph. Each test
// assembles a small ONNX model with ModelBuilder, wraps it in an IRGraph with with_store() options
// and compares the result with a figure worked out by hand. calc_params_tflops returns a pair:
// weight size in MiB first, then compute in units of 10^12 operations, with two operations to a
// multiply-accumulate. macs_of undoes that scaling, so the compute cases can be written as plain
// multiply-accumulates.
DimList d(std::initializer_list<int64_t> v) { return DimList(v.begin(), v.end()); }

// Multiply-accumulates of one inference: compute figure x 10^12 / 2.
double macs_of(const IRGraph& ir) { return ir.calc_params_tflops().second * 1e12 / 2; }

// A case holds just one counted node, or none, so the graph's total is the figure of the operator
// under test.
TEST(Counts, ComputeByOperator) {
  // Builds a one-node model around a constant weight. The attributes come in by value, so adding
  // group below leaves the caller's list alone.
  auto conv = [](std::vector<int64_t> x, std::vector<int64_t> w, bool bias, int64_t group,
                 std::vector<onnx::AttributeProto> attrs, const char* op = "Conv") {
    ModelBuilder b;
    b.input("x", x).init("w", iota(Shape(w.begin(), w.end())));
    std::vector<std::string> in{"x", "w"};
    if (bias) {
      // The bias needs one value per output channel. Conv weights start with the output channels,
      // while ConvTranspose weights hold output channels per group in second place: {4, 2, 2, 2}
      // with group 1 gives 2.
      const int64_t oc = std::string(op) == "Conv" ? w[0] : w[1] * group;
      b.init("b", iota({oc}));
      in.push_back("b");
    }
    attrs.push_back(attr("group", group));
    return b.node(op, in, {"y"}, "n", attrs).output("y").build();
  };
  const std::vector<int64_t> k3{3, 3}, k2{2, 2};
  const auto pad1 = attr("pads", std::vector<int64_t>{1, 1, 1, 1});
  // With pad1 and a 3 x 3 kernel, stride 2 takes 4 to (4 + 2 - 3) / 2 + 1 = 2, rounding down. In
  // the transposed case a 2 x 2 kernel takes 2 to (2 - 1) x 2 + 2 = 4.
  const auto stride2 = attr("strides", std::vector<int64_t>{2, 2});
  struct Case {
    const char* name;
    onnx::ModelProto model;
    double macs;
  };
  // Batch norm costs two per element: 2 x (4 x 8 x 8) = 512. Relu costs one per element. MatMul
  // costs batch x rows x columns x inner size: 2 x 5 x 4 x 3 = 120, and broadcasting batches [2,
  // 1] and [3] gives 6 x 60 = 360. A vector on the left acts as a single row: 1 x 4 x 3 = 12.
  const std::vector<Case> cases = {
      // [1, 3, 4, 4] -> [1, 8, 2, 2]: 32 outputs x (3 x 9 + 1).
      {"conv with bias", conv({1, 3, 4, 4}, {8, 3, 3, 3}, true, 1, {pad1, stride2, attr("kernel_shape", k3)}), 896},
      {"conv without bias", conv({1, 3, 4, 4}, {8, 3, 3, 3}, false, 1, {pad1, stride2, attr("kernel_shape", k3)}), 864},
      {"conv without kernel_shape", conv({1, 3, 4, 4}, {8, 3, 3, 3}, false, 1, {pad1, stride2}), 864},
      // 64 outputs x (4 // 4 x 9).
      {"depthwise conv", conv({1, 4, 4, 4}, {4, 1, 3, 3}, false, 4, {pad1, attr("kernel_shape", k3)}), 576},
      // [1, 4, 2, 2] -> [1, 2, 4, 4]: 32 outputs x (4 x 4).
      {"conv transpose",
       conv({1, 4, 2, 2}, {4, 2, 2, 2}, false, 1, {stride2, attr("kernel_shape", k2)}, "ConvTranspose"), 512},
      {"batch norm",
       ModelBuilder()
           .input("x", {{1, 4, 8, 8}})
           .init("sc", iota({4}))
           .init("bi", iota({4}))
           .init("me", iota({4}))
           .init("va", iota({4}))
           .node("BatchNormalization", {"x", "sc", "bi", "me", "va"}, {"y"}, "bn")
           .output("y")
           .build(),
       512},
      {"relu", ModelBuilder().input("x", {{1, 3, 5}}).node("Relu", {"x"}, {"y"}, "r").output("y").build(), 15},
      {"add counts its first input",
       ModelBuilder()
           .input("a", {{1, 64, 1, 1}})
           .input("b", {{1, 64, 56, 56}})
           .node("Add", {"a", "b"}, {"y"}, "add")
           .output("y")
           .build(),
       64},
      // 2 x 4 outputs, inner 3, plus the bias add.
      {"gemm",
       ModelBuilder()
           .input("a", {{2, 3}})
           .input("b", {{3, 4}})
           .node("Gemm", {"a", "b"}, {"y"}, "g")
           .output("y")
           .build(),
       24},
      {"gemm with bias",
       ModelBuilder()
           .input("a", {{2, 3}})
           .input("b", {{3, 4}})
           .input("c", {{4}})
           .node("Gemm", {"a", "b", "c"}, {"y"}, "g")
           .output("y")
           .build(),
       32},
      {"gemm transposed",
       ModelBuilder()
           .input("a", {{3, 2}})
           .input("b", {{4, 3}})
           .node("Gemm", {"a", "b"}, {"y"}, "g", {attr("transA", int64_t{1}), attr("transB", int64_t{1})})
           .output("y")
           .build(),
       24},
      {"matmul",
       ModelBuilder()
           .input("a", {{2, 5, 3}})
           .input("b", {{3, 4}})
           .node("MatMul", {"a", "b"}, {"y"}, "m")
           .output("y")
           .build(),
       120},
      {"matmul broadcast batch",
       ModelBuilder()
           .input("a", {{2, 1, 5, 3}})
           .input("b", {{3, 3, 4}})
           .node("MatMul", {"a", "b"}, {"y"}, "m")
           .output("y")
           .build(),
       360},
      {"matmul vector",
       ModelBuilder().input("a", {{3}}).input("b", {{3, 4}}).node("MatMul", {"a", "b"}, {"y"}, "m").output("y").build(),
       12},
      {"uncounted ops",
       ModelBuilder()
           .input("x", {{1, 8}})
           .node("Sigmoid", {"x"}, {"s"}, "s")
           .node("Mul", {"s", "x"}, {"y"}, "m")
           .output("y")
           .build(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model, with_store());
    // The figure was scaled down by 10^12 and back up, so the comparison allows for rounding in
    // the last places.
    EXPECT_DOUBLE_EQ(macs_of(ir), c.macs);
  }
}

TEST(Counts, Weights) {
  struct Case {
    const char* name;
    std::vector<Array> inits;
    double mib;
  };
  // An element counts as four bytes whatever its type: 256 x 1024 x 4 bytes is 1 MiB for float32
  // and int8 alike. A scalar has no dimensions but still counts as one element.
  const std::vector<Case> cases = {
      {"none", {}, 0.0},
      {"256 x 1024 float", {Array(DType::float32, {256, 1024})}, 1.0},
      {"256 x 1024 int8", {Array(DType::int8, {256, 1024})}, 1.0},
      {"a scalar", {Array(DType::float32, {})}, 4.0 / 1024 / 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {{1}});
    std::string y = "x";
    for (size_t i = 0; i < c.inits.size(); ++i) {
      const std::string w = "w" + std::to_string(i);
      b.init(w, c.inits[i]);
      // Gives each weight a reader whose result is a graph output, so no initializer is left
      // unused.
      b.node("Identity", {w}, {"o" + w}, "id" + w).output("o" + w);
    }
    // Keeps a node and an output in the graph when the case has no weights.
    b.node("Sigmoid", {"x"}, {"y"}, "s").output("y");
    IRGraph ir(b.build(), with_store());
    EXPECT_DOUBLE_EQ(ir.calc_params_tflops().first, c.mib);
  }
  // Held-apart weights count as well.
  IRGraph ir(conv_model(), with_store());
  // Without w in the store, the sum below would not cover weights kept outside the model.
  ASSERT_TRUE(ir.initializer_dat->count("w"));
  EXPECT_DOUBLE_EQ(ir.calc_params_tflops().first, (6 + 3 + 1) * 4.0 / 1024 / 1024);
}

TEST(Counts, TeraOperationsAndShapeSets) {
  // 1000 x 1000 by 1000 x 500000: 5 x 10^11 multiply-accumulates, one tera-operation.
  auto m = ModelBuilder()
               .input("a", {{1000, 1000}})
               .input("b", {{1000, 500000}})
               .node("MatMul", {"a", "b"}, {"y"}, "m")
               .output("y")
               .build();
  // b is a graph input and not an initializer, so its 5 x 10^8 elements are never allocated.
  EXPECT_DOUBLE_EQ(IRGraph(m, with_store()).calc_params_tflops().second, 1.0);

  // The selected set's shapes count.
  auto r = ModelBuilder().input("x", {{1, 4}}).node("Relu", {"x"}, {"y"}, "r").output("y").build();
  IRGraphOptions o = with_store();
  DynamicShapes sets;
  sets["x"] = ShapeSets{d({1, 4}), d({1, 16})};
  o.dynamic_shapes = sets;
  IRGraph ir(r, o);
  // No set is selected yet, so the model's own [1, 4] is counted.
  EXPECT_DOUBLE_EQ(macs_of(ir), 4);
  ir.set_dynamic_idx(1);
  EXPECT_DOUBLE_EQ(macs_of(ir), 16);
  ir.set_dynamic_idx(std::nullopt);

  // A counted node without a known shape is an error.
  auto unknown = ModelBuilder().input("x", std::nullopt).node("Relu", {"x"}, {"y"}, "r").output("y").build();
  unknown.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape();
  IRGraph bad(unknown, with_store());
  // Removed after construction, so that the exception comes from the count and not from building
  // the graph.
  bad.operands.erase("x");
  EXPECT_THROW(bad.calc_params_tflops(), ValueError);
}

TEST(Counts, NodeFrequencyInOpTypeOrder) {
  auto m = ModelBuilder()
               .input("x", {{1, 4}})
               .node("Relu", {"x"}, {"a"}, "r1")
               .node("Conv", {"a", "a"}, {"b"}, "c1")
               .node("Relu", {"b"}, {"c"}, "r2")
               .node("Add", {"c", "x"}, {"d"}, "add")
               .node("uxMatMul", {"d", "d"}, {"e"}, "mm")
               .node("Conv", {"e", "e"}, {"y"}, "c2")
               .output("y")
               .build();
  IRGraph ir(m, with_store());
  const std::map<std::string, int64_t> freq = ir.calc_node_freq();
  const std::vector<std::pair<std::string, int64_t>> got(freq.begin(), freq.end());
  // std::map sorts by byte value, which puts capitals before lower case, so uxMatMul comes last.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"Add", 1}, {"Conv", 2}, {"Relu", 2}, {"uxMatMul", 1}}));
  // The input is itself the output, so there are no nodes to count.
  auto empty = ModelBuilder().input("x", {{1}}).output("x", {{1}}).build();
  EXPECT_TRUE(IRGraph(empty, with_store()).calc_node_freq().empty());
}

}  // namespace
}  // namespace vexa
