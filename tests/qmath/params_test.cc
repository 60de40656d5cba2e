// Dtype legalisation, bias parameters with their scale adjustments, requantisation modes
// and the parameter computation of a whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/quant_record.h"
#include "vexa/qmath/qmath.h"

namespace vexa {
namespace {

using test::attr;
using test::Doubles;
using test::floats;
using test::Ints;
using test::node_of;
using test::quant_record;
using test_common::error_of;

// A whole record: range [-1, 1] unless given, zero points 0.
QuantRecord rec(const std::string& name, const char* dtype, Doubles mn = {-1.0}, Doubles mx = {1.0}, Doubles scale = {},
                const char* qtype = "asym", const char* qmethod = "layer") {
  // One zero point per scale entry, so the two lists agree in length. With the default empty scale
  // both are empty, which is how a record looks before its parameters are computed.
  const Ints zp(scale.size(), 0);
  return quant_record(
      name,
      {.dtype = dtype, .qmethod = qmethod, .qtype = qtype, .min = mn, .max = mx, .scale = scale, .zero_point = zp});
}

std::string dtype_of(const QuantTab& t, const std::string& n) { return get_text(t.at(n), qkey::dtype); }
std::string qtype_of(const QuantTab& t, const std::string& n) { return get_text(t.at(n), qkey::qtype); }

// ---- dtype legalisation ---------------------------------------------------------------

std::unique_ptr<IRGraph> pointwise_graph() {
  // A chain in which each constant meets a different rule: `w` and `b` at a Conv, `k_add` at an
  // Add, `k_mul` at a Mul, `slope` at a PRelu, and `k_f16` and `k_fix` further down to show which
  // records are left as they are. With group 2 the weight is {2, 1, 3, 3}, 18 values, and the pads
  // of 1 keep the 4x4 size.
  return test::ModelBuilder()
      .input("x", {1, 2, 4, 4})
      .init("w", floats(std::vector<float>(18, 0.1f), {2, 1, 3, 3}), false)
      .init("b", floats({0.1f, 0.2f}), false)
      .init("k_add", floats({1.0f}), false)
      .init("k_mul", floats({2.0f}), false)
      .init("slope", floats({0.1f, 0.2f}, {2, 1, 1}), false)
      .init("k_f16", floats({1.0f}), false)
      .init("k_fix", floats({1.0f}), false)
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv",
            {attr("group", int64_t{2}), attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Add", {"c", "k_add"}, {"a"}, "add")
      .node("Mul", {"a", "k_mul"}, {"m"}, "mul")
      .node("PRelu", {"m", "slope"}, {"p"}, "prelu")
      .node("Add", {"p", "k_f16"}, {"q"}, "add2")
      .node("Sub", {"q", "k_fix"}, {"y"}, "sub")
      .output("y", {1, 2, 4, 4})
      .ir();
}

// Just the dtype of `x` varies between callers. The computed tensors are int8 throughout, so a
// different result for `b` comes from the Conv's data input, while the constants further down see
// int8 data in each table. `k_mul` starts as int4 to show that a Mul constant is widened, not
// merely kept.
QuantTab pointwise_tab(const char* x_dtype) {
  QuantTab t;
  for (const char* n : {"c", "a", "m", "p", "q", "y"}) t.insert_or_assign(n, rec(n, "int8"));
  t.insert_or_assign("x", rec("x", x_dtype));
  t.insert_or_assign("w", rec("w", "int8"));
  t.insert_or_assign("b", rec("b", "int8"));
  t.insert_or_assign("k_add", rec("k_add", "int8"));
  t.insert_or_assign("k_mul", rec("k_mul", "int4"));
  t.insert_or_assign("slope", rec("slope", "int8"));
  t.insert_or_assign("k_f16", rec("k_f16", "float16"));
  QuantRecord fixed = rec("k_fix", "int8");
  // The flag pins the record: without it a constant operand at this place would be open to
  // legalisation, as `k_add` is.
  set_value(fixed, qkey::dtype_fix, Value(true));
  t.insert_or_assign("k_fix", fixed);
  return t;
}

TEST(NpuDtype, ConstantsAndInputs) {
  auto ir = pointwise_graph();
  QuantTab t = pointwise_tab("int8");
  EXPECT_EQ(_adjust_npu_dtype(*ir, t), 0);
  EXPECT_EQ(dtype_of(t, "b"), "int32");
  EXPECT_EQ(qtype_of(t, "b"), "sym");
  EXPECT_EQ(dtype_of(t, "w"), "int8");  // Conv input 1 is no bias
  // The operator decides the target. From int8 data an Add constant goes to int32 with a symmetric
  // qtype, a Mul constant to int16 with its qtype kept, and a PRelu slope to int16 with qtype dfp.
  EXPECT_EQ(dtype_of(t, "k_add"), "int32");
  EXPECT_EQ(qtype_of(t, "k_add"), "sym");
  EXPECT_EQ(dtype_of(t, "k_mul"), "int16");
  EXPECT_EQ(qtype_of(t, "k_mul"), "asym");
  EXPECT_EQ(dtype_of(t, "slope"), "int16");
  EXPECT_EQ(qtype_of(t, "slope"), "dfp");
  EXPECT_EQ(dtype_of(t, "k_f16"), "float16");
  EXPECT_EQ(dtype_of(t, "k_fix"), "int8");                    // dtype_fix
  EXPECT_EQ(get_reals(t.at("b"), qkey::min), Doubles{-1.0});  // constants keep their ranges

  // With float data the bias follows to float32 and gets qtype asym instead of sym, and the graph
  // input itself moves from float16 to float32.
  QuantTab f = pointwise_tab("float16");
  set_value(f.at("x"), qkey::dtype_fix, Value(true));  // not consulted for graph inputs
  // A dtype_fix of false counts as no pin: `k_mul` still goes from int4 to int16. Its data `a` is
  // int8 here, so the float input does not reach it.
  set_value(f.at("k_mul"), qkey::dtype_fix, Value(false));
  _adjust_npu_dtype(*ir, f);
  EXPECT_EQ(dtype_of(f, "b"), "float32");
  EXPECT_EQ(qtype_of(f, "b"), "asym");
  EXPECT_EQ(dtype_of(f, "x"), "float32");
  EXPECT_EQ(dtype_of(f, "k_mul"), "int16");

  QuantTab g = pointwise_tab("int32");
  _adjust_npu_dtype(*ir, g);
  EXPECT_EQ(dtype_of(g, "b"), "float32");  // int32 data is no integer record here

  // With the third argument true the bias and the Add constant stay int8, while the graph input is
  // still turned into float32.
  QuantTab only = pointwise_tab("float16");
  _adjust_npu_dtype(*ir, only, true);
  EXPECT_EQ(dtype_of(only, "b"), "int8");
  EXPECT_EQ(dtype_of(only, "k_add"), "int8");
  EXPECT_EQ(dtype_of(only, "x"), "float32");

  QuantTab skipped = pointwise_tab("int8");
  skipped.erase("c");  // the Conv's first output has no record: the node is skipped whole
  _adjust_npu_dtype(*ir, skipped);
  EXPECT_EQ(dtype_of(skipped, "b"), "int8");
  // Skipping is per node. The Add still has a record for its first output `a`, so its constant is
  // legalised although the record of its data input `c` is gone.
  EXPECT_EQ(dtype_of(skipped, "k_add"), "int32");

  // bfloat16 is kept on a graph input; of the two 16-bit float types just float16 is widened to
  // float32.
  QuantTab bf = pointwise_tab("bfloat16");
  _adjust_npu_dtype(*ir, bf);
  EXPECT_EQ(dtype_of(bf, "x"), "bfloat16");

  // A missing data input is an error, unlike a missing first output, which makes the node be
  // skipped silently. The message names both the tensor and the node.
  QuantTab missing = pointwise_tab("int8");
  missing.erase("x");
  EXPECT_EQ(error_of([&] { _adjust_npu_dtype(*ir, missing); }),
            "quant_tab has no record of 'x', the data input of 'conv'");
}

TEST(NpuDtype, NormInternalTensors) {
  auto ir = test::ModelBuilder().input("x", {1, 4}).node("Identity", {"x"}, {"y"}, "norm").output("y", {1, 4}).ir();
  // The internal tensors are named by attributes of the normalisation operator.
  onnx::NodeProto& norm = *ir->node().Mutable(0);
  // uxNorm is no standard ONNX operator, so the graph is built with an Identity and its node is
  // changed in place. The reference stays valid because no node is added to the repeated field
  // afterwards.
  norm.set_op_type("uxNorm");
  *norm.add_attribute() = attr("q_xu", "norm_xu");
  *norm.add_attribute() = attr("q_y", "norm_y");
  // `x` has no record and the first call still succeeds. The internal tensors are found through
  // the attribute values `norm_xu` and `norm_y`, which are names of records and not of node inputs
  // or outputs.
  QuantTab t;
  t.insert_or_assign("y", rec("y", "int8"));
  t.insert_or_assign("norm_xu", rec("norm_xu", "int8"));
  t.insert_or_assign("norm_y", rec("norm_y", "float16"));
  // The third argument is true here, so this rule is not among those it turns off. Both an int8
  // and a float16 record end as int16 with a symmetric qtype.
  _adjust_npu_dtype(*ir, t, true);
  for (const char* n : {"norm_xu", "norm_y"}) {
    EXPECT_EQ(dtype_of(t, n), "int16") << n;
    EXPECT_EQ(qtype_of(t, n), "sym") << n;
    EXPECT_EQ(get_reals(t.at(n), qkey::min), Doubles{-1.0}) << n;  // no range recompute
  }
  t.erase("y");  // skipped whole when the first output has no record
  // The dtype is put back to int8 first: the call above left int16, and a skipped node could not
  // be told from a handled one.
  set_text(t.at("norm_xu"), qkey::dtype, "int8");
  _adjust_npu_dtype(*ir, t);
  EXPECT_EQ(dtype_of(t, "norm_xu"), "int8");
}

// A norm's sum of squares, as a ReduceL2 becomes: x -> Pow(2) -> sq -> `sum` -> s -> `root` -> y,
// with `more` (op, constant) between the sum and the root; `read` reads s elsewhere too.
std::unique_ptr<IRGraph> squares_graph(const std::string& sum, const std::string& root, float exponent = 2.0f,
                                       const std::string& more = "", bool read = false) {
  // Up to opset 12 ReduceSum takes its axes as an attribute; from 13 on they are an input, and the
  // nodes built here would not be valid.
  test::ModelBuilder m(12);  // axes as attributes
  m.input("x", {1, 4, 2, 2})
      .init("two", floats({exponent}, {}), false)
      .init("half", floats({0.5f}, {}), false)
      .init("ones", floats(std::vector<float>(4, 1.0f), {1, 4, 1, 1}), false)
      .init("eps", floats({1e-6f}, {}), false)
      .node("Pow", {"x", "two"}, {"sq"}, "pow");
  // A 1x1 Conv whose weight is {1, 4, 1, 1} of ones adds the four channels into one, the same
  // result as ReduceSum over axis 1.
  if (sum == "Conv")
    m.node("Conv", {"sq", "ones"}, {"s"}, "sum");
  else
    m.node(sum, {"sq"}, {"s"}, "sum", {attr("axes", std::vector<int64_t>{1})});
  std::string in = "s";
  // The assignment inside the braces does two jobs: it names the output of the extra node `s2` and
  // makes the root below read `s2`. Without an extra node `in` stays `s`.
  if (!more.empty()) m.node(more, {"s", "eps"}, {in = "s2"}, "more");
  // Pow needs its exponent as a second input, and with 0.5 it is a square root; Sqrt takes the sum
  // alone.
  m.node(root, root == "Pow" ? std::vector<std::string>{in, "half"} : std::vector<std::string>{in}, {"y"}, "root");
  if (read) m.node("Relu", {"s"}, {"z"}, "other").output("z", {1, 1, 2, 2});
  return m.output("y", {1, 1, 2, 2}).ir();
}

// The sum of squares under a root goes in sixteen bits: over eight, a channel whose values are
// 30 times smaller than another's squares to steps of 0 and its norm to 0.
TEST(NpuDtype, NormSumOfSquaresInSixteenBits) {
  // `raised` lists the tensors expected in int16 and an empty list means that the pattern must not
  // match. The graph is a function so that each case builds its own when its turn comes.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<IRGraph>()> graph;
    std::vector<std::string> raised;  // of sq, s, s2
  } cases[] = {
      {"Pow(ReduceSum(Pow(x, 2)), 0.5)", [] { return squares_graph("ReduceSum", "Pow"); }, {"sq", "s"}},
      {"Sqrt(ReduceSum(Pow(x, 2)))", [] { return squares_graph("ReduceSum", "Sqrt"); }, {"sq", "s"}},
      {"the sum as a Conv with ones", [] { return squares_graph("Conv", "Pow"); }, {"sq", "s"}},
      {"a Reshape between the sum and the root",
       [] {
         // ReduceSum keeps the reduced axes by default, so `s` is {1, 4, 1, 1} and the Reshape
         // makes it {1, 4}. The Reshape's output `s2` must be raised with `s`, or the sum would go
         // back to eight bits just before the root.
         test::ModelBuilder m(12);
         m.input("x", {1, 4, 2, 2})
             .init("two", floats({2.0f}, {}), false)
             .init("half", floats({0.5f}, {}), false)
             .init("shape", Array::from_vector(std::vector<int64_t>{1, 4}), false)
             .node("Pow", {"x", "two"}, {"sq"}, "pow")
             .node("ReduceSum", {"sq"}, {"s"}, "sum", {attr("axes", std::vector<int64_t>{2, 3})})
             .node("Reshape", {"s", "shape"}, {"s2"}, "more")
             .node("Pow", {"s2", "half"}, {"y"}, "root");
         return m.output("y", {1, 4}).ir();
       },
       {"sq", "s", "s2"}},
      {"the square as Mul(x, x)",
       [] {
         // No exponent constant exists in this form; the square is recognised by both operands of
         // the Mul being the same tensor.
         test::ModelBuilder m(12);
         m.input("x", {1, 4, 2, 2})
             .node("Mul", {"x", "x"}, {"sq"}, "pow")
             .node("ReduceSum", {"sq"}, {"s"}, "sum", {attr("axes", std::vector<int64_t>{1})})
             .node("Sqrt", {"s"}, {"y"}, "root");
         return m.output("y", {1, 1, 2, 2}).ir();
       },
       {"sq", "s"}},
      {"a mean of squares: no sum", [] { return squares_graph("ReduceMean", "Sqrt"); }, {}},
      {"cubes", [] { return squares_graph("ReduceSum", "Sqrt", 3.0f); }, {}},
      {"an epsilon added before the root", [] { return squares_graph("ReduceSum", "Sqrt", 2.0f, "Add"); }, {}},
      {"the sum read elsewhere too", [] { return squares_graph("ReduceSum", "Sqrt", 2.0f, "", true); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ir = c.graph();
    QuantTab t;
    // The graphs differ in their tensors: `s2` exists with an extra node and `z` with a second
    // reader. Records are made for the tensors present, and the loop below then checks each of
    // them, the input and the root's output included.
    for (const char* n : {"x", "sq", "s", "s2", "y", "z"})
      if (ir->operands.contains(n)) t.insert_or_assign(n, rec(n, "int8"));
    _adjust_npu_dtype(*ir, t, true);
    for (const auto& [n, r] : t) {
      const bool raised = std::find(c.raised.begin(), c.raised.end(), n) != c.raised.end();
      EXPECT_EQ(dtype_of(t, n), raised ? "int16" : "int8") << n;
      // Just the dtype is raised. The qtype stays asym, unlike that of the internal tensors of a
      // normalisation operator, which become sym.
      EXPECT_EQ(qtype_of(t, n), "asym") << n;
    }
  }
}

// `W` and `R` hold four gates of H rows each, and `B` holds 8 * H values: the four gate biases for
// W, then the four for R. The empty fifth name leaves out the optional sequence lengths, so that
// `h0` lands at input 5, the initial hidden state.
std::unique_ptr<IRGraph> lstm_graph(bool const_h0) {
  const int64_t T = 2, B = 1, I = 3, H = 2;
  test::ModelBuilder m;
  m.input("X", {T, B, I})
      .init("W", floats(std::vector<float>(4 * H * I, 0.1f), {1, 4 * H, I}), false)
      .init("R", floats(std::vector<float>(4 * H * H, 0.1f), {1, 4 * H, H}), false)
      .init("B", floats(std::vector<float>(8 * H, 0.1f), {1, 8 * H}), false);
  if (const_h0)
    m.init("h0", floats(std::vector<float>(B * H, 0.0f), {1, B, H}), false);
  else
    m.input("h0", {1, B, H});
  return m.node("LSTM", {"X", "W", "R", "B", "", "h0"}, {"Y", "Y_h"}, "lstm", {attr("hidden_size", H)})
      .output("Y", {T, 1, B, H})
      .output("Y_h", {1, B, H})
      .ir();
}

TEST(NpuDtype, RecurrentStates) {
  auto ir = lstm_graph(false);
  QuantTab t;
  for (const char* n : {"X", "W", "R", "B", "Y"}) t.insert_or_assign(n, rec(n, "int8"));
  // The range is lopsided on purpose of the check below: a symmetric qtype needs a range centred
  // on zero.
  t.insert_or_assign("h0", rec("h0", "int8", {-1.0}, {3.0}));
  t.insert_or_assign("Y_h", rec("Y_h", "int8", {-0.5}, {0.25}));
  _adjust_npu_dtype(*ir, t);
  EXPECT_EQ(dtype_of(t, "B"), "int32");
  EXPECT_EQ(qtype_of(t, "h0"), "sym");
  // The side with the larger magnitude is mirrored: [-1, 3] becomes [-3, 3]. For `Y_h`, [-0.5,
  // 0.25], the minimum is already the larger side and stays at -0.5. The full sequence `Y` is no
  // state and keeps its asym qtype.
  EXPECT_EQ(get_reals(t.at("h0"), qkey::min), Doubles{-3.0});
  EXPECT_EQ(get_reals(t.at("h0"), qkey::max), Doubles{3.0});
  EXPECT_EQ(qtype_of(t, "Y_h"), "sym");
  EXPECT_EQ(get_reals(t.at("Y_h"), qkey::min), Doubles{-0.5});
  EXPECT_EQ(qtype_of(t, "Y"), "asym");

  auto irc = lstm_graph(true);
  QuantTab c;
  for (const char* n : {"X", "W", "R", "B", "Y", "Y_h"}) c.insert_or_assign(n, rec(n, "int8"));
  c.insert_or_assign("h0", rec("h0", "float16", {-1.0}, {3.0}));
  _adjust_npu_dtype(*irc, c);
  EXPECT_EQ(qtype_of(c, "h0"), "sym");  // a constant state: qtype only, whatever its dtype
  EXPECT_EQ(dtype_of(c, "h0"), "float16");
  // The minimum stays at -1, where the same range on a computed state above went to -3.
  EXPECT_EQ(get_reals(c.at("h0"), qkey::min), Doubles{-1.0});
}

// ---- bias scale adjustment ------------------------------------------------------------

TEST(BiasScale, StepFactor) {
  // The factor is 2 to the power of the second width minus the first: int8 to int16 gives 2^(16-8)
  // = 256, and int16 to int4 gives 2^(4-16) = 1/4096. Powers of two are exact in a double, hence
  // the exact comparisons.
  EXPECT_EQ(_get_dtype_qscale("int8", "int16"), 256.0);
  EXPECT_EQ(_get_dtype_qscale("int16", "int8"), 0.00390625);
  EXPECT_EQ(_get_dtype_qscale("int16", "int4"), 0.000244140625);
  EXPECT_EQ(_get_dtype_qscale("int4", "int16"), 4096.0);
  EXPECT_EQ(_get_dtype_qscale("int8", "int8"), 1.0);
  // int32 has no step factor and raises an error, so callers must sort out such a dtype
  // beforehand.
  EXPECT_NE(error_of([] { _get_dtype_qscale("int32", "int8"); }), "<no error>");
}

TEST(BiasScale, ZeroWeightChannel) {
  struct Case {
    double w_scale, qscale, want;
    Doubles w_min, b_min, b_max;
  };
  // For an all-zero weight channel with a non-zero bias, the result is the larger of the weight's
  // scale and bias scale / (data scale * qscale). With bias scale 0.5 and data scale 0.1 that is 5
  // for qscale 1, 5 / 256 = 0.01953125 for 256 and 80 for 0.0625. A scale of 6 is above 5 and
  // stays. The last two cases, a weight range of [-0.5, 0] and a bias of zero, change nothing.
  for (const Case& c :
       {Case{0.001, 1.0, 5.0, {0.0}, {-1.0}, {1.0}}, Case{0.001, 256.0, 0.01953125, {0.0}, {-1.0}, {1.0}},
        Case{0.001, 0.0625, 80.0, {0.0}, {-1.0}, {1.0}}, Case{6.0, 1.0, 6.0, {0.0}, {-1.0}, {1.0}},
        Case{0.001, 1.0, 0.001, {-0.5}, {-1.0}, {1.0}}, Case{0.001, 1.0, 0.001, {0.0}, {0.0}, {0.0}}}) {
    SCOPED_TRACE(c.w_scale);
    QuantRecord w = rec("w", "int8", c.w_min, {0.0}, {c.w_scale});
    const QuantRecord b = rec("b", "int32", c.b_min, c.b_max, {0.5});
    _adjust_w_scale(w, 0, b, 0, {0.1}, c.qscale);
    EXPECT_EQ(get_reals(w, qkey::scale), Doubles{c.want});
    EXPECT_EQ(get_reals(w, qkey::max), Doubles{0.0});
  }
  // Both channels are zero and the bias is not, so the different number of scales, two against
  // one, is what keeps this weight unchanged.
  QuantRecord w = rec("w", "int8", {0.0, 0.0}, {0.0, 0.0}, {0.001, 0.001});
  _adjust_w_scale(w, 0, rec("b", "int32", {-1.0}, {1.0}, {0.5}), 0, {0.1});  // lengths differ
  EXPECT_EQ(get_reals(w, qkey::scale), (Doubles{0.001, 0.001}));
}

TEST(BiasScale, PowersOfTwo) {
  test::LogRecorder log(test::LogRecorder::kWarnings);
  // One power of two serves the whole record. The first entry needs 0.003 / 0.001 = 3, rounded up
  // to 4; the second is already coarser than its saved scale. The third would need 250, but its
  // range is [0, 0], so it does not count. All three new scales are therefore multiplied by 4.
  QuantRecord b = rec("bias", "int32", {-1, -1, 0}, {1, 1, 0}, {0.003, 0.002, 0.5});
  Doubles s = {0.001, 0.004, 0.002};
  _set_b_scale(b, s);
  EXPECT_EQ(get_reals(b, qkey::scale), (Doubles{0.004, 0.016, 0.008}));
  EXPECT_EQ(get_reals(b, qkey::ori_scale), (Doubles{0.003, 0.002, 0.5}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Adjust scale of bias 'bias'!"});
  // A second call compares with the first saved scale.
  Doubles s2 = {0.003, 0.002, 0.5};
  // The scales match `ori_scale` and so stay as given. Compared with the current 0.004 instead,
  // the first entry would need a factor of 2 and the scales would grow with every repeated
  // computation.
  _set_b_scale(b, s2);
  EXPECT_EQ(get_reals(b, qkey::scale), (Doubles{0.003, 0.002, 0.5}));

  // Returns the factor that was applied to the new scale `s` when the saved one is `s_ori`, with a
  // non-zero range so that the entry counts.
  auto power = [](double s_ori, double s) {
    QuantRecord r = rec("r", "int32", {-1}, {1}, {s_ori});
    Doubles v = {s};
    _set_b_scale(r, v);
    return get_reals(r, qkey::scale)[0] / s;
  };
  // The ratio here is about 1 + 1e-8 and is taken as 1. In the next line it is about 1 + 2e-7,
  // which is past the tolerance and is rounded up to the next power, 2.
  EXPECT_EQ(power(0.01, 0.0099999999), 1.0);  // within the tolerance
  EXPECT_EQ(power(0.01, 0.009999998), 2.0);
  EXPECT_EQ(power(std::ldexp(1.0, 29), 1.0), std::ldexp(1.0, 30));  // ln ratio / ln 2 is 29.000000000000004
  // An exact power whose logarithms divide without an error stays where it is: 8 gives 2^3, not
  // 2^4.
  EXPECT_EQ(power(8.0, 1.0), 8.0);

  QuantRecord empty = rec("e", "int32", {}, {}, {});
  Doubles e = {0.5};
  _set_b_scale(empty, e);  // an empty saved scale: stored as given
  EXPECT_EQ(get_reals(empty, qkey::scale), Doubles{0.5});
  QuantRecord none = rec("n", "int32", {-1}, {1}, {0.5});
  Doubles nothing;
  _set_b_scale(none, nothing);  // the largest power over no entries is 0
  EXPECT_TRUE(get_reals(none, qkey::scale).empty());
}

TEST(BiasScale, RecurrentLayouts) {
  test::LogRecorder log(test::LogRecorder::kWarnings);
  QuantRecord t = rec("gru_b", "int32", {-1, -1}, {1, 1}, {0.004, 0.004});
  set_text(t, qkey::qmethod, "layer");
  // For a per-tensor recurrent bias the two entries get a power each: 0.004 / 0.002 = 2 and 0.004
  // / 0.0005 = 8. A single shared power would give {0.016, 0.004}. No message is logged in this
  // layout.
  Doubles s = {0.002, 0.0005};
  _set_b_scale(t, s, true, 2);
  EXPECT_EQ(get_reals(t, qkey::scale), (Doubles{0.004, 0.004}));
  EXPECT_TRUE(log.messages().empty());

  QuantRecord c = rec("lstm_b", "int32", Doubles(8, -1), Doubles(8, 1),
                      {0.0015, 0.002, 0.01, 0.01, 0.004, 0.0041, 0.01, 0.02}, "sym", "channel");
  // The entries form four parts of two. Parts 0 and 2 share one power, and so do parts 1 and 3. In
  // the first pair the largest ratio is 1.5, so entries 0, 1, 4 and 5 are doubled. In the second
  // it is 0.02 / 0.003, about 6.7, so entries 2, 3, 6 and 7 are multiplied by 8, though 2 and 3
  // alone would need no change.
  Doubles n = {0.001, 0.002, 0.01, 0.01, 0.004, 0.004, 0.01, 0.003};
  _set_b_scale(c, n, true, 2);
  const Doubles got = get_reals(c, qkey::scale), want = {0.002, 0.004, 0.08, 0.08, 0.008, 0.008, 0.08, 0.024};
  // Compared to within a few units in the last place, because products such as 0.003 * 8 need not
  // equal the decimal literal 0.024 bit for bit.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
  EXPECT_EQ(log.messages().size(), 1u);
}

// ---- bias parameters of a node --------------------------------------------------------

std::unique_ptr<IRGraph> conv_graph() {
  return test::ModelBuilder()
      .input("x", {1, 1, 4, 4})
      .init("w", floats({0.1f, -0.2f}, {2, 1, 1, 1}), false)
      .init("b", floats({0.1f, 0.2f}), false)
      .node("Conv", {"x", "w", "b"}, {"y"}, "conv")
      .node("MatMul", {"y", "y"}, {"z"}, "mm")
      .output("z", {1, 2, 4, 4})
      .ir();
}

// The weight has two channels with scales of their own. The bias starts at 1e-9, far finer than
// the products expected below, so no power of two is applied and the tests see the plain products.
QuantTab conv_tab(const char* x_dtype, const char* w_dtype = "int8") {
  QuantTab t;
  t.insert_or_assign("x", rec("x", x_dtype, {-1}, {1}, {0.5}));
  t.insert_or_assign("w", rec("w", w_dtype, {-1, -1}, {1, 1}, {0.01, 0.02}, "asym", "channel"));
  t.insert_or_assign("b", rec("b", "int32", {-1, -1}, {1, 1}, {1e-9, 1e-9}, "sym", "channel"));
  return t;
}

TEST(CalBias, ConvProducts) {
  auto ir = conv_graph();
  QuantTab t = conv_tab("int8");
  cal_bias(*ir, node_of(*ir, "conv"), t);
  // Each bias channel gets weight scale times data scale: 0.01 * 0.5 and 0.02 * 0.5. The earlier
  // scales move to `ori_scale`, and the zero points become 0, one per channel.
  EXPECT_EQ(get_reals(t.at("b"), qkey::scale), (Doubles{0.005, 0.01}));
  EXPECT_EQ(get_value(t.at("b"), qkey::zero_point), Value(List{Value(0), Value(0)}));
  EXPECT_EQ(get_reals(t.at("b"), qkey::ori_scale), (Doubles{1e-9, 1e-9}));

  // An int16 weight with int8 data brings in the step factor 2^(16-8) = 256: 0.01 * 256 * 0.5 =
  // 1.28.
  QuantTab w16 = conv_tab("int16");
  cal_bias(*ir, node_of(*ir, "conv"), w16);
  EXPECT_EQ(get_reals(w16.at("b"), qkey::scale), (Doubles{1.28, 2.56}));

  // A conversion point of the data input for this node decides its dtype and scale.
  QuantTab cvt = conv_tab("float16");
  // The entry is keyed by the name of the reading node. With its scale 0.25 the first channel is
  // 0.01 * 0.25 = 0.0025; the record's own 0.5 is not used, and neither is its float16, which
  // would have left the bias alone.
  set_value(cvt.at("x"), qkey::fake_convert,
            Value(Map{{"conv", Value(Map{{"dtype", Value("int8")}, {"scale", Value(List{Value(0.25)})}})}}));
  cal_bias(*ir, node_of(*ir, "conv"), cvt);
  EXPECT_EQ(get_reals(cvt.at("b"), qkey::scale), (Doubles{0.0025, 0.005}));
  QuantTab f16 = conv_tab("int8");
  // The reverse case: the record is int8 but this node reads it as float16, so nothing in the
  // table may change.
  set_value(f16.at("x"), qkey::fake_convert,
            Value(Map{{"conv", Value(Map{{"dtype", Value("float16")}, {"scale", Value(List{})}})}}));
  const QuantTab before = f16;
  cal_bias(*ir, node_of(*ir, "conv"), f16);
  EXPECT_EQ(f16, before);

  // Float data leaves the bias as it is; that check comes before the one of the weight's dtype.
  QuantTab float_pair = conv_tab("float16", "float16");
  const QuantTab float_before = float_pair;
  EXPECT_EQ(error_of([&] { cal_bias(*ir, node_of(*ir, "conv"), float_pair); }), "<no error>");
  EXPECT_EQ(float_pair, float_before);
  QuantTab bad_w = conv_tab("int8", "float16");
  // Making the bias float32 as well shows that its dtype does not bypass the check of the weight:
  // integer data with a float weight is an error.
  set_text(bad_w.at("b"), qkey::dtype, "float32");
  EXPECT_EQ(error_of([&] { cal_bias(*ir, node_of(*ir, "conv"), bad_w); }), "Invalid w_par['dtype'] = float16 for w!");

  // MatMul has no bias input, so the call leaves the table as it is, even though `y`, its operand,
  // has no record.
  QuantTab mm = conv_tab("int8");
  const QuantTab mm_before = mm;
  cal_bias(*ir, node_of(*ir, "mm"), mm);
  EXPECT_EQ(mm, mm_before);
}

TEST(CalBias, GemmRoles) {
  // Whichever of A and B is constant plays the weight and the other one the data. The flags choose
  // the four combinations; C, the bias, is constant in each.
  auto graph = [](bool a_const, bool b_const) {
    test::ModelBuilder m;
    if (a_const)
      m.init("A", floats({1, 2, 3, 4, 5, 6}, {2, 3}), false);
    else
      m.input("A", {2, 3});
    if (b_const)
      m.init("B", floats({1, 2, 3, 4, 5, 6}, {3, 2}), false);
    else
      m.input("B", {3, 2});
    return m.init("C", floats({0.5f, 0.5f}), false)
        .node("Gemm", {"A", "B", "C"}, {"Y"}, "gemm")
        .output("Y", {2, 2})
        .ir();
  };
  auto tab = [] {
    QuantTab t;
    t.insert_or_assign("A", rec("A", "int8", {-1}, {1}, {0.1}));
    t.insert_or_assign("B", rec("B", "int8", {-1}, {1}, {0.2}));
    t.insert_or_assign("C", rec("C", "int32", {-1}, {1}, {1e-9}, "sym"));
    return t;
  };
  auto swapped = graph(true, false);
  QuantTab t = tab();
  set_text(t.at("B"), qkey::dtype, "int16");  // B is the data: qscale 2^(16-8)
  cal_bias(*swapped, node_of(*swapped, "gemm"), t);
  // A is the weight with scale 0.1 and B the data with scale 0.2. The factor 256 appears here for
  // wide data, as it does for a wide weight in the Conv test.
  EXPECT_DOUBLE_EQ(get_reals(t.at("C"), qkey::scale)[0], 0.1 * 256 * 0.2);
  // With both operands computed there is no weight to take a scale from, and the table is left
  // alone. With both constant, below, the roles cannot be told apart and the call raises an error.
  auto computed = graph(false, false);
  QuantTab u = tab();
  cal_bias(*computed, node_of(*computed, "gemm"), u);
  EXPECT_EQ(u, tab());
  auto both = graph(true, true);
  QuantTab v = tab();
  EXPECT_EQ(error_of([&] { cal_bias(*both, node_of(*both, "gemm"), v); }), "The input A/B of 'Gemm' are both const!");
}

std::unique_ptr<IRGraph> recurrent_graph(const std::string& op, const std::string& direction, int n_inputs) {
  // D counts directions and G gates, 3 for a GRU and 4 for an LSTM. They set the first two
  // dimensions of W and R, and B holds 2 * G * H values per direction.
  const int64_t H = 1, D = direction == "bidirectional" ? 2 : 1, G = op == "GRU" ? 3 : 4;
  std::vector<std::string> in = {"X", "W", "R", "B", "", "h0"};
  // Five inputs cut the list before `h0` and leave the node without an initial state; six keep it.
  // The graph input for it is declared further down under the same condition.
  in.resize(static_cast<size_t>(n_inputs));
  test::ModelBuilder m;
  m.input("X", {1, 1, 2})
      .init("W", floats(std::vector<float>(D * G * H * 2, 0.1f), {D, G * H, 2}), false)
      .init("R", floats(std::vector<float>(D * G * H * H, 0.1f), {D, G * H, H}), false)
      .init("B", floats(std::vector<float>(D * 2 * G * H, 0.1f), {D, 2 * G * H}), false);
  if (n_inputs > 5) m.input("h0", {D, 1, H});
  return m.node(op, in, {"Y"}, "rnn", {attr("hidden_size", H), attr("direction", direction.c_str())})
      .output("Y", {1, D, 1, H})
      .ir();
}

TEST(CalBias, Recurrent) {
  // Bidirectional per-channel LSTM: W part then R part, per direction.
  auto ir = recurrent_graph("LSTM", "bidirectional", 5);
  QuantTab t;
  t.insert_or_assign("X", rec("X", "int8", {-1}, {1}, {0.5}));
  // Eight scales, one per row: two directions of four gates with a hidden size of 1. The bias has
  // sixteen, since each direction holds a W part and an R part.
  t.insert_or_assign("W", rec("W", "int8", Doubles(8, -1), Doubles(8, 1), {1, 2, 3, 4, 5, 6, 7, 8}, "sym", "channel"));
  t.insert_or_assign(
      "R", rec("R", "int8", Doubles(8, -1), Doubles(8, 1), {10, 20, 30, 40, 50, 60, 70, 80}, "sym", "channel"));
  t.insert_or_assign("B", rec("B", "int32", Doubles(16, -1), Doubles(16, 1), Doubles(16, 1e-12), "sym", "channel"));
  cal_bias(*ir, node_of(*ir, "rnn"), t);
  const double hs = _cal_scale_zp_min_max(-1, 1, "int8", "sym").scale;  // the default hidden range
  Doubles want;
  // The W part pairs with the data scale 0.5 and the R part with the hidden scale. Direction 0
  // gives 0.5, 1, 1.5, 2 and then 10 to 40 times `hs`; direction 1 goes on with 2.5 to 4 and then
  // 50 to 80 times `hs`. Listing both W parts first would mix up the directions.
  for (int d = 0; d < 2; ++d) {
    for (int j = 0; j < 4; ++j) want.push_back((d * 4 + j + 1) * 0.5);
    for (int j = 0; j < 4; ++j) want.push_back((d * 4 + j + 1) * 10.0 * hs);
  }
  EXPECT_EQ(get_reals(t.at("B"), qkey::scale), want);
  EXPECT_EQ(get_ints(t.at("B"), qkey::zero_point), std::vector<int64_t>(16, 0));

  // Per-tensor bidirectional GRU: two entries, W part then R part; input 5 sets the hidden scale.
  auto gru = recurrent_graph("GRU", "bidirectional", 6);
  QuantTab g;
  g.insert_or_assign("X", rec("X", "int8", {-1}, {1}, {0.5}));
  g.insert_or_assign("W", rec("W", "int8", {-1}, {1}, {0.25}));
  g.insert_or_assign("R", rec("R", "int8", {-1}, {1}, {0.125}));
  g.insert_or_assign("B", rec("B", "int32", {-1, -1}, {1, 1}, {1e-12, 1e-12}, "sym"));
  // The state has a range but no scale, so the hidden scale has to be worked out from [-2, 2]. The
  // default range of [-1, 1] would give a scale half as large.
  g.insert_or_assign("h0", rec("h0", "int8", {-2}, {2}, {}, "sym"));
  cal_bias(*gru, node_of(*gru, "rnn"), g);
  // Two directions still make just two entries, because per-tensor scales are shared by the
  // directions: 0.25 * 0.5 for the W part and 0.125 times the hidden scale for the R part.
  EXPECT_EQ(get_reals(g.at("B"), qkey::scale),
            (Doubles{0.25 * 0.5, 0.125 * _cal_scale_zp_min_max(-2, 2, "int8", "sym").scale}));
  EXPECT_EQ(get_ints(g.at("B"), qkey::zero_point), (std::vector<int64_t>{0, 0}));

  // int16 data with an int8 weight gives a step factor of 256. A Conv or Gemm bias takes it into
  // its scale, but a recurrent bias refuses it. The message speaks of LSTM for this GRU too.
  QuantTab bad = g;
  set_text(bad.at("X"), qkey::dtype, "int16");
  EXPECT_EQ(error_of([&] { cal_bias(*gru, node_of(*gru, "rnn"), bad); }), "Not support qscale = 256.0 for LSTM bias!");
  QuantTab mixed = g;
  // W is now per channel while R and B are still per tensor, so their scale lists could not be
  // laid side by side in one bias record.
  set_text(mixed.at("W"), qkey::qmethod, "channel");
  EXPECT_EQ(error_of([&] { cal_bias(*gru, node_of(*gru, "rnn"), mixed); }),
            "The 'qmethod' of W/R/B of 'rnn' is inconsistent!");
}

// ---- requantisation modes -------------------------------------------------------------

TEST(QuantMultiplier, Table) {
  struct Case {
    double value, m;
    int64_t shift;
  };
  // The value is about multiplier / 2^shift: 0.9 * 2^15 = 29491.2 gives 29491 with shift 15.
  // 0.99999 rounds to 32768, which a signed 16-bit number cannot hold, so it is halved to 16384
  // with shift 14. The negative twin keeps -32768, which does fit. For 32767.6 the same halving
  // leads to a shift of -1.
  for (const Case& c :
       {Case{0, 0, 0}, Case{1.0, 16384, 14}, Case{0.5, 16384, 15}, Case{0.9, 29491, 15}, Case{3.0, 24576, 13},
        Case{0.99999, 16384, 14}, Case{-1.0, -16384, 14}, Case{-0.99999, -32768, 15}, Case{32767.6, 16384, -1}}) {
    SCOPED_TRACE(c.value);
    const QuantMultiplier q = _quant_multiplier(c.value, 16);
    EXPECT_EQ(q.multiplier, c.m);
    EXPECT_EQ(q.shift, c.shift);
  }
  // A value too large for 16 bits, an infinity and a NaN raise an error instead of giving a pair
  // that cannot stand for them.
  for (double bad : {40000.0, double(INFINITY), double(NAN)})
    EXPECT_NE(error_of([&] { _quant_multiplier(bad, 16); }), "<no error>") << bad;
}

// Puts the shape, mean and std of one graph input under inputs_meta['attrs'], keyed by the input's
// name. That entry is where _add_qmode looks for them.
QuantParam param_for(const std::string& input, Value shape, Doubles mean, Doubles std) {
  QuantParam p;
  Map attrs;
  attrs.insert_or_assign(
      input, Value(Map{{"shape", std::move(shape)}, {"mean", Value(real_list(mean))}, {"std", Value(real_list(std))}}));
  p.inputs_meta.insert_or_assign("attrs", Value(attrs));
  return p;
}

Value dims(std::vector<int64_t> d) { return Value(int_list(d)); }

TEST(QMode, FuseMeanStd) {
  auto ir = conv_graph();
  // Each run starts from a table with `x` alone and returns its record by value, since the table
  // ends with the lambda.
  auto run = [&](const char* dtype, Value shape, Doubles mean, Doubles std, double s, int64_t z) {
    QuantTab t;
    QuantRecord x = rec("x", dtype, {-1}, {1}, {s});
    set_ints(x, qkey::zero_point, {z});
    t.insert_or_assign("x", x);
    _add_qmode(*ir, t, param_for("x", std::move(shape), std::move(mean), std::move(std)));
    return t.at("x");
  };
  // The graph declares `x` with one channel, but the shape in the attributes has three, and three
  // multipliers come out: the channel count is taken from the attributes. Each multiplier is that
  // of 1 / (1 * 1) = 1, which is 16384 with shift 14.
  const QuantRecord a = run("int8", dims({1, 3, 4, 4}), {0, 0, 0}, {1, 1, 1}, 1.0, 0);
  EXPECT_EQ(get_text(a, qkey::qmode), "fuse_mean_std");
  EXPECT_EQ(get_reals(a, qkey::qmode_multipliers), (Doubles{16384, 16384, 16384}));
  EXPECT_EQ(get_ints(a, qkey::qmode_shifts), (std::vector<int64_t>{14, 14, 14}));
  EXPECT_EQ(get_reals(a, qkey::qmode_offsets), (Doubles{0, 0, 0}));
  // With a zero point of 0 the offset is -127.5 / (127.5 * 1/127.5) = -127.5, a tie, which goes to
  // the even neighbour -128.
  const QuantRecord b = run("int8", dims({1, 3, 4, 4}), {127.5}, {127.5}, 1 / 127.5, 0);
  EXPECT_EQ(get_reals(b, qkey::qmode_offsets), Doubles{-128});  // -127.5 to even
  // Eight channels are too many for this mode, and a float16 input has no integer codes to fold
  // the mean and std into. Both end without a mode and without an error.
  EXPECT_FALSE(has_key(run("int8", dims({1, 8, 4, 4}), {0}, {1}, 1.0, 0), qkey::qmode));
  EXPECT_FALSE(has_key(run("float16", dims({1, 3, 4, 4}), {0}, {1}, 1.0, 0), qkey::qmode));
  EXPECT_TRUE(has_key(run("int8", dims({7}), {0}, {1}, 1.0, 0), qkey::qmode));  // one entry: one channel
  EXPECT_EQ(error_of([&] {
              run("int8", dims({1, 3}), {0}, {0}, 1.0, 0);
            }),
            "Can not fold mean/std into 'x': std[0] x scale is 0!");
  // 1 / (1e-6 * 1) is a million, which no 16-bit multiplier can express, so the error of the
  // multiplier comes through instead of a wrong mode.
  EXPECT_NE(error_of([&] {
              run("int8", dims({1, 3}), {0}, {1e-6}, 1.0, 0);
            }).find("out of the 16-bit range"),
            std::string::npos);
  QuantTab no_attrs;
  // The record is float16, which would get no mode anyway, so the error shows that the entry is
  // looked up before the dtype is considered.
  no_attrs.insert_or_assign("x", rec("x", "float16"));
  EXPECT_EQ(error_of([&] { _add_qmode(*ir, no_attrs, param_for("other", dims({1}), {0}, {1})); }),
            "inputs_meta['attrs'] has no entry of the input 'x'");
}

TEST(QMode, ReplaceAndSymmetric) {
  auto ir = test::ModelBuilder()
                .input("x", {1, 2, 4, 4})
                .input("x2", {1, 2, 4, 4})
                .init("w", floats(std::vector<float>(4, 0.1f), {2, 2, 1, 1}), false)
                .init("w2", floats(std::vector<float>(4, 0.1f), {2, 2, 1, 1}), false)
                .init("k", floats(std::vector<float>(16, 0.1f), {4, 4}), false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("Relu", {"c"}, {"r"}, "relu")
                .node("Conv", {"x2", "w2"}, {"c2"}, "conv2")
                .node("Add", {"r", "c2"}, {"s"}, "add")
                .node("MatMul", {"s", "s"}, {"mm"}, "mm")
                .node("MatMul", {"mm", "k"}, {"mk"}, "mk")
                .output("mk", {1, 2, 4, 4})
                .ir();
  QuantTab t;
  for (const char* n : {"c", "r", "c2", "s", "mm", "k"}) t.insert_or_assign(n, rec(n, "int8"));
  // `c2` is a Conv output like `c`, and the dtype set here is what keeps it without a mode.
  set_text(t.at("c2"), qkey::dtype, "int32");
  // Leftovers of an earlier computation: a mode that no longer applies to `x` and the node it
  // belonged to. With eight channels in the attributes `x` gets no new mode, so what remains of
  // these keys is the work of the reset alone.
  QuantRecord old = rec("x", "int8");
  set_text(old, qkey::qmode_op_name, "gone");
  set_text(old, qkey::qmode, "symmetric");
  t.insert_or_assign("x", old);
  QuantParam p = param_for("x", dims({1, 8, 4, 4}), {0}, {1});
  Map& attrs = p.inputs_meta.at("attrs").as_map();
  // This entry has neither mean nor std, and `x2` has no record in the table; the call goes
  // through all the same.
  attrs.insert_or_assign("x2", Value(Map{{"shape", dims({1, 8, 4, 4})}}));
  _add_qmode(*ir, t, p);
  EXPECT_EQ(get_text(t.at("c"), qkey::qmode), "replace");
  EXPECT_EQ(get_text(t.at("c"), qkey::qmode_dtype), "float32");
  EXPECT_FALSE(has_key(t.at("c2"), qkey::qmode));  // int32 stays
  // Both operands of `mm` are computed, so `s` gets the mode together with the name of the MatMul
  // that asks for it. `k` is a constant operand of `mk` and gets none.
  EXPECT_EQ(get_text(t.at("s"), qkey::qmode), "symmetric");
  EXPECT_EQ(get_text(t.at("s"), qkey::qmode_op_name), "mm");
  EXPECT_FALSE(has_key(t.at("k"), qkey::qmode));  // constant second operand
  EXPECT_FALSE(has_key(t.at("x"), qkey::qmode));
  EXPECT_EQ(get_text(t.at("x"), qkey::qmode_op_name), "gone");  // not among the reset keys

  // With these two settings no mode is assigned, and the ones `c` and `s` received in the call
  // before have to be gone, so the reset runs first in this case too.
  ir->qat = true;
  ir->opt_level = 2;
  _add_qmode(*ir, t, p);
  for (const auto& [name, par] : t) EXPECT_FALSE(has_key(par, qkey::qmode)) << name;
}

// Conv -> HardSwish -> BatchNormalization runs as one operation: the affine takes the
// activation's unrounded value, so neither the Conv's nor the HardSwish's output is rounded.
// A HardSwish read by a second node keeps its codes.
TEST(QMode, AffineAfterHardSwish) {
  // A mean of 0 and a variance of 1 leave the BatchNormalization as a plain scale and offset per
  // channel. The default opset is replaced by 14, the first with a HardSwish operator.
  const Array one = floats({1, 1}, {2}), zero = floats({0, 0}, {2});
  auto ir = test::ModelBuilder(14)
                .input("x", {1, 2, 4, 4})
                .init("w", floats(std::vector<float>(4, 0.1f), {2, 2, 1, 1}), false)
                .init("a", floats({0.5f, 0.5f}, {2}), false)
                .init("b", floats({0.1f, 0.1f}, {2}), false)
                .init("m", zero, false)
                .init("v", one, false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("HardSwish", {"c"}, {"h"}, "hswish")
                .node("BatchNormalization", {"h", "a", "b", "m", "v"}, {"y"}, "affine")
                .node("GlobalAveragePool", {"y"}, {"p"}, "pool")
                .node("HardSwish", {"p"}, {"h2"}, "hswish2")
                .node("BatchNormalization", {"h2", "a", "b", "m", "v"}, {"y2"}, "affine2")
                .node("Add", {"h2", "y2"}, {"z"}, "add")
                .output("z", {1, 2, 1, 1})
                .ir();
  QuantTab t;
  for (const char* n : {"x", "c", "h", "y", "p", "h2", "y2", "z"}) t.insert_or_assign(n, rec(n, "int8"));
  _add_qmode(*ir, t, param_for("x", dims({1, 8, 4, 4}), {0}, {1}));
  for (const char* n : {"c", "h"}) {
    EXPECT_EQ(get_text(t.at(n), qkey::qmode), "replace") << n;
    EXPECT_EQ(get_text(t.at(n), qkey::qmode_dtype), "float32") << n;
  }
  // `h2` is read by both `affine2` and the Add, and the Add needs its codes, so `h2` keeps its
  // rounding. The affine outputs `y` and `y2` are results of their own and get no mode either.
  for (const char* n : {"y", "p", "h2", "y2"}) EXPECT_FALSE(has_key(t.at(n), qkey::qmode)) << n;
}

// ---- the whole table ------------------------------------------------------------------

// An array of `shape` drawn from U(-0.5, 0.5) by `rng`.
Array uniform_array(std::mt19937& rng, const Shape& shape) {
  // The generator comes in by reference and moves on with each value, so with a fixed seed the
  // arrays depend on the order in which they are drawn.
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  Array a(DType::float32, shape);
  for (float& v : a.mutable_values<float>()) v = u(rng);
  return a;
}

// Conv -> Relu -> Conv -> Flatten -> Gemm with records as calibration leaves them.
TEST(ComputeParam, ConvReluConvGemm) {
  std::mt19937 rng(9);
  auto rand = [&](const Shape& shape) { return uniform_array(rng, shape); };
  const Array w1 = rand({4, 3, 3, 3}), b1 = rand({4}), w2 = rand({4, 4, 1, 1}), b2 = rand({4}), w3 = rand({64, 5}),
              b3 = rand({5});
  auto ir = test::ModelBuilder()
                .input("x", {1, 3, 4, 4})
                .init("w1", w1, false)
                .init("b1", b1, false)
                .init("w2", w2, false)
                .init("b2", b2, false)
                .init("w3", w3, false)
                .init("b3", b3, false)
                .init("shape", Array::from_vector(std::vector<int64_t>{1, 64}), false)
                .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
                .node("Relu", {"c1"}, {"r1"}, "relu")
                .node("Conv", {"r1", "w2", "b2"}, {"c2"}, "conv2")
                .node("Reshape", {"c2", "shape"}, {"f"}, "flat")
                .node("Gemm", {"f", "w3", "b3"}, {"y"}, "gemm")
                .output("y", {1, 5})
                .ir();
  // Per-channel ranges along each weight's output channels.
  auto channel_range = [](const Array& w, int64_t channels, bool columns) {
    // The start values lie far outside the data, so the first element of a channel replaces both.
    // For `w1`, {4, 3, 3, 3}, a channel is a run of 27 values and element 30 belongs to channel 1.
    // For `w3`, {64, 5}, the outputs of the Gemm are the columns and element 7 belongs to column
    // 2.
    Doubles mn(static_cast<size_t>(channels), 1e9), mx(static_cast<size_t>(channels), -1e9);
    const int64_t inner = w.size() / channels;
    for (int64_t i = 0; i < w.size(); ++i) {
      const auto c = static_cast<size_t>(columns ? i % channels : i / inner);
      mn[c] = std::min(mn[c], double(w.at<float>(i)));
      mx[c] = std::max(mx[c], double(w.at<float>(i)));
    }
    return std::make_pair(mn, mx);
  };
  QuantTab t;
  t.insert_or_assign("x", rec("x", "int8", {-1.0}, {1.0}));
  for (const char* a : {"c1", "r1", "c2", "f", "y"}) t.insert_or_assign(a, rec(a, "int8", {-2.0}, {3.0}));
  for (const auto& [name, w, n, cols] :
       {std::tuple{"w1", w1, 4, false}, std::tuple{"w2", w2, 4, false}, std::tuple{"w3", w3, 5, true}}) {
    auto [mn, mx] = channel_range(w, n, cols);
    t.insert_or_assign(name, rec(name, "int8", mn, mx, {}, "asym", "channel"));
  }
  // Each bias value is a channel of its own with minimum and maximum equal to it, so 0.3 enters as
  // [0.3, 0.3]. The computation has to widen such a range to take in zero, which the loop further
  // down checks.
  for (const auto& [name, b] : {std::pair{"b1", b1}, std::pair{"b2", b2}, std::pair{"b3", b3}}) {
    Doubles v;
    for (float x : b.to_vector<float>()) v.push_back(x);
    t.insert_or_assign(name, rec(name, "int8", v, v, {}, "asym", "channel"));
  }
  const QuantParam p = param_for("x", dims({1, 3, 4, 4}), {0.5, 0.5, 0.5}, {0.25, 0.25, 0.25});
  // The table is filled in place and the returned reference is the same object, so callers may use
  // either.
  QuantTab& result = compute_param(*ir, t, p);
  EXPECT_EQ(&result, &t);

  // What must hold for each computed record: one scale and one zero point per range entry, a range
  // that contains zero, and a zero point within the limits of the dtype. Zero must be in the range
  // so that it has a code of its own.
  for (const auto& [name, par] : t) {
    SCOPED_TRACE(name);
    const std::string dtype = get_text(par, qkey::dtype);
    ASSERT_TRUE(is_quant_dtype(dtype));
    const Doubles mn = get_reals(par, qkey::min), mx = get_reals(par, qkey::max), s = get_reals(par, qkey::scale);
    const std::vector<int64_t> zp = get_ints(par, qkey::zero_point);
    ASSERT_EQ(s.size(), mn.size());
    ASSERT_EQ(zp.size(), mn.size());
    const auto [qmin, qmax] = get_dtype_min_max(dtype);
    for (size_t i = 0; i < mn.size(); ++i) {
      EXPECT_LE(mn[i], 0.0);
      EXPECT_GE(mx[i], 0.0);
      EXPECT_GE(zp[i], qmin);
      EXPECT_LE(zp[i], qmax);
      // An int32 record has a zero point of 0 whatever its qtype, and so has any record whose
      // qtype is not asym.
      if (dtype == "int32" || get_text(par, qkey::qtype) != "asym") {
        EXPECT_EQ(zp[i], 0);
      }
    }
  }
  for (const auto& [b, w, x] :
       {std::tuple{"b1", "w1", "x"}, std::tuple{"b2", "w2", "r1"}, std::tuple{"b3", "w3", "f"}}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(get_text(t.at(b), qkey::dtype), "int32");
    const Doubles bs = get_reals(t.at(b), qkey::scale), ws = get_reals(t.at(w), qkey::scale);
    const double xs = get_reals(t.at(x), qkey::scale)[0];
    ASSERT_EQ(bs.size(), ws.size());
    // Exact equality holds because the expected value multiplies in the same order, with 1.0 as
    // the step factor of int8 with int8. No power of two comes in: bias values are below 0.5, so
    // their own int32 steps are far finer than the products.
    for (size_t i = 0; i < bs.size(); ++i) EXPECT_EQ(bs[i], ws[i] * 1.0 * xs);
  }
  EXPECT_EQ(get_text(t.at("x"), qkey::qmode), "fuse_mean_std");
  EXPECT_EQ(get_text(t.at("c1"), qkey::qmode), "replace");

  // Computing again must change nothing. The bias scales are the ones at risk, since they are
  // compared with a saved scale, and a comparison with the latest one could raise them a second
  // time.
  const QuantTab once = t;
  compute_param(*ir, t, p);
  EXPECT_EQ(t, once);
}

TEST(ComputeParam, RecordsWithoutRanges) {
  auto ir =
      test::ModelBuilder().input("x", {1, 1, 4, 4}).node("Relu", {"x"}, {"y"}, "relu").output("y", {1, 1, 4, 4}).ir();
  QuantTab t;
  // Empty range lists are allowed: the dtype is still legalised from float16 to float32, and the
  // scale stays empty. `y` has no record here, which is accepted as well.
  QuantRecord x = rec("x", "float16", {}, {});
  t.insert_or_assign("x", x);
  compute_param(*ir, t, param_for("x", dims({1, 1, 4, 4}), {0}, {1}));
  EXPECT_EQ(get_text(t.at("x"), qkey::dtype), "float32");
  EXPECT_TRUE(get_reals(t.at("x"), qkey::scale).empty());
  QuantTab missing;
  QuantRecord y = rec("y", "float16");
  // A key that is absent is not the same as an empty list: this one is an error that names the
  // record and the key.
  erase_key(y, qkey::min);
  missing.insert_or_assign("y", y);
  EXPECT_EQ(error_of([&] { compute_param(*ir, missing, QuantParam{}); }), "quant_tab['y'] has no 'min'");
}

// ---- a part of the table ----------------------------------------------------------------

// A record as text, keys and values in order (repr tells 1 from 1.0, where == does not).
std::string text(const QuantRecord& par) {
  std::string out;
  for (const auto& [key, v] : par) out += " " + key + "=" + repr(v);
  return out;
}

TEST(ComputeParamGroups, EqualsTheWholeTable) {
  // x -> Conv1 -> Relu -> r1 -> Conv2 -> Add(c2, r1) -> s -> Relu -> t -> MatMul(t, s) -> m
  // -> Conv3 -> y, computed once; then a pass edits some records (their scales cleared, as
  // the proposal's marking leaves them). Their groups computed alone end as in the whole
  // table computed again, with the same warnings, and every other record is as it was.
  std::mt19937 rng(4);
  auto rand = [&](const Shape& shape) { return uniform_array(rng, shape); };
  const std::vector<int64_t> pads{1, 1, 1, 1};
  auto ir = test::ModelBuilder()
                .input("x", {1, 3, 4, 4})
                .init("w1", rand({4, 3, 3, 3}), false)
                .init("b1", rand({4}), false)
                .init("w2", rand({4, 4, 1, 1}), false)
                .init("b2", rand({4}), false)
                .init("w3", rand({2, 4, 1, 1}), false)
                .init("b3", rand({2}), false)
                .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", pads)})
                .node("Relu", {"c1"}, {"r1"}, "relu1")
                .node("Conv", {"r1", "w2", "b2"}, {"c2"}, "conv2")
                .node("Add", {"c2", "r1"}, {"s"}, "add")
                .node("Relu", {"s"}, {"t"}, "relu2")
                .node("MatMul", {"t", "s"}, {"m"}, "matmul")
                .node("Conv", {"m", "w3", "b3"}, {"y"}, "conv3")
                .output("y", {1, 2, 4, 4})
                .ir();
  QuantTab base;
  base.insert_or_assign("x", rec("x", "int8", {-1.0}, {1.0}));
  for (const char* a : {"c1", "r1", "c2", "s", "t", "m", "y"}) base.insert_or_assign(a, rec(a, "int8", {-2.0}, {3.0}));
  for (const char* w : {"w1", "w2", "w3"}) base.insert_or_assign(w, rec(w, "int8", {-0.5}, {0.5}));
  for (const char* b : {"b1", "b2", "b3"}) base.insert_or_assign(b, rec(b, "int8", {-0.5}, {0.5}));
  const QuantParam p = param_for("x", dims({1, 3, 4, 4}), {0.5, 0.5, 0.5}, {0.25, 0.25, 0.25});
  {
    // Computed again, as the proposal's tables are: a first computation adds keys (a mode's
    // node) that the next one keeps before the mode it sets again.
    const test::LogRecorder log(test::LogRecorder::kWarnings);
    // With no warning in either run, a warning that a case logs later comes from that case's edit.
    compute_param(*ir, base, p);
    compute_param(*ir, base, p);
    ASSERT_TRUE(log.warnings().empty());
  }
  // Built once from the table before any edit and used for every case, so the groups must fit the
  // edited tables too.
  const ParamLinks links(*ir, base);

  // These helpers return functions that capture their arguments by value and so may outlive the
  // call. The character pointers they keep refer to string literals.
  auto dtype = [](const char* d) { return [d](QuantRecord& r) { set_text(r, qkey::dtype, d); }; };
  auto range = [](double lo, double hi) {
    return [lo, hi](QuantRecord& r) {
      set_reals(r, qkey::min, {lo});
      set_reals(r, qkey::max, {hi});
    };
  };
  // Makes one reader, `node`, take the record in another dtype. The scale and zero point in the
  // entry start empty, like those of an edited record.
  auto entry = [](const char* node, const char* d) {
    return [node, d](QuantRecord& r) {
      set_value(r, qkey::fake_convert,
                Map{{node, Map{{std::string(qkey::dtype), d},
                               {std::string(qkey::scale), List{}},
                               {std::string(qkey::zero_point), List{}}}}});
    };
  };
  using Edit = std::function<void(QuantRecord&)>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Edit>> edits;
    std::vector<std::string> reach;    // the groups of the edited records
    std::vector<std::string> changed;  // records the computation changes besides the edited ones
    bool warns = false;
  };
  // In the case that warns, a range of 2e-9 over 255 steps times a weight step of 1/255 is about
  // 3e-14, while the bias's own step is about 1/2^32, or 2e-10. The product is finer, so it is
  // raised by a power of two and a message is logged. In the other cases the product stays above
  // the bias's own step.
  const std::vector<Case> cases = {
      {"a weight tied to its bias and data", {{"w1", dtype("int16")}}, {"x", "w1", "b1"}, {"b1"}},
      {"data read by a following conv and its fused pair", {{"r1", dtype("int16")}}, {"r1", "w2", "b2", "c2"}, {"b2"}},
      {"a conversion entry for one reader", {{"r1", entry("conv2", "int16")}}, {"r1", "w2", "b2", "c2"}, {"b2"}},
      {"a data range that makes the bias finer than its own",
       {{"r1", range(-1e-9, 1e-9)}},
       {"r1", "w2", "b2", "c2"},
       {"b2"},
       true},
      {"the operands of a product", {{"t", dtype("float16")}}, {"s", "t"}, {}},
      {"a record no other reads", {{"y", dtype("int16")}}, {"y"}, {}},
      {"two groups at once",
       {{"w3", dtype("int16")}, {"x", range(-2.0, 2.0)}},
       {"x", "w1", "b1", "m", "w3", "b3"},
       {"b1", "b3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantTab edited = base;
    std::vector<std::string> names;
    for (const auto& [name, edit] : c.edits) {
      QuantRecord& r = edited.at(name);
      edit(r);
      // An edit changes a dtype, a range or an entry, which makes the stored scale and zero point
      // stale, so both are emptied.
      set_reals(r, qkey::scale, {});
      set_ints(r, qkey::zero_point, {});
      names.push_back(name);
    }
    std::vector<std::string> reach = links.reach(names);
    std::vector<std::string> expected = c.reach;
    // Sorted on both sides because the order in which the names are returned does not matter here.
    std::sort(reach.begin(), reach.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reach, expected);

    QuantTab whole = edited;  // every scale cleared, as the marking clears them
    for (auto& [name, par] : whole) {
      set_reals(par, qkey::scale, {});
      set_ints(par, qkey::zero_point, {});
    }
    std::vector<std::string> whole_warnings, part_warnings;
    {
      // The recorder lives just for this one computation. Its removal takes away the handlers of
      // its level, and the next recorder uses the same level, so the two must not overlap.
      const test::LogRecorder log(test::LogRecorder::kWarnings);
      compute_param(*ir, whole, p);
      whole_warnings = log.warnings();
    }
    QuantTab part;
    // `part` receives copies of the reached records and is what the call fills in; the edited
    // table goes along beside it, with the scales of the unreached records still in place.
    for (const std::string& name : links.reach(names)) part.insert_or_assign(name, edited.at(name));
    {
      const test::LogRecorder log(test::LogRecorder::kWarnings);
      compute_param_groups(*ir, part, edited, p);
      part_warnings = log.warnings();
    }
    EXPECT_EQ(part_warnings, whole_warnings);
    EXPECT_EQ(!whole_warnings.empty(), c.warns);
    // Reached records must match the full computation text for text. For the others the full
    // computation must give back the base record, which shows that no record outside the groups
    // depended on the edit.
    for (const auto& [name, par] : whole) {
      const auto in_part = part.find(name);
      if (in_part != part.end()) {
        EXPECT_EQ(text(in_part->second), text(par)) << name;
      } else {
        EXPECT_EQ(text(base.at(name)), text(par)) << name;
      }
      const bool edited_here = std::any_of(names.begin(), names.end(), [&](const auto& e) { return e == name; });
      const bool changed = std::find(c.changed.begin(), c.changed.end(), name) != c.changed.end();
      // Edited records differ from the base through the edit itself, so they say nothing about
      // `changed`. For the rest the check works both ways: a listed record must differ and an
      // unlisted one must not.
      if (!edited_here) {
        EXPECT_EQ(text(base.at(name)) != text(par), changed) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vexa
