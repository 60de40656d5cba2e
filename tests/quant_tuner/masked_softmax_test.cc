// Additive attention masks in front of a softmax: the forms the exporters write (a constant
// mask, a mask made from an input, a scale after the sum, the fused attention and product),
// the tensors that must keep their ranges, a mask shared by two sums, and the warning.
#include <limits>

#include "../common/log_recorder.h"
#include "tuner_kit.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;

constexpr double kInf = std::numeric_limits<double>::infinity();

Array i64(std::vector<int64_t> v) { return Array::from_vector(v); }

enum class Mask { constant, bias, from_input };
enum class Scale { none, div8 };

// Where(Less(m, 0.5), fill, 0) into `out`: a pad mask made from the input m.
ModelBuilder& pad_mask(ModelBuilder& b, float fill, const std::string& out) {
  return b.init("half", floats({0.5f}), false)
      .init("fill", floats({fill}), false)
      .init("zero", floats({0.0f}), false)
      .node("Less", {"m", "half"}, {"pad"}, "less")
      .node("Where", {"pad", "fill", "zero"}, {out}, "where");
}

// Softmax(Reshape([Div(] Add(MatMul(x, w), mask) [, 8)])): the mask a constant [0, 0, -10000,
// 0] (or a bias of a few units), or Reshape(Where(Less(m, 0.5), fill, 0)) of an input m.
// `shared`: the sum is a graph output too.
std::unique_ptr<IRGraph> mask_graph(Mask mask, Scale scale = Scale::none, bool shared = false, float fill = -10000) {
  ModelBuilder b;
  b.input("x", {1, 4})
      .input("m", {1, 4})
      .init("w", floats(std::vector<float>(16, 0.5f), {4, 4}), false)
      .init("shape", i64({1, 4}), false)
      .init("eight", floats({8.0f}), false)
      .node("MatMul", {"x", "w"}, {"s"}, "mm");
  if (mask == Mask::from_input) {
    pad_mask(b, fill, "wm").node("Reshape", {"wm", "shape"}, {"mk"}, "mrs");
  } else {
    b.init("mk",
           floats(mask == Mask::bias ? std::vector<float>{-2, 1, 0.5f, 3} : std::vector<float>{0, 0, fill, 0}, {1, 4}),
           false)
        .node("Identity", {"m"}, {"unused"}, "id")
        .output("unused", {1, 4});
  }
  b.node("Add", {"s", "mk"}, {"a"}, "add");
  std::string top = "a";
  if (scale == Scale::div8) {
    b.node("Div", {"a", "eight"}, {"d"}, "div");
    top = "d";
  }
  b.node("Reshape", {top, "shape"}, {"r"}, "R").node("Softmax", {"r"}, {"o"}, "SM").output("o", {1, 4});
  if (shared) b.output("a", {1, 4});
  return b.ir();
}

TEST(MaskedSoftmax, AdditiveForms) {
  const Ranges plain = {{"s", {{-5}, {8}}}, {"a", {{-10005}, {8}}}, {"r", {{-10005}, {8}}}, {"o", {{0}, {1}}}};
  const Ranges computed = {{"s", {{-5}, {8}}},      {"m", {{0}, {1}}},      {"wm", {{-10000}, {0}}},
                           {"mk", {{-10000}, {0}}}, {"a", {{-10005}, {8}}}, {"r", {{-10005}, {8}}}};
  run_range_cases(
      {
          // Bound min(0, -5) - 10 = -15; the mask 8 further down, so that scores + mask <= -15.
          {"constant mask: the sum from -15, a record for the mask",
           [] { return mask_graph(Mask::constant); },
           plain,
           "SM",
           true,
           {{"mk", {{-23}, {0}}}, {"a", {{-15}, {8}}}, {"r", {{-15}, {8}}}}},
          // Softmax units: scores [-0.625, 1], bound -10.625; the sum's units 8 times that.
          {"a scale after the sum: the bound in the softmax's units",
           [] { return mask_graph(Mask::constant, Scale::div8); },
           {{"s", {{-5}, {8}}}, {"a", {{-10005}, {8}}}, {"d", {{-1250.625}, {1}}}, {"r", {{-1250.625}, {1}}}},
           "SM",
           true,
           {{"mk", {{-93}, {0}}}, {"a", {{-85}, {8}}}, {"d", {{-10.625}, {1}}}, {"r", {{-10.625}, {1}}}}},
          {"a mask made from an input: its Where and Reshape follow",
           [] { return mask_graph(Mask::from_input); },
           computed,
           "SM",
           true,
           {{"wm", {{-23}, {0}}}, {"mk", {{-23}, {0}}}, {"a", {{-15}, {8}}}, {"r", {{-15}, {8}}}}},
          {"-inf left by optimisation level 2 becomes finite",
           [] { return mask_graph(Mask::from_input, Scale::none, false, -kInf); },
           {{"s", {{-5}, {8}}}, {"wm", {{-kInf}, {0}}}, {"mk", {{-kInf}, {0}}}, {"a", {{-kInf}, {8}}}},
           "SM",
           true,
           {{"wm", {{-23}, {0}}}, {"mk", {{-23}, {0}}}, {"a", {{-15}, {8}}}}},
          {"positive scores: bound -10",
           [] { return mask_graph(Mask::constant); },
           {{"s", {{2}, {8}}}, {"a", {{-9998}, {8}}}},
           "SM",
           true,
           {{"mk", {{-18}, {0}}}, {"a", {{-10}, {8}}}}},
          {"a bias of a few units keeps every range",
           [] { return mask_graph(Mask::bias); },
           {{"s", {{-5}, {8}}}, {"a", {{-7}, {11}}}, {"r", {{-7}, {11}}}},
           "SM",
           false,
           {}},
          {"a fill no lower than the bound",
           [] { return mask_graph(Mask::constant, Scale::none, false, -12); },
           {{"s", {{-5}, {8}}}, {"a", {{-17}, {8}}}},
           "SM",
           false,
           {}},
          {"a sum that is a graph output keeps its range",
           [] { return mask_graph(Mask::constant, Scale::none, true); },
           plain,
           "SM",
           false,
           {}},
          {"scores without record",
           [] { return mask_graph(Mask::constant); },
           {{"a", {{-10005}, {8}}}},
           "SM",
           false,
           {}},
          {"a float sum is left alone",
           [] { return mask_graph(Mask::constant); },
           {{"s", {{-5}, {8}}}, {"a", {{}, {}, "float16"}}},
           "SM",
           false,
           {}},
          {"a forbidden sum keeps its record",
           [] { return mask_graph(Mask::constant); },
           plain,
           "SM",
           true,
           {{"mk", {{-23}, {0}}}, {"r", {{-15}, {8}}}},
           {"a"},
           {"a"}},
      },
      _p_adjust_where_softmax);
}

TEST(MaskedSoftmax, FillOfAKeepMaskTimesAConstant) {
  // (1 - keep) * finfo(float32).min: the factor's own range would overflow its codes.
  const auto ir = ModelBuilder()
                      .input("x", {1, 4})
                      .input("keep", {1, 4})
                      .init("w", floats(std::vector<float>(16, 0.5f), {4, 4}), false)
                      .init("one", floats({1.0f}), false)
                      .init("fmin", floats({std::numeric_limits<float>::lowest()}), false)
                      .node("MatMul", {"x", "w"}, {"s"}, "mm")
                      .node("Sub", {"one", "keep"}, {"pad"}, "sub")
                      .node("Mul", {"pad", "fmin"}, {"mk"}, "mul")
                      .node("Add", {"s", "mk"}, {"a"}, "add")
                      .node("Softmax", {"a"}, {"o"}, "SM")
                      .output("o", {1, 4})
                      .ir();
  const double fmin = std::numeric_limits<float>::lowest();
  QuantTab tab = tab_of({{"s", {{-5}, {8}}},
                         {"pad", {{0}, {1}}},
                         {"fmin", {{fmin}, {0}, "int16"}},
                         {"mk", {{fmin}, {0}}},
                         {"a", {{fmin}, {8}}}});
  Forbid forbid;
  EXPECT_TRUE(_p_adjust_where_softmax(*ir, node_of(*ir, "SM"), tab, forbid));
  expect_table(tab, {{"s", {{-5}, {8}}},
                     {"pad", {{0}, {1}}},
                     {"fmin", {{-23}, {0}, "int16"}},
                     {"mk", {{-23}, {0}}},
                     {"a", {{-15}, {8}}}});
  EXPECT_FALSE(_p_adjust_where_softmax(*ir, node_of(*ir, "SM"), tab, forbid));
}

// Two sums read one mask made from an input; their scores reach down to -5 and -20.
std::unique_ptr<IRGraph> shared_mask_graph() {
  ModelBuilder b;
  b.input("x", {1, 4})
      .input("m", {1, 4})
      .init("w", floats(std::vector<float>(16, 0.5f), {4, 4}), false)
      .init("shape", i64({1, 4}), false);
  pad_mask(b, -10000, "mk");
  for (const char* l : {"1", "2"}) {
    const std::string p(l);
    b.node("MatMul", {"x", "w"}, {"s" + p}, "mm" + p)
        .node("Add", {"s" + p, "mk"}, {"a" + p}, "add" + p)
        .node("Softmax", {"a" + p}, {"o" + p}, "SM" + p)
        .output("o" + p, {1, 4});
  }
  return b.ir();
}

TEST(MaskedSoftmax, ASharedMaskSettlesAtTheLowestBound) {
  const auto ir = shared_mask_graph();
  QuantTab tab = tab_of({{"s1", {{-5}, {8}}},
                         {"s2", {{-20}, {4}}},
                         {"mk", {{-10000}, {0}}},
                         {"a1", {{-10005}, {8}}},
                         {"a2", {{-10020}, {4}}},
                         {"o1", {{0}, {1}}},
                         {"o2", {{0}, {1}}}});
  LogRecorder log(LogRecorder::kWarnings);
  QuantOptimizer(*ir).run(tab);
  // -15 - 8 for the first sum, -30 - 4 for the second: the mask takes the lower.
  expect_table(tab, {{"s1", {{-5}, {8}}},
                     {"s2", {{-20}, {4}}},
                     {"mk", {{-34}, {0}}},
                     {"a1", {{-15}, {8}}},
                     {"a2", {{-30}, {4}}},
                     {"o1", {{0}, {1}}},
                     {"o2", {{0}, {1}}}});
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// uxSDPAttention(q, k, v, mask) with its scores and masked scores named; uxMatMul(a, b, mask)
// adding the mask to the product, then a softmax.
std::unique_ptr<IRGraph> fused_graph(bool sdpa) {
  install_op_extension_hooks();  // the graph types the ux operators through the registry
  ModelBuilder b(13);
  b.input("q", std::vector<int64_t>{1, 4, 1, 4}).init("mk", floats({0, 0, -10000, 0}, {1, 1, 1, 4}), false);
  if (sdpa)
    b.node("uxSDPAttention", {"q", "q", "q", "mk"}, {"o"}, "attn",
           {attr("scale", 0.5), attr("q_matmul", "qm"), attr("q_add", "qa"), attr("q_softmax", "qs")});
  else
    b.node("uxMatMul", {"q", "q", "mk"}, {"p"}, "umm", {attr("c_type", "add")})
        .node("uxSoftmaxV13", {"p"}, {"o"}, "SM", {attr("axis", int64_t{3})});
  return b.output("o", std::vector<int64_t>{1, 4, 1, 4}).ir();
}

TEST(MaskedSoftmax, FusedAttentionAndProduct) {
  {
    SCOPED_TRACE("uxSDPAttention: scores 0.5 * [-10, 16]");
    const auto ir = fused_graph(true);
    QuantTab tab = tab_of({{"qm", {{-10}, {16}}}, {"qa", {{-10005}, {8}}}});
    Forbid forbid;
    EXPECT_TRUE(_p_adjust_where_softmax(*ir, node_of(*ir, "attn"), tab, forbid));
    EXPECT_EQ(range_of(tab, "qa").min, Doubles{-15});
    EXPECT_EQ(range_of(tab, "mk").min, Doubles{-23});
  }
  {
    SCOPED_TRACE("uxMatMul: the product's range from the calibration");
    const auto ir = fused_graph(false);
    const ProductRanges products = {{"p", {-5.0, 8.0}}};
    for (const ProductRanges* given : {static_cast<const ProductRanges*>(nullptr), &products}) {
      QuantTab tab = tab_of({{"p", {{-10005}, {8}}}});
      Forbid forbid;
      forbid.product_ranges = given;
      EXPECT_EQ(_p_adjust_where_softmax(*ir, node_of(*ir, "SM"), tab, forbid), given != nullptr);
      EXPECT_EQ(range_of(tab, "p").min, Doubles{given ? -15.0 : -10005.0});
    }
  }
}

// The forms the libraries write, scores s = MatMul(x, w) of range [-5, 8], bound -15:
//   select_then_pad: Add(Where(causal, s, fill), (1 - keep) * fmin)  (GPT-2)
//   clamp:           Max(Add(s, Where(bool(1 - keep), fmin, 1 - keep) + causal), bound)  (Llama)
//   bias_plus_pad:   Add(s, bias + (1 - keep) * fmin)  (T5's position bias and padding)
//   mask_clamp:      Add(s, Max(causal + (1 - keep) * fmin, fmin))  (the fills' sum clamped back)
enum class Form { select_then_pad, clamp, bias_plus_pad, mask_clamp };

std::unique_ptr<IRGraph> form_graph(Form form, float clamp = std::numeric_limits<float>::lowest()) {
  const float fmin = std::numeric_limits<float>::lowest();
  ModelBuilder b;
  b.input("x", {1, 4})
      .input("keep", {1, 4})
      .init("w", floats(std::vector<float>(16, 0.5f), {4, 4}), false)
      .init("one", floats({1.0f}), false)
      .init("fmin", floats({fmin}), false)
      .node("MatMul", {"x", "w"}, {"s"}, "mm")
      .node("Sub", {"one", "keep"}, {"pad"}, "sub");
  std::string top = "a";
  if (form == Form::select_then_pad) {
    b.init("causal", Array::from_vector(std::vector<uint8_t>{1, 1, 0, 1}, {1, 4}).astype(DType::bool_), false)
        .init("fill", floats({fmin}), false)
        .node("Where", {"causal", "s", "fill"}, {"ws"}, "where")
        .node("Mul", {"pad", "fmin"}, {"mk"}, "mul")
        .node("Add", {"ws", "mk"}, {"a"}, "add");
  } else if (form == Form::clamp) {
    b.init("causal", floats({0, 0, -10000, 0}, {1, 4}), false)
        .init("bound", floats({clamp}), false)
        .node("Cast", {"pad"}, {"padb"}, "cast", {attr("to", int64_t{onnx::TensorProto::BOOL})})
        .node("Where", {"padb", "fmin", "pad"}, {"wm"}, "where")
        .node("Add", {"wm", "causal"}, {"mk"}, "madd")
        .node("Add", {"s", "mk"}, {"a"}, "add")
        .node("Max", {"a", "bound"}, {"c"}, "max");
    top = "c";
  } else if (form == Form::mask_clamp) {
    b.init("causal", floats({0, 0, -10000, 0}, {1, 4}), false)
        .init("low", floats({clamp}), false)
        .node("Mul", {"pad", "fmin"}, {"mp"}, "mul")
        .node("Add", {"causal", "mp"}, {"sum"}, "madd")
        .node("Max", {"sum", "low"}, {"mk"}, "max")
        .node("Add", {"s", "mk"}, {"a"}, "add");
  } else {
    b.init("bias", floats({-2, 1, 0.5f, 3}, {1, 4}), false)
        .node("Mul", {"pad", "fmin"}, {"mp"}, "mul")
        .node("Add", {"bias", "mp"}, {"mk"}, "madd")
        .node("Add", {"s", "mk"}, {"a"}, "add");
  }
  return b.node("Softmax", {top}, {"o"}, "SM").output("o", {1, 4}).ir();
}

TEST(MaskedSoftmax, MasksInSeriesAndBehindAClamp) {
  const double fmin = std::numeric_limits<float>::lowest();
  const Range fill16 = {{fmin}, {0}, "int16"};  // a fill constant's own record
  run_range_cases(
      {
          // The select's fill and the pad mask end at the bound: where [-15, 8], the mask 8
          // below it, the factor fmin with it.
          {"select, then a pad mask added",
           [] { return form_graph(Form::select_then_pad); },
           {{"s", {{-5}, {8}}},
            {"ws", {{fmin}, {8}}},
            {"keep", {{0}, {1}}},
            {"pad", {{0}, {1}}},
            {"fmin", fill16},
            {"mk", {{fmin}, {0}}},
            {"a", {{-kInf}, {8}}}},
           "SM",
           true,
           {{"ws", {{-15}, {8}}},
            {"fill", {{-15}, {-15}}},
            {"fmin", {{-23}, {0}, "int16"}},
            {"mk", {{-23}, {0}}},
            {"a", {{-15}, {8}}}}},
          // The clamp passes its input through; the mask's making holds 1 - keep in the
          // else branch, so it reaches 1; the causal constant has no record.
          {"a clamp far below the scores after the sum",
           [] { return form_graph(Form::clamp); },
           {{"s", {{-5}, {8}}},
            {"keep", {{0}, {1}}},
            {"pad", {{0}, {1}}},
            {"wm", {{fmin}, {0}}},
            {"mk", {{-kInf}, {0}}},
            {"a", {{-kInf}, {8}}},
            {"c", {{fmin}, {8}}},
            {"bound", fill16}},
           "SM",
           true,
           {{"wm", {{-23}, {1}}},
            {"mk", {{-23}, {1}}},
            {"a", {{-15}, {8}}},
            {"c", {{-15}, {8}}},
            {"bound", {{-15}, {0}, "int16"}}}},
          {"a clamp above the bound keeps every range",
           [] { return form_graph(Form::clamp, -5); },
           {{"s", {{-5}, {8}}},
            {"pad", {{0}, {1}}},
            {"mk", {{-10000}, {0}}},
            {"a", {{-10005}, {8}}},
            {"c", {{-5}, {8}}}},
           "SM",
           false,
           {}},
          // The clamp of the mask holds the mask's values above its constant: its input and
          // the constant take the mask's floor.
          {"a mask clamped back to the lowest float32",
           [] { return form_graph(Form::mask_clamp); },
           {{"s", {{-5}, {8}}},
            {"pad", {{0}, {1}}},
            {"mp", {{fmin}, {0}}},
            {"sum", {{-kInf}, {0}}},
            {"mk", {{fmin}, {0}}},
            {"a", {{fmin}, {8}}},
            {"low", fill16}},
           "SM",
           true,
           {{"mp", {{-23}, {0}}},
            {"sum", {{-23}, {0}}},
            {"mk", {{-23}, {0}}},
            {"a", {{-15}, {8}}},
            {"low", {{-23}, {0}, "int16"}}}},
          // The bias adds up to 3: the pad mask 3 further down than the sum asks; the bias
          // stays.
          {"a position bias plus a pad mask",
           [] { return form_graph(Form::bias_plus_pad); },
           {{"s", {{-5}, {8}}},
            {"pad", {{0}, {1}}},
            {"fmin", fill16},
            {"mp", {{fmin}, {0}}},
            {"mk", {{fmin}, {3}}},
            {"a", {{fmin}, {11}}}},
           "SM",
           true,
           {{"fmin", {{-26}, {0}, "int16"}}, {"mp", {{-26}, {0}}}, {"mk", {{-23}, {3}}}, {"a", {{-15}, {11}}}}},
      },
      _p_adjust_where_softmax);
}

TEST(MaskedSoftmax, APadMaskNoCalibrationSampleFilledHoldsItsFill) {
  // Calibrated on unpadded samples: keep was 1 throughout, 1 - keep and the masks 0.
  run_range_cases(
      {
          {"(1 - keep) * fmin behind a select",
           [] { return form_graph(Form::select_then_pad); },
           {{"s", {{-5}, {8}}},
            {"ws", {{-10000}, {8}}},
            {"keep", {{1}, {1}}},
            {"pad", {{0}, {0}}},
            {"mk", {{0}, {0}}},
            {"a", {{-10000}, {8}}}},
           "SM",
           true,
           {{"ws", {{-15}, {8}}},
            {"fill", {{-15}, {-15}}},
            {"keep", {{0}, {1}}},
            {"pad", {{0}, {1}}},
            {"mk", {{-23}, {0}}},
            {"a", {{-15}, {8}}}}},
          {"the condition of a select made from a compared input",
           [] { return mask_graph(Mask::from_input); },
           {{"s", {{-5}, {8}}}, {"m", {{1}, {1}}}, {"wm", {{0}, {0}}}, {"mk", {{0}, {0}}}, {"a", {{-5}, {8}}}},
           "SM",
           true,
           {{"m", {{0}, {1}}}, {"wm", {{-23}, {0}}}, {"mk", {{-23}, {0}}}, {"a", {{-15}, {8}}}}},
      },
      _p_adjust_where_softmax);
}

TEST(MaskedSoftmax, AMaskItsMakingDoesNotShowIsWarned) {
  // 1 - keep in integers, then float: what keep holds is not known, and the calibration saw
  // no padding.
  const auto ir = ModelBuilder()
                      .input("x", {1, 4})
                      .input("keep", {1, 4}, kI64)
                      .init("w", floats(std::vector<float>(16, 0.5f), {4, 4}), false)
                      .init("one", int64s({1}), false)
                      .init("fill", floats({-10000.0f}), false)
                      .node("MatMul", {"x", "w"}, {"s"}, "mm")
                      .node("Sub", {"one", "keep"}, {"pad"}, "sub")
                      .node("Cast", {"pad"}, {"padf"}, "cast", {attr("to", int64_t{onnx::TensorProto::FLOAT})})
                      .node("Mul", {"padf", "fill"}, {"mk"}, "mul")
                      .node("Add", {"s", "mk"}, {"a"}, "add")
                      .node("Softmax", {"a"}, {"o"}, "SM")
                      .output("o", {1, 4})
                      .ir();
  QuantTab tab = tab_of({{"s", {{-5}, {8}}}, {"padf", {{0}, {0}}}, {"mk", {{0}, {0}}}, {"a", {{-5}, {8}}}});
  LogRecorder log(LogRecorder::kWarnings);
  QuantOptimizer(*ir).run(tab);
  expect_table(tab, {{"s", {{-5}, {8}}}, {"padf", {{0}, {0}}}, {"mk", {{0}, {0}}}, {"a", {{-5}, {8}}}});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], testing::HasSubstr("The mask 'mk' added to the scores of Softmax 'SM' is made with a "
                                                 "fill of -10000.0 (the constant 'fill'), but no calibration sample "
                                                 "fills it"));
}

TEST(MaskedSoftmax, ARangeTheMaskStillSetsIsWarnedOnce) {
  const auto ir = mask_graph(Mask::constant, Scale::none, true);  // the sum is an output too
  QuantTab tab = tab_of({{"s", {{-5}, {8}}}, {"a", {{-10005}, {8}}}, {"r", {{-10005}, {8}}}});
  LogRecorder log(LogRecorder::kWarnings);
  QuantOptimizer(*ir).run(tab);
  QuantOptimizer(*ir).run(tab, false);  // quiet: no warning
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], testing::HasSubstr("The scores 'r' of Softmax 'SM' range over [-10005, 8]"));
  // The tensors the mask stretches and the softmax's output: the layers between in 16 bits.
  EXPECT_THAT(log.lines()[0], testing::HasSubstr("Set quantized_hybrid_level=1 in config, or give 'r', 'a' and 'o' "
                                                 "int16 (or float16) under custom_quantize_layers"));
}

}  // namespace
}  // namespace vexa
