// The uxMatMul kernel: its shapes, batch broadcast, the third input by c_type, its errors,
// and agreement with the evaluator's MatMul on the same products.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "evaluator/onednn.h"
#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// The inputs are the first n_inputs of three names, so n_inputs may not exceed 3. Without c_type
// the attribute is absent, which is not the same case as passing "add" explicitly.
onnx::NodeProto matmul_node(int n_inputs, std::optional<const char*> c_type = std::nullopt) {
  std::vector<onnx::AttributeProto> attrs;
  if (c_type) attrs.push_back(attr("c_type", *c_type));
  std::vector<std::string> in = {"a", "b", "c"};
  in.resize(static_cast<size_t>(n_inputs));
  return make_node("uxMatMul", in, {"y"}, "mm", attrs);
}

// The kernel must also leave the map of intermediate results empty, which each call checks.
Array run_matmul(const std::vector<Array>& inputs, std::optional<const char*> c_type = std::nullopt) {
  OrderedMap<std::string, Array> inters;
  auto out = extend_infer(any_graph(), matmul_node(static_cast<int>(inputs.size()), c_type), inputs, inters, nullptr);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(inters.empty());
  return out.at(0);
}

// The product computed element by element in double.
Array naive(const Array& a, const Array& b) {
  // A is laid out as [batch, K, 1, N] and B as [batch, K, 1, M]; the sum runs over K, on axis 1. K
  // is read from B.
  const int64_t k = b.dim(1), n = a.dim(3), m = b.dim(3);
  // The batch comes from the element count, not from dimension 0, so an extra extent on axis 2
  // counts as batch: A of {1, 4, 2, 3} with K = 4 and N = 3 gives 24 / 12 = 2.
  const int64_t ba = a.size() / (k * n), bb = b.size() / (k * m), batch = ba == 1 ? bb : ba;
  const auto av = a.to_vector<double>(), bv = b.to_vector<double>();
  std::vector<double> y(static_cast<size_t>(batch * n * m));
  for (int64_t i = 0; i < batch; ++i)
    for (int64_t p = 0; p < n; ++p)
      for (int64_t q = 0; q < m; ++q) {
        double s = 0;
        // A is read at (t, p) and B at (t, q), so this is A transposed times B. An operand of
        // batch 1 always uses offset 0 and so serves every i.
        for (int64_t t = 0; t < k; ++t)
          s += av[static_cast<size_t>((ba == 1 ? 0 : i) * k * n + t * n + p)] *
               bv[static_cast<size_t>((bb == 1 ? 0 : i) * k * m + t * m + q)];
        y[static_cast<size_t>((i * n + p) * m + q)] = s;
      }
  return Array::from_vector(y, {batch, n, 1, m});
}

TEST(UxMatMul, ShapesAndValues) {
  struct Case {
    const char* what;
    Shape a, b;
    Shape want;
  } cases[] = {
      {"one product", {1, 8, 1, 4}, {1, 8, 1, 16}, {1, 4, 1, 16}},
      {"A of batch 1 serves every batch of B", {1, 5, 1, 3}, {4, 5, 1, 2}, {4, 3, 1, 2}},
      {"B of batch 1 serves every batch of A", {3, 5, 1, 3}, {1, 5, 1, 2}, {3, 3, 1, 2}},
      {"equal batches", {2, 6, 1, 7}, {2, 6, 1, 9}, {2, 7, 1, 9}},
      {"K of 1: an outer product", {1, 1, 1, 8}, {1, 1, 1, 5}, {1, 8, 1, 5}},
      {"a unit axis of another extent goes into the batch", {1, 4, 2, 3}, {2, 4, 1, 5}, {2, 3, 1, 5}},
  };
  // Each row checks the kernel and the shape function against the same expected shape, so the two
  // cannot drift apart unnoticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Array a = random_floats(c.a, 1), b = random_floats(c.b, 2);
    const Array y = run_matmul({a, b});
    EXPECT_EQ(y.shape(), c.want);
    EXPECT_EQ(y.dtype(), DType::float32);
    expect_close(y, naive(a, b), 1e-5f);
    const auto s = extend_shape_infer(any_graph(), matmul_node(2), {{c.a.begin(), c.a.end()}, {c.b.begin(), c.b.end()}},
                                      {DType::float32, DType::float32});
    EXPECT_EQ(s.shapes, (std::vector<DimList>{{c.want.begin(), c.want.end()}}));
    EXPECT_EQ(s.dtypes, (std::vector<std::optional<DType>>{DType::float32}));
  }
}

// Declared shapes with names or unknown sizes: the batch is known where every value of the
// names gives one, unknown otherwise.
TEST(UxMatMul, ShapeFunctionOnSymbolicShapes) {
  // A default-constructed Dim stands for an unknown size.
  const Dim none;
  // The last axes of A and B pass straight to the output; only the batch is in doubt. Two names
  // give no answer, since either could be 1. For A of {1, 2, 6, 4} and K = "k" the batch is 12 /
  // k: 3 for k = 4 but 1 for k = 12. An unknown dimension 2 of B would itself be the batch, as A's
  // is 1.
  struct {
    const char* what;
    DimList a, b, want;
  } cases[] = {
      {"one named batch", {"n", 3, 1, 4}, {"n", 3, 1, 2}, {"n", 4, 1, 2}},
      {"a named K read as A's own", {1, "k", 1, 4}, {2, "k", 1, 2}, {2, 4, 1, 2}},
      {"A's batch unknown against B's 5", {none, 3, 1, 4}, {5, 3, 1, 2}, {5, 4, 1, 2}},
      {"B's batch named against A's 1", {1, 3, 1, 4}, {"n", 3, 1, 2}, {"n", 4, 1, 2}},
      {"two names", {"n", 3, 1, 4}, {"m", 3, 1, 2}, {none, 4, 1, 2}},
      {"a named K that A does not hold as its own", {1, 2, 6, 4}, {1, "k", 1, 3}, {none, 4, 1, 3}},
      {"B's dimension 2 unknown", {1, 3, 1, 4}, {1, 3, none, 2}, {none, 4, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = extend_shape_infer(any_graph(), matmul_node(2), {c.a, c.b}, {DType::float32, DType::float32});
    EXPECT_EQ(s.shapes, (std::vector<DimList>{c.want}));
  }
}

// The expected values are built from the kernel's own two-input product p, so this test isolates
// what is done with C; the product itself is checked elsewhere.
TEST(UxMatMul, ThirdInputByCType) {
  const Array a = random_floats({1, 4, 1, 3}, 3), b = random_floats({1, 4, 1, 5}, 4);
  const Array c = random_floats({1, 3, 1, 1}, 5);  // one value per output row
  const Array p = run_matmul({a, b});
  expect_close(run_matmul({a, b, c}), add(p, c), 1e-6f);  // no attribute: "add"
  expect_close(run_matmul({a, b, c}, "add"), add(p, c), 1e-6f);
  expect_close(run_matmul({a, b, c}, "mul"), multiply(p, c), 1e-6f);
  // Without C any c_type passes; with C the comparison is exact and case-sensitive.
  expect_close(run_matmul({a, b}, "Add"), p, 0);
  // This message carries no node prefix, unlike the other errors of the operator, and the text is
  // compared in full.
  EXPECT_EQ(error_of([&] { run_matmul({a, b, c}, "Add"); }), "Unsupport c_type = Add");
  EXPECT_EQ(error_of([&] { run_matmul({a, b, c}, "sub"); }), "Unsupport c_type = sub");
  // A C that broadcasts the product further gives the larger shape.
  EXPECT_EQ(run_matmul({a, b, random_floats({2, 1, 1, 1}, 6)}).shape(), (Shape{2, 3, 1, 5}));
}

TEST(UxMatMul, AnEmptyThirdInputThroughTheEvaluatorIsNoThirdInput) {
  // The hooks go in before the graph is built, because the shape of y is read from the graph
  // before any session runs.
  install_op_extension_hooks();
  // The c_type "bad" would be refused if a third input counted, so a run that succeeds shows that
  // none did.
  IRGraph ir(ModelBuilder()
                 .input("a", {{1, 4, 1, 3}})
                 .input("b", {{1, 4, 1, 5}})
                 .node("uxMatMul", {"a", "b", ""}, {"y"}, "mm", {attr("c_type", "bad")})
                 .output("y")
                 .build());
  EXPECT_EQ(ir.get_shape("y"), to_dims({1, 3, 1, 5}));
  const Array a = random_floats({1, 4, 1, 3}, 7), b = random_floats({1, 4, 1, 5}, 8);
  expect_close(Session(ir).run(SessionFeed{{"a", a}, {"b", b}}).at(0), naive(a, b), 1e-5f);
}

// The float16 reference is computed from inputs already rounded to float16, so its wider tolerance
// covers only the error of the product.
TEST(UxMatMul, ElementTypes) {
  const Array a = random_floats({2, 3, 1, 4}, 9), b = random_floats({2, 3, 1, 2}, 10);
  for (DType t : {DType::float64, DType::float16}) {
    SCOPED_TRACE(dtype_name(t));
    const Array y = run_matmul({a.astype(t), b.astype(t)});
    EXPECT_EQ(y.dtype(), t);
    expect_close(y, naive(a.astype(t), b.astype(t)), t == DType::float16 ? 4e-3f : 1e-12f);
  }
  // K = 2, N = 3 and M = 2: the columns of A are (1, 4), (2, 5), (3, 6) and those of B (7, 9),
  // (-8, 10). The first output is 1 * 7 + 4 * 9 = 43. Integer results are compared exactly.
  const Array ai = Array::from_vector(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {1, 2, 1, 3});
  const Array bi = Array::from_vector(std::vector<int32_t>{7, -8, 9, 10}, {1, 2, 1, 2});
  const Array yi = run_matmul({ai, bi});
  EXPECT_EQ(yi.dtype(), DType::int32);
  EXPECT_EQ(yi.to_vector<int32_t>(), (std::vector<int32_t>{1 * 7 + 4 * 9, 1 * -8 + 4 * 10, 2 * 7 + 5 * 9,
                                                           2 * -8 + 5 * 10, 3 * 7 + 6 * 9, 3 * -8 + 6 * 10}));
  // Mixed types: the output follows promotion, and so does the shape function.
  EXPECT_EQ(run_matmul({a, b.astype(DType::float64)}).dtype(), DType::float64);
  // float16 with float32 promotes to float32, whichever operand is the wider.
  const auto s =
      extend_shape_infer(any_graph(), matmul_node(2), {{2, 3, 1, 4}, {2, 3, 1, 2}}, {DType::float16, DType::float32});
  EXPECT_EQ(s.dtypes, (std::vector<std::optional<DType>>{DType::float32}));
}

TEST(UxMatMul, Errors) {
  const Array a4 = random_floats({1, 3, 1, 4}, 11), b4 = random_floats({1, 3, 1, 2}, 12);
  // Rank is checked for each operand separately, and the message names the one at fault.
  EXPECT_EQ(error_of([&] {
              run_matmul({random_floats({3, 4}, 1), b4});
            }),
            "uxMatMul('mm'): input A of shape (3, 4) is not 4-D");
  EXPECT_EQ(error_of([&] {
              run_matmul({a4, random_floats({1, 3, 2}, 1)});
            }),
            "uxMatMul('mm'): input B of shape (1, 3, 2) is not 4-D");
  // The count is checked before any shape is read, since there is no B to take K from.
  EXPECT_EQ(error_of([&] { run_matmul({a4}); }), "uxMatMul('mm'): needs two inputs, 1 given");
  // Batches 2 and 3: the shape function refuses them as the computation does.
  EXPECT_EQ(
      error_of([&] {
        // Declared shapes print in brackets and shapes of arrays in parentheses, so the same
        // refusal has two expected texts, here and in the next check.
        extend_shape_infer(any_graph(), matmul_node(2), {{2, 3, 1, 4}, {3, 3, 1, 2}}, {DType::float32, DType::float32});
      }),
      "uxMatMul('mm'): batches 2 and 3 of inputs [2, 3, 1, 4] and [3, 3, 1, 2] do not broadcast");
  EXPECT_EQ(error_of([&] {
              run_matmul({random_floats({2, 3, 1, 4}, 1), random_floats({3, 3, 1, 2}, 2)});
            }),
            "uxMatMul('mm'): batches 2 and 3 of inputs (2, 3, 1, 4) and (3, 3, 1, 2) do not broadcast");
  // B sets K = 3, so one block of A needs 3 * 4 = 12 elements; A has 20, which is not a whole
  // number of blocks.
  EXPECT_NE(error_of([&] {
              run_matmul({random_floats({1, 5, 1, 4}, 1), b4});
            }).find("do not hold whole"),
            std::string::npos);
  // The rank rule holds for declared shapes too, so a graph can be refused before any data exists.
  EXPECT_EQ(error_of([&] {
              extend_shape_infer(any_graph(), matmul_node(2), {{3, 4}, {1, 3, 1, 2}}, {DType::float32, DType::float32});
            }),
            "uxMatMul('mm'): input A of shape [3, 4] is not 4-D");
  // An unknown batch of A against B's batch 5: 5 whenever the product runs (A's is 5 or 1).
  const auto sym = extend_shape_infer(any_graph(), matmul_node(2), {{std::nullopt, 3, 1, 4}, {5, 3, 1, 2}},
                                      {DType::float32, DType::float32});
  EXPECT_EQ(sym.shapes, (std::vector<DimList>{{5, 4, 1, 2}}));
}

// uxMatMul(A, B) equals MatMul(A^T, B) of the evaluator, its fast path on and off.
TEST(UxMatMul, EqualsTheEvaluatorsMatMul) {
  struct Case {
    Shape a, b;                                   // uxMatMul operands
  } cases[] = {{{1, 64, 1, 96}, {1, 64, 1, 80}},  // large enough to split into row ranges
               {{3, 16, 1, 9}, {3, 16, 1, 7}},
               {{1, 16, 1, 9}, {5, 16, 1, 7}},
               {{4, 16, 1, 9}, {1, 16, 1, 7}}};
  // run_matmul is called inside this loop as well, so both sides of the comparison run under each
  // setting.
  for (bool fast_on : {true, false}) {
    session::fast::set_enabled(fast_on);
    for (const auto& c : cases) {
      SCOPED_TRACE(shape_str(c.a) + " x " + shape_str(c.b) + (fast_on ? " fast" : " reference"));
      const Array a = random_floats(c.a, 21), b = random_floats(c.b, 22);
      const int64_t k = c.a[1];
      // Dropping the unit axis and swapping the last two turns A of {1, 64, 1, 96} into {1, 96,
      // 64}. The reshape must come first, as the permutation is written for three axes.
      const Array x = transpose(a.reshape({c.a[0], k, c.a[3]}), {0, 2, 1});
      // B needs no transpose: {1, 64, 1, 80} becomes {1, 64, 80}, with K already in the row
      // position.
      const Array w = b.reshape({c.b[0], k, c.b[3]});
      IRGraph ir(ModelBuilder()
                     .input("x", std::vector<int64_t>(x.shape().begin(), x.shape().end()))
                     .input("w", std::vector<int64_t>(w.shape().begin(), w.shape().end()))
                     .node("MatMul", {"x", "w"}, {"y"}, "mm")
                     .output("y")
                     .build());
      const Array want = Session(ir).run(SessionFeed{{"x", x}, {"w", w}}).at(0);
      const Array got = run_matmul({a, b});
      // The kernel returns {1, 96, 1, 80} where MatMul gives {1, 96, 80}. The elements are in the
      // same order, so a reshape is enough to compare them.
      expect_close(got.reshape(want.shape()), want, 1e-5f);
    }
  }
  // Leaves the fast path on for the tests that follow in the same process.
  session::fast::set_enabled(true);
}

}  // namespace
}  // namespace vexa
