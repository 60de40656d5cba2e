// Clip bounds, negative infinities in constants and comparison constants.
#include <limits>

#include "../common/correct_fixture.h"
#include "../common/error_of.h"

namespace vexa {
namespace {

using namespace test;

// Runs the correction pass over one-node graphs and checks three repairs: Clip bounds that are
// absent, constants at or near negative infinity, and comparison constants of a smaller shape than
// the data. Small builders make the graph, run_step_cases or run_correct applies the pass, and the
// change lines, warnings and constants it leaves are compared with the expected ones. The fill
// tests vary optimisation level, float type and quantisation together, because these decide
// whether a fill is clamped, kept or refused.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFMax = std::numeric_limits<float>::max();

TEST(CorrectClip, MissingBoundsBecomeTypeLimits) {
  // lo and hi are initialisers in all cases, so a case chooses its bounds purely by the input
  // names it lists. They are floats, which is why the int8 case lists x alone.
  const auto clip = [](std::vector<std::string> ins, int32_t elem = kF) {
    ModelBuilder b;
    b.input("x", {{2, 3}}, elem).init("lo", Array::scalar<float>(-0.5f)).init("hi", Array::scalar<float>(0.5f));
    return graph_of(b.node("Clip", ins, {"y"}, "c1").output("y"));
  };
  run_step_cases({
      {"data input only",
       [&] { return clip({"x"}); },
       {"Clip (c1): correct c1_min'", "Clip (c1): correct c1_max'"},
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "c1")), (Names{"x", "c1_min", "c1_max"}));
         EXPECT_EQ(ir.get_const("c1_min")->ndim(), 0);
         // An absent minimum becomes the lowest finite float, not -inf. It also has to stay that
         // way: the same value in a Mul below is replaced by -10000, while the Clip bound keeps
         // it.
         EXPECT_EQ(const_floats(ir, "c1_min"), (Floats{-kFMax}));
         EXPECT_EQ(const_floats(ir, "c1_max"), (Floats{kFMax}));
       },
       0},
      {"empty minimum",
       [&] {
         // An empty name is how ONNX leaves out an optional input that has another one after it,
         // so it counts as a missing bound while hi keeps slot 2.
         return clip({"x", "", "hi"});
       },
       {"Clip (c1): correct c1_min'"},
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "c1")), (Names{"x", "c1_min", "hi"}));
       },
       0},
      {"missing maximum",
       [&] {
         return clip({"x", "lo"});
       },
       {"Clip (c1): correct c1_max'"},
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "c1")), (Names{"x", "lo", "c1_max"}));
       },
       0},
      {"both bounds given",
       [&] {
         return clip({"x", "lo", "hi"});
       },
       {},
       nullptr,
       0},
      {"int8 data",
       [&] { return clip({"x"}, onnx::TensorProto::INT8); },
       {"Clip (c1): correct c1_min'", "Clip (c1): correct c1_max'"},
       [](const IRGraph& ir) {
         // The new bounds take the element type of x. For int8 that gives -128 and 127; float
         // limits would make the Clip inputs disagree in type.
         EXPECT_EQ(ir.get_const("c1_min")->dtype(), DType::int8);
         EXPECT_EQ(const_ints(ir, "c1_min"), (Ints{-128}));
         EXPECT_EQ(const_ints(ir, "c1_max"), (Ints{127}));
       },
       0},
  });
}

// The text says -inf whatever the fill was: -1e9 in a float16 build and the lowest float32 give
// the same line.
std::string inf_line(const std::string& op) { return op + " (n): correct input const value from -inf to -10000"; }
// `float_build`: the float type of a float build that holds a corrected value as -inf (the
// build is refused below level 3, which is then no way out).
std::string inf_warning(const std::string& names, bool float16 = false, const std::string& float_build = "") {
  // Two independent choices: float16 selects the threshold that is quoted, float_build selects the
  // closing advice. names is inserted as it is, so the caller writes the brackets and quotes, as
  // in ['c'].
  return "For tensor " + names +
         (float16 ? ", the value smaller than -65504 (the lowest float16, the float_dtype of this build)"
                  : ", the value smaller than -3e+38") +
         " has been corrected to -10000." +
         (float_build.empty()
              ? " Set opt_level to 2 or lower to disable this correction (config(optimization_level=2))."
              : " This float build needs the correction: its " + float_build +
                    " (float_dtype) holds the value as -inf, which makes NaN.");
}

// `float_dtype`: the type of the build's unquantised layers (none: not known, as when
// optimize_onnx corrects a model); `quantised`: a quantised build.
std::unique_ptr<IRGraph> binary(const std::string& op, const Array& c, int64_t opt_level = 3,
                                std::optional<std::string> float_dtype = std::nullopt, bool quantised = false) {
  // cond is declared for all operators but read by Where alone. The constant is input 1 in both
  // layouts; for Where it is the value taken where cond is true.
  ModelBuilder b;
  b.input("x", {{4}}).input("cond", {{4}}, onnx::TensorProto::BOOL).init("c", c);
  if (op == "Where")
    b.node(op, {"cond", "c", "x"}, {"y"}, "n");
  else
    b.node(op, {"x", "c"}, {"y"}, "n");
  auto ir = graph_of(b.output("y"), IRGraphOptions{.settings = {.opt_level = opt_level}});
  ir->float_dtype = std::move(float_dtype);
  ir->do_quantization = quantised;
  return ir;
}

TEST(CorrectNegInf, ConstantsBelowTheThresholdAreClamped) {
  run_step_cases({
      {"Add with -inf among finite values",
       [] {
         return binary("Add", f32({1, -kInf, 2, -kInf}, {4}));
       },
       {inf_line("Add")},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_floats(ir, "c"), (Floats{1, -10000, 2, -10000}));
         EXPECT_EQ(ir.get_const("c")->dtype(), DType::float32);
       },
       -1,
       {inf_warning("['c']")}},
      {"the lowest float32 counts as -inf",
       [] {
         // The lowest float32, about -3.4028e38, is finite but lies below the -3e38 threshold, so
         // it is replaced as -inf would be.
         return binary("Mul", f32({-kFMax, 1, 1, 1}, {4}));
       },
       {inf_line("Mul")},
       [](const IRGraph& ir) { EXPECT_EQ(const_floats(ir, "c")[0], -10000); },
       -1,
       {inf_warning("['c']")}},
      {"-2e38 stays",
       [] {
         return binary("Add", f32({-2e38f, 0, 0, 0}, {4}));
       },
       {},
       nullptr,
       0},
      {"a NaN keeps the constant as it is",
       [] {
         // One NaN stops the correction of the whole constant, so the -inf next to it has to
         // survive.
         return binary("Add", f32({NAN, -kInf, 0, 0}, {4}));
       },
       {},
       [](const IRGraph& ir) { EXPECT_EQ(const_floats(ir, "c")[1], -kInf); },
       -1},
      {"below level 3 nothing changes",
       [] {
         return binary("Add", f32({-kInf, 0, 0, 0}, {4}), 2);
       },
       {},
       [](const IRGraph& ir) { EXPECT_EQ(const_floats(ir, "c")[0], -kInf); },
       -1},
      {"float16 -inf",
       [] {
         return binary("Add", f32({-kInf, 1, 0, 0}, {4}).astype(DType::float16));
       },
       {inf_line("Add")},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_floats(ir, "c"), (Floats{-10000, 1, 0, 0}));
       },
       -1,
       {inf_warning("['c']")}},
  });
  // Fills that float16 holds as -inf, in a build whose unquantised layers are float16.
  run_step_cases({
      {"float16 build: -1e9 and the lowest float32 become -10000",
       [] {
         // -1e9 and the lowest float32 are below -65504 and change, while -65504 itself is held
         // exactly and stays: the comparison is strict.
         return binary("Add", f32({-1e9f, -kFMax, -65504, 0}, {4}), 3, "float16");
       },
       {inf_line("Add")},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_floats(ir, "c"), (Floats{-10000, -10000, -65504, 0}));
       },
       -1,
       {inf_warning("['c']", true, "float16")}},
      {"float build in bfloat16: the lowest float32 becomes -10000, -inf alike",
       [] {
         // The warning keeps the -3e38 threshold, not the float16 one. The lowest float32 turns
         // into -inf in bfloat16, so level 2 would be refused and the warning must not offer it.
         return binary("Add", f32({-kFMax, -kInf, 0, 0}, {4}), 3, "bfloat16");
       },
       {inf_line("Add")},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_floats(ir, "c"), (Floats{-10000, -10000, 0, 0}));
       },
       -1,
       {inf_warning("['c']", false, "bfloat16")}},
      {"float build in bfloat16: -inf alone, which level 2 keeps",
       [] {
         // A true -inf is accepted at level 2, unlike a finite fill that turns into -inf, so this
         // warning may name the lower level as a way to switch the correction off.
         return binary("Add", f32({-kInf, 0, 0, 0}, {4}), 3, "bfloat16");
       },
       {inf_line("Add")},
       [](const IRGraph& ir) { EXPECT_EQ(const_floats(ir, "c")[0], -10000); },
       -1,
       {inf_warning("['c']")}},
      {"quantised float16 build alike",
       [] {
         // Quantisation alters the advice and not the clamp: -1e30 is beyond float16 and becomes
         // -10000, yet the warning offers level 2, which a quantised build accepts.
         return binary("Where", f32({-1e30f, 0, 0, 0}, {4}), 3, "float16", true);
       },
       {inf_line("Where")},
       [](const IRGraph& ir) { EXPECT_EQ(const_floats(ir, "c")[0], -10000); },
       -1,
       {inf_warning("['c']", true)}},
      {"bfloat16 holds -1e9",
       [] {
         return binary("Add", f32({-1e9f, 0, 0, 0}, {4}), 3, "bfloat16");
       },
       {},
       nullptr,
       0},
      {"a quantised build below level 3: its masks are integers",
       [] {
         return binary("Mul", f32({-1e9f, 0, 0, 0}, {4}), 2, "float16", true);
       },
       {},
       nullptr,
       0},
      {"a float build below level 3 keeps -inf, which float32 holds too",
       [] {
         return binary("Add", f32({-kInf, 0, 0, 0}, {4}), 2, "float16");
       },
       {},
       nullptr,
       -1},
  });
  // Below level 3 a float16 float build refuses a finite fill it cannot hold.
  for (const char* op : {"Add", "Mul", "Where"}) {
    SCOPED_TRACE(op);
    // The message advises level 3 alone, since the lowest float32 does not fit bfloat16 either and
    // another float type would not help.
    auto ir = binary(op, f32({1, -kFMax, 0, 0}, {4}), 2, "float16");
    EXPECT_EQ(error_of([&] { run_correct(*ir); }),
              std::string("The constant 'c' of ") + op +
                  " 'n' holds -3.4028234663852886e+38, below the lowest float16 (-65504): in this build's float16 "
                  "(float_dtype) it becomes -inf, and the outputs NaN. Set optimization_level=3, which corrects it "
                  "to -10000.");
  }
  // Which fills a float build below level 3 refuses, and which way out it names: bfloat16
  // where bfloat16 holds the fill. Hybrid step 1 (no do_quantization, integer activations)
  // is a quantised build.
  struct Refusal {
    const char* what;
    float fill;
    const char* float_dtype;
    // Unset differs from false: act_quant_dtype then decides, so int8 lets the lowest float32 pass
    // and fp16 gets it refused.
    std::optional<bool> quantised;
    const char* act_quant_dtype;
    std::string message;  // "<no error>": none
  };
  const std::string fmin_bf16 =
      "The constant 'c' of Mul 'n' holds -3.4028234663852886e+38, below the lowest bfloat16 "
      "(-3.3895313892515355e+38): in this build's bfloat16 (float_dtype) it becomes -inf, and the outputs NaN. Set "
      "optimization_level=3, which corrects it to -10000.";
  // The bfloat16 edge follows rounding, not a plain comparison with the lowest value -0x1.fep127.
  // One step there is 0x0.02p127: a third of it further down, -0x1.feaap127, rounds back to the
  // lowest value and passes, while half a step, -0x1.ffp127, is a tie that rounds to even, hence
  // to -inf, and is refused.
  for (const Refusal& r : std::vector<Refusal>{
           {"float16, -1e9: bfloat16 holds it", -1e9f, "float16", false, "fp16",
            "The constant 'c' of Mul 'n' holds -1000000000.0, below the lowest float16 (-65504): in this build's "
            "float16 (float_dtype) it becomes -inf, and the outputs NaN. Set optimization_level=3, which corrects it "
            "to -10000, or float_dtype='bfloat16'."},
           {"bfloat16, the lowest float32", -kFMax, "bfloat16", false, "fp16", fmin_bf16},
           {"bfloat16, a third of a step below the lowest bfloat16", -0x1.feaap127f, "bfloat16", false, "fp16",
            "<no error>"},
           {"bfloat16, half a step below its lowest", -0x1.ffp127f, "bfloat16", false, "fp16",
            "The constant 'c' of Mul 'n' holds -3.39617752923046e+38, below the lowest bfloat16 "
            "(-3.3895313892515355e+38): in this build's bfloat16 (float_dtype) it becomes -inf, and the outputs NaN. "
            "Set optimization_level=3, which corrects it to -10000."},
           {"bfloat16, -1e9", -1e9f, "bfloat16", false, "fp16", "<no error>"},
           {"hybrid step 1, integer activations", -kFMax, "float16", std::nullopt, "int8", "<no error>"},
           {"hybrid step 1, float16 activations", -kFMax, "bfloat16", std::nullopt, "fp16", fmin_bf16},
       }) {
    SCOPED_TRACE(r.what);
    auto ir = binary("Mul", f32({r.fill, 0, 0, 0}, {4}), 2, r.float_dtype);
    ir->do_quantization = r.quantised;
    ir->act_quant_dtype = r.act_quant_dtype;
    // error_of gives "<no error>" when the pass returns normally, so accepted and refused fills
    // share one comparison.
    EXPECT_EQ(error_of([&] { run_correct(*ir); }), r.message);
  }

  // Two constants of one Mul: two lines, one warning naming both in input order.
  auto ir = graph_of(ModelBuilder()
                         .init("mask_c", f32({-kInf, 0}, {2}))
                         .init("bias_c", f32({1, -kInf}, {2}))
                         .node("Mul", {"mask_c", "bias_c"}, {"y"}, "n")
                         .output("y"));
  const auto r = run_correct(*ir);
  EXPECT_EQ(r.results, (Names{inf_line("Mul"), inf_line("Mul")}));
  EXPECT_EQ(r.warnings, (Names{inf_warning("['mask_c', 'bias_c']")}));
}

TEST(CorrectCompare, ConstantsTakeTheFeatureShape) {
  const auto compare = [](const std::string& op, const Array& c, bool const_first, Shape feat) {
    ModelBuilder b;
    b.input("x", {{feat.begin(), feat.end()}}).init("c", c);
    return graph_of(
        b.node(op, const_first ? std::vector<std::string>{"c", "x"} : std::vector<std::string>{"x", "c"}, {"y"}, "n")
            .output("y"));
  };
  run_step_cases({
      {"scalar 0.5 against [1, 3, 4, 4]",
       [&] {
         return compare("Greater", Array::scalar<float>(0.5f), false, {1, 3, 4, 4});
       },
       {"Greater (n): broadcast const input to feature shape"},
       [](const IRGraph& ir) {
         EXPECT_EQ(ir.get_const("c")->shape(), (Shape{1, 3, 4, 4}));
         // 1 * 3 * 4 * 4 = 48 elements: the scalar is really written out, not just given a new
         // shape.
         EXPECT_EQ(const_floats(ir, "c"), Floats(48, 0.5f));
       },
       0},
      {"constant as input 0",
       [&] {
         return compare("Less", f32({0.1f, 0.2f, 0.3f}, {3}), true, {2, 3});
       },
       {"Less (n): broadcast const input to feature shape"},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_floats(ir, "c"), (Floats{0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f}));
       },
       0},
      {"already of the feature's shape",
       [&] {
         return compare("Equal", iota({2, 3}), false, {2, 3});
       },
       {},
       nullptr,
       0},
      {"shapes that do not broadcast",
       [&] {
         // 3 and 4 differ and neither is 1, so no broadcast exists; the pass must leave the node
         // alone instead of throwing.
         return compare("LessOrEqual", iota({3}), false, {2, 4});
       },
       {},
       nullptr,
       -1},
  });
  // With shape sets the constant is not changed.
  auto ir = compare("GreaterOrEqual", Array::scalar<float>(0.5f), false, {2, 2});
  // One set equal to the declared [2, 2] is enough to stop the broadcast. With shape sets the
  // feature may take several shapes, which one written-out constant could not fit.
  ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{int64_t{2}, int64_t{2}}}}});
  EXPECT_FALSE(run_correct(*ir).changed);
}

}  // namespace
}  // namespace vexa
