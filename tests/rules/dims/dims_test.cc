// The dims module: kept dimensions of reductions and Gather, ReduceL2, Tile, the TensorFlow
// layout change, the reductions as convolution and pooling, the 1x1 Resize as Tiles, the
// explicit broadcast of Mul, and the module's table.
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/common/patch.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;
using test_common::run_rule_cases;

// The rows from the reductions' on: the rank raising before them would take these fixtures
// of rank 1 to 3 first (its own tests run the whole table).
RuleGroups dims_tables() {
  // The result is a view that starts at the ReduceL2 row and runs to the end of the convert table.
  // The offset is not checked here, so that key must stay a row of the table. The fuse and
  // hardware groups are left empty, so only the convert rows take part.
  const RuleTableView convert = rules::dims_rules().convert;
  return {.convert = convert.subspan(static_cast<size_t>(row_index(convert, "convert_reduce_L2_to_pow_sum_pow")))};
}

Array ints(const Ints& v) { return Array::from_vector(v); }
Array floats(const Shape& s, uint64_t seed) { return test_common::seeded_array(DType::float32, s, seed); }

// x -> op(x[, extra inputs]) -> out, with `before`/`after` ops around it when given.
onnx::ModelProto one_op(const std::string& op, const Ints& xs, std::vector<onnx::AttributeProto> attrs,
                        const std::vector<std::pair<std::string, Array>>& consts = {}, int32_t elem = kF) {
  // The single node is named "n" and writes "out". The checks below rely on both names, for
  // example when they expect a replacement called "n_2conv" or look up the writer of "out".
  ModelBuilder b;
  b.input("x", xs, elem);
  std::vector<std::string> in = {"x"};
  for (const auto& [name, a] : consts) {
    // In ONNX an empty input name marks an optional input as absent. It still takes up its
    // position, so the inputs after it keep their index, and no initializer may be created for it.
    if (name.empty()) {
      in.push_back("");
      continue;
    }
    b.init(name, a);
    in.push_back(name);
  }
  b.node(op, in, {"out"}, "n", attrs).output("out", std::nullopt, elem);
  return b.build();
}

// The order of this table decides which rule sees a node first, so the test fixes absolute
// positions, neighbours and pairwise orders. Adding or moving a row means updating the indices
// here together with the table.
TEST(DimsTables, ConvertRowsInTryingOrder) {
  const RuleTableView convert = rules::dims_rules().convert;
  Names keys;
  for (const auto& r : convert) {
    check_rule_row(r);
    EXPECT_TRUE(r.n_pre_nodes.empty() && r.q_equal && !r.limit && r.excl_npu.empty()) << r.key;
    EXPECT_EQ(r.ops.size(), 1u) << r.key;
    // `keys` holds only the rows seen so far, so the count must come before the push; the other
    // way round each row would count itself.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), r.key), 0) << "a second row " << r.key;
    keys.push_back(r.key);
  }
  // The rank raising first, its Equal row once at its first place, the Reshape row between
  // Resize and Erf; the operand alignment after it, the reductions' rows after both.
  EXPECT_EQ(row_index(convert, "unsqueeze_to_4d_conv"), 0);
  // Indices count from 0, so 23 is the twenty-fourth row. A second Equal row further down would
  // not move this index; the duplicate check in the loop above is what rules it out.
  EXPECT_EQ(row_index(convert, "unsqueeze_to_4d_equal"), 23);
  EXPECT_EQ(row_index(convert, "unsqueeze_to_4d_where"), 58);
  EXPECT_EQ(row_index(convert, "unsqueeze_to_4d_reshape_with_elementwise_op"),
            row_index(convert, "unsqueeze_to_4d_resize") + 1);
  EXPECT_EQ(row_index(convert, "unsqueeze_to_4d_erf"), row_index(convert, "unsqueeze_to_4d_resize") + 2);
  EXPECT_EQ(row_index(convert, "unsqueeze_to_4d_lpnormalization"), 66);
  for (const char* op : {"mul", "add", "sub", "div"})
    expect_before(convert, std::string("unsqueeze_to_4d_") + op, std::string("input_align_4D_") + op);
  // With this row at 70, the checks below place squeeze_to_4d_mul at 71, squeeze_nd_topk at 71 +
  // 55 = 126 and the ReduceL2 row at 127. That last index is where dims_tables() begins its view.
  EXPECT_EQ(row_index(convert, "input_align_4D_div"), 70);
  expect_before(convert, "input_align_4D_div", "convert_reduce_L2_to_pow_sum_pow");
  // The Gather row comes last: after the rank rules of the other modules' rows.
  EXPECT_EQ(row_index(convert, "keepdims_gather"), static_cast<int>(convert.size()) - 1);
  // The rank lowering after the operand alignment; the rank merging of Split and Concat just
  // before the Gather row.
  EXPECT_EQ(row_index(convert, "squeeze_to_4d_mul"), row_index(convert, "input_align_4D_div") + 1);
  EXPECT_EQ(row_index(convert, "squeeze_nd_topk"), row_index(convert, "squeeze_to_4d_mul") + 55);
  EXPECT_EQ(row_index(convert, "convert_reduce_L2_to_pow_sum_pow"), row_index(convert, "squeeze_nd_topk") + 1);
  // For each of these ops the row that lowers to rank 4 must be tried before the more general
  // squeeze_nd row of the same op.
  for (const char* op : {"add", "mul", "sub", "div", "matmul", "reducesum", "topk", "uxsoftmaxv13"})
    expect_before(convert, std::string("squeeze_to_4d_") + op, std::string("squeeze_nd_") + op);
  // Together the three checks order four rows: unsqueeze_to_4d, squeeze_1_in_nd and squeeze_nd for
  // Transpose, then the TensorFlow layout change, which starts from a Transpose as well.
  expect_before(convert, "unsqueeze_to_4d_transpose", "squeeze_1_in_nd_transpose");
  expect_before(convert, "squeeze_1_in_nd_transpose", "squeeze_nd_transpose");
  expect_before(convert, "squeeze_nd_transpose", "convert_tf_nhwc_to_nchw");
  // These positions are counted from the end, so rows inserted earlier do not disturb them. The
  // last three rows are Split, Concat and then Gather.
  EXPECT_EQ(row_index(convert, "merge_dims_and_convert_ND_to_4D_concat"), static_cast<int>(convert.size()) - 2);
  EXPECT_EQ(row_index(convert, "merge_dims_and_convert_ND_to_4D_split"), static_cast<int>(convert.size()) - 3);
  // One row each in the fuse and hardware tables.
  ASSERT_EQ(rules::dims_rules().fuse.size(), 1u);
  // The size assertion just above stops the test on an empty table, so index 0 exists here. The
  // hardware table is guarded in the same way.
  EXPECT_EQ(rules::dims_rules().fuse[0].key, "fuse_reshape_tp_reshape_to_uxWindow");
  EXPECT_EQ(rules::dims_rules().fuse[0].ops, (Names{"Reshape", "Transpose", "Reshape"}));
  ASSERT_EQ(rules::dims_rules().hardware.size(), 1u);
  EXPECT_EQ(rules::dims_rules().hardware[0].key, "gather_to_conv");
}

TEST(DimsRules, GatherKeepsItsAxis) {
  // Here the indices are a graph input, so no constant value is known when the rule runs and it
  // has to leave the Gather as it is.
  ModelBuilder computed;
  computed.input("x", Ints{1, 3, 4, 4})
      .input("i", Ints{2}, kI64)
      .node("Gather", {"x", "i"}, {"out"}, "g")
      .output("out");
  const RuleCase cases[] = {
      {.name = "scalar index",
       .model = one_op("Gather", {1, 3, 4, 4}, {attr("axis", int64_t{1})}, {{"i", Array::scalar(int64_t{2})}}),
       .rows = {"keepdims_gather"},
       .op_counts = {{"Reshape", 1}, {"Gather", 1}},
       .check =
           [](const IRGraph& ir) {
             // The scalar index 2 is rewritten to shape [1], so the Gather keeps axis 1 with size
             // 1 and yields [1, 1, 4, 4]. The Reshape after it then drops the axis to give the
             // original output shape [1, 4, 4].
             EXPECT_EQ(ir.get_const("i")->shape(), (Shape{1}));
             EXPECT_EQ(ir.get_shape(only(ir, "Gather").output(0)), (DimList{1, 1, 4, 4}));
           }},
      {.name = "indices [2, 3]",
       .model = one_op("Gather", {1, 3, 8, 5}, {attr("axis", int64_t{2})},
                       {{"i", Array::from_vector(Ints{0, 7, 1, 6, 2, 5}, {2, 3})}}),
       .rows = {"keepdims_gather"},
       .op_counts = {{"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             // The indices of shape [2, 3] are flattened to six values, so the Gather yields [1,
             // 3, 6, 5] at rank 4. The one Reshape splits the 6 again, into the original [1, 3, 2,
             // 3, 5].
             EXPECT_EQ(ir.get_shape(only(ir, "Gather").output(0)), (DimList{1, 3, 6, 5}));
           }},
      {.name = "1-D indices",
       .model = one_op("Gather", {1, 3, 4, 4}, {attr("axis", int64_t{1})}, {{"i", ints({0, 2})}}),
       .fires = false,
       .rows = {"keepdims_gather"}},
      {.name = "computed indices", .model = computed.build(), .fires = false, .rows = {"keepdims_gather"}},
  };
  run_rule_cases(cases, dims_tables());
}

// make_avg is called directly here and not through a rule. The test reads the nodes it adds to a
// patch, once for a mean over the channels and once for a mean over the height.
TEST(DimsRules, AverageNodeOfAMean) {
  op_extensions();
  // The Relu plays no part in the checks. The graph only supplies a tensor x of known shape and
  // type for the patches to build on.
  IRGraph ir(one_op("Relu", {1, 3, 5, 7}, {}));
  {
    rules::Patch p(ir);
    rules::Graph g(p);
    // A mean over axis 1 becomes a 1x1 Conv whose weight has the given shape [1, 3, 1, 1]: one
    // output channel that reads all three input channels. The output name is passed in, so the
    // same name comes back.
    EXPECT_EQ(rules::make_avg(g, 1, "x", {1, 3, 1, 1}, "n_2avg", Names{"y"}), "y");
    const auto& conv = p.added().at(0);
    EXPECT_EQ(conv.op_type(), "Conv");
    EXPECT_EQ(conv.name(), "n_2avg");
    const Array w = *p.get_const(conv.input(1));
    EXPECT_EQ(w.dtype(), DType::float32);
    EXPECT_EQ(w.shape(), (Shape{1, 3, 1, 1}));
    // Each of the three channels is weighted by 1/3, so the sum the Conv computes is their mean.
    // The weight has to be float32, like x.
    EXPECT_EQ(w.to_vector<float>(), (std::vector<float>(3, 1.0f / 3.0f)));
    EXPECT_EQ(ir.get_attr_ints(conv, "kernel_shape"), (Ints{1, 1}));
    EXPECT_EQ(ir.get_attr_ints(conv, "pads"), (Ints{0, 0, 0, 0}));
    EXPECT_EQ(ir.get_attr_str(conv, "auto_pad"), "NOTSET");
  }
  {
    // A fresh patch, so that `added().at(0)` is the node of this call and not the Conv of the
    // block above.
    rules::Patch p(ir);
    rules::Graph g(p);
    // Over axis 2 the node is a pooling, whose kernel [5, 1] comes from the last two entries of
    // [3, 1, 5, 1]. The names now stand one argument later than in the first call.
    const std::string out = rules::make_avg(g, 2, "x", {3, 1, 5, 1}, "h_2avg", {}, Names{"y"});
    const auto& pool = p.added().at(0);
    EXPECT_EQ(pool.op_type(), "AveragePool");
    // Data only: an average pooling needs no weight, unlike the Conv above.
    EXPECT_EQ(pool.input_size(), 1);
    EXPECT_EQ(ir.get_attr_ints(pool, "kernel_shape"), (Ints{5, 1}));
    // In this form the node does not write "y" itself. It writes a tensor of another name, and the
    // caller has to go on from the returned name.
    EXPECT_NE(out, "y");
    EXPECT_EQ(pool.output(0), out);
  }
}

// Splits a target size into repeats of at most 8 each, whose product is the size. An empty list
// means that the size cannot be reached, which the Resize rule turns into a decline.
TEST(DimsRules, TileSizes) {
  // Each expected list is what taking the largest divisor up to 8 at every step gives. 216 becomes
  // 8 and leaves 27, hence 3, 3, 3 and not 6, 6, 6; 100 becomes 5, then 5, then 4. 22 is 2 x 11,
  // and 11 has no divisor to take, so its list is empty. 0 and 1 come back as themselves.
  const std::pair<int64_t, Ints> cases[] = {
      {0, {0}},         {1, {1}},        {8, {8}},         {9, {3, 3}},         {16, {8, 2}},
      {22, {}},         {96, {8, 6, 2}}, {100, {5, 5, 4}}, {216, {8, 3, 3, 3}}, {250, {5, 5, 5, 2}},
      {512, {8, 8, 8}}, {513, {}},       {45, {5, 3, 3}},  {50, {5, 5, 2}},     {54, {6, 3, 3}},
      {60, {6, 5, 2}},  {63, {7, 3, 3}},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(rules::_1x1_resize_to_tile_size(x, 512, 8), want) << x;
  // With a largest repeat of 1 there is no divisor that makes 5 smaller, so the result must be
  // empty. The prime 13 fails in the same way under the usual limit of 8.
  EXPECT_EQ(rules::_1x1_resize_to_tile_size(5, 512, 1), Ints{});
  EXPECT_EQ(rules::_1x1_resize_to_tile_size(13, 512, 8), Ints{});
}

TEST(DimsRules, KeepdimsToOne) {
  // Builds x [1, 3, 5], an ArgMax over axis 2 that drops the axis and so writes a0 of shape [1,
  // 3], then `n_casts` Casts in a row named c0, c1 and so on. The last tensor of the chain is the
  // graph output.
  const auto argmax_chain = [](int n_casts, bool second_reader) {
    ModelBuilder b;
    b.input("x", Ints{1, 3, 5})
        .node("ArgMax", {"x"}, {"a0"}, "am", {attr("axis", int64_t{2}), attr("keepdims", int64_t{0})});
    std::string cur = "a0";
    for (int i = 0; i < n_casts; ++i) {
      const std::string out = "c" + std::to_string(i);
      b.node("Cast", {cur}, {out}, out, {attr("to", int64_t{onnx::TensorProto::FLOAT})});
      cur = out;
    }
    b.output(cur);
    // A second Cast reads a0 directly and has its own graph output. It expects the shape [1, 3],
    // so a0 may no longer change its shape.
    if (second_reader)
      b.node("Cast", {"a0"}, {"side"}, "side", {attr("to", int64_t{onnx::TensorProto::FLOAT})}).output("side");
    return b.build();
  };
  // The last two cases have nothing for the rule to do or to work with: in ONNX an absent keepdims
  // means 1 already, and the full reduction leaves a scalar output.
  const RuleCase cases[] = {
      {.name = "ReduceMean over axis 1",
       .model = one_op("ReduceMean", {1, 8, 4, 4}, {attr("axes", Ints{1}), attr("keepdims", int64_t{0})}),
       .rows = {"convert_keepdims_to_1_reducemean"},
       .op_counts = {{"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             // The same node stays with keepdims 1, so its output becomes [1, 1, 4, 4]. The added
             // Reshape writes "out" and brings back [1, 4, 4] for the readers.
             const auto& r = only(ir, "ReduceMean");
             EXPECT_EQ(ir.get_attr_int(r, "keepdims"), 1);
             EXPECT_EQ(ir.get_shape(r.output(0)), (DimList{1, 1, 4, 4}));
             EXPECT_EQ(ir.pre_nodes("out")[0]->op_type(), "Reshape");
           }},
      {.name = "ArgMax and one Cast: the Reshape after the Cast",
       .model = argmax_chain(1, false),
       .rows = {"convert_keepdims_to_1_argmax"},
       .op_counts = {{"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             // a0 keeps its name but is now [1, 3, 1]. The Cast works on that shape and the
             // Reshape comes after it, which is possible because the Cast is the only reader of
             // a0.
             EXPECT_EQ(ir.get_shape("a0"), (DimList{1, 3, 1}));
             EXPECT_EQ(ir.next_nodes(only(ir, "Cast").output(0))[0]->op_type(), "Reshape");
           }},
      {.name = "ArgMax and two Casts",
       .model = argmax_chain(2, false),
       .rows = {"convert_keepdims_to_1_argmax"},
       .op_counts = {{"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             // The first Cast already writes the kept dimension, so the Reshape was not put
             // between the ArgMax and c0.
             EXPECT_EQ(ir.get_shape("c0"), (DimList{1, 3, 1}));
           }},
      {.name = "ArgMax with two readers: the Reshape right after it",
       .model = argmax_chain(1, true),
       .rows = {"convert_keepdims_to_1_argmax"},
       .op_counts = {{"Reshape", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.pre_nodes("a0")[0]->op_type(), "Reshape"); }},
      {.name = "keepdims absent",
       .model = one_op("ReduceMax", {1, 8, 4, 4}, {attr("axes", Ints{1})}),
       .fires = false,
       .rows = {"convert_keepdims_to_1_reducemax"},
       .declines = "attr:r.keepdims"},
      {.name = "a full reduction to a scalar",
       .model = one_op("ReduceSum", {2, 3}, {attr("keepdims", int64_t{0})}),
       .fires = false,
       .rows = {"convert_keepdims_to_1_reducesum"},
       .declines = "output_shape"},
  };
  run_rule_cases(cases, dims_tables());
}

// The norm is the square root of a sum of squares, so the replacement is a Pow, a ReduceSum and a
// second Pow. The cases vary the axes and keepdims, which the ReduceSum has to take over from the
// ReduceL2.
TEST(DimsRules, ReduceL2) {
  const RuleCase cases[] = {
      {.name = "axes [2, 3]",
       .model = one_op("ReduceL2", {1, 16, 8, 8}, {attr("axes", Ints{2, 3})}),
       .rows = {"convert_reduce_L2_to_pow_sum_pow"},
       .op_counts = {{"ReduceL2", 0}, {"Pow", 2}, {"ReduceSum", 1}},
       .check =
           [](const IRGraph& ir) {
             // The ReduceL2 gives no keepdims, so the ONNX default of 1 applies and must be found
             // on the ReduceSum. The closing Pow writes "out", so the readers of the old node need
             // no change.
             const auto& s = only(ir, "ReduceSum");
             EXPECT_EQ(s.name(), "n_2rsum");
             EXPECT_EQ(ir.get_attr_int(s, "keepdims"), 1);
             EXPECT_EQ(ir.pre_nodes("out")[0]->op_type(), "Pow");
           }},
      {.name = "keepdims 0",
       .model = one_op("ReduceL2", {1, 16, 8, 8}, {attr("axes", Ints{1}), attr("keepdims", int64_t{0})}),
       .rows = {"convert_reduce_L2_to_pow_sum_pow"},
       .op_counts = {{"ReduceSum", 1}}},
      {.name = "no axes: every axis",
       .model = one_op("ReduceL2", {1, 4, 3, 3}, {}),
       .rows = {"convert_reduce_L2_to_pow_sum_pow"},
       .op_counts = {{"ReduceSum", 1}},
       .atol = 1e-5,
       .rtol = 1e-5},
      // Found by the rule fuzzer: one-element exponents made the scalar result of shape [1].
      {.name = "every axis, keepdims 0: a scalar",
       .model = one_op("ReduceL2", {3, 6, 3, 1}, {attr("keepdims", int64_t{0})}),
       .rows = {"convert_reduce_L2_to_pow_sum_pow"},
       .op_counts = {{"ReduceSum", 1}},
       .atol = 1e-5,
       .rtol = 1e-5},
      {.name = "axes [0, 1, 2, -1], keepdims 0: a scalar",
       .model = one_op("ReduceL2", {2, 3, 2, 2}, {attr("axes", Ints{0, 1, 2, -1}), attr("keepdims", int64_t{0})}),
       .rows = {"convert_reduce_L2_to_pow_sum_pow"},
       .atol = 1e-5,
       .rtol = 1e-5},
      {.name = "a 3-D input",
       .model = one_op("ReduceL2", {4, 8, 8}, {attr("axes", Ints{2})}),
       .fires = false,
       .rows = {"convert_reduce_L2_to_pow_sum_pow"}},
      // Found by the rule fuzzer: the integer root rounds once, the Pow chain otherwise.
      {.name = "int32 data",
       .model = one_op("ReduceL2", {1, 4, 3, 3}, {attr("axes", Ints{2, 3})}, {}, onnx::TensorProto::INT32),
       .fires = false,
       .rows = {"convert_reduce_L2_to_pow_sum_pow"},
       .reason = "floating type",
       .declines = "float"},
  };
  run_rule_cases(cases, dims_tables());
  // Axes computed at opset 18 (they would read as every axis): declined.
  ModelBuilder b(18);
  // From opset 18 the axes are an input of the node. Here that input is a graph input, so its
  // value is unknown to the rule, which is called directly and not through the table.
  b.input("x", Ints{1, 4, 3, 3})
      .input("axes", Ints{1}, kI64)
      .node("ReduceL2", {"x", "axes"}, {"out"}, "n")
      .output("out");
  expect_rule_declines(b.build(), rules::_p_convert_reduce_L2_to_pow_sum_pow, {"n"}, {.declines = "axes_computed"});
}

// On float16 data: the Pow chain's squares would overflow above 256 (an infinite norm where
// the ReduceL2's is finite) and turn subnormal below 2^-7 (found by the rule fuzzer: a norm
// of 0.00135 came out 0.35 % off), so the rule declines.
TEST(DimsRules, ReduceL2OnFloat16) {
  // The largest finite float16 is 65504, while 256 squared is 65536 and becomes infinite. At the
  // other end 2^-7 squared is 2^-14, the smallest normal float16, so smaller inputs lose bits when
  // squared.
  const RuleCase cases[] = {
      {.name = "axes [2, 3]",
       .model = as_float16(one_op("ReduceL2", {1, 4, 4, 4}, {attr("axes", Ints{2, 3})})),
       .fires = false,
       .rows = {"convert_reduce_L2_to_pow_sum_pow"},
       .declines = "dtype"},
  };
  run_rule_cases(cases, dims_tables());
}

TEST(DimsRules, TileToExpand) {
  // The repeats are a constant here, which the rule needs to work out the target shape. The
  // `computed` model below passes them as a graph input to test the opposite.
  const auto tile = [](Ints xs, Ints repeats) { return one_op("Tile", xs, {}, {{"r", ints(repeats)}}); };
  ModelBuilder computed;
  computed.input("x", Ints{1, 3}).input("r", Ints{2}, kI64).node("Tile", {"x", "r"}, {"out"}, "n").output("out");
  // Returns a check for RuleCase. `want` is captured by value because the check runs later, after
  // this call has returned.
  const auto target = [](Ints want) {
    return [want](const IRGraph& ir) {
      const auto& e = only(ir, "Expand");
      // The Expand takes over the name of the Tile it replaces.
      EXPECT_EQ(e.name(), "n");
      EXPECT_EQ(ir.get_const(e.input(1))->to_vector<int64_t>(), want);
    };
  };
  // The target shape is each dimension times its repeat: [1, 3, 1, 1] by [1, 1, 4, 5] gives [1, 3,
  // 4, 5], and a repeat of 0 gives an axis of size 0. Expand can only stretch an axis of size 1,
  // so an axis of size 2 may stay as it is but not be repeated, as the [2, 3] by [2, 1] case
  // shows.
  const RuleCase cases[] = {
      {.name = "unit axes repeated",
       .model = tile({1, 3, 1, 1}, {1, 1, 4, 5}),
       .rows = {"convert_tile_to_expand"},
       .op_counts = {{"Expand", 1}, {"Tile", 0}},
       .check = target({1, 3, 4, 5})},
      {.name = "every repeat 1",
       .model = tile({2, 3}, {1, 1}),
       .rows = {"convert_tile_to_expand"},
       .op_counts = {{"Expand", 1}},
       .check = target({2, 3})},
      {.name = "[1, 4] by [3, 1]",
       .model = tile({1, 4}, {3, 1}),
       .rows = {"convert_tile_to_expand"},
       .op_counts = {{"Expand", 1}},
       .check = target({3, 4})},
      {.name = "a repeat of 0",
       .model = tile({1, 4}, {0, 1}),
       .rows = {"convert_tile_to_expand"},
       .op_counts = {{"Expand", 1}},
       .check = target({0, 4})},
      {.name = "a repeated axis of size 2",
       .model = tile({2, 3}, {2, 1}),
       .fires = false,
       .rows = {"convert_tile_to_expand"}},
      {.name = "computed repeats", .model = computed.build(), .fires = false, .rows = {"convert_tile_to_expand"}},
  };
  run_rule_cases(cases, dims_tables());
  // Repeats of another length than the rank (the model is invalid: no run).
  expect_rule_declines(tile({1, 3}, {1, 2, 1}), *row_of(dims_tables().convert, "convert_tile_to_expand"), {"n"});
}

// x [1, 3, 8, 8] -> Transpose [0, 2, 3, 1] -> `ops` -> out, in a model of `producer`.
onnx::ModelProto nhwc_model(const std::string& producer, const std::vector<std::string>& ops) {
  // `ops` must not be empty: "out" is written by the last of them, and without one the declared
  // graph output would have no writer.
  ModelBuilder b;
  // The producer name is part of what the layout rule tests, so the same graph can fire or decline
  // depending on this string alone.
  b.model.set_producer_name(producer);
  // The Transpose turns x into t of shape [1, 8, 8, 3], with the channels last. All constants and
  // pads added below are therefore given in NHWC order.
  b.input("x", Ints{1, 3, 8, 8}).node("Transpose", {"x"}, {"t"}, "to_nhwc", {attr("perm", Ints{0, 2, 3, 1})});
  std::string cur = "t";
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string out = i + 1 == ops.size() ? "out" : "v" + std::to_string(i), k = std::to_string(i);
    const std::string& op = ops[i];
    if (op == "Mul" || op == "Add") {
      // Three values line up with the last axis of an NHWC tensor, which holds the three channels.
      // The rule has to reshape them once the channels move to axis 1. The seed changes with the
      // position, so the constants of two ops differ.
      b.init("c" + k, floats({3}, 10 + i)).node(op, {cur, "c" + k}, {out}, op + k);
    } else if (op == "Pad") {
      // Begins for N, H, W, C and then the ends: 1 row above, 2 columns on the left and 1 row
      // below. The amounts for H and W differ, so a wrong reordering changes the result.
      b.init("p" + k, ints({0, 1, 2, 0, 0, 1, 0, 0})).node(op, {cur, "p" + k}, {out}, op + k);
    } else if (op == "Clip") {
      // The bounds are scalars and hold for any layout, so only the data input of a Clip has to
      // change with the layout.
      b.init("lo" + k, Array::scalar(-0.5f))
          .init("hi" + k, Array::scalar(0.5f))
          .node(op, {cur, "lo" + k, "hi" + k}, {out}, op + k);
    } else if (op == "LeakyRelu") {
      b.node(op, {cur}, {out}, op + k, {attr("alpha", 0.2)});
    } else {
      b.node(op, {cur}, {out}, op + k);
    }
    cur = out;
  }
  b.output("out");
  return b.build();
}

TEST(DimsRules, TensorFlowLayout) {
  // Each of the first five ops is one that the rule moves. The Relu at the end is not, and marks
  // where the block stops.
  const Names block = {"Mul", "Add", "Pad", "Clip", "LeakyRelu", "Relu"};
  RuleTable fuse;
  // The layout rule puts Transposes around each op it moves. The reduce module's fuse rows have to
  // run in the same pass to cancel the pairs between neighbours, or the count of one Transpose
  // would not be reached.
  fuse.update(rules::reduce_rules().fuse);
  const RuleCase cases[] = {
      {.name = "the block moves to NCHW, the pairs cancel",
       .model = nhwc_model("tf2onnx", block),
       .rows = {"convert_tf_nhwc_to_nchw"},
       .op_counts = {{"Transpose", 1}},
       .check =
           [](const IRGraph& ir) {
             // The three channel values become [1, 3, 1, 1], so they broadcast along axis 1, where
             // the channels are after the move.
             EXPECT_EQ(ir.get_const("c0")->shape(), (Shape{1, 3, 1, 1}));
             // The Pad is the third op, hence "p2". Its begins 0, 1, 2, 0 in NHWC turn into 0, 0,
             // 1, 2 in NCHW, and its ends 0, 1, 0, 0 into 0, 0, 1, 0.
             EXPECT_EQ(ir.get_const("p2")->to_vector<int64_t>(), (Ints{0, 0, 1, 2, 0, 0, 1, 0}));
             // The one Transpose left feeds the Relu, which stays in NHWC.
             EXPECT_EQ(ir.next_nodes(only(ir, "Transpose").output(0))[0]->op_type(), "Relu");
           }},
      {.name = "tflite2onnx too",
       .model = nhwc_model("tflite2onnx", {"Mul", "Relu"}),
       .rows = {"convert_tf_nhwc_to_nchw"},
       .op_counts = {{"Transpose", 1}}},
      {.name = "another producer",
       .model = nhwc_model("pytorch", block),
       .fires = false,
       .rows = {"convert_tf_nhwc_to_nchw"}},
      {.name = "no producer", .model = nhwc_model("", block), .fires = false, .rows = {"convert_tf_nhwc_to_nchw"}},
      {.name = "a Transpose of another perm of the same shape",
       .model =
           [] {
             onnx::ModelProto m = nhwc_model("tf2onnx", {"Mul", "Relu"});
             // Node 0 is the Transpose, the first node nhwc_model adds, and perm is its only
             // attribute. With 0, 3, 2, 1 the output is still [1, 8, 8, 3], since height and width
             // are both 8, but the two are swapped. The rule must therefore look at the perm and
             // not only at the shape.
             onnx::AttributeProto& perm = *m.mutable_graph()->mutable_node(0)->mutable_attribute(0);
             perm.clear_ints();
             for (int64_t v : {0, 3, 2, 1}) perm.add_ints(v);
             return m;
           }(),
       .fires = false,
       .rows = {"convert_tf_nhwc_to_nchw"},
       .declines = "attr:tp.perm"},
      {.name = "only consumers of other types",
       .model = nhwc_model("tf2onnx", {"Relu"}),
       .fires = false,
       .rows = {"convert_tf_nhwc_to_nchw"}},
      // The NHWC tensor stays: moving the Mul would add a Transpose that the reduce rules
      // move back, without end.
      {.name = "the NHWC tensor a graph output too",
       .model =
           [] {
             onnx::ModelProto m = nhwc_model("tf2onnx", {"Mul", "Relu"});
             *m.mutable_graph()->add_output() = m.graph().output(0);
             // The second output starts as a copy of the first and is then renamed to t, so the
             // Transpose's own result has to remain available in NHWC.
             m.mutable_graph()->mutable_output(1)->set_name("t");
             return m;
           }(),
       .fires = false,
       .rows = {"convert_tf_nhwc_to_nchw"},
       .declines = "graph_output:tp"},
      {.name = "a Sigmoid beside the Mul",
       .model =
           [] {
             // Both ops read t, but only the Mul is of a type the rule moves. The Sigmoid still
             // needs t in NHWC, so the Transpose could not go away and the rule declines for all
             // readers.
             ModelBuilder b;
             b.model.set_producer_name("tf2onnx");
             b.input("x", Ints{1, 3, 8, 8}).init("c", floats({3}, 4));
             b.node("Transpose", {"x"}, {"t"}, "to_nhwc", {attr("perm", Ints{0, 2, 3, 1})});
             b.node("Mul", {"t", "c"}, {"m"}, "mul").node("Sigmoid", {"t"}, {"s"}, "sig");
             return b.output("m").output("s").build();
           }(),
       .fires = false,
       .rows = {"convert_tf_nhwc_to_nchw"},
       .declines = "reader"},
  };
  // The reduce rows are given as the fuse group beside the dims convert rows; the third group is
  // empty.
  run_rule_cases(cases, {fuse, dims_tables().convert, {}});
}

TEST(DimsRules, TensorFlowLayoutConsumerForms) {
  // Calls the layout rule once on the Transpose and returns its result without applying it, so
  // that a test can look at the patch itself or at the condition that failed.
  const auto run = [](const onnx::ModelProto& m) {
    op_extensions();
    // The graph is on the heap so that its address does not change when the pair is returned,
    // since the rule ran against this object. As the first member of the pair it is also destroyed
    // after the result.
    auto ir = std::make_unique<IRGraph>(m);
    QuantTab tab;
    // The models given to `run` must name their Transpose "to_nhwc"; `with` and nhwc_model both
    // do.
    const onnx::NodeProto* tp = nullptr;
    for (const auto& n : ir->node())
      if (n.name() == "to_nhwc") tp = &n;
    // The pointer refers to a row of the module's table, which the views only look at. It
    // therefore stays usable after the loop, when the temporary groups are gone.
    const RuleRow* row = nullptr;
    for (const RuleRow& k : dims_tables().convert)
      if (k.key == "convert_tf_nhwc_to_nchw") row = &k;
    RuleResult r = call_rule_row(*row, *ir, {tp}, rule_context(*ir, tab));
    return std::pair{std::move(ir), std::move(r)};
  };
  // Starts every model with the same TensorFlow producer and NHWC Transpose. The edit adds the
  // readers of t and also has to declare the graph outputs.
  const auto with = [](auto edit) {
    ModelBuilder b;
    b.model.set_producer_name("tf2onnx");
    b.input("x", Ints{1, 3, 8, 8}).node("Transpose", {"x"}, {"t"}, "to_nhwc", {attr("perm", Ints{0, 2, 3, 1})});
    edit(b);
    return b.build();
  };
  {
    SCOPED_TRACE("pads reordered, only the data input transposed");
    auto [ir, r] = run(with([](ModelBuilder& b) {
      b.init("p", ints({0, 1, 2, 3, 0, 4, 5, 6})).node("Pad", {"t", "p"}, {"out"}, "pad").output("out");
    }));
    // One Transpose before the Pad and one after it. The pads are reordered as a constant, so a
    // third Transpose here would mean that the pads input had been transposed like data.
    EXPECT_EQ(r.patch().added().size(), 2u);
    // The begins 0, 1, 2, 3 for N, H, W, C become 0, 3, 1, 2 for N, C, H, W, and the ends 0, 4, 5,
    // 6 become 0, 6, 4, 5. All the amounts except those of N differ, so each one can be followed.
    EXPECT_EQ(r.patch().get_const("p")->to_vector<int64_t>(), (Ints{0, 3, 1, 2, 0, 6, 4, 5}));
  }
  {
    SCOPED_TRACE("a Mul of two computed inputs and a LeakyRelu");
    auto [ir, r] = run(with([](ModelBuilder& b) {
      // y is computed and already in NHWC, so it cannot be rewritten as a constant can. It needs a
      // Transpose of its own before the Mul.
      b.input("y", Ints{1, 8, 8, 3}).node("Mul", {"t", "y"}, {"m"}, "mul").output("m");
      b.node("LeakyRelu", {"t"}, {"l"}, "lrelu").output("l");
    }));
    EXPECT_EQ(r.patch().added().size(), 5u);  // two in and one out for the Mul, one each way for the LeakyRelu
  }
  {
    // The tensor stays for the Relu: the Transposes moved past the others would never cancel.
    SCOPED_TRACE("a Mul and a LeakyRelu beside a Relu");
    auto [ir, r] = run(with([](ModelBuilder& b) {
      b.input("y", Ints{1, 8, 8, 3}).node("Mul", {"t", "y"}, {"m"}, "mul").output("m");
      b.node("LeakyRelu", {"t"}, {"l"}, "lrelu").node("Relu", {"t"}, {"r"}, "relu").output("l").output("r");
    }));
    // One reader of another type is enough to refuse the whole rewrite, even though the Mul and
    // the LeakyRelu alone were accepted in the block above.
    EXPECT_EQ(r.condition(), "reader");
  }
  // Each of these readers has a type the rule handles but a form it does not. A computed 3-D
  // operand has no fourth axis to permute, a 5-D constant has one too many, and a 4-D Pad takes
  // eight pads and not six.
  const std::pair<const char*, std::function<void(ModelBuilder&)>> refused[] = {
      {"a computed 3-D Mul operand",
       [](ModelBuilder& b) {
         b.input("y", Ints{8, 8, 3}).node("Mul", {"t", "y"}, {"out"}, "mul").output("out");
       }},
      {"a 5-D constant",
       [](ModelBuilder& b) {
         b.init("c", floats({1, 1, 8, 8, 3}, 1)).node("Add", {"t", "c"}, {"out"}, "add").output("out");
       }},
      {"computed pads",
       [](ModelBuilder& b) {
         b.input("p", Ints{8}, kI64).node("Pad", {"t", "p"}, {"out"}, "pad").output("out");
       }},
      {"pads of six values",
       [](ModelBuilder& b) {
         b.init("p", ints({0, 1, 2, 0, 1, 2})).node("Pad", {"t", "p"}, {"out"}, "pad").output("out");
       }},
      {"a Pad with a value input",
       [](ModelBuilder& b) {
         b.init("p", ints({0, 1, 2, 0, 0, 1, 0, 0})).init("v", Array::scalar(1.0f));
         b.node("Pad", {"t", "p", "v"}, {"out"}, "pad").output("out");
       }},
  };
  for (const auto& [what, edit] : refused) {
    SCOPED_TRACE(what);
    auto [ir, r] = run(with(edit));
    // Only the refusal is checked here, not which condition led to it.
    EXPECT_FALSE(r.fired());
  }
}

// Reductions over one axis of x [1, 8, 6, 5] (or the shape given), axes as the opset wants.
onnx::ModelProto reduce_model(const std::string& op, Ints axes, int64_t keepdims, Ints xs = {1, 8, 6, 5},
                              int32_t elem = kF) {
  // From opset 13 a ReduceSum takes its axes as an input, whereas a ReduceMean keeps them as an
  // attribute until opset 18. The same call can thus be used for both ops.
  if (op == "ReduceSum") return one_op(op, xs, {attr("keepdims", keepdims)}, {{"axes", ints(axes)}}, elem);
  return one_op(op, xs, {attr("axes", axes), attr("keepdims", keepdims)}, {}, elem);
}

TEST(DimsRules, ReduceSumAsConvolution) {
  // Builds a check for the kernel and the group count. Both are copied into the returned function,
  // which runs only after this call has ended.
  const auto conv = [](Ints kernel, int64_t group) {
    return [kernel, group](const IRGraph& ir) {
      const auto& c = only(ir, "Conv");
      // The name is that of the reduction, "n", with a suffix for what it became.
      EXPECT_EQ(c.name(), "n_2conv");
      EXPECT_EQ(ir.get_attr_ints(c, "kernel_shape"), kernel);
      EXPECT_EQ(ir.get_attr_int(c, "group"), group);
    };
  };
  // A table with this rule alone under the key "under_test", so no other row of the module can
  // take the ReduceSum first.
  const auto rules = alone("ReduceSum", rules::_p_convert_reduce_sum_to_conv);
  // A sum over the channels is a 1x1 Conv in one group that reads all 8 channels. A sum over the
  // height is a [6, 1] kernel in 8 groups, so that the channels are not mixed. Dropping the axis
  // adds a Reshape. A height of 31 is still converted and 32 is not, which pins the limit on the
  // kernel.
  const RuleCase cases[] = {
      {.name = "channels kept",
       .model = reduce_model("ReduceSum", {1}, 1),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}, {"Reshape", 0}},
       .check = conv({1, 1}, 1)},
      {.name = "channels dropped",
       .model = reduce_model("ReduceSum", {1}, 0),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}, {"Reshape", 1}}},
      {.name = "height kept",
       .model = reduce_model("ReduceSum", {2}, 1),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}},
       .check = conv({6, 1}, 8)},
      {.name = "height dropped",
       .model = reduce_model("ReduceSum", {2}, 0),
       .rows = {"under_test"},
       .op_counts = {{"Reshape", 1}}},
      {.name = "width as -1",
       .model = reduce_model("ReduceSum", {-1}, 1),
       .rows = {"under_test"},
       .check = conv({1, 5}, 8)},
      {.name = "width dropped",
       .model = reduce_model("ReduceSum", {3}, 0),
       .rows = {"under_test"},
       .op_counts = {{"Reshape", 1}}},
      {.name = "a height of 31",
       .model = reduce_model("ReduceSum", {2}, 1, {1, 2, 31, 3}),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}}},
      {.name = "float16 data: ones of float16",
       .model = reduce_model("ReduceSum", {2}, 1, {1, 8, 6, 5}, onnx::TensorProto::FLOAT16),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16); }},
      {.name = "a height of 32",
       .model = reduce_model("ReduceSum", {2}, 1, {1, 2, 32, 3}),
       .fires = false,
       .rows = {"under_test"}},
      {.name = "two axes", .model = reduce_model("ReduceSum", {2, 3}, 1), .fires = false, .rows = {"under_test"}},
      {.name = "the batch axis",
       .model = reduce_model("ReduceSum", {0}, 1, {2, 8, 6, 5}),
       .fires = false,
       .rows = {"under_test"}},
      {.name = "a 3-D input",
       .model = reduce_model("ReduceSum", {1}, 1, {8, 6, 5}),
       .fires = false,
       .rows = {"under_test"}},
      {.name = "int32 data",
       .model = reduce_model("ReduceSum", {1}, 1, {1, 8, 6, 5}, onnx::TensorProto::INT32),
       .fires = false,
       .rows = {"under_test"}},
  };
  run_rule_cases(cases, rules);
}

TEST(DimsRules, ReduceMeanAsPooling) {
  // As for ReduceSum, the rule runs alone, so the op counts show its work and not that of the
  // table's other rows.
  const auto rules = alone("ReduceMean", rules::_p_convert_reduce_mean_to_avgpool);
  // The axes choose the replacement: channels give a Conv, height or width an AveragePool, and the
  // two together a GlobalAveragePool. A width of 40 is accepted, so the kernel limit of the
  // ReduceSum rule does not apply here. The axes [3, 2] mean the same as [2, 3] but are declined,
  // because the rule goes by the order given.
  const RuleCase cases[] = {
      {.name = "channels kept",
       .model = reduce_model("ReduceMean", {1}, 1),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}, {"Reshape", 0}},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(only(ir, "Conv").name(), "n_2avg");
             // Eight channels, each weighted by 1/8. The value 0.125 is exact in float32, so the
             // comparison needs no tolerance.
             EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->to_vector<float>(), std::vector<float>(8, 0.125f));
           }},
      {.name = "channels dropped",
       .model = reduce_model("ReduceMean", {1}, 0),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}, {"Reshape", 1}}},
      {.name = "height kept",
       .model = reduce_model("ReduceMean", {2}, 1),
       .rows = {"under_test"},
       .op_counts = {{"AveragePool", 1}}},
      {.name = "height dropped",
       .model = reduce_model("ReduceMean", {2}, 0),
       .rows = {"under_test"},
       .op_counts = {{"AveragePool", 1}, {"Reshape", 1}}},
      {.name = "width of 40 as -1",
       .model = reduce_model("ReduceMean", {-1}, 1, {1, 4, 3, 40}),
       .rows = {"under_test"},
       .op_counts = {{"AveragePool", 1}},
       .check =
           [](const IRGraph& ir) {
             // The axis -1 is the width of a 4-D input, so the kernel covers all 40 columns and a
             // single row.
             EXPECT_EQ(ir.get_attr_ints(only(ir, "AveragePool"), "kernel_shape"), (Ints{1, 40}));
           }},
      {.name = "width dropped",
       .model = reduce_model("ReduceMean", {3}, 0),
       .rows = {"under_test"},
       .op_counts = {{"AveragePool", 1}, {"Reshape", 1}}},
      {.name = "height and width kept",
       .model = reduce_model("ReduceMean", {2, 3}, 1),
       .rows = {"under_test"},
       .op_counts = {{"GlobalAveragePool", 1}}},
      {.name = "height and width dropped",
       .model = reduce_model("ReduceMean", {2, 3}, 0),
       .rows = {"under_test"},
       .op_counts = {{"GlobalAveragePool", 1}, {"Reshape", 1}}},
      {.name = "float16 data: weights of float16",
       .model = reduce_model("ReduceMean", {1}, 1, {1, 8, 6, 5}, onnx::TensorProto::FLOAT16),
       .rows = {"under_test"},
       .op_counts = {{"Conv", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16); }},
      {.name = "axes [3, 2]", .model = reduce_model("ReduceMean", {3, 2}, 1), .fires = false, .rows = {"under_test"}},
      {.name = "axes [1, 2, 3]",
       .model = reduce_model("ReduceMean", {1, 2, 3}, 1),
       .fires = false,
       .rows = {"under_test"}},
      {.name = "a 5-D input",
       .model = reduce_model("ReduceMean", {1}, 1, {1, 2, 3, 4, 5}),
       .fires = false,
       .rows = {"under_test"}},
      {.name = "int32 data",
       .model = reduce_model("ReduceMean", {1}, 1, {1, 8, 6, 5}, onnx::TensorProto::INT32),
       .fires = false,
       .rows = {"under_test"}},
  };
  run_rule_cases(cases, rules);
}

TEST(DimsRules, OneByOneResizeAsTiles) {
  const auto rules = alone("Resize", rules::_p_convert_1x1_resize_to_tile);
  // The sizes are the fourth input of a Resize. Two empty names hold the places of roi and scales,
  // and N and C are repeated from the input so that only height and width change.
  const auto resize = [](Ints xs, int64_t h, int64_t w) {
    return one_op("Resize", xs, {attr("mode", "nearest")},
                  {{"", Array()}, {"", Array()}, {"sizes", ints({xs[0], xs[1], h, w})}});
  };
  // Pairs of height and width that can both be split into at most three repeats. They include a
  // side of 1, which needs no repeat, and 512, the largest size allowed, as 8 x 8 x 8.
  const std::pair<int64_t, int64_t> tiled[] = {{4, 6},  {16, 4},  {100, 3}, {512, 512}, {9, 1}, {1, 8},
                                               {45, 2}, {50, 50}, {54, 7},  {60, 63},   {96, 2}};
  std::vector<RuleCase> cases;
  for (const auto& [h, w] : tiled) {
    // One Tile repeats height and width at the same time, so the longer of the two lists gives the
    // number of Tiles. For 100 x 3 the lists are 5, 5, 4 and 3, which makes three Tiles. The
    // splits themselves are pinned by the TileSizes test.
    const size_t n =
        std::max(rules::_1x1_resize_to_tile_size(h, 512, 8).size(), rules::_1x1_resize_to_tile_size(w, 512, 8).size());
    cases.push_back({.name = fmt::format("{} x {}: {} Tiles", h, w, n),
                     .model = resize({1, 3, 1, 1}, h, w),
                     .rows = {"under_test"},
                     .op_counts = {{"Tile", static_cast<int64_t>(n)}, {"Resize", 0}}});
  }
  cases.push_back({.name = "one Tile named after the Resize",
                   .model = resize({1, 3, 1, 1}, 4, 6),
                   .rows = {"under_test"},
                   .check = [](const IRGraph& ir) {
                     const auto& t = only(ir, "Tile");
                     EXPECT_EQ(t.name(), "n_2tile");
                     // The repeats constant is named after the Tile, with the index 0 of the first
                     // step.
                     EXPECT_EQ(t.input(1), "n_2tile_repeats_0");
                     // 4 and 6 are both within the limit of 8, so a single Tile reaches the full
                     // size, with N and C repeated once.
                     EXPECT_EQ(ir.get_const(t.input(1))->to_vector<int64_t>(), (Ints{1, 1, 4, 6}));
                   }});
  // 11 fails because it cannot be split, and 480 because its four factors are more than the rule
  // accepts, although each of them is at most 8. 600 is refused for its size. The expected reason
  // keeps the three apart.
  for (const auto& [h, what, reason] :
       {std::tuple{11, "no divisor", "the height 11 is no product of repeats up to 8"},
        {480, "four factors", "the height 480 takes 4 Tiles of repeats up to 8 ([8, 6, 5, 2])"},
        {600, "above 512", "exceeds the largest feature map 512"}})
    cases.push_back(
        {.name = what, .model = resize({1, 3, 1, 1}, h, 2), .fires = false, .rows = {"under_test"}, .reason = reason});
  // Tiling is right only for a single pixel. For a row a, b, a nearest Resize to twice the width
  // can repeat each value, as in a, a, b, b, while a Tile gives a, b, a, b.
  cases.push_back({.name = "a 2x2 input",
                   .model = resize({1, 3, 2, 2}, 4, 4),
                   .fires = false,
                   .rows = {"under_test"},
                   .reason = "is not of shape [N, C, 1, 1]"});
  run_rule_cases(cases, rules);
}

TEST(DimsRules, BroadcastMulMadeExplicit) {
  const auto rules = alone("Mul", rules::_p_broadcast_mul_expand);
  // Both operands are graph inputs, so neither shape change can be made by rewriting a constant.
  // The node is called mul_1 because the new names are built from it.
  const auto mul = [](Ints a, Ints b) {
    ModelBuilder m;
    m.input("x", a).input("y", b).node("Mul", {"x", "y"}, {"out"}, "mul_1").output("out");
    return m.build();
  };
  // An Expand is added for each operand that lacks part of the result shape. [1, 1, 16, 16] and
  // [1, 8, 1, 1] both fall short of [1, 8, 16, 16], hence two. The rule wants two operands of rank
  // 4, so broadcasting at rank 3 or between ranks 4 and 2 is left alone.
  const RuleCase cases[] = {
      {.name = "one operand broadcast",
       .model = mul({1, 8, 16, 16}, {1, 8, 1, 1}),
       .rows = {"under_test"},
       .op_counts = {{"Expand", 1}},
       .check =
           [](const IRGraph& ir) {
             const auto& e = only(ir, "Expand");
             // The name joins the operand and the Mul, so the same tensor expanded for another Mul
             // gets a different name.
             EXPECT_EQ(e.name(), "y_exp_for_mul_1");
             EXPECT_EQ(e.input(1), "y_exp_for_mul_1_size");
             // The target has 1 on the channel axis although y has 8 there. Expand broadcasts in
             // both directions, so a 1 leaves the 8 as it is and the result is [1, 8, 16, 16].
             EXPECT_EQ(ir.get_const(e.input(1))->to_vector<int64_t>(), (Ints{1, 1, 16, 16}));
             EXPECT_EQ(only(ir, "Mul").input(1), "y_exp_for_mul_1");
           }},
      {.name = "both broadcast",
       .model = mul({1, 1, 16, 16}, {1, 8, 1, 1}),
       .rows = {"under_test"},
       .op_counts = {{"Expand", 2}}},
      {.name = "equal shapes", .model = mul({1, 8, 16, 16}, {1, 8, 16, 16}), .fires = false, .rows = {"under_test"}},
      {.name = "rank 3", .model = mul({8, 16, 16}, {8, 1, 1}), .fires = false, .rows = {"under_test"}},
      {.name = "ranks 4 and 2", .model = mul({1, 8, 16, 16}, {16, 16}), .fires = false, .rows = {"under_test"}},
  };
  run_rule_cases(cases, rules);

  // With dynamic shape sets: one warning per offer, nothing changes.
  op_extensions();
  // Without the shape sets this pair would be rewritten, like the first case above, so the sets
  // set below are what stops the rule.
  IRGraph ir(mul({1, 8, 4, 4}, {1, 8, 1, 1}));
  // Both sets hold the same shape, so the rule must decline because sets are present at all and
  // not because they differ.
  ir.dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{1, 8, 4, 4}, DimList{1, 8, 4, 4}}}};
  QuantTab tab;
  // The count is taken before the call and compared as a difference, so warnings logged earlier in
  // the same process do not matter.
  const int64_t warned = VEXALog::n_warn();
  // The Mul is the graph's only node, hence index 0. The rule is called directly, so exactly one
  // offer is made and exactly one warning is expected.
  EXPECT_FALSE(rules::_p_broadcast_mul_expand(ir, {&ir.node().Get(0)}, rule_context(ir, tab)).fired());
  EXPECT_EQ(VEXALog::n_warn(), warned + 1);
}

}  // namespace
}  // namespace vexa
