// The normalisation recognisers and conversions that no table lists, each as the one row of
// a test table with the op chain a table would give it.
#include <memory>
#include <numeric>

#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "support/array_math.h"
#include "vexa/rules/norm/norm_rules.h"
#include "vexa/rules/norm/variant_shapes.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

// Tests normalisation rules one at a time by putting each into a small rule table of its own.
// Option structs such as TorchLN, MeanVar or OwnNorm describe a model, a builder function beside
// each one writes it out node by node, and table() wraps the rule under test with the op chains it
// should match. run_rule_cases then runs the case lists against that table, often followed by a
// float16 twin of one model. Where the evaluator cannot run a model or the walk does not hand over
// a match, the rule is called directly with the node names. The rule keys, node names and op
// chains in the tables have to agree with what the builders emit.
Array rand_f(Shape shape, uint64_t seed) { return test_common::seeded_array(DType::float32, shape, seed); }
// Values away from 0 and 1, so that a scale is never all ones nor a shift all zeros.
Array affine_values(Shape shape, uint64_t seed) { return add(rand_f(std::move(shape), seed), Array::scalar(1.5f)); }

// Rows kept for the test tables: `ops` matched along the node list (n_pre given) or along
// single readers, with the rule's pattern where it has one.
struct Row {
  // Cases refer to this key in their `rows` list, so the two spellings must agree.
  std::string key;
  std::vector<std::string> ops;
  // One entry for each op. In the tables below an entry equals the number of distinct inputs that
  // are not constants: Sub(x, mean) has 2, Pow(d, two) has 1 and Mul(d, d) has 1.
  std::vector<int> n_pre = {};
  const rules::Pattern* pattern = nullptr;
};
RuleGroups table(const std::vector<Row>& rows, const RuleProc& proc) {
  // The view returned below holds a bare pointer to the rows, so the arrays must outlive this
  // call. Growth of the vector moves only the unique_ptrs, and the arrays that earlier views point
  // at stay in place.
  static std::vector<std::unique_ptr<RuleRow[]>> keep;
  // Allocated at its final size, since the view needs one contiguous block that never moves.
  keep.emplace_back(new RuleRow[rows.size()]);
  // Every row gets the same proc. A test lists several rows when one rule has to match more than
  // one op chain.
  for (size_t i = 0; i < rows.size(); ++i)
    keep.back()[i] = {
        .key = rows[i].key, .ops = rows[i].ops, .proc = proc, .pattern = rows[i].pattern, .n_pre_nodes = rows[i].n_pre};
  return {{}, RuleTableView(keep.back().get(), rows.size()), {}};
}

// Calls `proc` on the nodes named `names` as a row would and applies its patch: it fires and
// the outputs stay as the kit compares them (within `atol` and 1e-5 relative when given) on a
// seeded feed. For matches the engine's walk, over the sorted node list, does not hand over.
void expect_fires_directly(const onnx::ModelProto& model, const RuleProc& proc, const std::vector<std::string>& names,
                           std::optional<double> atol = std::nullopt) {
  // Comes before the graph is built and evaluated, because the models hold ux operators or gain
  // them from the rule.
  install_op_extension_hooks();
  IRGraph ir(model);
  // Runs the model before the rule touches it. Taken any later, it would compare the rewritten
  // graph with itself.
  const test_common::OutputsBefore before(ir, test_common::seeded_feed(ir, 0, {}), atol.has_value());
  QuantTab tab;
  // ASSERT leaves this helper at once when the rule declines, so an unpatched graph is never
  // compared and passed as kept.
  ASSERT_TRUE(apply_rule(ir, proc, names, tab));
  ir.rebuild();
  // The relative tolerance goes along only when the caller gives an absolute one. Without it both
  // stay empty and the kit's own comparison applies.
  before.expect_kept(ir, atol, atol ? std::optional<double>(1e-5) : std::nullopt);
}

// Changes the target and leaves the other options at their defaults.
IRGraphOptions on(NpuTarget target) {
  IRGraphOptions o;
  o.settings.npu_target = target;
  return o;
}

// The attribute `name` of the one node of type `op`.
Ints ints_of(const IRGraph& ir, const std::string& op, const std::string& name) {
  // Goes through only(), so the caller must expect exactly one node of that type; with two chains
  // in a model this helper does not fit.
  return ir.get_attr_ints(only(ir, op), name);
}

TEST(NormVariantShapes, ChannelBroadcastAndProduct) {
  struct Case {
    Shape feat, c, want;
  };
  // The result has one dimension fewer than the feature: the product of the constant's dimensions,
  // then ones. [3, 4] on a rank 4 feature gives 3 * 4 = 12 and so [12, 1, 1]. Features of rank 1
  // and 0 still give one dimension. The value count is not held against the channels: 32 values on
  // 64 channels give [32, 1, 1].
  const Case cases[] = {
      {{1, 64, 56, 56}, {64}, {64, 1, 1}},
      {{1, 64, 56, 56}, {1, 64, 1, 1}, {64, 1, 1}},
      {{1, 64, 56, 56}, {3, 4}, {12, 1, 1}},
      {{2, 8, 100}, {8}, {8, 1}},
      {{1, 2, 3, 4, 5}, {6}, {6, 1, 1, 1}},
      {{4, 16}, {16}, {16}},
      {{16}, {16}, {16}},
      {{}, {16}, {16}},
      {{1, 2, 3, 4}, {}, {1, 1, 1}},
      {{1, 2, 3, 4}, {0, 1}, {0, 1, 1}},
      {{1, 64, 8, 8}, {32}, {32, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(rules::get_broadcast_channel_shape(c.feat, c.c), c.want);
  EXPECT_EQ(rules::dims_product({7}), 7);
  EXPECT_EQ(rules::dims_product({2, 3, 4}), 24);
  EXPECT_EQ(rules::dims_product({5, 0, 3}), 0);
  // An empty list throws here, while the rank 0 constant in the table above still counts as one
  // value and gives [1, 1, 1].
  EXPECT_THROW(rules::dims_product({}), ValueError);
}

// ---- the torch layer normalisation --------------------------------------------------------

// ReduceMean, Sub, [Cast], Pow, ReduceMean, Add, Sqrt, Div [, Mul, Add] -> Relu.
struct TorchLN {
  Ints x = {2, 16, 64};
  // A separate axes1 lets a case give the variance other axes than the mean, which no longer
  // describes one normalisation.
  Ints axes = {2}, axes1 = {};  // axes1 empty: as axes
  bool cast = false;
  // FLOAT keeps the values of float32 data. INT32 would truncate the differences before they are
  // squared, so that Cast cannot be dropped.
  int64_t cast_to = onnx::TensorProto::FLOAT;
  float exponent = 2.0f;
  bool sub_reversed = false, div_reversed = false;
  std::optional<Shape> affine;  // scale and shift of this shape
  // Has an effect only together with affine.
  bool scale_ones = false;
  int chains = 1;  // chains reading x
};

onnx::ModelProto torch_ln(const TorchLN& c) {
  ModelBuilder b(13);
  b.input("x", c.x).init("two", Array::scalar(c.exponent)).init("eps", Array::scalar(1e-5f));
  if (c.affine) {
    // Only the scale turns into ones. The shift keeps its ordinary values, so the pair as a whole
    // still changes the data.
    b.init("gamma", c.scale_ones ? rules::filled(DType::float32, *c.affine, 1.0) : affine_values(*c.affine, 3));
    b.init("beta", affine_values(*c.affine, 4));
  }
  // The suffix keeps the node and tensor names of the chains apart, while x, the exponent, eps,
  // gamma and beta are shared. A rewrite of one chain must therefore leave the shared inputs
  // intact for the next.
  for (int k = 0; k < c.chains; ++k) {
    const std::string s = std::to_string(k);
    b.node("ReduceMean", {"x"}, {"mean" + s}, "rm0_" + s, {attr("axes", c.axes)});
    b.node("Sub", c.sub_reversed ? Names{"mean" + s, "x"} : Names{"x", "mean" + s}, {"d" + s}, "sub" + s);
    std::string sq = "d" + s;
    if (c.cast) {
      b.node("Cast", {sq}, {"dc" + s}, "cast" + s, {attr("to", c.cast_to)});
      sq = "dc" + s;
    }
    // Div reads d, not the Cast of it, so the Cast lies only on the path to the variance.
    b.node("Pow", {sq, "two"}, {"sq" + s}, "pow" + s)
        .node("ReduceMean", {"sq" + s}, {"v" + s}, "rm1_" + s, {attr("axes", c.axes1.empty() ? c.axes : c.axes1)})
        .node("Add", {"v" + s, "eps"}, {"ve" + s}, "add" + s)
        .node("Sqrt", {"ve" + s}, {"r" + s}, "sqrt" + s)
        .node("Div", c.div_reversed ? Names{"r" + s, "d" + s} : Names{"d" + s, "r" + s}, {"n" + s}, "div" + s);
    std::string out = "n" + s;
    if (c.affine) {
      // The scale and shift are applied to the normalised data in its original axis order, so
      // their shapes broadcast against x and not against a transposed form.
      b.node("Mul", {out, "gamma"}, {"ns" + s}, "scale" + s).node("Add", {"ns" + s, "beta"}, {"nb" + s}, "shift" + s);
      out = "nb" + s;
    }
    b.node("Relu", {out}, {"y" + s}, "relu" + s).output("y" + s);
  }
  return b.build();
}

// The Cast sits inside the chain, and an op chain has no optional entries, so the form with a Cast
// needs a row of its own. Both rows lead to the same rule.
RuleGroups torch_ln_rows() {
  return table({{"replace_torch_layernorm",
                 {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div"},
                 {1, 2, 1, 1, 1, 1, 2}},
                {"replace_torch_layernorm_cast",
                 {"ReduceMean", "Sub", "Cast", "Pow", "ReduceMean", "Add", "Sqrt", "Div"},
                 {1, 2, 1, 1, 1, 1, 1, 2}}},
               rules::_p_replace_torch_layernorm);
}

TEST(ReplaceTorchLayerNorm, Cases) {
  const std::string row = "replace_torch_layernorm";
  const auto affine_is = [](int64_t v) {
    // Captures v by value because the check runs long after affine_is has returned.
    return [v](const IRGraph& ir) { EXPECT_EQ(ir.get_attr_int(only(ir, "uxLayerNorm"), "elementwise_affine"), v); };
  };
  // Layer normalisation works on trailing axes, so axes [1, 2] of [2, 4, 6, 8] need a Transpose on
  // each side. The region then has 4 * 6 = 24 values. A scale [4, 6, 1] has one value for each of
  // them and can be absorbed, while [4, 1, 1] has only 4 and stays as a Mul.
  const RuleCase cases[] = {
      {.name = "trailing axis, no affine tail",
       .model = torch_ln({}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"ReduceMean", 0}, {"Transpose", 0}},
       .check = affine_is(0)},
      {.name = "a negative axis", .model = torch_ln({.axes = {-1}}), .rows = {row}, .op_counts = {{"uxLayerNorm", 1}}},
      {.name = "a Cast after the Sub",
       .model = torch_ln({.cast = true}),
       .rows = {"replace_torch_layernorm_cast"},
       .op_counts = {{"uxLayerNorm", 1}, {"Cast", 0}}},
      {.name = "scale and shift absorbed",
       .model = torch_ln({.affine = Shape{64}}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"Mul", 0}, {"Add", 0}},
       .check = affine_is(1)},
      {.name = "a scale of ones stays",
       .model = torch_ln({.affine = Shape{64}, .scale_ones = true}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"Mul", 1}, {"Add", 1}},
       .check = affine_is(0)},
      {.name = "a scale [1, 1, 64] stays",
       .model = torch_ln({.affine = Shape{1, 1, 64}}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"Mul", 1}}},
      {.name = "axes [1, 2] between Transposes",
       .model = torch_ln({.x = {2, 4, 6, 8}, .axes = {1, 2}}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"Transpose", 2}},
       .check =
           [](const IRGraph& ir) {
             // The extents appear in the order of the axes attribute: axis 1 has 4 and axis 2 has
             // 6.
             EXPECT_EQ(ints_of(ir, "uxLayerNorm", "normalized_shape"), (Ints{4, 6}));
           }},
      {.name = "axes [1, 2] with a scale and shift [4, 6, 1]",
       .model = torch_ln({.x = {2, 4, 6, 8}, .axes = {1, 2}, .affine = Shape{4, 6, 1}}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"Transpose", 2}, {"Mul", 0}, {"Add", 0}}},
      // The constants follow the transposed data, axis 2 before axis 1.
      {.name = "axes [2, 1] with a scale and shift [4, 6, 1]",
       .model = torch_ln({.x = {2, 4, 6, 8}, .axes = {2, 1}, .affine = Shape{4, 6, 1}}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"Mul", 0}},
       .check =
           [](const IRGraph& ir) {
             // With axes [2, 1] the order turns round to 6 then 4. The element count is still 24,
             // so a scale that was only reshaped would pass a shape check and yet multiply the
             // wrong elements; the comparison of outputs catches that.
             EXPECT_EQ(ints_of(ir, "uxLayerNorm", "normalized_shape"), (Ints{6, 4}));
           }},
      {.name = "a scale [4, 1, 1] of fewer values than normalised stays",
       .model = torch_ln({.x = {2, 4, 6, 8}, .axes = {1, 2}, .affine = Shape{4, 1, 1}}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 1}, {"Mul", 1}, {"Add", 1}}},
      {.name = "two chains on one input with Transposes",
       .model = torch_ln({.x = {2, 4, 6, 8}, .axes = {1, 2}, .chains = 2}),
       .rows = {row},
       .op_counts = {{"uxLayerNorm", 2}, {"Transpose", 4}}},
      {.name = "axis 1 of [8, 32]",
       .model = torch_ln({.x = {8, 32}, .axes = {1}}),
       .fires = false,
       .rows = {row},
       .reason = "axis 1"},
      {.name = "exponent 3",
       .model = torch_ln({.exponent = 3.0f}),
       .fires = false,
       .rows = {row},
       .nan_equal = true},  // the root of a negative cube: NaN through the Relu
      {.name = "axes [1, 2] and [2]",
       .model = torch_ln({.x = {2, 4, 6, 8}, .axes = {2}, .axes1 = {1, 2}}),
       .fires = false,
       .rows = {row},
       .reason = "not the same ones"},
      {.name = "mean - x", .model = torch_ln({.sub_reversed = true}), .fires = false, .rows = {row}},
      {.name = "root / d", .model = torch_ln({.div_reversed = true}), .fires = false, .rows = {row}},
  };
  run_rule_cases(cases, torch_ln_rows());
  // Repeats the reversed axes on float16 data, where the constants have to be both transposed and
  // kept in the type of the data.
  const RuleCase twin[] = {
      {.name = "float16, transposed constants",
       .model = as_float16(torch_ln({.x = {2, 4, 6, 8}, .axes = {2, 1}, .affine = Shape{4, 6, 1}})),
       .rows = {row},
       .op_counts = {{"Mul", 0}}}};
  run_rule_cases(twin, torch_ln_rows());
  // The evaluator cannot run the integer variance: the rule is called directly.
  expect_rule_declines(torch_ln({.cast = true, .cast_to = onnx::TensorProto::INT32}), rules::_p_replace_torch_layernorm,
                       {"rm0_0", "sub0", "cast0", "pow0", "rm1_0", "add0", "sqrt0", "div0"}, {.reason = "Cast"});
}

// ---- mean-variance normalisation over axis 1 ----------------------------------------------

// ReduceMean, Sub, [Cast], Pow, ReduceMean, Add, Sqrt, Div, Mul scale, Add bias -> Relu.
struct MeanVar {
  Ints x = {2, 8, 4, 4};
  Ints axes = {1}, axes1 = {};
  bool cast = false;
  float exponent = 2.0f;
  // The bias takes this shape too.
  Shape scale = {1, 8, 1, 1};
  bool scale_read_elsewhere = false;  // the scale constant also read by another node
  // Moves the mean far from 0 while the spread stays small. A variance computed as the mean of
  // squares minus the squared mean would lose it: near 1000 * 1000 = 1e6 neighbouring float32
  // values lie 0.0625 apart. The written-out chain squares the differences and keeps the digits.
  float offset = 0;                   // not 0: the chain normalises x + offset
};

onnx::ModelProto mean_var(const MeanVar& c) {
  ModelBuilder b(13);
  b.input("x", c.x).init("two", Array::scalar(c.exponent)).init("eps", Array::scalar(1e-5f));
  b.init("gamma", affine_values(c.scale, 5)).init("beta", affine_values(c.scale, 6));
  // The chain reads this name throughout, so with an offset both the ReduceMean and the Sub see
  // the shifted tensor, not x.
  const std::string x = c.offset != 0 ? "xo" : "x";
  if (c.offset != 0) b.init("offset", Array::scalar(c.offset), false).node("Add", {"x", "offset"}, {x}, "add_offset");
  b.node("ReduceMean", {x}, {"mean"}, "rm0", {attr("axes", c.axes)}).node("Sub", {x, "mean"}, {"d"}, "sub");
  std::string sq = "d";
  // The comma keeps both steps under the one if: the node is added and the square is redirected to
  // its output.
  if (c.cast) b.node("Cast", {"d"}, {"dc"}, "cast", {attr("to", int64_t{onnx::TensorProto::FLOAT})}), sq = "dc";
  b.node("Pow", {sq, "two"}, {"sq"}, "pow")
      .node("ReduceMean", {"sq"}, {"v"}, "rm1", {attr("axes", c.axes1.empty() ? c.axes : c.axes1)})
      .node("Add", {"v", "eps"}, {"ve"}, "add_eps")
      .node("Sqrt", {"ve"}, {"r"}, "sqrt")
      .node("Div", {"d", "r"}, {"n"}, "div")
      .node("Mul", {"n", "gamma"}, {"ns"}, "mul")
      .node("Add", {"ns", "beta"}, {"nb"}, "add")
      .node("Relu", {"nb"}, {"y"}, "relu")
      .output("y");
  // Exposes gamma itself through a second output. If the rule reshaped the shared constant in
  // place from [1, 8, 1, 1] to [8, 1, 1], this output would change its shape.
  if (c.scale_read_elsewhere) b.node("Neg", {"gamma"}, {"g"}, "other").output("g");
  return b.build();
}

// The trailing Mul and Add belong to both op chains, so a normalisation without scale and bias
// does not match here.
RuleGroups mean_var_rows() {
  return table({{"replace_mean_variance_norm",
                 {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"},
                 {1, 2, 1, 1, 1, 1, 2, 1, 1}},
                {"replace_mean_variance_norm_cast",
                 {"ReduceMean", "Sub", "Cast", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"},
                 {1, 2, 1, 1, 1, 1, 1, 2, 1, 1}}},
               rules::_p_replace_mean_variance_norm);
}

// The scale and bias of the one uxMeanVarianceNormalization have `shape`.
std::function<void(const IRGraph&)> mvn_consts(Shape shape) {
  return [shape](const IRGraph& ir) {
    const onnx::NodeProto& n = only(ir, "uxMeanVarianceNormalization");
    // Inputs 1 and 2 must be constants of the expected shape. For a scale [1, 8, 1, 1] that is [8,
    // 1, 1], without the batch dimension.
    EXPECT_EQ(ir.get_const(n.input(1))->shape(), shape);
    EXPECT_EQ(ir.get_const(n.input(2))->shape(), shape);
  };
}

TEST(ReplaceMeanVarianceNorm, Cases) {
  const std::string row = "replace_mean_variance_norm";
  // In the case with scale [8], x is [2, 8, 4, 8], so axis 1 and the last axis both have extent 8.
  // The size alone cannot tell them apart; only the broadcast position shows that the scale runs
  // along the last axis.
  const RuleCase cases[] = {
      {.name = "[N, C, H, W], scale and bias [1, C, 1, 1]",
       .model = mean_var({}),
       .rows = {row},
       .op_counts = {{"uxMeanVarianceNormalization", 1}, {"ReduceMean", 0}, {"Mul", 0}},
       .check = mvn_consts({8, 1, 1})},
      {.name = "with a Cast",
       .model = mean_var({.cast = true}),
       .rows = {"replace_mean_variance_norm_cast"},
       .op_counts = {{"uxMeanVarianceNormalization", 1}, {"Cast", 0}}},
      {.name = "[N, C] with scale [C]",
       .model = mean_var({.x = {4, 8}, .scale = {8}}),
       .rows = {row},
       .check = mvn_consts({8})},
      {.name = "a scale also read elsewhere is copied",
       .model = mean_var({.scale_read_elsewhere = true}),
       .rows = {row},
       .op_counts = {{"uxMeanVarianceNormalization", 1}, {"Neg", 1}}},
      // [C] on a 4-D feature lies along its last axis: as [C, 1, 1] it would scale channels.
      {.name = "a scale [8] along the last axis",
       .model = mean_var({.x = {2, 8, 4, 8}, .scale = {8}}),
       .fires = false,
       .rows = {row},
       .reason = "axis 1 alone"},
      {.name = "axes [-3]", .model = mean_var({.axes = {-3}}), .fires = false, .rows = {row}, .reason = "axis 1"},
      {.name = "axes [1] and [1, 2]",
       .model = mean_var({.axes1 = {1, 2}}),
       .fires = false,
       .rows = {row},
       .reason = "axis 1"},
      {.name = "exponent 3",
       .model = mean_var({.exponent = 3.0f}),
       .fires = false,
       .rows = {row},
       .nan_equal = true},  // the root of a negative cube: NaN through the Relu
      {.name = "a large mean and a small spread", .model = mean_var({.offset = 1000}), .rows = {row}},
  };
  run_rule_cases(cases, mean_var_rows());
  // The offset shrinks to 16 for float16. Its square is 256, where neighbouring float16 values are
  // 0.25 apart, so a loss of digits would already show.
  const RuleCase twin[] = {
      {.name = "float16", .model = as_float16(mean_var({})), .rows = {row}, .check = mvn_consts({8, 1, 1})},
      {.name = "float16, a large mean and a small spread",
       .model = as_float16(mean_var({.offset = 16})),
       .rows = {row}},
  };
  run_rule_cases(twin, mean_var_rows());
}

// ---- TensorFlow's mean-variance forms ------------------------------------------------------

// ReduceMean, Sub, Mul, ReduceMean, Add, Sqrt, Reciprocal, Mul gamma, then the products,
// the offset and the sum in the order `tail` names them ("px", "pm", "shift") -> Relu.
struct TfMeanVar {
  // The entries are built in this order, which becomes their order in the node list. "pm" has to
  // come before "shift", which reads it.
  std::vector<std::string> tail = {"px", "pm", "shift"};
  Ints x = {2, 8, 4, 4};
  Ints axes = {1}, axes1 = {};
  Shape gamma = {1, 8, 1, 1};
  // Reversing the centring only flips the sign of d. Since d is read by nothing but its own
  // square, the result is the same and the rule should still fire.
  bool centre_reversed = false, eps_pair = false;
};

// With f = gamma / sqrt(variance + eps) the output is x * f + (beta - mean * f), which equals (x -
// mean) * f + beta. The centred d never reaches the output; the mean is taken off in the shift
// instead.
onnx::ModelProto tf_mean_var(const TfMeanVar& c) {
  ModelBuilder b(13);
  // The pair gives each of the two batch entries an epsilon of its own. It broadcasts against the
  // variance, but a single attribute value cannot stand for a two-element tensor in general.
  b.input("x", c.x).init("eps", c.eps_pair ? floats({1e-5f, 1e-5f}, {2, 1, 1, 1}) : Array::scalar(1e-3f));
  b.init("gamma", affine_values(c.gamma, 7)).init("beta", affine_values(c.gamma, 8));
  // The name of this first node is the stem of the fused node's name, checked later as
  // "bn/mean_2mean_var_norm".
  b.node("ReduceMean", {"x"}, {"mean"}, "bn/mean", {attr("axes", c.axes)})
      .node("Sub", c.centre_reversed ? Names{"mean", "x"} : Names{"x", "mean"}, {"d"}, "sub")
      .node("Mul", {"d", "d"}, {"sq"}, "sq")
      .node("ReduceMean", {"sq"}, {"v"}, "var", {attr("axes", c.axes1.empty() ? c.axes : c.axes1)})
      .node("Add", {"v", "eps"}, {"ve"}, "add_eps")
      .node("Sqrt", {"ve"}, {"r"}, "sqrt")
      .node("Reciprocal", {"r"}, {"rec"}, "rec")
      .node("Mul", {"rec", "gamma"}, {"f"}, "f");
  // The products and the shift share no fixed order beyond their data flow, so the loop can write
  // the same arithmetic in several node orders. The closing Add needs both "px" and "shift" to be
  // listed.
  for (const std::string& t : c.tail) {
    if (t == "px") b.node("Mul", {"x", "f"}, {"px"}, "px");
    if (t == "pm") b.node("Mul", {"mean", "f"}, {"pm"}, "pm");
    if (t == "shift") b.node("Sub", {"beta", "pm"}, {"shift"}, "shift");
  }
  b.node("Add", {"px", "shift"}, {"out"}, "out").node("Relu", {"out"}, {"y"}, "relu").output("y");
  return b.build();
}

TEST(ReplaceTfMeanVarianceNorm, Cases) {
  // The three Muls in a row are gamma * reciprocal, x * f and mean * f. By type alone the last two
  // can be swapped.
  const std::vector<std::string> ops = {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt",
                                        "Reciprocal", "Mul", "Mul", "Mul",        "Sub", "Add"};
  const RuleGroups rows =
      table({{"tf", ops, {1, 2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2}}}, rules::_p_replace_tf_mean_variance_norm);
  // The axes must come through as the plain [1] of the model.
  const auto named = [](const IRGraph& ir) {
    EXPECT_EQ(only(ir, "uxMeanVarianceNormalization").name(), "bn/mean_2mean_var_norm");
    EXPECT_EQ(ints_of(ir, "uxMeanVarianceNormalization", "axes"), (Ints{1}));
  };
  const RuleCase cases[] = {
      {.name = "x * f first",
       .model = tf_mean_var({}),
       .rows = {"tf"},
       .op_counts = {{"uxMeanVarianceNormalization", 1}, {"Mul", 0}, {"Sub", 0}},
       .check = named},
      {.name = "m - x centring", .model = tf_mean_var({.centre_reversed = true}), .rows = {"tf"}},
      {.name = "axes [2, 3] on both means", .model = tf_mean_var({.axes = {2, 3}}), .rows = {"tf"}},
      {.name = "gamma [C] on [N, C]", .model = tf_mean_var({.x = {4, 8}, .gamma = {8}}), .rows = {"tf"}},
      {.name = "axes [1] and [2]",
       .model = tf_mean_var({.axes1 = {2}}),
       .fires = false,
       .rows = {"tf"},
       .reason = "not the same ones"},
      {.name = "gamma [8] along the last axis",
       .model = tf_mean_var({.x = {2, 8, 4, 8}, .gamma = {8}}),
       .fires = false,
       .rows = {"tf"},
       .reason = "axis 1 alone"},
      {.name = "a two-element epsilon", .model = tf_mean_var({.eps_pair = true}), .fires = false, .rows = {"tf"}},
  };
  run_rule_cases(cases, rows);
  // Half-precision moments differ more between the two forms, so this twin gets a wider absolute
  // tolerance.
  const RuleCase twin[] = {
      {.name = "float16", .model = as_float16(tf_mean_var({})), .rows = {"tf"}, .atol = 1e-2}};  // float16 moments
  run_rule_cases(twin, rows, 1);
  // The names follow the node order of this model, with "pm" ahead of "px". The rule therefore has
  // to tell the two products apart by what they read, not by their position.
  expect_fires_directly(tf_mean_var({.tail = {"pm", "px", "shift"}}), rules::_p_replace_tf_mean_variance_norm,
                        {"bn/mean", "sub", "sq", "var", "add_eps", "sqrt", "rec", "f", "pm", "px", "shift", "out"});
}

TEST(ReplaceTfMeanVarianceNorm2, Cases) {
  // Here the Sub stands between the two products, so this order needs another op chain than the
  // one in the test before.
  const std::vector<std::string> ops = {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt",
                                        "Reciprocal", "Mul", "Mul", "Sub",        "Mul", "Add"};
  const RuleGroups rows =
      table({{"tf2", ops, {1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 2, 2}}}, rules::_p_replace_tf_mean_variance_norm2);
  // The tail order is repeated in the declining case too, because the default tail would not match
  // this chain at all and the axes would never be looked at.
  const RuleCase cases[] = {
      {.name = "the offset between the products",
       .model = tf_mean_var({.tail = {"pm", "shift", "px"}}),
       .rows = {"tf2"},
       .op_counts = {{"uxMeanVarianceNormalization", 1}, {"Reciprocal", 0}}},
      {.name = "axes [1] and [2]",
       .model = tf_mean_var({.tail = {"pm", "shift", "px"}, .axes1 = {2}}),
       .fires = false,
       .rows = {"tf2"},
       .reason = "not the same ones"},
  };
  run_rule_cases(cases, rows);
}

// ---- RMS normalisation ---------------------------------------------------------------------

struct Rms {
  Ints x = {2, 5, 8};
  Ints axes = {-1};
  // Left out when unset, which ONNX reads as 1. With 0 the mean of [2, 5, 8] over the last axis is
  // [2, 5], and its 5 cannot broadcast against the 8 of x.
  std::optional<int64_t> keepdims;
  float exponent = 2.0f, numerator = 1.0f;
  bool recip_first = false;
  // [8] gives one weight for each value of the last axis. [3, 1, 1, 8] would widen the product
  // with [2, 5, 8] to [3, 2, 5, 8].
  Shape weight = {8};
};

// Writes w * x / sqrt(mean(x * x) + eps). Nothing is centred, so there is no Sub and only one
// ReduceMean, and the division is a reciprocal followed by a Mul.
onnx::ModelProto rms(const Rms& c) {
  ModelBuilder b(13);
  b.input("x", c.x).init("two", Array::scalar(c.exponent)).init("eps", Array::scalar(1e-6f));
  b.init("one", Array::scalar(c.numerator)).init("w", affine_values(c.weight, 9));
  std::vector<onnx::AttributeProto> attrs = {attr("axes", c.axes)};
  // Added only on request, so that the absent attribute and an explicit 1 are two separate inputs
  // to the rule.
  if (c.keepdims) attrs.push_back(attr("keepdims", *c.keepdims));
  b.node("Pow", {"x", "two"}, {"sq"}, "pow")
      .node("ReduceMean", {"sq"}, {"ms"}, "mean", attrs)
      .node("Add", {"eps", "ms"}, {"mse"}, "add")
      .node("Sqrt", {"mse"}, {"root"}, "sqrt")
      .node("Div", {"one", "root"}, {"recip"}, "div")
      .node("Mul", c.recip_first ? Names{"recip", "x"} : Names{"x", "recip"}, {"n"}, "Mul_12")
      .node("Mul", {"w", "n"}, {"nw"}, "mul_w")
      .node("Relu", {"nw"}, {"y"}, "relu")
      .output("y");
  return b.build();
}

TEST(ReplaceRmsNorm, Cases) {
  // The row gives no n_pre and so follows single readers. That works because each tensor from the
  // Pow to the last Mul has one reader; x itself is read twice, but it lies before the chain.
  const RuleGroups rows =
      table({{"rms", {"Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Mul"}}}, rules::_p_replace_rms_norm);
  // The last axis may be written as -1 or as rank - 1 = 2, and both must fire. Axis 1 and axis -2
  // are the same middle axis and must both decline.
  const RuleCase cases[] = {
      {.name = "axes [-1]",
       .model = rms({}),
       .rows = {"rms"},
       .op_counts = {{"uxRMSNorm", 1}, {"Mul", 0}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "uxRMSNorm").name(), "Mul_12_2rms_norm"); }},
      {.name = "axes [rank - 1], keepdims 1", .model = rms({.axes = {2}, .keepdims = 1}), .rows = {"rms"}},
      {.name = "the reciprocal first", .model = rms({.recip_first = true}), .rows = {"rms"}},
      {.name = "a one-value weight", .model = rms({.weight = {1}}), .rows = {"rms"}},
      {.name = "axes [1]", .model = rms({.axes = {1}}), .fires = false, .rows = {"rms"}, .reason = "not the last one"},
      {.name = "axes [-2]",
       .model = rms({.axes = {-2}}),
       .fires = false,
       .rows = {"rms"},
       .reason = "not the last one"},
      {.name = "exponent 3",
       .model = rms({.exponent = 3.0f}),
       .fires = false,
       .rows = {"rms"},
       .nan_equal = true},  // the root of a negative cube: NaN through the Relu
      {.name = "numerator 2", .model = rms({.numerator = 2.0f}), .fires = false, .rows = {"rms"}},
      {.name = "a weight that widens the data",
       .model = rms({.weight = {3, 1, 1, 8}}),
       .fires = false,
       .rows = {"rms"},
       .reason = "another shape"},
  };
  run_rule_cases(cases, rows);
  // The evaluator cannot run the reduced mean against x.
  expect_rule_declines(rms({.keepdims = 0}), rules::_p_replace_rms_norm,
                       {"pow", "mean", "add", "sqrt", "div", "Mul_12", "mul_w"}, {.reason = "drops"});
}

// ---- TensorFlow's channels-last group normalisation ----------------------------------------

struct GroupNorm {
  // Channels come last here: batch, height, width, channels.
  Ints x = {1, 4, 4, 8};
  int64_t groups = 8;
  // These count in the 5-D view [N, H, W, groups, C / groups]. Reducing 1, 2 and 4 leaves one mean
  // for each sample and group.
  Ints axes = {1, 2, 4};
  bool sub_reversed = false;
  std::optional<Shape> affine;  // a Mul and an Add after the chain
  int chains = 1;
};

onnx::ModelProto group_norm(const GroupNorm& c) {
  ModelBuilder b(13);
  const int64_t C = c.x[3];
  b.input("x", c.x).init("two", Array::scalar(2.0f)).init("eps", Array::scalar(1e-5f));
  // C must be a multiple of groups, or the integer division loses channels and the Reshape no
  // longer fits. [2, 3, 5, 8] in 2 groups becomes [2, 3, 5, 2, 4], and "back" restores the
  // original shape.
  b.init("split", int64s({c.x[0], c.x[1], c.x[2], c.groups, C / c.groups})).init("back", int64s(c.x));
  if (c.affine) b.init("gamma", affine_values(*c.affine, 10)).init("beta", affine_values(*c.affine, 11));
  // The chains share x, both shape constants and the scalars, and only the names with the suffix
  // are their own.
  for (int k = 0; k < c.chains; ++k) {
    const std::string s = std::to_string(k);
    b.node("Reshape", {"x", "split"}, {"x5" + s}, "gn/rs" + s)
        .node("ReduceMean", {"x5" + s}, {"m" + s}, "rm0_" + s, {attr("axes", c.axes)})
        .node("Sub", c.sub_reversed ? Names{"m" + s, "x5" + s} : Names{"x5" + s, "m" + s}, {"d" + s}, "sub" + s)
        .node("Pow", {"d" + s, "two"}, {"sq" + s}, "pow" + s)
        .node("ReduceMean", {"sq" + s}, {"v" + s}, "rm1_" + s, {attr("axes", c.axes)})
        .node("Add", {"v" + s, "eps"}, {"ve" + s}, "add" + s)
        .node("Sqrt", {"ve" + s}, {"r" + s}, "sqrt" + s)
        .node("Div", {"d" + s, "r" + s}, {"n" + s}, "div" + s)
        .node("Reshape", {"n" + s, "back"}, {"n4" + s}, "back" + s);
    std::string out = "n4" + s;
    if (c.affine) {
      // Works on the data after the second Reshape, so a scale [8] lies along the channels-last
      // axis and has one value for each channel, not for each group.
      b.node("Mul", {out, "gamma"}, {"ns" + s}, "mul" + s).node("Add", {"ns" + s, "beta"}, {"nb" + s}, "addb" + s);
      out = "nb" + s;
    }
    b.node("Relu", {out}, {"y" + s}, "relu" + s).output("y" + s);
  }
  return b.build();
}

TEST(ReplaceTfGroupNorm, Cases) {
  // The op chain ends at the second Reshape. A following Mul and Add are not part of the match,
  // and the rule has to look for them itself.
  const RuleGroups rows =
      table({{"gn",
              {"Reshape", "ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Reshape"},
              {1, 1, 2, 1, 1, 1, 1, 2, 1}}},
            rules::_p_replace_tf_group_norm);
  // InstanceNormalization takes one scale for each channel at axis 1, hence the Transposes. With 8
  // groups of one channel a scale [8] fits and is folded. With 2 groups the instance channels are
  // the 2 groups, so 8 separate scale values cannot be expressed and the Mul stays.
  const RuleCase cases[] = {
      {.name = "one channel per group",
       .model = group_norm({}),
       .rows = {"gn"},
       .op_counts = {{"InstanceNormalization", 1}, {"Transpose", 2}, {"Reshape", 0}}},
      {.name = "one channel per group, scale and shift folded",
       .model = group_norm({.affine = Shape{8}}),
       .rows = {"gn"},
       .op_counts = {{"InstanceNormalization", 1}, {"Mul", 0}, {"Add", 0}}},
      {.name = "a scale [1, 1, 1, C] stays",
       .model = group_norm({.affine = Shape{1, 1, 1, 8}}),
       .rows = {"gn"},
       .op_counts = {{"InstanceNormalization", 1}, {"Mul", 1}, {"Add", 1}}},
      {.name = "two groups of four channels",
       .model = group_norm({.x = {2, 3, 5, 8}, .groups = 2, .affine = Shape{8}}),
       .rows = {"gn"},
       .op_counts = {{"InstanceNormalization", 1}, {"Reshape", 2}, {"Transpose", 2}, {"Mul", 1}}},
      {.name = "two chains on one input",
       .model = group_norm({.x = {2, 3, 5, 8}, .groups = 2, .chains = 2}),
       .rows = {"gn"},
       .op_counts = {{"InstanceNormalization", 2}}},
      {.name = "axes [2, 1, 4]",
       .model = group_norm({.axes = {2, 1, 4}}),
       .fires = false,
       .rows = {"gn"},
       .reason = "[1, 2, 4]"},
      {.name = "mean - x", .model = group_norm({.sub_reversed = true}), .fires = false, .rows = {"gn"}},
  };
  run_rule_cases(cases, rows);
  // Without a scale and shift to fold, the new node needs constants of ones and zeros, and these
  // have to be float16 like the data.
  const RuleCase twin[] = {{.name = "float16 ones and zeros",
                            .model = as_float16(group_norm({.x = {2, 3, 5, 8}, .groups = 2})),
                            .rows = {"gn"}}};
  run_rule_cases(twin, rows);
}

// ---- uxLayerNorm and uxMeanVarianceNormalization in other forms ----------------------------

// [Transpose ->] op(x, [weight, bias]) [-> Transpose] -> Relu, the system's own normalisation.
struct OwnNorm {
  std::string op = "uxLayerNorm";
  Ints x = {2, 3, 4, 5};
  std::vector<onnx::AttributeProto> attrs;
  std::optional<Shape> affine;  // weight and bias constants of this shape
  // Has an effect only with affine, as does weight_read_elsewhere.
  bool computed_weight = false;
  // These Transposes leave the data as it is and only supply the neighbours that a pattern may ask
  // for.
  bool transposes = false;  // a Transpose [0, 1, 2, 3] before and after
  int readers = 1;          // nodes of `op` reading the same tensor
  bool weight_read_elsewhere = false;
};

onnx::ModelProto own_norm(const OwnNorm& c) {
  ModelBuilder b(13);
  b.input("x", c.x);
  std::string in = "x";
  Ints identity(c.x.size());
  // Sized by the rank of x, so the permutation stays valid for the rank 5 input as well.
  std::iota(identity.begin(), identity.end(), 0);
  if (c.transposes) b.node("Transpose", {"x"}, {"xt"}, "tp_in", {attr("perm", identity)}), in = "xt";
  std::vector<onnx::AttributeProto> attrs = c.attrs;
  // A uxLayerNorm without weight and bias says so in its attribute. The other operator gets no
  // such entry here; its callers put what they need into attrs.
  if (!c.affine && c.op == "uxLayerNorm") attrs.push_back(attr("elementwise_affine", int64_t{0}));
  std::vector<std::string> inputs = {in};
  if (c.affine) {
    b.init("w", affine_values(*c.affine, 12)).init("b", affine_values(*c.affine, 13));
    inputs.insert(inputs.end(), {"w", "b"});
    // Only the weight becomes computed and the bias stays a constant, so a rule has to look at
    // each of them.
    if (c.computed_weight) b.node("Neg", {"w"}, {"wn"}, "neg"), inputs[1] = "wn";
    // The extra output shows the weight's own shape and values, so a rule that reshapes it for the
    // norm must work on a copy.
    if (c.weight_read_elsewhere) b.node("Neg", {"w"}, {"w_other"}, "other").output("w_other");
  }
  // All the norm nodes use the same inputs and attributes. Replacing one must not disturb the
  // tensors that the next still reads.
  for (int k = 0; k < c.readers; ++k) {
    const std::string s = std::to_string(k);
    b.node(c.op, inputs, {"n" + s}, "norm" + s, attrs);
    std::string out = "n" + s;
    if (c.transposes) b.node("Transpose", {out}, {"nt" + s}, "tp_out" + s, {attr("perm", identity)}), out = "nt" + s;
    b.node("Relu", {out}, {"y" + s}, "relu" + s).output("y" + s);
  }
  return b.build();
}

onnx::AttributeProto ns(Ints v) { return attr("normalized_shape", v); }

TEST(ConvertLayerNormToReshapeLayerNorm, Cases) {
  const RuleGroups rows = table({{"ln4d", {"uxLayerNorm"}}}, rules::_p_convert_layernorm_to_reshape_layernorm);
  // The rule declines on the default options with the reason "lite", so the cases that should
  // reach its other checks set this target.
  const IRGraphOptions v2 = on(NpuTarget::v2);
  // `first` is the shape that the leading Reshape must produce and `attr_` the new
  // normalized_shape.
  const auto reshaped = [](Ints first, Ints attr_) {
    return [first, attr_](const IRGraph& ir) {
      const onnx::NodeProto& ln = only(ir, "uxLayerNorm");
      EXPECT_EQ(ir.get_attr_ints(ln, "normalized_shape"), attr_);
      EXPECT_EQ(ln.name(), "norm0");
      // Walks back from the norm to the node that feeds it, whose second input is the target shape
      // of the Reshape.
      const auto* rs = ir.pre_nodes(ln.input(0)).at(0);
      EXPECT_EQ(ir.get_const(rs->input(1))->to_vector<int64_t>(), first);
      // Models without affine have no weight input to look at. Where there is one, it is flattened
      // to one value for each normalised element.
      if (ln.input_size() > 1) {
        EXPECT_EQ(ir.get_const(ln.input(1))->shape(), (Shape{attr_[0], 1, 1}));
      }
    };
  };
  // The data turns into [leading, normalised, 1, 1]. For [2, 3, 4, 5] over [4, 5] that is 2 * 3 =
  // 6 and 4 * 5 = 20, so [6, 20, 1, 1]. Rank 1 has no leading axes, and their product counts as 1:
  // [1, 16, 1, 1]. A model already in this form has to decline, or the rule would match its own
  // result again.
  const RuleCase cases[] = {
      {.name = "[2, 3, 4, 5] over [4, 5]",
       .model = own_norm({.attrs = {ns({4, 5})}, .affine = Shape{4, 5}}),
       .rows = {"ln4d"},
       .op_counts = {{"Reshape", 2}, {"uxLayerNorm", 1}},
       .options = v2,
       .check = reshaped({6, 20, 1, 1}, {20, 1, 1})},
      {.name = "[8, 16, 3, 3] over [16, 3, 3]",
       .model = own_norm({.x = {8, 16, 3, 3}, .attrs = {ns({16, 3, 3})}}),
       .rows = {"ln4d"},
       .options = v2,
       .check = reshaped({8, 144, 1, 1}, {144, 1, 1})},
      {.name = "[2, 5, 16, 1, 1] over [16, 1, 1]",
       .model = own_norm({.x = {2, 5, 16, 1, 1}, .attrs = {ns({16, 1, 1})}, .affine = Shape{16, 1, 1}}),
       .rows = {"ln4d"},
       .options = v2,
       .check = reshaped({10, 16, 1, 1}, {16, 1, 1})},
      {.name = "rank 1",
       .model = own_norm({.x = {16}, .attrs = {ns({16})}}),
       .rows = {"ln4d"},
       .options = v2,
       .check = reshaped({1, 16, 1, 1}, {16, 1, 1})},
      {.name = "two readers of one input",
       .model = own_norm({.attrs = {ns({4, 5})}, .readers = 2}),
       .rows = {"ln4d"},
       .op_counts = {{"Reshape", 4}},
       .options = v2},
      {.name = "a weight read elsewhere is copied",
       .model = own_norm({.attrs = {ns({4, 5})}, .affine = Shape{4, 5}, .weight_read_elsewhere = true}),
       .rows = {"ln4d"},
       .options = v2},
      {.name = "already [8, 16, 1, 1] over [16, 1, 1]",
       .model = own_norm({.x = {8, 16, 1, 1}, .attrs = {ns({16, 1, 1})}}),
       .fires = false,
       .rows = {"ln4d"},
       .reason = "already",
       .options = v2},
      {.name = "rank 3",
       .model = own_norm({.x = {1, 4, 16}, .attrs = {ns({16})}}),
       .fires = false,
       .rows = {"ln4d"},
       .reason = "rank 3",
       .options = v2},
      {.name = "lite", .model = own_norm({.attrs = {ns({4, 5})}}), .fires = false, .rows = {"ln4d"}, .reason = "lite"},
      {.name = "a computed weight",
       .model = own_norm({.attrs = {ns({4, 5})}, .affine = Shape{4, 5}, .computed_weight = true}),
       .fires = false,
       .rows = {"ln4d"},
       .reason = "computed",
       .options = v2},
  };
  run_rule_cases(cases, rows);
  const RuleCase twin[] = {{.name = "float16",
                            .model = as_float16(own_norm({.attrs = {ns({4, 5})}, .affine = Shape{4, 5}})),
                            .rows = {"ln4d"},
                            .options = v2}};
  run_rule_cases(twin, rows);
  // Nodes the kernel itself refuses (nothing normalised, other extents): called directly.
  expect_rule_declines(own_norm({.attrs = {ns({})}}), rules::_p_convert_layernorm_to_reshape_layernorm, {"norm0"},
                       {.reason = "empty", .options = v2});
  // 3 and 4 are extents of x, but of axes 1 and 2. The trailing two are [4, 5].
  expect_rule_declines(own_norm({.attrs = {ns({3, 4})}}), rules::_p_convert_layernorm_to_reshape_layernorm, {"norm0"},
                       {.reason = "trailing", .options = v2});
}

TEST(ConvertUxLayerNormToTransposeLayerNorm, Cases) {
  // This row carries a pattern besides the op type, and the pattern ties the norm to the
  // Transposes around it. Without them the match ends at "tie:tp", before the rule's own shape
  // checks.
  const RuleGroups rows =
      table({{"ln_tp", {"uxLayerNorm"}, {}, &rules::_pat_convert_uxlayernorm_to_transpose_layernorm}},
            rules::_p_convert_uxlayernorm_to_transpose_layernorm);
  const OwnNorm base = {.x = {1, 3, 6, 1}, .attrs = {ns({6, 1})}, .affine = Shape{6, 1}, .transposes = true};
  // Copies of the one base that fires, each changed in one respect, so that a different outcome
  // comes from that change alone.
  OwnNorm two = base, shared = base, one_v = base, no_tp = base, rank5 = base;
  two.readers = 2;
  shared.weight_read_elsewhere = true;
  // The region still has 6 values, but they lie on the last axis instead of the one before it,
  // which is not the [V, 1] form the rule wants.
  one_v.x = {1, 3, 1, 6}, one_v.attrs = {ns({1, 6})}, one_v.affine = Shape{1, 6};
  no_tp.transposes = false;
  rank5.x = {1, 3, 6, 1, 1}, rank5.attrs = {ns({1, 1})}, rank5.affine = Shape{1, 1};
  // The new Transposes come on top of the existing ones. One reader has 2 and gains 2, which makes
  // 4. Two readers share the Transpose in front and have one each behind, so 3, and each gains its
  // own pair: 3 + 4 = 7.
  const RuleCase cases[] = {
      {.name = "[1, C, V, 1] over [V, 1]",
       .model = own_norm(base),
       .rows = {"ln_tp"},
       .op_counts = {{"Transpose", 4}, {"uxLayerNorm", 1}},
       .check =
           [](const IRGraph& ir) {
             const onnx::NodeProto& ln = only(ir, "uxLayerNorm");
             // The 6 values move to the channel position, so the region grows from [6, 1] to [6,
             // 1, 1], and the weight must follow with the same shape.
             EXPECT_EQ(ir.get_attr_ints(ln, "normalized_shape"), (Ints{6, 1, 1}));
             EXPECT_EQ(ir.get_const(ln.input(1))->shape(), (Shape{6, 1, 1}));
             // The norm must read the inserted Transpose, whose output is named after the tensor
             // "xt" it takes in.
             EXPECT_EQ(ln.input(0), "xttp_1_out");
           }},
      {.name = "two readers of one Transpose",
       .model = own_norm(two),
       .rows = {"ln_tp"},
       .op_counts = {{"Transpose", 7}}},
      {.name = "a weight read elsewhere is copied", .model = own_norm(shared), .rows = {"ln_tp"}},
      {.name = "normalized_shape [1, V]",
       .model = own_norm(one_v),
       .fires = false,
       .rows = {"ln_tp"},
       .reason = "[V, 1]"},
      {.name = "no Transposes around",
       .model = own_norm(no_tp),
       .fires = false,
       .rows = {"ln_tp"},
       .declines = "tie:tp"},
      {.name = "rank 5", .model = own_norm(rank5), .fires = false, .rows = {"ln_tp"}, .reason = "[1, C, A, B]"},
  };
  run_rule_cases(cases, rows);
  const RuleCase twin[] = {{.name = "float16", .model = as_float16(own_norm(base)), .rows = {"ln_tp"}}};
  run_rule_cases(twin, rows);
}

TEST(Convert1x1MeanVarianceNormByLayerNorm, Cases) {
  const RuleGroups rows =
      table({{"mvn_ln", {"uxMeanVarianceNormalization"}}}, rules::_p_convert_1x1_mean_variance_norm_by_layernorm);
  const auto mvn = [](Ints x, Ints axes, bool affine) {
    // own_norm adds elementwise_affine for uxLayerNorm only, so the affine branch below has to
    // write it for this operator.
    OwnNorm c{.op = "uxMeanVarianceNormalization", .x = x, .attrs = {attr("axes", axes)}};
    if (affine) {
      c.attrs.push_back(attr("elementwise_affine", int64_t{1}));
      // One weight for each channel: x[1] values, with ones for the two spatial axes.
      c.affine = Shape{x[1], 1, 1};
    }
    return own_norm(c);
  };
  // The name check also shows that the node is a new one derived from "norm0" and not the old node
  // with another type.
  const auto normalised = [](Ints want) {
    return [want](const IRGraph& ir) {
      EXPECT_EQ(ints_of(ir, "uxLayerNorm", "normalized_shape"), want);
      EXPECT_EQ(only(ir, "uxLayerNorm").name(), "norm0_2_layernorm");
    };
  };
  // Over [2, 8, 1, 1], axis 1 alone and the trailing region [8, 1, 1] cover the same 8 values, so
  // both operators agree. With [2, 8, 2, 1] the trailing region would hold 16 values while the
  // axis holds 8, so the rule must decline. Axis -3 counts as -3 + 4 = 1.
  const RuleCase cases[] = {
      {.name = "[N, C, 1, 1] over axis 1 with weight and bias",
       .model = mvn({2, 8, 1, 1}, {1}, true),
       .rows = {"mvn_ln"},
       .op_counts = {{"uxLayerNorm", 1}, {"uxMeanVarianceNormalization", 0}},
       .check = normalised({8, 1, 1})},
      {.name = "axis -3", .model = mvn({2, 8, 1, 1}, {-3}, false), .rows = {"mvn_ln"}, .check = normalised({8, 1, 1})},
      {.name = "[N, C]", .model = mvn({4, 8}, {1}, false), .rows = {"mvn_ln"}, .check = normalised({8})},
      {.name = "[N, C, 2, 1]",
       .model = mvn({2, 8, 2, 1}, {1}, false),
       .fires = false,
       .rows = {"mvn_ln"},
       .reason = "not 1"},
      {.name = "axes [1, 2]",
       .model = mvn({2, 8, 1, 1}, {1, 2}, false),
       .fires = false,
       .rows = {"mvn_ln"},
       .reason = "one"},
      {.name = "axis 3 of [N, C, H, 1]",
       .model = mvn({2, 8, 4, 1}, {3}, false),
       .fires = false,
       .rows = {"mvn_ln"},
       .reason = "not 1"},
      {.name = "axis 0 of [N, 1, 1, 1]",
       .model = mvn({2, 1, 1, 1}, {0}, false),
       .fires = false,
       .rows = {"mvn_ln"},
       .reason = "not 1"},
  };
  run_rule_cases(cases, rows);
  // A rank 4 input has axes -4 to 3, so 4 is just past the end. Without the range check it would
  // index beyond the shape.
  expect_rule_declines(mvn({2, 8, 1, 1}, {4}, false), rules::_p_convert_1x1_mean_variance_norm_by_layernorm, {"norm0"},
                       {.reason = "out of range"});
}

// ---- InstanceNormalization and LayerNormalization as uxLayerNorm ---------------------------

struct StdNorm {
  std::string op = "InstanceNormalization";
  Ints x = {1, 8, 4, 4};
  Shape scale = {8};
  // Unset leaves the third input out altogether, which is not the same as a bias of zeros.
  std::optional<Shape> bias = Shape{8};
  // Sets the scale to ones and the bias to zeros, an affine step that changes nothing.
  bool trivial = false;  // ones and zeros
  std::optional<int64_t> axis;
  int readers = 1;
  bool mean_read = false;
  // LayerNormalization first appears in opset 17, so an older one would not do for the cases that
  // use it.
  int64_t opset = 17;
};

onnx::ModelProto std_norm(const StdNorm& c) {
  ModelBuilder b(c.opset);
  b.input("x", c.x).init("scale", c.trivial ? rules::filled(DType::float32, c.scale, 1.0) : affine_values(c.scale, 14));
  std::vector<std::string> inputs = {"x", "scale"};
  if (c.bias) {
    b.init("bias", c.trivial ? rules::filled(DType::float32, *c.bias, 0.0) : affine_values(*c.bias, 15));
    inputs.push_back("bias");
  }
  std::vector<onnx::AttributeProto> attrs;
  if (c.axis) attrs.push_back(attr("axis", *c.axis));
  // The nodes share x, the scale and the bias, so a rule must not consume the constants with the
  // first match.
  for (int k = 0; k < c.readers; ++k) {
    const std::string s = std::to_string(k);
    std::vector<std::string> outs = {"n" + s};
    // The second output of LayerNormalization is the mean. It is made a graph output below, so it
    // is really needed.
    if (c.mean_read) outs.push_back("mean" + s);
    b.node(c.op, inputs, outs, "norm" + s, attrs).node("Relu", {"n" + s}, {"y" + s}, "relu" + s).output("y" + s);
    if (c.mean_read) b.output("mean" + s);
  }
  return b.build();
}

TEST(ConvertInToLn, Cases) {
  const RuleGroups rows = table({{"in_ln", {"InstanceNormalization"}}}, rules::_p_convert_in_to_ln);
  // An InstanceNormalization of [1, 8, 4, 4] treats each channel's 4 * 4 = 16 values as one
  // region. The channels can take the batch position because the batch is 1; with batch 2 the rule
  // declines. The 8 scale values belong to channels and cannot be a weight over the 16 values, so
  // they stay as a Mul and an Add, unless they are ones and zeros.
  const RuleCase cases[] = {
      {.name = "ones and zeros: no affine step",
       .model = std_norm({.trivial = true}),
       .rows = {"in_ln"},
       .op_counts = {{"uxLayerNorm", 1}, {"Reshape", 2}, {"Mul", 0}, {"InstanceNormalization", 0}},
       .check =
           [](const IRGraph& ir) {
             // The region is the spatial extent 16, not the 8 channels.
             EXPECT_EQ(ints_of(ir, "uxLayerNorm", "normalized_shape"), (Ints{16, 1, 1}));
           }},
      {.name = "a scale and bias after the Reshape",
       .model = std_norm({}),
       .rows = {"in_ln"},
       .op_counts = {{"uxLayerNorm", 1}, {"Mul", 1}, {"Add", 1}}},
      {.name = "rank 3", .model = std_norm({.x = {1, 8, 10}}), .rows = {"in_ln"}, .op_counts = {{"Mul", 1}}},
      {.name = "rank 5", .model = std_norm({.x = {1, 8, 2, 3, 4}}), .rows = {"in_ln"}, .op_counts = {{"Mul", 1}}},
      {.name = "two readers of one input sharing scale and bias",
       .model = std_norm({.readers = 2}),
       .rows = {"in_ln"},
       .op_counts = {{"uxLayerNorm", 2}, {"Mul", 2}}},
      {.name = "batch 2", .model = std_norm({.x = {2, 8, 4, 4}}), .fires = false, .rows = {"in_ln"}, .reason = "batch"},
  };
  run_rule_cases(cases, rows);
  const RuleCase twin[] = {{.name = "float16", .model = as_float16(std_norm({})), .rows = {"in_ln"}}};
  run_rule_cases(twin, rows);
  // Models the evaluator refuses: the rule is called directly.
  expect_rule_declines(std_norm({.x = {1, 8}}), rules::_p_convert_in_to_ln, {"norm0"}, {.reason = "spatial"});
  // The 8 channels need 8 bias values, and this bias has 4.
  expect_rule_declines(std_norm({.bias = Shape{4}}), rules::_p_convert_in_to_ln, {"norm0"}, {.reason = "values"});
}

TEST(ConvertLayerNormToUxLayerNorm, Cases) {
  const RuleGroups rows = table({{"ln_ux", {"LayerNormalization"}}}, rules::_p_convert_layernorm_to_uxlayernorm);
  // The whole expectation follows from the shape after the first Reshape: its second dimension is
  // the size of the region.
  const auto viewed = [](Ints first) {
    return [first](const IRGraph& ir) {
      const onnx::NodeProto& ln = only(ir, "uxLayerNorm");
      EXPECT_EQ(ln.name(), "norm0_2uxlayernorm");
      // Three inputs are expected even where the model has no bias, so the rule has to supply one.
      EXPECT_EQ(ln.input_size(), 3);
      EXPECT_EQ(ir.get_attr_ints(ln, "normalized_shape"), (Ints{first[1], 1, 1}));
      EXPECT_EQ(ir.get_const(ir.pre_nodes(ln.input(0)).at(0)->input(1))->to_vector<int64_t>(), first);
    };
  };
  // The base case has no bias and leaves the axis unset, which ONNX reads as -1.
  const StdNorm ln = {.op = "LayerNormalization", .x = {2, 5, 8}, .scale = {8}, .bias = std::nullopt};
  // Edits a copy, so the changes of one case do not leak into the next.
  const auto with = [&](auto edit) {
    StdNorm c = ln;
    edit(c);
    return std_norm(c);
  };
  // The axis splits the shape in two: axes before it form the first dimension, the rest the
  // region. For [2, 5, 8] axis -1 gives 2 * 5 = 10 and 8, so [10, 8, 1, 1].
  const RuleCase cases[] = {
      {.name = "axis -1, no bias",
       .model = std_norm(ln),
       .rows = {"ln_ux"},
       .op_counts = {{"uxLayerNorm", 1}, {"Reshape", 2}, {"LayerNormalization", 0}},
       .check = viewed({10, 8, 1, 1})},
      {.name = "axis -2 with a bias",
       .model = with([](StdNorm& c) {
         // Axis -2 is axis 1 at rank 3, so the region is 5 * 8 = 40 and the scale and bias need 40
         // values each.
         c.axis = -2, c.scale = {5, 8}, c.bias = Shape{5, 8};
       }),
       .rows = {"ln_ux"},
       .check = viewed({2, 40, 1, 1})},
      {.name = "axis 1",
       .model = with([](StdNorm& c) {
         c.axis = 1, c.scale = {5, 8};
       }),
       .rows = {"ln_ux"},
       .check = viewed({2, 40, 1, 1})},
      {.name = "axis 0",
       .model = with([](StdNorm& c) {
         // Nothing lies before axis 0, so the first dimension is 1 and the region takes all 2 * 5
         // * 8 = 80 values.
         c.axis = 0, c.scale = {2, 5, 8};
       }),
       .rows = {"ln_ux"},
       .check = viewed({1, 80, 1, 1})},
      {.name = "two readers sharing the scale",
       .model = with([](StdNorm& c) { c.readers = 2; }),
       .rows = {"ln_ux"},
       .op_counts = {{"uxLayerNorm", 2}}},
      // A scale [8] on axis 1 broadcasts over 40 values; the 4-D view needs one per value.
      {.name = "axis 1 with a scale [8]",
       .model = with([](StdNorm& c) { c.axis = 1; }),
       .fires = false,
       .rows = {"ln_ux"},
       .reason = "not the 40 of the region"},
      {.name = "its mean read",
       .model = with([](StdNorm& c) { c.mean_read = true; }),
       .fires = false,
       .rows = {"ln_ux"},
       .reason = "mean"},
  };
  run_rule_cases(cases, rows);
  // The model has no bias, so the one the rule adds must come out as float16 to match the data and
  // the scale.
  const RuleCase twin[] = {{.name = "float16 zero bias", .model = as_float16(std_norm(ln)), .rows = {"ln_ux"}}};
  run_rule_cases(twin, rows);
}

}  // namespace
}  // namespace vexa
