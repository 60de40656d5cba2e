// Mean-variance, RMS and pixel normalisations written out as elementary operators, matched
// along the node list.
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

using Strs = std::vector<std::string>;

Array rand_f(Shape shape, uint64_t seed) { return test_common::seeded_array(DType::float32, shape, seed); }

// The uxNorm the rules made: its name, mode and input count.
std::function<void(const IRGraph&)> made_norm(std::string name, std::string mode, int n_inputs) {
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& norm = only(ir, "uxNorm");
    EXPECT_EQ(norm.name(), name);
    EXPECT_EQ(ir.get_attr_str(norm, "mode"), mode);
    EXPECT_EQ(norm.input_size(), n_inputs);
  };
}

// ---- mean-variance over axis 1 --------------------------------------------------------------

// x [2, 6, 5]: ReduceMean [1], Sub, Pow, ReduceMean [1], Add eps, Sqrt, Div, Mul scale, Add bias.
struct MeanVar {
  Array exponent = Array::scalar(2.0f);
  Ints axes0 = {1}, axes1 = {1};
  bool mean_minus_x = false, root_over_d = false, computed_scale = false, mean_reader = false;
  bool pow_reads_x = false;  // a scrambled link: the square of x, not of d
  Array eps = Array::scalar(1e-5f);
  // keepdims 0 with batch = channels: the dropped means broadcast along the channels.
  int64_t keepdims = 1;
  Ints x = {2, 6, 5};
  float offset = 0;  // not 0: the chain normalises x + offset
};

onnx::ModelProto mean_var(const MeanVar& c) {
  ModelBuilder b(13);
  const int64_t channels = c.x[1];
  b.input("x", c.x).init("e", c.exponent, false).init("eps", c.eps, false);
  b.init("scale", rand_f({channels, 1}, 3), false).init("bias", rand_f({channels, 1}, 4), false);
  if (c.computed_scale) b.node("Neg", {"scale"}, {"scale_n"}, "neg");
  const std::string x = c.offset != 0 ? "xo" : "x";
  if (c.offset != 0) b.init("offset", Array::scalar(c.offset), false).node("Add", {"x", "offset"}, {x}, "add_offset");
  const auto keep = attr("keepdims", c.keepdims);
  b.node("ReduceMean", {x}, {"m"}, "rm0", {attr("axes", c.axes0), keep})
      .node("Sub", c.mean_minus_x ? Strs{"m", x} : Strs{x, "m"}, {"d"}, "sub")
      .node("Pow", {c.pow_reads_x ? x : "d", "e"}, {"sq"}, "pow")
      .node("ReduceMean", {"sq"}, {"v"}, "rm1", {attr("axes", c.axes1), keep})
      .node("Add", {"eps", "v"}, {"ve"}, "add_eps")
      .node("Sqrt", {"ve"}, {"r"}, "sqrt")
      .node("Div", c.root_over_d ? Strs{"r", "d"} : Strs{"d", "r"}, {"n"}, "div");
  b.node("Mul", {c.computed_scale ? "scale_n" : "scale", "n"}, {"ns"}, "mul")
      .node("Add", {"ns", "bias"}, {"y"}, "add")
      .output("y");
  if (c.mean_reader) b.node("Neg", {"m"}, {"z"}, "other").output("z");
  return b.build();
}

// The layer-norm row, earlier in the table, takes this chain with its affine tail (the same
// values); the mean-variance row serves what it leaves, so these cases run it alone.
TEST(ReplaceMeanVarianceNorm, LayerNormRowFirst) {
  const RuleCase c[] = {{.name = "the layer-norm row takes the chain",
                         .model = mean_var({}),
                         .op_counts = {{"uxNorm", 1}},
                         .fired = {"replace_torch_layernorm"}}};
  run_rule_cases(c, rules::norm_rules());
  expect_before(rules::norm_rules().fuse, "replace_torch_layernorm", "replace_mean_variance_norm");
}

TEST(ReplaceMeanVarianceNorm, Cases) {
  const std::vector<std::string> row = {"replace_mean_variance_norm"};
  std::vector<RuleCase> cases = {
      {.name = "scale and bias over axis 1",
       .model = mean_var({}),
       .op_counts = {{"uxNorm", 1}, {"ReduceMean", 0}, {"Add", 0}},
       .fired = {"replace_mean_variance_norm"},
       .check = made_norm("rm0_2mvnorm", "mean_var", 3)},
      {.name = "an integer exponent and an epsilon of shape [1, 1, 1]",
       .model = mean_var({.exponent = Array::scalar<int64_t>(2), .eps = floats({1e-5f}, {1, 1, 1})}),
       .fired = {"replace_mean_variance_norm"}},
      {.name = "float16", .model = as_float16(mean_var({})), .fired = {"replace_mean_variance_norm"}},
      // float32 takes the path over one axis, which sums in double; float16 the general one.
      {.name = "a large mean and a small spread",
       .model = mean_var({.offset = 1000}),
       .fired = {"replace_mean_variance_norm"}},
      {.name = "float16, a large mean and a small spread",
       .model = as_float16(mean_var({.offset = 16})),
       .fired = {"replace_mean_variance_norm"}},
      {.name = "exponent 3",
       .model = mean_var({.exponent = Array::scalar(3.0f)}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"},
       .nan_equal = true},
      {.name = "means over axis 2",
       .model = mean_var({.axes0 = {2}, .axes1 = {2}}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"},
       .reason = "axis 1"},
      {.name = "axes [1] and [-2]",
       .model = mean_var({.axes1 = {-2}}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"}},
      {.name = "mean - x (the result negated)",
       .model = mean_var({.mean_minus_x = true}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"}},
      {.name = "root / d (the result inverted)",
       .model = mean_var({.root_over_d = true}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"}},
      {.name = "an epsilon of two elements",
       .model = mean_var({.eps = floats({1e-5f, 1e-5f}, {2, 1, 1})}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"}},
      {.name = "the mean read outside the window",
       .model = mean_var({.mean_reader = true}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"},
       .reason = "outside"},
      {.name = "a scrambled link: Pow(x, 2)",
       .model = mean_var({.pow_reads_x = true}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"}},
      {.name = "keepdims 0 with batch = channels: no normalisation over axis 1",
       .model = mean_var({.keepdims = 0, .x = {3, 3, 5}}),
       .fires = false,
       .rows = {"replace_mean_variance_norm"},
       .reason = "'rm0' drops its axes"},
  };
  for (RuleCase& c : cases) c.passes = row;
  run_rule_cases(cases, rules::norm_rules());
  // A computed scale gives the Mul a second producer: the row's window is never offered.
  expect_rule_declines(mean_var({.computed_scale = true}),
                       *row_of(rules::norm_rules().fuse, "replace_mean_variance_norm"),
                       {"rm0", "sub", "pow", "rm1", "add_eps", "sqrt", "div", "mul", "add"}, {.reason = "constant"});
}

// TensorFlow's form: y = x * f + (shift - m * f), f = scale / sqrt(var + eps); `order` is the
// op order of positions 8 to 10 ("xm-": x * f, m * f, Sub; "m-x": m * f, Sub, x * f).
struct TfMeanVar {
  std::string order = "xm-";
  bool mean_minus_x = false, centred_product = false, shift_second = false;
  Ints axes = {1};
  bool factor_reader = false;  // the factor read after the chain
  int64_t keepdims = 1;        // 0 with batch = channels: the means broadcast along the channels
  Ints x = {2, 6, 5};
};

onnx::ModelProto tf_mean_var(const TfMeanVar& c) {
  ModelBuilder b(13);
  const int64_t channels = c.x[1];
  b.input("x", c.x).init("eps", Array::scalar(1e-3f), false);
  b.init("scale", rand_f({channels, 1}, 5), false).init("shift", rand_f({channels, 1}, 6), false);
  const auto keep = attr("keepdims", c.keepdims);
  b.node("ReduceMean", {"x"}, {"m"}, "rm0", {attr("axes", c.axes), keep})
      .node("Sub", c.mean_minus_x ? Strs{"m", "x"} : Strs{"x", "m"}, {"d"}, "sub")
      .node("Mul", {"d", "d"}, {"sq"}, "sq")
      .node("ReduceMean", {"sq"}, {"v"}, "rm1", {attr("axes", c.axes), keep})
      .node("Add", {"v", "eps"}, {"ve"}, "add_eps")
      .node("Sqrt", {"ve"}, {"r"}, "sqrt")
      .node("Reciprocal", {"r"}, {"rr"}, "rec")
      .node("Mul", {"rr", "scale"}, {"f"}, "mul_f");
  for (char op : c.order) {
    if (op == 'x') b.node("Mul", {"x", "f"}, {"px"}, "px");
    if (op == 'm') b.node("Mul", {"f", c.centred_product ? "d" : "m"}, {"pm"}, "pm");
    if (op == '-') b.node("Sub", c.shift_second ? Strs{"pm", "shift"} : Strs{"shift", "pm"}, {"s"}, "shift");
  }
  b.node("Add", {"px", "s"}, {"y"}, "add").output("y");
  if (c.factor_reader) b.node("Add", {"f", "y"}, {"z"}, "other").output("z");
  return b.build();
}

TEST(ReplaceTfMeanVarianceNorm, Cases) {
  const RuleCase cases[] = {
      {.name = "x * f, m * f, Sub",
       .model = tf_mean_var({}),
       .op_counts = {{"uxNorm", 1}, {"Mul", 0}, {"Sub", 0}},
       .fired = {"replace_tf_mean_variance_norm"},
       .check = made_norm("rm0_2mvnorm", "mean_var", 3)},
      // The first row finds its nodes in this order as well, before the row laid out for it.
      {.name = "m * f, Sub, x * f",
       .model = tf_mean_var({.order = "m-x"}),
       .fired = {"replace_tf_mean_variance_norm"},
       .check = made_norm("rm0_2mvnorm", "mean_var", 3)},
      {.name = "mean - x in the square",
       .model = tf_mean_var({.mean_minus_x = true}),
       .fired = {"replace_tf_mean_variance_norm"}},
      // The float16 chain itself loses digits in x * f + (shift - m * f).
      {.name = "float16",
       .model = as_float16(tf_mean_var({})),
       .fired = {"replace_tf_mean_variance_norm"},
       .atol = 4e-3},
      {.name = "the shift subtracted from the product",
       .model = tf_mean_var({.shift_second = true}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm"}},
      {.name = "axes [-2]",
       .model = tf_mean_var({.axes = {-2}}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm"}},
      {.name = "a scrambled link: the factor times x - m, not m",
       .model = tf_mean_var({.order = "m-x", .centred_product = true}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm2"}},
      {.name = "a scrambled link, first order",
       .model = tf_mean_var({.centred_product = true}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm"}},
      {.name = "the factor read outside the window",
       .model = tf_mean_var({.factor_reader = true}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm"},
       .reason = "outside"},
      {.name = "the factor read outside the window, second order",
       .model = tf_mean_var({.order = "m-x", .factor_reader = true}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm2"},
       .reason = "outside"},
      {.name = "keepdims 0 with batch = channels",
       .model = tf_mean_var({.keepdims = 0, .x = {3, 3, 5}}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm"},
       .reason = "'rm0' drops its axes"},
      {.name = "keepdims 0 with batch = channels, second order",
       .model = tf_mean_var({.order = "m-x", .keepdims = 0, .x = {3, 3, 5}}),
       .fires = false,
       .rows = {"replace_tf_mean_variance_norm2"},
       .reason = "'rm0' drops its axes"},
  };
  run_rule_cases(cases, rules::norm_rules());
}

// The fuzzer's float16 model of the TensorFlow chain in the whole fuse stage: means over one
// element, so x - m is 0 and the Reciprocal of its root infinite. The product c (x - m),
// c < 0, is -0, which the mean of one element makes +0 (as numpy and PyTorch do) and the
// removal of that mean leaves -0: the infinity, and the Tanh's 1, change sign. Both are the
// outputs of the same values; the error model leaves an infinity the sign of a zero decides
// open (it held the two to bit equality).
TEST(ReplaceTfMeanVarianceNorm, AOneElementMeanInTheWholeStage) {
  const auto half = [](float v) { return Array::scalar(v).reshape({1}).astype(DType::float16); };
  ModelBuilder b(13);
  b.input("x", Ints{1}, DType::float16).init("c", half(-1.0f), false).init("scale", half(-1.484f), false);
  b.init("shift", half(1.414f), false);
  b.node("ReduceMean", {"x"}, {"m"}, "rm0", {attr("axes", Ints{-1}), attr("keepdims", int64_t{1})})
      .node("Sub", {"x", "m"}, {"d"}, "sub")
      .node("Mul", {"c", "d"}, {"sq"}, "sq")
      .node("ReduceMean", {"sq"}, {"v"}, "rm1", {attr("axes", Ints{-1}), attr("keepdims", int64_t{1})})
      .node("Add", {"v", "v"}, {"ve"}, "add_eps")
      .node("Sqrt", {"ve"}, {"r"}, "sqrt")
      .node("Reciprocal", {"r"}, {"rr"}, "rec")
      .node("Mul", {"rr", "scale"}, {"f"}, "mul_f")
      .node("Mul", {"f", "rr"}, {"px"}, "px")
      .node("Mul", {"px", "rr"}, {"pm"}, "pm")
      .node("Sub", {"shift", "pm"}, {"s"}, "shift")
      .node("Add", {"m", "s"}, {"y0"}, "add")
      .node("Tanh", {"y0"}, {"y"}, "tanh")
      .output("y", Ints{1}, DType::float16);
  const RuleCase c = {.name = "float16, means over one element",
                      .model = b.build_inferred(),
                      .rows = {"remove_invalid_reducemen", "convert_reciprocal_to_div"}};
  run_rule_cases(std::span(&c, 1), registry_rule_groups());
}

// ---- RMS over the last axis -----------------------------------------------------------------

// x [4, 4, 4] through a Neg (so that Mul(x, x) counts one producer), then form A
// (Pow 2, ReduceMean, Add, Sqrt, Div(1, root), Mul x, Mul weight) or B (Mul(x, x),
// ReduceMean, Add, Pow -0.5, Mul x).
struct Rms {
  bool form_b = false;
  Array exponent = Array::scalar(2.0f);
  Array numerator = Array::scalar(1.0f);
  Ints axes = {-1};
  int64_t keepdims = 1;
  bool sq_other = false, x_reader = false, weight_wide = false;
  bool skips_root = false;      // a scrambled link: the Div (A) or the Pow (B) reads the mean
  bool inverse_reader = false;  // A: the reciprocal read after the chain
};

onnx::ModelProto rms(const Rms& c) {
  ModelBuilder b(13);
  b.input("x0", Ints{4, 4, 4}).init("eps", Array::scalar(1e-6f), false).init("e", c.exponent, false);
  b.node("Neg", {"x0"}, {"x"}, "neg");
  if (!c.form_b) {
    b.init("one", c.numerator, false).init("w", rand_f(c.weight_wide ? Shape{3, 1, 1, 4} : Shape{4}, 7), false);
    b.node("Pow", {"x", "e"}, {"sq"}, "pow")
        .node("ReduceMean", {"sq"}, {"ms"}, "rm", {attr("axes", c.axes), attr("keepdims", c.keepdims)})
        .node("Add", {"ms", "eps"}, {"mse"}, "add")
        .node("Sqrt", {"mse"}, {"r"}, "sqrt")
        .node("Div", {"one", c.skips_root ? "ms" : "r"}, {"q"}, "div")
        .node("Mul", {"q", "x"}, {"xq"}, "mul0")
        .node("Mul", {"xq", "w"}, {"y"}, "mul1");
  } else {
    b.node("Mul", {"x", c.sq_other ? "x0" : "x"}, {"sq"}, "mul0")
        .node("ReduceMean", {"sq"}, {"ms"}, "rm", {attr("axes", c.axes), attr("keepdims", c.keepdims)})
        .node("Add", {"eps", "ms"}, {"mse"}, "add")
        .node("Pow", {c.skips_root ? "ms" : "mse", "e"}, {"q"}, "pow")
        .node("Mul", {"x", "q"}, {"y"}, "mul1");
  }
  b.output("y");
  if (c.x_reader) b.node("Neg", {"sq"}, {"z"}, "other").output("z");
  if (c.inverse_reader) b.node("Add", {"q", "y"}, {"z"}, "other").output("z");
  return b.build();
}

TEST(ReplaceRmsNorm, Cases) {
  const Rms b_form = {.form_b = true, .exponent = Array::scalar(-0.5f)};
  const RuleCase cases[] = {
      {.name = "form A with a weight",
       .model = rms({}),
       .op_counts = {{"uxNorm", 1}, {"Mul", 0}, {"Pow", 0}},
       .fired = {"replace_rms_norm"},
       .check = made_norm("rm_2rmsn", "rms", 2)},
      {.name = "form A, axis 2 written out and an integer exponent",
       .model = rms({.exponent = Array::scalar<int64_t>(2), .axes = {2}}),
       .fired = {"replace_rms_norm"}},
      {.name = "form A, float16", .model = as_float16(rms({})), .fired = {"replace_rms_norm"}},
      {.name = "form B",
       .model = rms(b_form),
       .op_counts = {{"uxNorm", 1}, {"Mul", 0}},
       .fired = {"replace_rms_norm2"},
       .check = made_norm("rm_2rmsn", "rms", 1)},
      {.name = "form B, float16", .model = as_float16(rms(b_form)), .fired = {"replace_rms_norm2"}},
      {.name = "exponent 2.0001",
       .model = rms({.exponent = Array::scalar(2.0001f)}),
       .fires = false,
       .rows = {"replace_rms_norm"},
       .nan_equal = true},
      {.name = "numerator 2",
       .model = rms({.numerator = Array::scalar(2.0f)}),
       .fires = false,
       .rows = {"replace_rms_norm"}},
      {.name = "axis 1",
       .model = rms({.axes = {1}}),
       .fires = false,
       .rows = {"replace_rms_norm"},
       .reason = "last axis"},
      {.name = "keepdims 0 (a broadcast that happens to fit)",
       .model = rms({.keepdims = 0}),
       .fires = false,
       .rows = {"replace_rms_norm"}},
      {.name = "a weight that widens the output",
       .model = rms({.weight_wide = true}),
       .fires = false,
       .rows = {"replace_rms_norm"},
       .reason = "broadcasts"},
      {.name = "form A, a scrambled link: the Div reads the mean",
       .model = rms({.skips_root = true}),
       .fires = false,
       .rows = {"replace_rms_norm"}},
      {.name = "form A, the reciprocal read outside",
       .model = rms({.inverse_reader = true}),
       .fires = false,
       .rows = {"replace_rms_norm"},
       .reason = "outside"},
      {.name = "form B, a scrambled link: the Pow reads the mean",
       .model = rms({.form_b = true, .exponent = Array::scalar(-0.5f), .skips_root = true}),
       .fires = false,
       .rows = {"replace_rms_norm2"}},
      {.name = "form B, exponent -1",
       .model = rms({.form_b = true, .exponent = Array::scalar(-1.0f)}),
       .fires = false,
       .rows = {"replace_rms_norm2"}},
      {.name = "form B, the square read outside",
       .model = rms({.form_b = true, .exponent = Array::scalar(-0.5f), .x_reader = true}),
       .fires = false,
       .rows = {"replace_rms_norm2"},
       .reason = "outside"},
  };
  run_rule_cases(cases, rules::norm_rules());
  // A square of two tensors: Mul(x, x0) has two producers, so the row's chain never matches.
  expect_rule_declines(rms({.form_b = true, .exponent = Array::scalar(-0.5f), .sq_other = true}),
                       *row_of(rules::norm_rules().fuse, "replace_rms_norm2"), {"mul0", "rm", "add", "pow", "mul1"});
}

// ---- pixel normalisation --------------------------------------------------------------------

// x [2, 3, 4, 5] / sqrt(ReduceSum(x^2 over `axes`, keepdims 0) + eps), the quotient reshaped
// back beside x (its shape `back`, computed from the axes when empty).
struct Pixel {
  Ints axes = {2, 3};
  Shape back;
  Array exponent = Array::scalar(2.0f);
  bool no_axes = false;
  Shape x = {2, 3, 4, 5};
  bool skips_root = false, norm_reader = false;  // the Div reads the sum; the norms read outside
};

onnx::ModelProto pixel(const Pixel& c) {
  ModelBuilder b(13);
  Shape back = c.back;
  if (back.empty() && !c.no_axes) {
    back = c.x;
    for (int64_t a : c.axes) back[static_cast<size_t>(a < 0 ? a + 4 : a)] = 1;
  }
  if (c.no_axes) back = c.x;  // noop_with_empty_axes: the sum is the square itself
  b.input("x", c.x).init("e", c.exponent, false).init("eps", Array::scalar(1e-6f), false);
  b.init("one", Array::scalar(1.0f), false).init("back", Array::from_vector(Ints(back)), false);
  std::vector<std::string> sum_in = {"sq"};
  if (!c.no_axes) {
    b.init("axes", Array::from_vector(c.axes), false);
    sum_in.push_back("axes");
  }
  b.node("Pow", {"x", "e"}, {"sq"}, "pow")
      .node("ReduceSum", sum_in, {"s"}, "rsum",
            {attr("keepdims", int64_t{0}), attr("noop_with_empty_axes", int64_t{c.no_axes ? 1 : 0})})
      .node("Add", {"s", "eps"}, {"se"}, "add")
      .node("Sqrt", {"se"}, {"r"}, "sqrt")
      .node("Div", {"one", c.skips_root ? "se" : "r"}, {"q"}, "div")
      .node("Reshape", {"q", "back"}, {"qb"}, "reshape")
      .node("Mul", {"qb", "x"}, {"y"}, "mul")
      .output("y");
  if (c.norm_reader) b.node("Add", {"qb", "y"}, {"z"}, "other").output("z");
  return b.build();
}

TEST(ReplacePixelNorm, Cases) {
  const RuleCase cases[] = {
      {.name = "axes [2, 3]",
       .model = pixel({}),
       .op_counts = {{"uxNorm", 1}, {"ReduceSum", 0}},
       .fired = {"replace_pixel_norm"},
       .check = made_norm("rsum_2pixeln", "pixel", 1)},
      {.name = "axes [3]", .model = pixel({.axes = {3}}), .fired = {"replace_pixel_norm"}},
      {.name = "axes [1, 2, 3], the quotient reshaped to [2, 1, 1, 1]",
       .model = pixel({.axes = {1, 2, 3}}),
       .fired = {"replace_pixel_norm"}},
      {.name = "float16", .model = as_float16(pixel({})), .fired = {"replace_pixel_norm"}},
      {.name = "axes [1]", .model = pixel({.axes = {1}}), .fires = false, .rows = {"replace_pixel_norm"}},
      {.name = "axes [3, 2]", .model = pixel({.axes = {3, 2}}), .fires = false, .rows = {"replace_pixel_norm"}},
      {.name = "axes [-1]", .model = pixel({.axes = {-1}}), .fires = false, .rows = {"replace_pixel_norm"}},
      {.name = "a scrambled link: the Div reads the sum",
       .model = pixel({.skips_root = true}),
       .fires = false,
       .rows = {"replace_pixel_norm"}},
      {.name = "the norms read outside",
       .model = pixel({.norm_reader = true}),
       .fires = false,
       .rows = {"replace_pixel_norm"},
       .reason = "outside"},
      {.name = "exponent 2.5",
       .model = pixel({.exponent = Array::scalar(2.5f)}),
       .fires = false,
       .rows = {"replace_pixel_norm"},
       .nan_equal = true},
      {.name = "no axes with noop_with_empty_axes",
       .model = pixel({.no_axes = true}),
       .fires = false,
       .rows = {"replace_pixel_norm"},
       .reason = "names no axes"},
      {.name = "the norms reshaped across the data (x [2, 4, 4, 4], sums [2, 4, 4] to [2, 1, 4, 4])",
       .model = pixel({.axes = {3}, .back = {2, 1, 4, 4}, .x = {2, 4, 4, 4}}),
       .fires = false,
       .rows = {"replace_pixel_norm"},
       .reason = "beside"},
  };
  run_rule_cases(cases, rules::norm_rules());
}

// The working layout the builder picks, as the rules hand it data of rank 2 and 4.
TEST(ReplacePixelNorm, Layout) {
  const auto perms = [](const IRGraph& ir) {
    std::vector<Ints> out;
    for (const onnx::NodeProto* tp : nodes_of(ir, "Transpose")) out.push_back(ir.get_attr_ints(*tp, "perm"));
    return out;
  };
  const RuleCase cases[] = {
      {.name = "x [2, 3, 4, 5] over [3]: Transpose [0, 3, 1, 2], Reshape to [2, 5, 1, 12]",
       .model = pixel({.axes = {3}}),
       .op_counts = {{"Transpose", 2}, {"Reshape", 2}},
       .fired = {"replace_pixel_norm"},
       .check =
           [&](const IRGraph& ir) {
             EXPECT_EQ(perms(ir), (std::vector<Ints>{{0, 3, 1, 2}, {0, 2, 3, 1}}));
           }},
      {.name = "x [2, 1, 4, 5] over [3]: no Reshapes",
       .model = pixel({.axes = {3}, .x = {2, 1, 4, 5}}),
       .op_counts = {{"Transpose", 2}, {"Reshape", 0}},
       .fired = {"replace_pixel_norm"}},
  };
  run_rule_cases(cases, rules::norm_rules());
}

}  // namespace
}  // namespace vexa
