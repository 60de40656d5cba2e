// Layer normalisation written out as elementary operators, and L2 normalisation as ReduceL2
// and Div.
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

// Builds small ONNX models and checks which rules of norm_rules() rewrite them. Two option structs
// describe a written-out normalisation, and decomposed() and l2norm() turn them into a model.
// Their defaults give a form that a rule is expected to rewrite, so a case names only where it
// departs from that. The case tables go to run_rule_cases with the whole norm table, and the last
// test also runs GraphOptimizer by hand to look at the node it leaves.
Array rand_f(Shape shape, uint64_t seed) { return test_common::seeded_array(DType::float32, shape, seed); }

// The written-out layer normalisation of x [2, 5, 8] over `axes`.
struct Decomposed {
  std::string square = "Pow";  // or "Mul"
  bool cast = false;
  bool square_reads_x = false;  // the square of x itself, the Cast of x - mean read by nothing
  // An Array rather than a number, so that a case can change the element type as well as the
  // value, as the int64 exponent 2 does.
  Array exponent = Array::scalar(2.0f);
  // With {1, 1, 1, 1}, v [2, 5, 1] plus eps becomes [1, 2, 5, 1], and the quotient [1, 2, 5, 8]
  // instead of [2, 5, 8].
  Shape eps_shape = {};             // eps of one element and this shape
  Ints axes0 = {-1}, axes1 = {-1};  // empty: every axis
  // Both bias flags act only together with scale, because the Add reads the scaled tensor.
  bool scale = false, bias = false, computed_bias = false;
  bool sub_reversed = false, mean_reader = false;
};

onnx::ModelProto decomposed(const Decomposed& c) {
  ModelBuilder b(13);
  b.input("x", Ints{2, 5, 8})
      .init("two", c.exponent)
      .init("eps", Array::from_vector(std::vector<float>{1e-5f}, c.eps_shape));
  const auto axes = [](const Ints& a) {
    // The attribute is left out, not written as an empty list: ReduceMean without axes reduces
    // them all.
    return a.empty() ? std::vector<onnx::AttributeProto>{} : std::vector{attr("axes", a)};
  };
  b.node("ReduceMean", {"x"}, {"mean"}, "rm0", axes(c.axes0));
  b.node("Sub", c.sub_reversed ? std::vector<std::string>{"mean", "x"} : std::vector<std::string>{"x", "mean"}, {"d"},
         "sub");
  std::string sq_in = "d";
  if (c.cast) {
    b.node("Cast", {"d"}, {"dc"}, "cast", {attr("to", int64_t{1})});
    sq_in = "dc";
  }
  // Must follow the Cast branch so that it overrides sq_in. With both flags set the Cast node is
  // still built, but its output dc has no reader.
  if (c.square_reads_x) sq_in = "x";
  if (c.square == "Pow")
    b.node("Pow", {sq_in, "two"}, {"sq"}, "pow");
  else
    b.node("Mul", {sq_in, sq_in}, {"sq"}, "sqmul");
  // keepdims is left at its default of 1, so for axis -1 v is [2, 5, 1] and the root broadcasts
  // against d. Div reads d even when the square reads the Cast.
  b.node("ReduceMean", {"sq"}, {"v"}, "rm1", axes(c.axes1))
      .node("Add", {"v", "eps"}, {"ve"}, "add_eps")
      .node("Sqrt", {"ve"}, {"r"}, "sqrt")
      .node("Div", {"d", "r"}, {"n"}, "div");
  std::string out = "n";
  if (c.scale) {
    b.init("gamma", rand_f({8}, 21)).node("Mul", {"n", "gamma"}, {"ns"}, "scale");
    out = "ns";
    if (c.bias || c.computed_bias) {
      std::string beta = "beta";
      b.init("beta", rand_f({8}, 22));
      // The Neg makes the bias a node output instead of a constant, so only the scale can be
      // absorbed and the Add has to remain.
      if (c.computed_bias) b.node("Neg", {"beta"}, {"beta_n"}, "neg"), beta = "beta_n";
      b.node("Add", {"ns", beta}, {"nb"}, "bias");
      out = "nb";
    }
  }
  b.node("Relu", {out}, {"y"}, "relu").output("y");
  // Gives the mean a second reader and makes it feed another graph output, so the first ReduceMean
  // cannot simply vanish with the chain.
  if (c.mean_reader) b.node("Neg", {"mean"}, {"z"}, "other").output("z");
  return b.build();
}

TEST(ReplaceTorchLayerNorm, Cases) {
  // The axes are compared as written: -1 and 2 name the same axis of the rank 3 input, yet that
  // mixed pair is expected to be left alone.
  const RuleCase cases[] = {
      {.name = "Pow 2, no affine tail",
       .model = decomposed({}),
       .op_counts = {{"uxNorm", 1}, {"ReduceMean", 0}, {"Div", 0}},
       .fired = {"replace_torch_layernorm"}},
      {.name = "an integer exponent",
       .model = decomposed({.exponent = Array::scalar<int64_t>(2)}),
       .fired = {"replace_torch_layernorm"}},
      {.name = "Mul squaring", .model = decomposed({.square = "Mul"}), .fired = {"replace_torch_layernorm3"}},
      {.name = "a Cast before the square", .model = decomposed({.cast = true}), .fired = {"replace_torch_layernorm2"}},
      {.name = "scale and bias absorbed",
       .model = decomposed({.scale = true, .bias = true}),
       .op_counts = {{"uxNorm", 1}, {"Mul", 0}, {"Add", 0}},
       .fired = {"replace_torch_layernorm"}},
      {.name = "a computed bias: the scale alone",
       .model = decomposed({.scale = true, .computed_bias = true}),
       .op_counts = {{"uxNorm", 1}, {"Mul", 0}, {"Add", 1}},
       .fired = {"replace_torch_layernorm"}},
      {.name = "axes [0, 1, 2] written out",
       .model = decomposed({.axes0 = {0, 1, 2}, .axes1 = {0, 1, 2}}),
       .rows = {"replace_torch_layernorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "no axes: every axis",
       .model = decomposed({.axes0 = {}, .axes1 = {}}),
       .rows = {"replace_torch_layernorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "axes [0, 2] with a scale over axis 2 alone",
       .model = decomposed({.axes0 = {0, 2}, .axes1 = {0, 2}, .scale = true}),
       .rows = {"replace_torch_layernorm"},
       .op_counts = {{"uxNorm", 1}, {"Mul", 0}}},
      {.name = "an eps of rank 4 that widens the result",
       .model = decomposed({.eps_shape = {1, 1, 1, 1}}),
       .fires = false,
       .rows = {"replace_torch_layernorm"},
       .reason = "has another shape than 'x'"},
      {.name = "exponent 3",
       .model = decomposed({.exponent = Array::scalar(3.0f)}),
       .fires = false,
       .rows = {"replace_torch_layernorm"},
       .nan_equal = true},  // the root of a negative cube: NaN through the Relu
      {.name = "axes [-1] and [2]",
       .model = decomposed({.axes1 = {2}}),
       .fires = false,
       .rows = {"replace_torch_layernorm"}},
      {.name = "the square reads x, not the Cast of x - mean",
       .model = decomposed({.cast = true, .square_reads_x = true}),
       .fires = false,
       .rows = {"replace_torch_layernorm2"}},
      {.name = "mean - x",
       .model = decomposed({.sub_reversed = true}),
       .fires = false,
       .rows = {"replace_torch_layernorm"}},
      {.name = "the mean read by another node",
       .model = decomposed({.mean_reader = true}),
       .fires = false,
       .rows = {"replace_torch_layernorm"}},
  };
  run_rule_cases(cases, rules::norm_rules());
}

// x [2, 3, 4, 5] / ReduceL2(x) [, with a Clip and an Expand between].
struct L2 {
  Ints axes = {1};
  int64_t keepdims = 1;
  bool clip = false;
  // The default upper bound is the top of the float32 range, so the default Clip only lifts norms
  // below 1e-12.
  float lo = 1e-12f, hi = 3.4028235e38f;
  bool norm_first = false;
};

onnx::ModelProto l2norm(const L2& c) {
  ModelBuilder b(13);
  b.input("x", Ints{2, 3, 4, 5});
  b.node("ReduceL2", {"x"}, {"l2"}, "l2", {attr("axes", c.axes), attr("keepdims", c.keepdims)});
  std::string norm = "l2";
  if (c.clip) {
    // These become inputs 1 and 2 of the Clip, the positions that the expected declines
    // "const:clip.1" and "const:clip.2" refer to.
    b.init("lo", Array::scalar(c.lo))
        .init("hi", Array::scalar(c.hi))
        .init("shape", Array::from_vector(Ints{2, 3, 4, 5}));
    // Expand repeats the clipped norm along the reduced axis, from [2, 1, 4, 5] to [2, 3, 4, 5]
    // for axis 1, so the Div sees two equal shapes.
    b.node("Clip", {"l2", "lo", "hi"}, {"cl"}, "clip").node("Expand", {"cl", "shape"}, {"ex"}, "expand");
    norm = "ex";
  }
  b.node("Div", c.norm_first ? std::vector<std::string>{norm, "x"} : std::vector<std::string>{"x", norm}, {"n"}, "div")
      .node("Relu", {"n"}, {"y"}, "relu")
      .output("y");
  return b.build();
}

// The written-out norms on float16 data: the new uxNorm's constants and the LpNormalization
// keep it.
TEST(RecogniseNorms, Float16) {
  const RuleCase cases[] = {
      {.name = "layer norm with scale and bias",
       .model = as_float16(decomposed({.scale = true, .bias = true})),
       .fired = {"replace_torch_layernorm"}},
      {.name = "L2 norm", .model = as_float16(l2norm({})), .fired = {"fuse_reducel2_div_to_lpnormalization2"}},
  };
  run_rule_cases(cases, rules::norm_rules());
}

TEST(ReduceL2DivToLpNorm, Cases) {
  QuantTab named;
  // The key is the name of the ReduceL2 node. The same default model fires in the first case, so
  // this entry alone must hold the rule back.
  named.insert_or_assign("l2", QuantRecord{});
  const RuleCase cases[] = {
      {.name = "axes [1]",
       .model = l2norm({}),
       .op_counts = {{"LpNormalization", 1}, {"ReduceL2", 0}, {"Div", 0}},
       .fired = {"fuse_reducel2_div_to_lpnormalization2"}},
      {.name = "axes [-1]",
       .model = l2norm({.axes = {-1}}),
       .rows = {"fuse_reducel2_div_to_lpnormalization2"},
       .op_counts = {{"LpNormalization", 1}}},
      {.name = "with Clip and Expand",
       .model = l2norm({.clip = true}),
       .op_counts = {{"LpNormalization", 1}, {"Clip", 0}, {"Expand", 0}},
       .fired = {"fuse_reducel2_div_to_lpnormalization"}},
      {.name = "keepdims 0 (a broadcast that happens to fit)",
       .model =
           [] {
             // Reducing axis 0 of [2, 3, 3] without keepdims leaves [3, 3], which still broadcasts
             // over x. l2norm() cannot show this: its x [2, 3, 4, 5] reduced over axis 1 would
             // leave [2, 4, 5], which does not fit.
             ModelBuilder b(13);
             b.input("x", Ints{2, 3, 3})
                 .node("ReduceL2", {"x"}, {"l2"}, "l2", {attr("axes", Ints{0}), attr("keepdims", int64_t{0})})
                 .node("Div", {"x", "l2"}, {"y"}, "div")
                 .output("y");
             return b.build();
           }(),
       .fires = false,
       .rows = {"fuse_reducel2_div_to_lpnormalization2"}},
      {.name = "two axes",
       .model = l2norm({.axes = {1, 2}}),
       .fires = false,
       .rows = {"fuse_reducel2_div_to_lpnormalization2"}},
      {.name = "the norm first",
       .model = l2norm({.norm_first = true}),
       .fires = false,
       .rows = {"fuse_reducel2_div_to_lpnormalization2"}},
      {.name = "a Clip from 1e-4",
       .model = l2norm({.clip = true, .lo = 1e-4f}),
       .fires = false,
       .rows = {"fuse_reducel2_div_to_lpnormalization"},
       .declines = "const:clip.1"},
      {.name = "a Clip from 0",
       .model = l2norm({.clip = true, .lo = 0}),
       .fires = false,
       .rows = {"fuse_reducel2_div_to_lpnormalization"},
       .declines = "const:clip.1"},
      {.name = "a Clip up to 1e9",
       .model = l2norm({.clip = true, .hi = 1e9f}),
       .fires = false,
       .rows = {"fuse_reducel2_div_to_lpnormalization"},
       .declines = "const:clip.2"},
      {.name = "a node named in the table",
       .model = l2norm({}),
       .fires = false,
       .rows = {"fuse_reducel2_div_to_lpnormalization2"},
       .quant_tab = named},
  };
  run_rule_cases(cases, rules::norm_rules());
  IRGraph ir(l2norm({.axes = {-1}}));
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = rules::norm_rules();
  opt.fuse_ops();
  // The fused node is expected first in the node list, ahead of the Relu.
  const onnx::NodeProto& lp = ir.node().Get(0);
  EXPECT_EQ(lp.name(), "l2_2lpnorm");
  // Axis -1 of a rank 4 input has to be stored counted from the front: -1 + 4 = 3.
  EXPECT_EQ(ir.get_attr_int(lp, "axis"), 3);
  EXPECT_EQ(ir.get_attr_int(lp, "p"), 2);
  // The new node takes over the output name of the Div, so the Relu that reads "n" needs no
  // change.
  EXPECT_EQ(lp.output(0), "n");
}

}  // namespace
}  // namespace vexa
