// Gathers made and merged: chained Gathers, two Gathers a Reshape merges, inner-dimension
// and Split-Concat shuffles, strided 1x1 pooling, and a Gather folded into a uxMatMul
// constant.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Builds small ONNX models, each around one Gather pattern, and runs them through the reduce table
// to see the named rule fire or decline with the expected reason. Plain structs hold a matching
// default case and a builder function turns them into a model, so a row names just the fields in
// which it differs. Firing rows can also inspect the rewritten graph, often through gathers, which
// reads the surviving Gather. Builders and checks share literal node and tensor names such as g1,
// t1 and wb, so a rename has to be made in both. The last test pins the order of rows in the fuse
// table.
std::vector<onnx::AttributeProto> axis_attr(std::optional<int64_t> a) {
  if (!a) return {};
  return {attr("axis", *a)};
}
// The input has to be a constant. Its values come back as int64 even when int32 is stored, so a
// check of the stored type must read dtype itself.
Ints const_of(const IRGraph& ir, const onnx::NodeProto& n, int idx) {
  return ir.get_const(n.input(idx))->to_vector<int64_t>();
}
// The one Gather: its axis and index values.
std::function<void(const IRGraph&)> gathers(int64_t axis, Ints index, std::string name = {}) {
  // The captures are copies because the returned check runs after this call has ended; references
  // to the parameters would dangle by then.
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& g = only(ir, "Gather");
    EXPECT_EQ(ir.get_attr_int(g, "axis"), axis);
    EXPECT_EQ(const_of(ir, g, 1), index);
    // Rows that give no name skip this comparison and so don't depend on what the rule calls its
    // new node.
    if (!name.empty()) {
      EXPECT_EQ(g.name(), name);
    }
  };
}

// The defaults match the rule. Rows override fields with designated initializers, which C++
// accepts only in declaration order, so moving a field can stop the rows from compiling.
struct TwoGathers {
  Shape x = {6, 4};
  Array i0 = int64s({4, 0, 2}), i1 = int64s({2, 2, 0});
  // An unset axis leaves the attribute off the node, where ONNX reads 0; a set one is stored
  // exactly as given, negative values included.
  std::optional<int64_t> a0, a1;
  bool computed = false;
};
// x -> Gather "g0" (i0) -> Gather "g1" (i1) -> Relu -> y.
onnx::ModelProto two_gathers(const TwoGathers& t) {
  ModelBuilder b;
  b.input("x", t.x).init("i0", t.i0, false);
  // The Identity makes i1 the output of a node instead of a stored constant, though its values are
  // the same.
  if (t.computed)
    b.init("i1c", t.i1, false).node("Identity", {"i1c"}, {"i1"});
  else
    b.init("i1", t.i1, false);
  b.node("Gather", {"x", "i0"}, {"t0"}, "g0", axis_attr(t.a0))
      .node("Gather", {"t0", "i1"}, {"t1"}, "g1", axis_attr(t.a1));
  // The Relu keeps t1 an inner tensor, so the merge isn't mixed up with the handling of graph
  // outputs.
  return b.node("Relu", {"t1"}, {"y"}).output("y").build();
}

TEST(Gather, TwoGathersMerge) {
  const std::string row = "fuse_two_gather";
  // Position i of the merged index is i0[i1[i]]. The result takes its shape from the second index
  // and its type from the first, which is why both are parameters here.
  const auto merged = [](Ints want, DType dtype, Shape shape) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& g = only(ir, "Gather");
      // The second Gather is the one that survives, now reading x directly, so the first must have
      // dropped out of the path.
      EXPECT_EQ(g.name(), "g1");
      EXPECT_EQ(g.input(0), "x");
      const Array idx = *ir.get_const(g.input(1));
      // The values below are compared as int64 either way, so without this line an int32 index
      // turned into int64 would go unnoticed.
      EXPECT_EQ(idx.dtype(), dtype);
      EXPECT_EQ(idx.shape(), shape);
      EXPECT_EQ(idx.to_vector<int64_t>(), want);
    };
  };
  // With [4, 0, 2] and then [2, 2, 0], the positions pick 2, 2 and 4. A -1 counts from the end of
  // the first index, so [5, 6, 7] yields 7. Axes -1 and 3 name the same dimension of a 4-D x, yet
  // the rule compares them as stored and declines. In the last row x [3, 4] becomes [3, 2, 2]
  // after the 2-D index, so the second -1 names the last of two new dimensions and no longer the
  // axis of x that the first one gathered.
  const RuleCase cases[] = {
      row_fires("[4, 0, 2] then [2, 2, 0], no axis attributes", row, two_gathers({}), {{"Gather", 1}},
                merged({2, 2, 4}, DType::int64, {3})),
      row_fires("[5, 6, 7] then [-1]", row, two_gathers({.x = {8, 3}, .i0 = int64s({5, 6, 7}), .i1 = int64s({-1})}),
                {{"Gather", 1}}, merged({7}, DType::int64, {1})),
      row_fires("a 2-D second index", row,
                two_gathers({.x = {9, 2}, .i0 = int64s({3, 8}), .i1 = Array::from_vector(Ints{0, 1, 1, 0}, {2, 2})}),
                {{"Gather", 1}}, merged({3, 8, 8, 3}, DType::int64, {2, 2})),
      row_fires("int32 first, int64 second: int32", row,
                two_gathers({.i0 = Array::from_vector(std::vector<int32_t>{4, 0, 2})}), {{"Gather", 1}},
                merged({2, 2, 4}, DType::int32, {3})),
      row_declines("axes -1 and 3 as stored", row, two_gathers({.x = {2, 3, 4, 6}, .a0 = -1, .a1 = 3}), "differ"),
      row_declines("a computed second index", row, two_gathers({.computed = true}), "constant"),
      row_declines("a scalar index", row, two_gathers({.i1 = Array::scalar(int64_t{1})}), "scalar"),
      row_declines("axis -1 after a 2-D first index names another dimension", row,
                   two_gathers({.x = {3, 4},
                                .i0 = Array::from_vector(Ints{0, 1, 2, 3}, {2, 2}),
                                .i1 = int64s({1, 0}),
                                .a0 = -1,
                                .a1 = -1}),
                   "different dimensions"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// By default x [2, 3, 4, 5] becomes [2, 2, 4, 5] and then [2, 2, 3, 5], and the target joins the
// two gathered axes into one of 6. Index lists are plain Ints, so this struct can describe 1-D
// indices only.
struct GatherReshape {
  Shape x = {2, 3, 4, 5};
  int64_t a0 = 1, a1 = 2;
  Ints i0 = {2, 0}, i1 = {3, 1, 0};
  Ints target = {2, 6, 5};
};
// x -> Gather "g0" -> Gather "g1" -> Reshape "rs" (target) -> Relu -> y.
onnx::ModelProto gather_gather_reshape(const GatherReshape& t) {
  ModelBuilder b;
  b.input("x", t.x).init("i0", int64s(t.i0), false).init("i1", int64s(t.i1), false).init("s", int64s(t.target), false);
  b.node("Gather", {"x", "i0"}, {"t0"}, "g0", {attr("axis", t.a0)})
      .node("Gather", {"t0", "i1"}, {"t1"}, "g1", {attr("axis", t.a1)});
  // The node name rs and the tensor r matter to the check: r must still be written after the
  // rewrite, as the Relu reads it.
  return b.node("Reshape", {"t1", "s"}, {"r"}, "rs").node("Relu", {"r"}, {"y"}).output("y").build();
}

TEST(Gather, TwoGathersThatAReshapeMerges) {
  const std::string row = "fuse_gather_gather_reshape";
  // The rewrite turns the order round: a Reshape first flattens the two axes of x into one, then a
  // single Gather picks from it. The target is therefore the shape before gathering, [2, 12, 5]
  // and not [2, 6, 5].
  const auto merged = [](int64_t axis, Ints idx, Ints target) {
    return [=](const IRGraph& ir) {
      gathers(axis, idx, "g0")(ir);
      // The Gather now comes last and writes the old Reshape's output, so the readers of r need no
      // change.
      EXPECT_EQ(only(ir, "Gather").output(0), "r");
      EXPECT_EQ(const_of(ir, only(ir, "Reshape"), 1), target);
    };
  };
  // A pair (i, j) on axes of size 3 and 4 becomes i * 4 + j: 2 with 3, 1, 0 gives 11, 9, 8 and 0
  // gives 3, 1, 0. Swapping which Gather comes first changes nothing, since the axes differ. In
  // [4, 3, 1] the trailing 1 adds no elements, so rows 1 and 3 with columns 0 and 2 give 3, 5, 9,
  // 11. With a trailing 5 each pair would stand for five elements, and the rule declines. Target
  // [2, 3, 2, 5] keeps the 3 and the 2 apart, so no output axis holds both index lists.
  const RuleCase cases[] = {
      row_fires("[2, 3, 4, 5] on axes 1 and 2", row, gather_gather_reshape({}), {{"Gather", 1}, {"Reshape", 1}},
                merged(1, {11, 9, 8, 3, 1, 0}, {2, 12, 5})),
      row_fires("the roles swapped", row, gather_gather_reshape({.a0 = 2, .a1 = 1, .i0 = {3, 1, 0}, .i1 = {2, 0}}),
                {{"Gather", 1}}, merged(1, {11, 9, 8, 3, 1, 0}, {2, 12, 5})),
      row_fires("a size-1 axis in the part", row,
                gather_gather_reshape({.x = {4, 3, 1}, .a0 = 0, .a1 = 1, .i0 = {1, 3}, .i1 = {0, 2}, .target = {4}}),
                {{"Gather", 1}}, merged(0, {3, 5, 9, 11}, {12})),
      row_declines(
          "the part holds an axis of size 5", row,
          gather_gather_reshape({.x = {4, 3, 5}, .a0 = 0, .a1 = 1, .i0 = {1, 3}, .i1 = {0, 2}, .target = {20}}),
          "size 5"),
      row_declines("two output axes", row, gather_gather_reshape({.i1 = {0, 1, 2}, .target = {2, 3, 2, 5}}),
                   "no single axis"),
      row_declines("a repeated index", row, gather_gather_reshape({.i0 = {0, 0}, .target = {2, 6, 5}}), "repeat"),
      row_declines("a negative index", row, gather_gather_reshape({.i0 = {-1, 0}}), "negative"),
      row_declines("a 2-D index", row,
                   [] {
                     // Written out by hand because GatherReshape can't hold a 2-D index. The [1,
                     // 2] index makes t1 [2, 2, 1, 2, 5], whose 40 elements fit the target [2, 4,
                     // 5], so the model is valid and the index rank is what the rule objects to.
                     ModelBuilder b;
                     b.input("x", {2, 3, 4, 5}).init("i0", int64s({2, 0}), false);
                     b.init("i1", Array::from_vector(Ints{3, 1}, {1, 2}), false).init("s", int64s({2, 4, 5}), false);
                     b.node("Gather", {"x", "i0"}, {"t0"}, "g0", {attr("axis", int64_t{1})});
                     b.node("Gather", {"t0", "i1"}, {"t1"}, "g1", {attr("axis", int64_t{2})});
                     return b.node("Reshape", {"t1", "s"}, {"r"}, "rs").node("Relu", {"r"}, {"y"}).output("y").build();
                   }(),
                   "not 1-D"),
      row_declines("both on axis 0", row,
                   gather_gather_reshape({.a0 = 0, .a1 = 0, .i0 = {1, 0}, .i1 = {0}, .target = {1, 3, 4, 5}}),
                   "both Gathers"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(Gather, InnerDimensionShuffle) {
  // Both rules match the same three nodes and differ in where the Gather lands: after the Reshape
  // for the first key, before it for the second.
  const std::string tr = "replace_inner_dim_shuffle_tp_rs_to_rs_gather",
                    rt = "replace_inner_dim_shuffle_rs_tp_to_gather_rs";
  // A channel shuffle of 2 groups of 3: [1, 6, 4, 4] splits to [1, 2, 3, 4, 4], turns to [1, 3, 2,
  // 4, 4] and merges back. Output channel 2c + g reads input channel 3g + c, which gives 0, 3, 1,
  // 4, 2, 5.
  const Step split_c = {"Reshape", {1, 2, 3, 4, 4}}, shuffle = {"Transpose", {0, 2, 1, 3, 4}},
             merge_c = {"Reshape", {1, 6, 4, 4}};
  // x [1, 2, 3, 4, 4] -> Relu -> Transpose -> Reshape -> Conv.
  const auto into_conv = [&](const Step& merge) {
    // Starts from the 5-D shape, so there is no leading Reshape and the Transpose reads a Relu
    // instead.
    Chain c({1, 2, 3, 4, 4});
    c.op("Relu").op("Transpose", {}, {attr("perm", shuffle.param)});
    c.op("Reshape", {cst("s", int64s(merge.param))});
    // The kernel takes 6 input channels, which fits the merged shape [1, 6, 4, 4].
    c.op("Conv", {cst("w", random_array({2, 6, 1, 1}, 3))}, {attr("kernel_shape", Ints{1, 1})});
    return c.build();
  };
  // For the target [0, 288] the Transpose gives [1, 3, 6, 4, 4], so the 0 becomes 1 and 3 * 6 * 4
  // * 4 makes up the 288. Swapping the two leading 1s of [1, 1, 6] moves no element, so there is
  // nothing to gather. In [1, 3, 2, 4] merged to [1, 3, 8], the 3 stays alone while the 2 joins
  // the 4, so the shuffle isn't confined to one output axis.
  const RuleCase cases[] = {
      row_fires("Reshape, Transpose, Reshape: Reshape then Gather on the channels", tr,
                chain_model({1, 6, 4, 4}, {split_c, shuffle, merge_c}), {{"Transpose", 0}, {"Gather", 1}},
                [](const IRGraph& ir) {
                  gathers(1, {0, 3, 1, 4, 2, 5})(ir);
                  // t2 is what the last Reshape wrote, so whatever reads the pattern's result is
                  // left as it was.
                  EXPECT_EQ(only(ir, "Gather").output(0), "t2");
                }),
      row_fires("Reshape, Transpose, Reshape: Gather then the Reshape to the shape after the Transpose", rt,
                chain_model({1, 6, 4, 4}, {split_c, shuffle, merge_c}), {{"Transpose", 0}, {"Gather", 1}},
                [](const IRGraph& ir) {
                  gathers(1, {0, 3, 1, 4, 2, 5})(ir);
                  const onnx::NodeProto& rs = node_of(ir, "n0");
                  // The first Reshape takes over the Transpose's output t1. Its target must then
                  // be the transposed shape, because the channels are already in their new order
                  // when it runs.
                  EXPECT_EQ(rs.output(0), "t1");
                  EXPECT_EQ(const_of(ir, rs, 1), (Ints{1, 3, 2, 4, 4}));
                }),
      // The 0 copies the Transpose output's 1, not its input's 6.
      row_fires("Reshape, Transpose, Reshape of a 0 in its target", tr,
                chain_model({6, 4, 3, 4},
                            {{"Reshape", {6, 1, 4, 3, 4}}, {"Transpose", {1, 3, 0, 2, 4}}, {"Reshape", {0, 288}}}),
                {{"Transpose", 0}, {"Gather", 1}}),
      row_fires("after a Relu, into a Conv, on the channels", tr, into_conv(merge_c), {{"Transpose", 0}, {"Gather", 1}},
                gathers(1, {0, 3, 1, 4, 2, 5})),
      row_declines("from a graph input into a Relu", tr, chain_model({1, 2, 3, 4, 4}, {shuffle, merge_c}),
                   Cond("neighbours")),
      row_declines("only size-1 dimensions move", tr,
                   chain_model({6}, {{"Reshape", {1, 1, 6}}, {"Transpose", {1, 0, 2}}, {"Reshape", {6}}}),
                   Cond("no_gather")),
      row_declines("the moved dimensions in two merged ones", tr,
                   chain_model({24}, {{"Reshape", {1, 2, 3, 4}}, {"Transpose", {0, 2, 1, 3}}, {"Reshape", {1, 3, 8}}}),
                   Cond("no_gather")),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// Sizes [2, 3, 1] cut the channels into o0 = 0 and 1, o1 = 2 to 4, o2 = 5. Joining o2, o0, o1
// therefore reads 5, 0, 1, 2, 3, 4.
struct SplitConcat {
  Shape x = {1, 6, 2, 2};
  Ints sizes = {2, 3, 1};
  Names joined = {"o2", "o0", "o1"};
  // The axes are stored separately and unnormalised: -3 and 1 mean the same dimension of a 4-D
  // tensor, but the rule declines them as different.
  int64_t split_axis = 1, concat_axis = 1;
  int64_t opset = 13;
  bool computed_sizes = false, no_sizes = false;
};
// x -> Split "split" -> o0, o1, ... -> Concat "concat" of `joined` -> Relu -> y.
onnx::ModelProto split_concat(const SplitConcat& t) {
  ModelBuilder b(t.opset);
  // p is declared in every model, though only the row that joins a tensor from outside the Split
  // uses it. Its single channel and 2 x 2 extent let it be concatenated with the pieces.
  b.input("x", t.x).input("p", {1, 1, 2, 2});
  Names outs;
  // The number of outputs follows sizes even when no_sizes is set, so that row still needs one
  // entry per piece.
  for (size_t i = 0; i < t.sizes.size(); ++i) outs.push_back("o" + std::to_string(i));
  std::vector<onnx::AttributeProto> attrs = {attr("axis", t.split_axis)};
  std::vector<std::string> in = {"x"};
  // Split takes its sizes as an attribute before opset 13 and as a second input from 13 on. The
  // flags no_sizes and computed_sizes have an effect only in the newer form.
  if (t.opset < 13) {
    attrs.push_back(attr("split", t.sizes));
  } else if (!t.no_sizes) {
    if (t.computed_sizes)
      b.init("sc", int64s(t.sizes), false).node("Identity", {"sc"}, {"sizes"});
    else
      b.init("sizes", int64s(t.sizes), false);
    in.push_back("sizes");
  }
  b.node("Split", in, outs, "split", attrs);
  b.node("Concat", t.joined, {"c"}, "concat", {attr("axis", t.concat_axis)}).node("Relu", {"c"}, {"y"}).output("y");
  return b.build();
}

TEST(Gather, SplitConcatShuffle) {
  const std::string row = "fuse_channel_shuffle_split_concat_to_gather";
  // The index lists the channels of the joined pieces in order, so it needn't be a permutation: o1
  // twice out of [2, 2] gives 2, 3, 2, 3, and o0 alone out of [3, 1] gives 0, 1, 2. Joining the
  // pieces in their own order still becomes a Gather, with the index 0, 1, 2, 3.
  const RuleCase cases[] = {
      row_fires("[2, 3, 1] joined as 2, 0, 1", row, split_concat({}), {{"Gather", 1}, {"Split", 0}, {"Concat", 0}},
                gathers(1, {5, 0, 1, 2, 3, 4}, "concat_2gather")),
      row_fires("two pieces swapped", row, split_concat({.x = {1, 4, 2, 2}, .sizes = {2, 2}, .joined = {"o1", "o0"}}),
                {{"Gather", 1}}, gathers(1, {2, 3, 0, 1})),
      row_fires("the Split's own order", row,
                split_concat({.x = {1, 4, 2, 2}, .sizes = {2, 2}, .joined = {"o0", "o1"}}), {{"Gather", 1}},
                gathers(1, {0, 1, 2, 3})),
      row_fires("a piece taken twice", row, split_concat({.x = {1, 4, 2, 2}, .sizes = {2, 2}, .joined = {"o1", "o1"}}),
                {{"Gather", 1}}, gathers(1, {2, 3, 2, 3})),
      row_fires("a piece left out", row, split_concat({.x = {1, 4, 2, 2}, .sizes = {3, 1}, .joined = {"o0"}}),
                {{"Gather", 1}}, gathers(1, {0, 1, 2})),
      row_fires("opset 11, sizes as the attribute", row, split_concat({.opset = 11}), {{"Gather", 1}},
                gathers(1, {5, 0, 1, 2, 3, 4})),
      row_fires("another domain imported first: the default domain's opset 13 reads the input", row,
                [] {
                  onnx::ModelProto m = split_concat({});
                  onnx::OperatorSetIdProto ml;
                  ml.set_domain("ai.onnx.ml");
                  ml.set_version(3);
                  m.mutable_opset_import()->Add(std::move(ml));
                  // Add appends the new domain, and the swap moves it to the front. Code that took
                  // the first import for the model's opset would read 3 and look for the sizes in
                  // an attribute this Split doesn't have.
                  m.mutable_opset_import()->SwapElements(0, 1);
                  return m;
                }(),
                {{"Gather", 1}}, gathers(1, {5, 0, 1, 2, 3, 4})),
      row_declines("a 3-D input", row, split_concat({.x = {6, 2, 2}, .split_axis = 0, .concat_axis = 0}), "4-D"),
      row_declines("axes -3 and 1", row, split_concat({.split_axis = -3}), "differ"),
      row_declines("a tensor that is no piece", row, split_concat({.joined = {"o2", "p", "o0", "o1"}}), "no piece"),
      row_declines("computed sizes", row, split_concat({.computed_sizes = true}), "constant"),
      row_declines("no sizes", row, split_concat({.sizes = {3, 3}, .joined = {"o1", "o0"}, .no_sizes = true}),
                   "no sizes"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// A 1x1 window with a stride copies single elements. With strides [2, 1] on height 6 it takes rows
// 0, 2 and 4 and every column.
struct Pool {
  std::string op = "MaxPool";
  Shape x = {1, 8, 6, 6};
  Ints kernel = {1, 1}, strides = {2, 1};
  std::optional<Ints> pads;
  bool indices_read = false;
};
onnx::ModelProto pool_model(const Pool& t) {
  ModelBuilder b;
  b.input("x", t.x);
  std::vector<onnx::AttributeProto> attrs = {attr("kernel_shape", t.kernel), attr("strides", t.strides)};
  if (t.pads) attrs.push_back(attr("pads", *t.pads));
  // In the AveragePool row the pads are all zero, so there is no padding for this attribute to
  // count.
  if (t.op == "AveragePool") attrs.push_back(attr("count_include_pad", int64_t{1}));
  std::vector<std::string> outs = {"p"};
  // The second output of a MaxPool holds the positions of the maxima. A Gather can't supply it, so
  // the rule must leave the pooling alone when it is read.
  if (t.indices_read) outs.push_back("idx");
  b.node(t.op, {"x"}, outs, "pool", attrs).node("Relu", {"p"}, {"y"}).output("y");
  // Making idx a graph output is what counts as reading it; no node consumes it.
  if (t.indices_read) b.output("idx", std::nullopt, kI64);
  return b.build();
}

TEST(Gather, StridedPickPooling) {
  const std::string mp = "replace_step_pick_maxpool_to_gather", ap = "replace_step_pick_avgpool_to_gather";
  // The stored type is tested here because gathers compares values only after reading them as
  // int64. The output must still be p, which the Relu reads.
  const auto int64_index = [](const IRGraph& ir) {
    EXPECT_EQ(ir.get_const(only(ir, "Gather").input(1))->dtype(), DType::int64);
    EXPECT_EQ(only(ir, "Gather").output(0), "p");
  };
  // A Gather picks along one axis, so exactly one stride may differ from 1: [1, 1] leaves nothing
  // to pick and [2, 2] would need two Gathers. Width 9 with stride 3 gives 0, 3, 6, while height 7
  // is no multiple of 2 and is declined. A 2x1 window takes the larger of two rows, which is no
  // pick at all.
  const RuleCase cases[] = {
      row_fires("strides [2, 1]: rows 0, 2, 4", mp, pool_model({}), {{"Gather", 1}, {"MaxPool", 0}},
                [&](const IRGraph& ir) {
                  gathers(2, {0, 2, 4}, "pool_2gather")(ir);
                  int64_index(ir);
                }),
      row_fires("strides [1, 3] on width 9", mp, pool_model({.x = {1, 2, 4, 9}, .strides = {1, 3}}), {{"Gather", 1}},
                gathers(3, {0, 3, 6})),
      row_fires("an AveragePool the same way", ap, pool_model({.op = "AveragePool", .pads = Ints{0, 0, 0, 0}}),
                {{"Gather", 1}}, gathers(2, {0, 2, 4})),
      row_declines("strides [1, 1]", mp, pool_model({.strides = {1, 1}}), "exactly one"),
      row_declines("strides [2, 2]", mp, pool_model({.strides = {2, 2}}), "exactly one"),
      row_declines("height 7", mp, pool_model({.x = {1, 8, 7, 6}}), "multiple"),
      row_declines("a 2x1 window", mp, pool_model({.kernel = {2, 1}}), "1x1"),
      row_declines("the indices output is read", mp, pool_model({.indices_read = true}), "indices output"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// In the product, axis 1 runs over the last dimension of a and axis 3 over the last dimension of
// b, while the 4s are summed over. The default index [2, 0, 2] on axis 3 can therefore be applied
// to b itself, cutting it from [1, 4, 1, 5] to [1, 4, 1, 3].
struct MatMulGather {
  bool const_a = false, const_b = true;
  Shape a = {1, 4, 1, 3}, b = {1, 4, 1, 5};
  int64_t axis = 3;
  Array idx = int64s({2, 0, 2});
  std::optional<Shape> bias;
  // bias_const and bias work together: without a bias shape there is no third input and bias_const
  // has no effect.
  bool bias_const = true, shared = false;
};
// uxMatMul "mm" (a, b[, c]) -> Gather "g" -> Relu -> y; a constant operand "wa" / "wb".
onnx::ModelProto matmul_gather(const MatMulGather& t) {
  ModelBuilder b;
  std::vector<std::string> in;
  if (t.const_a) {
    b.init("wa", random_array(t.a, 1), false);
    in.push_back("wa");
  } else {
    b.input("xa", t.a);
    in.push_back("xa");
  }
  if (t.const_b) {
    b.init("wb", random_array(t.b, 2), false);
    in.push_back("wb");
  } else {
    b.input("xb", t.b);
    in.push_back("xb");
  }
  std::vector<onnx::AttributeProto> attrs;
  if (t.bias) {
    if (t.bias_const)
      b.init("c", random_array(*t.bias, 3), false);
    else
      b.input("c", *t.bias);
    in.push_back("c");
    // The attribute goes with the third input, so a model without a bias carries neither.
    attrs.push_back(attr("c_type", "add"));
  }
  b.init("i", t.idx, false);
  b.node("uxMatMul", in, {"m"}, "mm", attrs).node("Gather", {"m", "i"}, {"g"}, "g", {attr("axis", t.axis)});
  b.node("Relu", {"g"}, {"y"}).output("y");
  // mm2 reads the same two operands, which gives a constant a second reader. Its output is a graph
  // output, so the node stays live.
  if (t.shared) b.node("uxMatMul", {in[0], in[1]}, {"m2"}, "mm2").output("m2");
  return b.build();
}

TEST(Gather, FoldedIntoAUxMatMulConstant) {
  const std::string row = "fuse_uxmatmul_gather";
  // After the fold the uxMatMul writes the Gather's output g directly. A constant with one reader
  // keeps its name and just changes shape.
  const auto reads = [](int input, std::string name, Shape shape) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& mm = node_of(ir, "mm");
      EXPECT_EQ(mm.output(0), "g");
      EXPECT_EQ(mm.input(input), name);
      EXPECT_EQ(ir.get_const(mm.input(input))->shape(), shape);
    };
  };
  // Index [1, -1] on a's extent 3 picks columns 1 and 2, leaving [1, 4, 1, 2]. A bias [1, 1, 1, 5]
  // varies along the gathered axis and has to be cut with b, or it would no longer line up; [1, 3,
  // 1, 1] has extent 1 there and broadcasts to any length. A bias that is computed can't be cut in
  // advance, so that row declines. With equal batches of 4 the batch belongs to both operands, and
  // cutting a alone would not match b.
  const RuleCase cases[] = {
      row_fires("constant B, axis 3, [2, 0, 2]", row, matmul_gather({}), {{"Gather", 0}, {"uxMatMul", 1}},
                reads(1, "wb", {1, 4, 1, 3})),
      row_fires("constant A, axis 1", row,
                matmul_gather({.const_a = true, .const_b = false, .axis = 1, .idx = int64s({1, -1})}), {{"Gather", 0}},
                reads(0, "wa", {1, 4, 1, 2})),
      row_fires("the batch of a constant A", row,
                matmul_gather({.const_a = true, .const_b = false, .a = {4, 4, 1, 3}, .axis = 0, .idx = int64s({3, 1})}),
                {{"Gather", 0}}, reads(0, "wa", {2, 4, 1, 3})),
      row_fires("a constant third input varying along the axis", row, matmul_gather({.bias = Shape{1, 1, 1, 5}}),
                {{"Gather", 0}}, reads(2, "c", {1, 1, 1, 3})),
      row_fires("a third input of extent 1 there stays", row, matmul_gather({.bias = Shape{1, 3, 1, 1}}),
                {{"Gather", 0}}, reads(2, "c", {1, 3, 1, 1})),
      row_fires("float16", row, as_float16(matmul_gather({})), {{"Gather", 0}},
                [](const IRGraph& ir) { EXPECT_EQ(ir.get_const("wb")->dtype(), DType::float16); }),
      row_fires("B read by another uxMatMul: a new constant", row, matmul_gather({.shared = true}), {{"Gather", 0}},
                [](const IRGraph& ir) {
                  // The fold must put the cut weights under a new name here. Changing wb in place
                  // would also alter what mm2 computes, so the last check makes sure that wb still
                  // has its 5 columns.
                  EXPECT_NE(node_of(ir, "mm").input(1), "wb");
                  EXPECT_EQ(node_of(ir, "mm2").input(1), "wb");
                  EXPECT_EQ(ir.get_const("wb")->shape(), (Shape{1, 4, 1, 5}));
                }),
      row_declines("constant B, axis 1 runs over A", row, matmul_gather({.axis = 1, .idx = int64s({0})}),
                   "does not run"),
      row_declines(
          "equal batches", row,
          matmul_gather(
              {.const_a = true, .const_b = false, .a = {4, 4, 1, 3}, .b = {4, 4, 1, 5}, .axis = 0, .idx = int64s({0})}),
          "does not run"),
      row_declines("B [1, 4, 4, 5], read as a batch of 4 blocks", row,
                   matmul_gather({.const_a = true,
                                  .const_b = false,
                                  .a = {4, 4, 1, 3},
                                  .b = {1, 4, 4, 5},
                                  .axis = 0,
                                  .idx = int64s({3, 1})}),
                   Cond("operands")),
      row_declines("B of another K, read as a batch of blocks of its K", row,
                   matmul_gather({.const_a = true,
                                  .const_b = false,
                                  .a = {4, 4, 1, 3},
                                  .b = {1, 1, 1, 5},
                                  .axis = 0,
                                  .idx = int64s({3, -1})}),
                   Cond("operands")),
      row_declines("a negative axis", row, matmul_gather({.axis = -1}), "no output axis"),
      row_declines("a computed third input varying along the axis", row,
                   matmul_gather({.bias = Shape{1, 1, 1, 5}, .bias_const = false}), "computed third input"),
      row_declines("2-D indices", row, matmul_gather({.idx = Array::from_vector(Ints{0, 1}, {1, 2})}), "1-D"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(Gather, TableOrder) {
  const RuleTableView fuse = rules::reduce_rules().fuse;
  // The two rows divide pairs of Gathers between them: the first wants one shared axis, the second
  // declines when both Gathers stand on the same one.
  expect_before(fuse, "fuse_two_gather", "fuse_gather_gather_reshape");
  // Both keys fire on the same chain in InnerDimensionShuffle, so their relative place in the
  // table matters.
  expect_before(fuse, "replace_inner_dim_shuffle_tp_rs_to_rs_gather", "replace_inner_dim_shuffle_rs_tp_to_gather_rs");
  expect_before(fuse, "replace_step_pick_maxpool_to_gather", "replace_step_pick_avgpool_to_gather");
  EXPECT_TRUE(row_of(fuse, "replace_inner_dim_shuffle_tp_rs_to_rs_gather")->limit);
  EXPECT_FALSE(row_of(fuse, "fuse_multihead_attention_reshape_to_gather_split")->q_equal);
  // A row appended to the end of the fuse table fails here; new rows have to go before this one.
  EXPECT_EQ(fuse[fuse.size() - 1].key, "absorb_gather_into_attention_conv");
}

}  // namespace
}  // namespace vexa
