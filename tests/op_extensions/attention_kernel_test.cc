// The uxSDPAttention kernel: its shapes, the scale before the mask, the mask's broadcast
// forms, the internal tensors it records, its errors, and agreement with the evaluator's
// MatMul, Softmax and MatMul on the same operands.
#include <cmath>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// These attributes name the three internal tensors the kernel can record: the raw product, the
// masked scores and the weights. The list holds no scale, so a run with it alone uses the factor
// 1.
const std::vector<onnx::AttributeProto> kNames = {attr("q_matmul", "y_q_matmul"), attr("q_add", "y_q_add"),
                                                  attr("q_softmax", "y_q_softmax")};

// Runs the kernel on a node whose input names are cut to the number of arrays given. The internal
// tensors land in inters, which the caller owns and reads back by the names set in attrs.
std::vector<Array> run_attention(const std::vector<Array>& inputs, std::vector<onnx::AttributeProto> attrs,
                                 OrderedMap<std::string, Array>& inters) {
  std::vector<std::string> in = {"q", "k", "v", "mask", "extra"};
  // The node must declare exactly as many inputs as are passed, so three arrays leave q, k and v.
  // The list serves up to five arrays; a sixth would get an empty name.
  in.resize(inputs.size());
  return extend_infer(any_graph(), make_node("uxSDPAttention", in, {"y"}, "attn", attrs), inputs, inters, nullptr);
}
// Shortcut for tests that need only the output: the internal tensors are dropped on return. The
// count check does not stop the call, so an empty result would still end in the exception of
// at(0).
Array attention(const std::vector<Array>& inputs, std::vector<onnx::AttributeProto> attrs = kNames) {
  OrderedMap<std::string, Array> inters;
  auto out = run_attention(inputs, std::move(attrs), inters);
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

// What the operator computes, in double, for each entry a of dimension 0: the softmax over
// the key axis of scale * K_a^T Q_a (+ the mask [m0, m1, m3]), times V_a. [ab, c, n].
Array reference(const std::vector<Array>& in, double scale) {
  // Entries and key depth come from the query, the channel count from the value. Positions are
  // counted by elements, which makes the layout of the trailing axes irrelevant: a query {2, 8, 3,
  // 5} holds 240 / 16 = 15 positions.
  const int64_t ab = in[0].dim(0), dk = in[0].dim(1), c = in[2].dim(1);
  const int64_t n = in[0].size() / (ab * dk), m = in[1].size() / (ab * dk);
  const auto q = in[0].to_vector<double>(), k = in[1].to_vector<double>(), v = in[2].to_vector<double>();
  std::vector<double> mask;
  // An extent of 1 means that the mask is broadcast along that axis. Axis 2 of the mask is not
  // read, so the indexing below holds only for masks whose axis 2 is 1.
  int64_t m0 = 1, m1 = 1, m3 = 1;
  if (in.size() == 4) {
    mask = in[3].to_vector<double>();
    m0 = in[3].dim(0), m1 = in[3].dim(1), m3 = in[3].dim(3);
  }
  // One score buffer serves all queries; every pass over the keys overwrites all m entries before
  // they are read.
  std::vector<double> out(static_cast<size_t>(ab * c * n)), s(static_cast<size_t>(m));
  for (int64_t a = 0; a < ab; ++a)
    for (int64_t i = 0; i < n; ++i) {
      // The largest score is subtracted before the exponential. The biggest exponent is then 0,
      // which keeps exp from overflowing and the sum at 1 or more, while the ratios between the
      // weights stay the same.
      double top = -INFINITY, sum = 0;
      for (int64_t j = 0; j < m; ++j) {
        double x = 0;
        // Both operands are stored as [ab, dk, positions], so one step in d skips a whole row: m
        // values in the key, n in the query.
        for (int64_t d = 0; d < dk; ++d) x += k[(a * dk + d) * m + j] * q[(a * dk + d) * n + i];
        x *= scale;
        // A broadcast axis contributes index 0. With a mask [1, 5, 1, 3] and a = 1, j = 2, i = 1
        // the element is (0 * 5 + 2) * 3 + 1 = 7, the same one as for a = 0.
        if (!mask.empty()) x += mask[((m0 == 1 ? 0 : a) * m1 + (m1 == 1 ? 0 : j)) * m3 + (m3 == 1 ? 0 : i)];
        s[j] = x;
        top = std::max(top, x);
      }
      // Turns the scores into unnormalised weights in place and adds them up; the division by the
      // sum waits until the output loop.
      for (double& x : s) sum += (x = std::exp(x - top));
      for (int64_t ch = 0; ch < c; ++ch) {
        double o = 0;
        for (int64_t j = 0; j < m; ++j) o += v[(a * c + ch) * m + j] * s[j] / sum;
        out[(a * c + ch) * n + i] = o;
      }
    }
  // The result is float64 with a single position axis, so callers must widen and reshape the
  // kernel's output before comparing.
  return Array::from_vector(out, {ab, c, n});
}

// Each case goes through the kernel and the shape function, and both must give the same shape; the
// values are checked against the reference.
TEST(SDPAttention, ShapesAndValues) {
  struct Case {
    const char* what;
    std::vector<Shape> shapes;
    double scale;
    // The first two extents are the entries and the value's channels; the rest are the query's
    // trailing axes. A query {2, 8, 3, 5} with a value {2, 6, 1, 7} therefore gives {2, 6, 3, 5}.
    Shape want;
  } cases[] = {
      {"the query's trailing axes come back", {{1, 2, 1, 3}, {1, 2, 1, 4}, {1, 5, 1, 4}}, 0.125, {1, 5, 1, 3}},
      {"two entries, positions over H x W", {{2, 8, 3, 5}, {2, 8, 1, 7}, {2, 6, 1, 7}}, 0.5, {2, 6, 3, 5}},
      {"a query of two axes: one position", {{3, 4}, {3, 4, 1, 6}, {3, 2, 1, 6}}, 1.0, {3, 2}},
      {"three-axis operands", {{1, 2, 3}, {1, 2, 4}, {1, 5, 4}}, 1.0, {1, 5, 3}},
      {"key and value of other layouts, counted by elements",
       {{2, 4, 1, 3}, {2, 4, 5}, {2, 3, 5, 1}},
       2.0,
       {2, 3, 1, 3}},
      {"more query columns than one vector, an odd count",
       {{2, 16, 1, 37}, {2, 16, 1, 29}, {2, 8, 1, 29}},
       0.25,
       {2, 8, 1, 37}},
      {"the mask [1, m, 1, n] alike for every entry",
       {{2, 4, 1, 3}, {2, 4, 1, 5}, {2, 6, 1, 5}, {1, 5, 1, 3}},
       0.5,
       {2, 6, 1, 3}},
      {"the mask per entry and key, broadcast over the queries",
       {{2, 4, 1, 3}, {2, 4, 1, 5}, {2, 6, 1, 5}, {2, 5, 1, 1}},
       1.0,
       {2, 6, 1, 3}},
      {"a full mask", {{2, 4, 1, 9}, {2, 4, 1, 5}, {2, 6, 1, 5}, {2, 5, 1, 9}}, 0.3, {2, 6, 1, 9}},
      {"a fifth input takes no part", {{1, 2, 1, 3}, {1, 2, 1, 4}, {1, 5, 1, 4}, {1, 4, 1, 3}, {7}}, 1.0, {1, 5, 1, 3}},
  };
  // The seed moves on with every tensor, across cases too, so no two operands are drawn from the
  // same seed.
  uint64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Array> in;
    for (const Shape& s : c.shapes) in.push_back(random_floats(s, seed++));
    const Array y = attention(in, {attr("scale", c.scale)});
    EXPECT_EQ(y.shape(), c.want);
    EXPECT_EQ(y.dtype(), DType::float32);
    // Five inputs are compared with the reference over the first three alone, so in that case
    // neither the fourth nor the fifth may influence the values.
    if (in.size() > 4) in.resize(3);
    // The kernel's output is folded to [ab, c, n] to match the reference, and the reference takes
    // the scale rounded to float, the precision of an ONNX float attribute. Of the scales used
    // here only 0.3 is changed by that rounding.
    expect_outputs_close(
        y.astype(DType::float64).reshape(Shape{c.want[0], c.want[1], y.size() / (c.want[0] * c.want[1])}),
        reference(in, static_cast<float>(c.scale)), 1e-6, 1e-5);
    // The shape function sees just the query, key and value, also in the masked cases, because the
    // expected shape depends on nothing else.
    const auto s = extend_shape_infer(any_graph(), make_node("uxSDPAttention", {"q", "k", "v"}, {"y"}, "attn"),
                                      {to_dims(c.shapes[0]), to_dims(c.shapes[1]), to_dims(c.shapes[2])},
                                      {DType::float32, DType::float32, DType::float32});
    EXPECT_EQ(s.shapes, std::vector<DimList>{to_dims(c.want)});
  }
}

// The scale multiplies the product before the mask is added; a mask that adds one value to
// every key position of a query leaves its weights as they were.
TEST(SDPAttention, ScaleBeforeTheMaskAndTheMasksForms) {
  const Array q = random_floats({2, 4, 1, 3}, 1), k = random_floats({2, 4, 1, 5}, 2),
              v = random_floats({2, 6, 1, 5}, 3);
  // The unmasked result at scale 0.5 is the baseline for the per-query mask, which must reproduce
  // it, and for the per-key mask, which must not.
  const Array plain = attention({q, k, v}, {attr("scale", 0.5)});
  // No scale attribute: the factor 1.
  expect_close(attention({q, k, v}, {}), attention({q, k, v}, {attr("scale", 1.0)}), 0);
  // The mask [ab, 1, 1, n]: one value per query, the weights unchanged.
  expect_close(attention({q, k, v, random_floats({2, 1, 1, 3}, 4)}, {attr("scale", 0.5)}), plain, 1e-6f);
  // A mask of 0.5 S (as [ab, m, 1, n]) on top of 0.5 S: the same as scale 1.
  OrderedMap<std::string, Array> inters;
  // This run serves only to capture the product S = K^T Q.
  run_attention({q, k, v}, kNames, inters);
  // The recorded product has the three axes [2, 5, 3], while the kernel accepts only 4-D masks, so
  // the reshape puts an axis of 1 in between.
  const Array mask = multiply(inters.at("y_q_matmul"), Array::scalar(0.5f)).reshape({2, 5, 1, 3});
  // This pins the order of the two steps. Scaling after the mask would give (S + 0.5 S) * 0.5 =
  // 0.75 S, whose weights differ from those of S.
  expect_close(attention({q, k, v, mask}, {attr("scale", 0.5)}), attention({q, k, v}, {attr("scale", 1.0)}), 1e-6f);
  // The mask [ab, m, 1, 1] changes them.
  const Array keyed = attention({q, k, v, random_floats({2, 5, 1, 1}, 5)}, {attr("scale", 0.5)});
  const auto a = keyed.to_vector<double>(), b = plain.to_vector<double>();
  double most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  // The per-query mask above would also pass if the kernel ignored its mask. Requiring a visible
  // change from a mask that varies over the keys rules that out.
  EXPECT_GT(most, 1e-3);
}

TEST(SDPAttention, InternalTensorsInTheirOrder) {
  const Array q = random_floats({2, 4, 1, 3}, 1), k = random_floats({2, 4, 1, 5}, 2),
              v = random_floats({2, 6, 1, 5}, 3);
  const Array mask = random_floats({1, 5, 1, 3}, 4);
  struct Case {
    const char* what;
    std::vector<Array> inputs;
    std::vector<onnx::AttributeProto> attrs;
    // The expected keys in the order of recording, which the ordered map keeps when it is
    // iterated.
    std::vector<std::string> names;
  } cases[] = {
      {"no mask: the product and the weights", {q, k, v}, kNames, {"y_q_matmul", "y_q_softmax"}},
      {"a mask: the masked scores between them", {q, k, v, mask}, kNames, {"y_q_matmul", "y_q_add", "y_q_softmax"}},
      {"no name attributes: each replaces the last under the empty name", {q, k, v, mask}, {}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<onnx::AttributeProto> attrs = c.attrs;
    attrs.push_back(attr("scale", 0.5));
    OrderedMap<std::string, Array> inters;
    const Array y = run_attention(c.inputs, attrs, inters).at(0);
    std::vector<std::string> names;
    // Every recorded tensor has the shape of the scores, [entries, keys, queries], without the
    // extra axis of the 4-D inputs.
    for (const auto& [name, value] : inters) {
      names.push_back(name);
      EXPECT_EQ(value.shape(), (Shape{2, 5, 3})) << name;
    }
    EXPECT_EQ(names, c.names);
    // The last one holds the weights: each query's sum to 1 over the keys.
    const Array weights = inters.at(c.names.back());
    // Axis 1 runs over the keys. Summing over any other axis would not give 1.
    const Array sums = reduce_sum(weights.astype(DType::float64), {1});
    for (double x : sums.to_vector<double>()) EXPECT_NEAR(x, 1.0, 1e-6);
    EXPECT_EQ(y.shape(), (Shape{2, 6, 1, 3}));
  }
  // The product is recorded before the scale; the masked scores are 0.5 S + mask.
  OrderedMap<std::string, Array> inters;
  run_attention(
      {q, k, v, mask},
      [] {
        // The shared name list is const, so the scale is appended to a copy.
        auto a = kNames;
        a.push_back(attr("scale", 0.5));
        return a;
      }(),
      inters);
  const Array product = inters.at("y_q_matmul").astype(DType::float64);
  const auto kv = k.to_vector<double>(), qv = q.to_vector<double>(), pv = product.to_vector<double>();
  for (int64_t a = 0; a < 2; ++a)
    for (int64_t j = 0; j < 5; ++j)
      for (int64_t i = 0; i < 3; ++i) {
        double x = 0;
        for (int64_t d = 0; d < 4; ++d) x += kv[(a * 4 + d) * 5 + j] * qv[(a * 4 + d) * 3 + i];
        // The expected value carries no factor. A product recorded after scaling would be half of
        // it and fail.
        EXPECT_NEAR(pv[(a * 5 + j) * 3 + i], x, 1e-6);
      }
  // The mask loses its axis 2 so that [1, 5, 3] broadcasts over the scores [2, 5, 3].
  expect_close(inters.at("y_q_add"),
               add(multiply(inters.at("y_q_matmul"), Array::scalar(0.5f)), mask.reshape({1, 5, 3})), 1e-6f);
}

TEST(SDPAttention, ElementTypes) {
  const Array q = random_floats({2, 4, 1, 3}, 1), k = random_floats({2, 4, 1, 5}, 2),
              v = random_floats({2, 6, 1, 5}, 3);
  // One reference, computed from the float32 operands, serves both element types.
  const Array want = reference({q, k, v}, 0.5);
  for (DType t : {DType::float64, DType::float16}) {
    SCOPED_TRACE(dtype_name(t));
    OrderedMap<std::string, Array> inters;
    const Array y = run_attention({q.astype(t), k.astype(t), v.astype(t)}, {attr("scale", 0.5)}, inters).at(0);
    EXPECT_EQ(y.dtype(), t);
    // No names are given here, so this inspects the one tensor left under the empty name.
    for (const auto& [name, value] : inters) EXPECT_EQ(value.dtype(), t) << name;
    // Rounding the operands to float16 leaves 11 significant bits, a relative error of up to about
    // 5e-4 for each value, hence the much wider tolerance for that type.
    expect_close(y.reshape({2, 6, 3}), want.astype(DType::float32), t == DType::float16 ? 3e-3f : 1e-6f);
  }
  // The shape function takes the element type from the query even when key and value differ. It
  // also accepts an unknown key extent, and a key of 3 positions beside a value of 7, a mismatch
  // that the kernel refuses.
  const auto s = extend_shape_infer(any_graph(), make_node("uxSDPAttention", {"q", "k", "v"}, {"y"}, "attn"),
                                    {{2, 64, 10, 1}, {std::nullopt, 64, 1, 3}, {2, 32, 7, 1}},
                                    {DType::float16, DType::float32, DType::float32});
  EXPECT_EQ(s.shapes, (std::vector<DimList>{{2, 32, 10, 1}}));
  EXPECT_EQ(s.dtypes, (std::vector<std::optional<DType>>{DType::float16}));
}

TEST(SDPAttention, Errors) {
  const Array q = random_floats({2, 4, 1, 3}, 1), k = random_floats({2, 4, 1, 5}, 2),
              v = random_floats({2, 6, 1, 5}, 3);
  // Each case spoils one operand or leaves it out, and the whole message is compared, including
  // the node's name and the shapes as printed.
  struct Case {
    const char* what;
    std::vector<Array> inputs;
    // Regrouping goes by element count. The key (3, 4, 1, 3) holds 36 values, and 36 / (2 * 4) is
    // not a whole number, so no count of key positions exists.
    std::string error;
  } cases[] = {
      {"two inputs", {q, k}, "uxSDPAttention('attn'): needs input 2, 2 given"},
      {"a query of one axis",
       {random_floats({2}, 1), k, v},
       "uxSDPAttention('attn'): the query of shape (2,) has fewer than two axes"},
      {"a value of one axis",
       {q, k, random_floats({60}, 1)},
       "uxSDPAttention('attn'): the value of shape (60,) has fewer than two axes"},
      {"a key that does not regroup",
       {q, random_floats({3, 4, 1, 3}, 1), v},
       "uxSDPAttention('attn'): the key of shape (3, 4, 1, 3) does not regroup as [2, 4, key positions]"},
      {"key and value positions differ",
       {q, k, random_floats({2, 6, 1, 4}, 1)},
       "uxSDPAttention('attn'): the key of shape (2, 4, 1, 5) holds 5 positions, the value of shape (2, 6, 1, 4) 4"},
      {"a mask of three axes",
       {q, k, v, random_floats({5, 1, 3}, 1)},
       "uxSDPAttention('attn'): the mask of shape (5, 1, 3) is not 4-D"},
      {"a mask whose axis 2 is not 1",
       {q, k, v, random_floats({1, 5, 2, 3}, 1)},
       "uxSDPAttention('attn'): the mask of shape (1, 5, 2, 3) does not regroup as [1, 5, 3]"},
      {"a mask that does not broadcast",
       {q, k, v, random_floats({1, 4, 1, 3}, 1)},
       "uxSDPAttention('attn'): the mask of shape (1, 4, 1, 3) (as [1, 4, 3]) does not broadcast over the scores [2, "
       "5, 3]"},
      {"an empty query",
       {random_floats({0, 4, 1, 3}, 1), k, v},
       "uxSDPAttention('attn'): the query of shape (0, 4, 1, 3) and the value of shape (2, 6, 1, 5) leave no [0, 4, "
       "...] groups to attend over"},
      {"an integer query",
       {q.astype(DType::int32), k.astype(DType::int32), v.astype(DType::int32)},
       "uxSDPAttention('attn'): element type int32 (6) is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { attention(c.inputs); }), c.error);
  }
  // The shape function has no arrays to count, so its message asks for the shape of input 2, where
  // the kernel asks for the input itself.
  EXPECT_EQ(error_of([&] {
              extend_shape_infer(any_graph(), make_node("uxSDPAttention", {"q", "k"}, {"y"}, "attn"), {{2, 4}, {2, 4}},
                                 {DType::float32, DType::float32});
            }),
            "uxSDPAttention('attn'): needs the shape of input 2, 2 given");
}

// The operator equals MatMul, Mul, Add, Softmax and MatMul of the evaluator on the same data:
// Qt [ab, n, dk] is the query transposed, Vt [ab, m, c] the value.
TEST(SDPAttention, MatchesTheEvaluatorsMatMulSoftmaxMatMul) {
  install_op_extension_hooks();
  struct Case {
    int64_t ab, dk, n, m, c;
    bool mask;
  } cases[] = {
      {1, 8, 4, 4, 8, false}, {4, 16, 37, 29, 24, true}, {12, 64, 197, 197, 64, false}, {6, 32, 50, 61, 16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("ab {} dk {} n {} m {} c {}{}", c.ab, c.dk, c.n, c.m, c.c, c.mask ? " masked" : ""));
    ModelBuilder b;
    // The graph works on transposed operands: Qt times K gives scores [ab, n, m], where the
    // operator holds them as [ab, m, n].
    b.input("qt", {{c.ab, c.n, c.dk}}).input("k", {{c.ab, c.dk, c.m}}).input("vt", {{c.ab, c.m, c.c}});
    // 0.125 is a power of two and exact in float, so both sides scale by the very same number.
    b.init("scale", Array::scalar(0.125f), false);
    b.node("MatMul", {"qt", "k"}, {"s"}, "mm1").node("Mul", {"s", "scale"}, {"ss"}, "mul");
    // Holds the name of the tensor that feeds Softmax; the masked variant switches it to the
    // output of the Add.
    std::string scores = "ss";
    if (c.mask) {
      b.input("mt", {{c.ab, c.n, c.m}}).node("Add", {"ss", "mt"}, {"sm"}, "add");
      scores = "sm";
    }
    // The last axis of [ab, n, m] runs over the keys, so this is the same normalisation as the
    // operator's softmax over axis 1 of its own scores.
    b.node("Softmax", {scores}, {"p"}, "softmax", {attr("axis", int64_t{-1})})
        .node("MatMul", {"p", "vt"}, {"o"}, "mm2");
    IRGraph ir(b.output("o").build());
    const Array qt = random_floats({c.ab, c.n, c.dk}, 1), k = random_floats({c.ab, c.dk, c.m}, 2),
                vt = random_floats({c.ab, c.m, c.c}, 3), mt = random_floats({c.ab, c.n, c.m}, 4);
    SessionFeed feed{{"qt", qt}, {"k", k}, {"vt", vt}};
    // The mask is fed only when the graph declares that input.
    if (c.mask) feed.insert_or_assign("mt", mt);
    const Array want = Session(ir).run(feed).at(0);  // [ab, n, c]
    // Transposing back and adding an axis of 1 yields the operator's layout: [ab, dk, 1, n] for
    // the query, [ab, c, 1, m] for the value. The key needs only the extra axis.
    std::vector<Array> in = {transpose(qt, {0, 2, 1}).reshape({c.ab, c.dk, 1, c.n}), k.reshape({c.ab, c.dk, 1, c.m}),
                             transpose(vt, {0, 2, 1}).reshape({c.ab, c.c, 1, c.m})};
    if (c.mask) in.push_back(transpose(mt, {0, 2, 1}).reshape({c.ab, c.m, 1, c.n}));
    const Array got = attention(in, {attr("scale", 0.125)});
    // The kernel returns [ab, c, 1, n]; dropping the axis of 1 and swapping the last two gives the
    // evaluator's [ab, n, c]. The comparison has a tolerance because the two paths may round
    // differently.
    expect_outputs_close(transpose(got.reshape({c.ab, c.c, c.n}), {0, 2, 1}), want, 1e-6, 1e-5);
  }
}

}  // namespace
}  // namespace vexa
