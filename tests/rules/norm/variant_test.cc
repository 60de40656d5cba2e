// The normalisation recognisers and conversions that no table lists, each as the one row of
// a test table with the op chain a table would give it.
#include <memory>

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

Array rand_f(Shape shape, uint64_t seed) { return test_common::seeded_array(DType::float32, shape, seed); }
// Values away from 0 and 1, so that a scale is never all ones nor a shift all zeros.
Array affine_values(Shape shape, uint64_t seed) { return add(rand_f(std::move(shape), seed), Array::scalar(1.5f)); }

// Rows kept for the test tables: `ops` matched along the node list (n_pre given) or along
// single readers.
struct Row {
  std::string key;
  std::vector<std::string> ops;
  std::vector<int> n_pre = {};
};
RuleGroups table(const std::vector<Row>& rows, const RuleProc& proc) {
  static std::vector<std::unique_ptr<RuleRow[]>> keep;
  keep.emplace_back(new RuleRow[rows.size()]);
  for (size_t i = 0; i < rows.size(); ++i)
    keep.back()[i] = {.key = rows[i].key, .ops = rows[i].ops, .proc = proc, .n_pre_nodes = rows[i].n_pre};
  return {{}, RuleTableView(keep.back().get(), rows.size()), {}};
}

IRGraphOptions on(NpuTarget target) {
  IRGraphOptions o;
  o.settings.npu_target = target;
  return o;
}

// The attribute `name` of the one node of type `op`.
Ints ints_of(const IRGraph& ir, const std::string& op, const std::string& name) {
  return ir.get_attr_ints(only(ir, op), name);
}

TEST(NormVariantShapes, ChannelBroadcastAndProduct) {
  struct Case {
    Shape feat, c, want;
  };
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
  EXPECT_THROW(rules::dims_product({}), ValueError);
}

// ---- the torch layer normalisation --------------------------------------------------------

// ReduceMean, Sub, [Cast], Pow, ReduceMean, Add, Sqrt, Div [, Mul, Add] -> Relu.
struct TorchLN {
  Ints x = {2, 16, 64};
  Ints axes = {2}, axes1 = {};  // axes1 empty: as axes
  bool cast = false;
  int64_t cast_to = onnx::TensorProto::FLOAT;
  float exponent = 2.0f;
  bool sub_reversed = false, div_reversed = false;
  std::optional<Shape> affine;  // scale and shift of this shape
  bool scale_ones = false;
  int chains = 1;  // chains reading x
};

onnx::ModelProto torch_ln(const TorchLN& c) {
  ModelBuilder b(13);
  b.input("x", c.x).init("two", Array::scalar(c.exponent)).init("eps", Array::scalar(1e-5f));
  if (c.affine) {
    b.init("gamma", c.scale_ones ? rules::filled(DType::float32, *c.affine, 1.0) : affine_values(*c.affine, 3));
    b.init("beta", affine_values(*c.affine, 4));
  }
  for (int k = 0; k < c.chains; ++k) {
    const std::string s = std::to_string(k);
    b.node("ReduceMean", {"x"}, {"mean" + s}, "rm0_" + s, {attr("axes", c.axes)});
    b.node("Sub", c.sub_reversed ? Names{"mean" + s, "x"} : Names{"x", "mean" + s}, {"d" + s}, "sub" + s);
    std::string sq = "d" + s;
    if (c.cast) {
      b.node("Cast", {sq}, {"dc" + s}, "cast" + s, {attr("to", c.cast_to)});
      sq = "dc" + s;
    }
    b.node("Pow", {sq, "two"}, {"sq" + s}, "pow" + s)
        .node("ReduceMean", {"sq" + s}, {"v" + s}, "rm1_" + s, {attr("axes", c.axes1.empty() ? c.axes : c.axes1)})
        .node("Add", {"v" + s, "eps"}, {"ve" + s}, "add" + s)
        .node("Sqrt", {"ve" + s}, {"r" + s}, "sqrt" + s)
        .node("Div", c.div_reversed ? Names{"r" + s, "d" + s} : Names{"d" + s, "r" + s}, {"n" + s}, "div" + s);
    std::string out = "n" + s;
    if (c.affine) {
      b.node("Mul", {out, "gamma"}, {"ns" + s}, "scale" + s).node("Add", {"ns" + s, "beta"}, {"nb" + s}, "shift" + s);
      out = "nb" + s;
    }
    b.node("Relu", {out}, {"y" + s}, "relu" + s).output("y" + s);
  }
  return b.build();
}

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
    return [v](const IRGraph& ir) { EXPECT_EQ(ir.get_attr_int(only(ir, "uxLayerNorm"), "elementwise_affine"), v); };
  };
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
      {.name = "exponent 3", .model = torch_ln({.exponent = 3.0f}), .fires = false, .rows = {row}},
      {.name = "axes [1, 2] and [2]",
       .model = torch_ln({.x = {2, 4, 6, 8}, .axes = {2}, .axes1 = {1, 2}}),
       .fires = false,
       .rows = {row},
       .reason = "other axes"},
      {.name = "mean - x", .model = torch_ln({.sub_reversed = true}), .fires = false, .rows = {row}},
      {.name = "root / d", .model = torch_ln({.div_reversed = true}), .fires = false, .rows = {row}},
  };
  run_rule_cases(cases, torch_ln_rows());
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

}  // namespace
}  // namespace vexa
