// Matrix products (MatMul, Gemm, Einsum, their fused steps, the integer products), recurrent
// cells and the system's attention, matrix and masked-softmax operators at the edges of every
// kernel choice, each at every thread count: the same values bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../common/kernel_kit.h"
#include "../common/model_builder.h"
#include "../common/thread_counts.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa::test {
namespace {

// Seeded normal values rounded to what a kept form holds in fewer bytes: whole steps of
// 1/64 within 256 of each other, or halves.
Array on_steps(Shape shape, uint32_t seed) {
  Array a = seeded_normal(std::move(shape), seed, 30.0f);
  for (float& v : a.mutable_values<float>()) v = std::clamp(std::nearbyint(v), -127.0f, 127.0f) / 64.0f;
  return a;
}
Array on_halves(Shape shape, uint32_t seed) {
  return seeded_normal(std::move(shape), seed, 0.05f).astype(DType::float16).astype(DType::float32);
}

struct ProductCase {
  std::string name;
  std::string op;                 // MatMul, Gemm or Einsum
  Shape a, b;                     // the operands
  bool b_constant = true;         // b an initializer, else fed
  std::string b_form = "normal";  // normal, steps or halves values
  std::vector<onnx::AttributeProto> attrs;
  Shape c;  // Gemm's C (none when empty)
  // After the product: "bias_add_relu" (a bias Add, an Add of a fed residual, a Relu),
  // "transpose" (perm 0 2 1 3), "gelu" (Erf form), or nothing.
  std::string tail;
  DType dtype = DType::float32;
};

void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

onnx::ModelProto product_model(const ProductCase& c, session::Feed& feed) {
  ModelBuilder b(17);
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.a.back()));
  feed["a"] = seeded_normal(c.a, 1).astype(c.dtype);
  b.input("a", c.dtype);
  const Array bv = c.b_form == "steps"    ? on_steps(c.b, 2)
                   : c.b_form == "halves" ? on_halves(c.b, 2)
                                          : seeded_normal(c.b, 2, scale).astype(c.dtype);
  if (c.b_constant) {
    b.init("b", bv, false);
  } else {
    b.input("b", c.dtype);
    feed["b"] = bv;
  }
  std::vector<std::string> in{"a", "b"};
  if (!c.c.empty()) {
    b.init("c", seeded_normal(c.c, 3, 0.5f), false);
    in.push_back("c");
  }
  b.node(c.op, in, {"y"});
  for (const auto& a : c.attrs) *b.last().add_attribute() = a;
  std::string out = "y";
  if (c.tail == "bias_add_relu") {
    const int64_t n = c.b.back();
    b.init("bias", seeded_normal({n}, 4, 0.1f), false);
    b.node("Add", {"y", "bias"}, {"yb"});
    b.input("r", DType::float32);
    Shape rs = c.a;
    rs.back() = n;
    feed["r"] = seeded_normal(rs, 5);
    b.node("Add", {"r", "yb"}, {"ys"});
    b.node("Relu", {"ys"}, {"z"});
    out = "z";
  } else if (c.tail == "transpose") {
    b.node("Transpose", {"y"}, {"z"});
    *b.last().add_attribute() = attr("perm", std::vector<int64_t>{0, 2, 1, 3});
    out = "z";
  } else if (c.tail == "gelu") {
    b.constant("half", Array::from_vector(std::vector<float>{0.5f}, {}));
    b.constant("one", Array::from_vector(std::vector<float>{1.0f}, {}));
    b.constant("root", Array::from_vector(std::vector<float>{1.4142135f}, {}));
    b.node("Div", {"y", "root"}, {"g0"});
    b.node("Erf", {"g0"}, {"g1"});
    b.node("Add", {"g1", "one"}, {"g2"});
    b.node("Mul", {"y", "g2"}, {"g3"});
    b.node("Mul", {"g3", "half"}, {"z"});
    out = "z";
  }
  b.output(out, kUntyped);
  return b.model;
}

// Each case lies at the edge of a choice: the register kernel's split into rows and panels
// (partial panels, an odd panel count, several inner blocks, fused steps), its computed
// operands cut into row ranges, the oneDNN product's row ranges, the products of Gemm's
// reference (the register kernel, BLAS's tiles on narrow and double products).
const ProductCase kProducts[] = {
    {"stacked constant, partial and odd panels", "MatMul", {4, 197, 512}, {512, 392}},
    {"several inner blocks", "MatMul", {300, 700}, {700, 72}},
    {"bias, residual and relu fused", "MatMul", {2, 197, 384}, {384, 384}, true, "normal", {}, {}, "bias_add_relu"},
    {"gelu fused", "MatMul", {1, 197, 384}, {384, 768}, true, "normal", {}, {}, "gelu"},
    {"weights kept as steps", "MatMul", {3, 197, 256}, {256, 200}, true, "steps"},
    {"weights kept as halves", "MatMul", {3, 197, 256}, {256, 200}, true, "halves"},
    {"computed operands, batched", "MatMul", {12, 197, 64}, {12, 64, 197}, false},
    {"computed operands, then a transpose",
     "MatMul",
     {2, 6, 197, 64},
     {2, 6, 64, 64},
     false,
     "normal",
     {},
     {},
     "transpose"},
    {"computed right operand broadcast", "MatMul", {2, 6, 100, 64}, {1, 6, 64, 80}, false},
    {"constant right operand per batch", "MatMul", {6, 150, 96}, {6, 96, 64}},
    {"narrow output", "MatMul", {4096, 512}, {512, 4}},
    {"short inner sum", "MatMul", {2048, 4}, {4, 512}},
    {"Gemm, transposed B and a bias", "Gemm", {256, 768}, {1000, 768}, true, "normal", {attr("transB", 1)}, {1000}},
    {"Gemm, transposed A and C scaled",
     "Gemm",
     {768, 512},
     {768, 256},
     true,
     "normal",
     {attr("transA", 1), attr("beta", 0.5f)},
     {512, 256}},
    {"Gemm with alpha", "Gemm", {300, 400}, {400, 500}, true, "normal", {attr("alpha", 0.5f)}},
    {"Gemm with alpha, tall", "Gemm", {2000, 96}, {96, 120}, true, "normal", {attr("alpha", 0.5f)}},
    {"Gemm with alpha, transposed A and C scaled",
     "Gemm",
     {400, 300},
     {400, 500},
     true,
     "normal",
     {attr("transA", 1), attr("alpha", 0.5f), attr("beta", 2.0f)},
     {300, 500}},
    {"Gemm with alpha, narrow", "Gemm", {3000, 200}, {200, 6}, true, "normal", {attr("alpha", 0.5f)}},
    {"double", "MatMul", {256, 300}, {300, 400}, true, "normal", {}, {}, "", DType::float64},
    {"double, batched", "MatMul", {8, 64, 100}, {8, 100, 96}, false, "normal", {}, {}, "", DType::float64},
    {"Einsum of computed operands",
     "Einsum",
     {2, 6, 197, 64},
     {2, 6, 197, 64},
     false,
     "normal",
     {attr("equation", "bhqd,bhkd->bhqk")}},
};

class Products : public ::testing::TestWithParam<ProductCase> {};

TEST_P(Products, SameAtEveryThreadCount) {
  session::Feed feed;
  const onnx::ModelProto model = product_model(GetParam(), feed);
  expect_same_at_every_thread_count(model, feed);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, Products, ::testing::ValuesIn(kProducts));

// The integer products are exact; a case per kind at a size that shares out.
TEST(ThreadCounts, IntegerProducts) {
  auto bytes = [](Shape s, uint32_t seed) {
    Array a = seeded_normal(std::move(s), seed, 60.0f);
    Array q(DType::uint8, a.shape());
    auto* p = q.mutable_data<uint8_t>();
    const float* v = a.data<float>();
    for (int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<uint8_t>(std::clamp(v[i] + 128.0f, 0.0f, 255.0f));
    return q;
  };
  {
    ModelBuilder b(17);
    b.input("a", DType::uint8);
    b.init("b", bytes({512, 256}, 2), false);
    b.init("az", Array::from_vector(std::vector<uint8_t>{120}, {}), false);
    b.init("bz", Array::from_vector(std::vector<uint8_t>{131}, {}), false);
    b.node("MatMulInteger", {"a", "b", "az", "bz"}, {"y"});
    b.output("y", kUntyped);
    expect_same_at_every_thread_count(b.model, {{"a", bytes({300, 512}, 1)}});
  }
  {
    ModelBuilder b(17);
    b.input("a", DType::uint8);
    b.init("as", Array::from_vector(std::vector<float>{0.02f}, {}), false);
    b.init("az", Array::from_vector(std::vector<uint8_t>{128}, {}), false);
    b.init("b", bytes({384, 300}, 2), false);
    b.init("bs", Array::from_vector(std::vector<float>{0.01f}, {}), false);
    b.init("bz", Array::from_vector(std::vector<uint8_t>{128}, {}), false);
    b.init("ys", Array::from_vector(std::vector<float>{0.5f}, {}), false);
    b.init("yz", Array::from_vector(std::vector<uint8_t>{128}, {}), false);
    b.node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bz", "ys", "yz"}, {"y"});
    b.output("y", kUntyped);
    expect_same_at_every_thread_count(b.model, {{"a", bytes({2, 197, 384}, 1)}});
  }
}

struct CellCase {
  std::string name;
  std::string op;  // LSTM or GRU
  int64_t seq, batch, input, hidden;
  std::string direction = "forward";
  bool linear_before_reset = false;
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

// The fast recurrence takes batches of at most three and hidden sizes of at most 320; the
// others' recurrent products run on the register kernel on weights packed once, and so do
// the input projections of 128 rows or more (packed for the node up to inputs of 256, else
// for the call); fewer rows run on BLAS in tiles by the shape.
const CellCase kCells[] = {
    {"LSTM fast path, both directions", "LSTM", 20, 2, 128, 160, "bidirectional"},
    {"LSTM, 64 steps of one row: input projections of few rows on BLAS", "LSTM", 64, 1, 256, 128, "bidirectional"},
    {"LSTM, input projections past one inner block", "LSTM", 12, 3, 300, 200},
    {"LSTM, batch past the fast recurrence", "LSTM", 12, 5, 64, 256},
    {"LSTM, hidden past the fast recurrence, both directions", "LSTM", 6, 2, 96, 352, "bidirectional"},
    {"GRU fast path", "GRU", 20, 1, 80, 256},
    {"GRU past the fast recurrence, reset before the product", "GRU", 10, 6, 64, 192},
    {"GRU past the fast recurrence, linear before reset", "GRU", 10, 6, 64, 192, "forward", true},
};

class Cells : public ::testing::TestWithParam<CellCase> {};

TEST_P(Cells, SameAtEveryThreadCount) {
  const CellCase& c = GetParam();
  const int64_t dirs = c.direction == "bidirectional" ? 2 : 1, gates = c.op == "LSTM" ? 4 : 3;
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.hidden));
  ModelBuilder b(17);
  b.input("x", DType::float32);
  b.init("w", seeded_normal({dirs, gates * c.hidden, c.input}, 2, scale), false);
  b.init("r", seeded_normal({dirs, gates * c.hidden, c.hidden}, 3, scale), false);
  b.init("bias", seeded_normal({dirs, 2 * gates * c.hidden}, 4, 0.1f), false);
  b.node(c.op, {"x", "w", "r", "bias"}, {"y", "h"});
  *b.last().add_attribute() = attr("hidden_size", c.hidden);
  *b.last().add_attribute() = attr("direction", c.direction);
  if (c.linear_before_reset) *b.last().add_attribute() = attr("linear_before_reset", int64_t{1});
  b.output("y", kUntyped);
  b.output("h", kUntyped);
  expect_same_at_every_thread_count(b.model, {{"x", seeded_normal({c.seq, c.batch, c.input}, 1)}});
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, Cells, ::testing::ValuesIn(kCells));

// The system's operators, run as the evaluator runs custom nodes.
struct CustomCase {
  std::string name;
  std::string op;
  std::vector<Shape> inputs;
  std::vector<onnx::AttributeProto> attrs;
};

void PrintTo(const CustomCase& c, std::ostream* os) { *os << c.name; }

const CustomCase kCustom[] = {
    {"uxMatMul, tall", "uxMatMul", {{1, 768, 1, 600}, {1, 768, 1, 197}}},
    {"uxMatMul, wide and batched", "uxMatMul", {{4, 256, 1, 64}, {4, 256, 1, 900}}},
    {"uxSDPAttention, query columns past whole blocks",
     "uxSDPAttention",
     {{12, 64, 1, 197}, {12, 64, 1, 197}, {12, 64, 1, 197}, {1, 197, 1, 197}},
     {attr("scale", 0.125f)}},
    {"uxSDPAttention, one entry",
     "uxSDPAttention",
     {{1, 32, 1, 203}, {1, 32, 1, 150}, {1, 48, 1, 150}},
     {attr("scale", 0.2f)}},
    {"uxSoftmaxMask",
     "uxSoftmaxMask",
     {{2, 6, 197, 197}, {2, 1, 197, 197}},
     {attr("axis", int64_t{-1}), attr("mask_value", int64_t{0})}},
};

class Custom : public ::testing::TestWithParam<CustomCase> {};

TEST_P(Custom, SameAtEveryThreadCount) {
  const CustomCase& c = GetParam();
  ModelBuilder b(17);
  session::Feed feed;
  std::vector<std::string> in;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    in.push_back("i" + std::to_string(i));
    b.input(in.back(), DType::float32);
    feed[in.back()] = seeded_normal(c.inputs[i], static_cast<uint32_t>(i + 1));
    if (c.op == "uxSoftmaxMask" && i == 1)  // a mask of ones and zeros, the zeros masked
      for (float& v : feed[in.back()].mutable_values<float>()) v = v > -1.0f ? 1.0f : 0.0f;
  }
  b.node(c.op, in, {"y"});
  b.last().set_domain("vexa");
  for (const auto& a : c.attrs) *b.last().add_attribute() = a;
  b.output("y", kUntyped);
  auto options = [] {
    session::EvaluatorOptions o;
    o.custom_op = [](const onnx::NodeProto& n) {
      return is_custom_op(n.op_type()) ? session::CustomOp::kernel : session::CustomOp::none;
    };
    return o;
  };
  const session::CustomKernel kernel = [](const onnx::NodeProto& node, const std::vector<Array>& inputs) {
    OrderedMap<std::string, Array> inters;
    return extend_infer(any_graph(), node, inputs, inters, nullptr);
  };
  expect_same_at_every_thread_count(b.model, feed, options, kernel);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, Custom, ::testing::ValuesIn(kCustom));

}  // namespace
}  // namespace vexa::test
