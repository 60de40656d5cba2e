// Chained ScatterND writes: disjoint writes merged (with the channel alignment of a block
// and its Conv), a Gather-Add-ScatterND turned into an accumulating write, and a repeated
// write removed.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Index tuples (n, c, h) of shape [lead, cs.size(), hs.size(), 3] (or laid out along
// dimension 0 with `along0`).
Array tuples(const Ints& cs, const Ints& hs, bool along0 = false) {
  // The order in flat must match the shape returned, since the array is filled row by row.
  // Channels vary slowest here: cs {0, 1} and hs {0, 1} give (0,0,0), (0,0,1), (0,1,0), (0,1,1) in
  // shape [1, 2, 2, 3].
  Ints flat;
  if (along0) {
    // Rows become the outer loop so that they can sit on dimension 0. cs {0, 1, 2, 3} with hs {2,
    // 3} gives [2, 4, 1, 3] instead of [1, 4, 2, 3], the same positions in a layout that no longer
    // lines up with the default one.
    for (int64_t h : hs)
      for (int64_t c : cs) flat.insert(flat.end(), {0, c, h});
    return Array::from_vector(flat, {static_cast<int64_t>(hs.size()), static_cast<int64_t>(cs.size()), 1, 3});
  }
  for (int64_t c : cs)
    for (int64_t h : hs) flat.insert(flat.end(), {0, c, h});
  return Array::from_vector(flat, {1, static_cast<int64_t>(cs.size()), static_cast<int64_t>(hs.size()), 3});
}
// ScatterND wants updates shaped as the index without its last dimension, followed by the data
// dimensions the tuples leave open. Tuples of three into 4-D data leave just the width, so an
// index of [1, 4, 2, 3] gives [1, 4, 2, 8]. The result is valid only if w equals the data's last
// extent.
Shape updates_of(const Array& idx, int64_t w = 8) {
  Shape s(idx.shape().begin(), idx.shape().end() - 1);
  s.push_back(w);
  return s;
}

// The cases name just the fields they change. i1 and i2 have no usable default and must be given.
// The last extent of data has to stay 8, because two_writes sizes the updates with the default
// width.
struct Writes {
  Array i1, i2;
  Shape data = {1, 4, 6, 8};
  std::string r1, r2;  // reductions ("" none)
  int64_t opset = 16;
  bool computed_indices = false;
};
// x -> ScatterND "s1" (i1, u1) -> ScatterND "s2" (i2, u2) -> Relu -> y.
onnx::ModelProto two_writes(const Writes& w) {
  ModelBuilder b(w.opset);
  b.input("x", w.data).input("u1", updates_of(w.i1)).input("u2", updates_of(w.i2));
  b.init("i1", w.i1, false);
  // Passing the indices through an Identity makes "i2" a node output instead of an initializer,
  // while its values and the name s2 reads stay the same.
  if (w.computed_indices) {
    b.init("i2c", w.i2, false).node("Identity", {"i2c"}, {"i2"});
  } else {
    b.init("i2", w.i2, false);
  }
  // An empty string leaves the attribute off altogether, so the node falls back on the ONNX
  // default, a plain overwrite.
  const auto red = [](const std::string& r) {
    return r.empty() ? std::vector<onnx::AttributeProto>{} : std::vector{attr("reduction", r)};
  };
  b.node("ScatterND", {"x", "i1", "u1"}, {"t1"}, "s1", red(w.r1))
      .node("ScatterND", {"t1", "i2", "u2"}, {"t2"}, "s2", red(w.r2));
  // The Relu keeps t2 an inner tensor, so the second write's output is not itself a graph output.
  b.node("Relu", {"t2"}, {"y"}).output("y");
  return b.build();
}

// The input must be a constant of the graph, since the result of get_const is dereferenced
// directly.
Shape const_shape(const IRGraph& ir, const onnx::NodeProto& n, int idx) { return ir.get_const(n.input(idx))->shape(); }

TEST(ScatterND, TwoWritesMerge) {
  const std::string row = "fuse_two_scatternd";
  // Builds the check that runs on the rewritten graph. The expected values are captured by copy
  // because the check runs after this call has returned. The second write survives under its own
  // name and reads x directly, which shows that the first one is out of the chain. The updates
  // must be joined on the same axis as the indices, or update slices would land on other tuples'
  // positions.
  const auto merged = [](Shape idx, int64_t axis) {
    return [idx, axis](const IRGraph& ir) {
      const onnx::NodeProto& s = only(ir, "ScatterND");
      EXPECT_EQ(s.name(), "s2");
      EXPECT_EQ(s.input(0), "x");
      EXPECT_EQ(const_shape(ir, s, 1), idx);
      EXPECT_EQ(ir.get_const(s.input(1))->dtype(), DType::int64);
      EXPECT_EQ(ir.get_attr_int(only(ir, "Concat"), "axis"), axis);
    };
  };
  // The expected index shape is the sum along the joined dimension: [1, 4, 2, 3] and [1, 4, 3, 3]
  // give [1, 4, 5, 3] on axis 2. In the third case both blocks are [1, 2, 2, 3], so axis 1 would
  // fit as well, and the check pins axis 2. In the first declining case row 1 is in both writes;
  // there the second write has to win, an order that a single merged write does not guarantee.
  const RuleCase cases[] = {
      row_fires("rows 0, 1 and 2..4: joined on dimension 2", row,
                two_writes({.i1 = tuples({0, 1, 2, 3}, {0, 1}), .i2 = tuples({0, 1, 2, 3}, {2, 3, 4})}),
                {{"ScatterND", 1}, {"Concat", 1}}, merged({1, 4, 5, 3}, 2)),
      row_fires("channels 0, 1 and 2, 3: joined on dimension 1", row,
                two_writes({.i1 = tuples({0, 1}, {0, 1, 2, 3}), .i2 = tuples({2, 3}, {0, 1, 2, 3})}),
                {{"ScatterND", 1}, {"Concat", 1}}, merged({1, 4, 4, 3}, 1)),
      row_fires("both dimensions qualify: the later one", row,
                two_writes({.i1 = tuples({0, 1}, {0, 1}), .i2 = tuples({2, 3}, {2, 3}), .data = {1, 4, 4, 8}}),
                {{"ScatterND", 1}, {"Concat", 1}}, merged({1, 2, 4, 3}, 2)),
      row_fires("both add: merged, the reduction kept", row,
                two_writes({.i1 = tuples({0, 1}, {0, 1, 2, 3}), .i2 = tuples({2, 3}, {0, 1, 2, 3}), .r1 = "add", .r2 = "add"}),
                {{"ScatterND", 1}}),
      row_declines("a position written by both", row,
                   two_writes({.i1 = tuples({0, 1, 2, 3}, {0, 1}), .i2 = tuples({0, 1, 2, 3}, {1, 2, 3})}),
                   "written twice"),
      row_declines("the writes vary in different components", row,
                   two_writes({.i1 = tuples({0, 1, 2, 3}, {0}), .i2 = tuples({0}, {1, 2, 3})}), "var"),
      row_declines("the index shapes differ at dimension 0", row,
                   two_writes({.i1 = tuples({0, 1, 2, 3}, {0, 1}), .i2 = tuples({0, 1, 2, 3}, {2, 3}, true)}),
                   "differ at dimension 0"),
      row_declines("add and none", row,
                   two_writes({.i1 = tuples({0, 1}, {0}), .i2 = tuples({2, 3}, {0}), .r1 = "add"}), "reductions differ"),
      row_declines("computed indices", row,
                   two_writes({.i1 = tuples({0, 1}, {0}), .i2 = tuples({2, 3}, {0}), .computed_indices = true}),
                   "computed"),
      row_declines("3-D data", row,
                   [] {
                     // The tuples (0, 0), (1, 0) and (2, 0), (3, 0) are disjoint and the
                     // reductions agree, so the ranks are what stands in the way. Two-component
                     // tuples into [4, 6, 8] leave the last axis open, hence updates of [2, 8].
                     ModelBuilder b(16);
                     b.input("x", {4, 6, 8}).input("u1", {2, 8}).input("u2", {2, 8});
                     b.init("i1", Array::from_vector(Ints{0, 0, 1, 0}, {2, 2}), false);
                     b.init("i2", Array::from_vector(Ints{2, 0, 3, 0}, {2, 2}), false);
                     b.node("ScatterND", {"x", "i1", "u1"}, {"t1"}, "s1").node("ScatterND", {"t1", "i2", "u2"}, {"t2"}, "s2");
                     return b.node("Relu", {"t2"}, {"y"}).output("y").build();
                   }(),
                   "of rank 3, 2 and 2, not all 4"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// By default the first index is [1, 2, 1, 3] and the second [1, 4, 1, 3]. They differ on the
// channel dimension, so they can be joined on the rows only after the first block has grown from
// two channels to four.
struct Aligned {
  bool data_input = false;  // the data a graph input, not known zeros
  bool bias = true;
  bool computed_bias = false;
  // The number of rows here is also the height of the Conv's input, so that its output keeps
  // fitting the first index.
  Ints first_rows = {0};  // rows of the first write's block (channels 0, 1)
  int64_t second_row = 1;
};
// Zero data [1, 4, 4, 8]; Conv "conv" (w [2, 3, 1, 1], b [2]) of v writes channels 0, 1 of
// the rows `first_rows`; the second write all four channels of `second_row`.
onnx::ModelProto aligned_writes(const Aligned& a) {
  ModelBuilder b(16);
  b.input("v", {1, 3, static_cast<int64_t>(a.first_rows.size()), 8}).input("u2", {1, 4, 1, 8});
  // Known zeros are what makes the padding harmless: the added channels write zeros over positions
  // that already hold zero. With x a graph input, the same zeros would wipe out unknown values.
  if (a.data_input)
    b.input("x", {1, 4, 4, 8});
  else
    b.init("x", Array(DType::float32, {1, 4, 4, 8}), false);
  b.init("w", random_array({2, 3, 1, 1}, 5), false);
  std::vector<std::string> conv_in = {"v", "w"};
  if (a.bias) {
    // As a graph input the bias has no constant value that could be extended with zeros at rewrite
    // time.
    if (a.computed_bias)
      b.input("b", {2});
    else
      b.init("b", floats({0.5f, -0.25f}), false);
    conv_in.push_back("b");
  }
  // The 1x1 kernel keeps height and width, so v of [1, 3, 1, 8] becomes updates of [1, 2, 1, 8],
  // matching the index [1, 2, 1, 3].
  b.node("Conv", conv_in, {"u1"}, "conv", {attr("kernel_shape", Ints{1, 1})});
  b.init("i1", tuples({0, 1}, a.first_rows), false).init("i2", tuples({0, 1, 2, 3}, {a.second_row}), false);
  b.node("ScatterND", {"x", "i1", "u1"}, {"t1"}, "s1").node("ScatterND", {"t1", "i2", "u2"}, {"t2"}, "s2");
  return b.node("Relu", {"t2"}, {"y"}).output("y").build();
}

TEST(ScatterND, AlignedOnTheChannels) {
  const std::string row = "fuse_two_scatternd";
  // Builds the check for the padded Conv. The flag says whether a bias is expected, since a Conv
  // that had none must not gain one.
  const auto padded = [](bool bias) {
    return [bias](const IRGraph& ir) {
      const onnx::NodeProto& conv = only(ir, "Conv");
      EXPECT_EQ(conv.input(1), "w_pad_for_scatternd");
      EXPECT_EQ(const_shape(ir, conv, 1), (Shape{4, 3, 1, 1}));
      // Two zero filters after the two kept ones.
      const auto w = ir.get_const(conv.input(1))->astype(DType::float32).to_vector<float>();
      // The offset 6 is the two original filters times three input channels of a 1x1 kernel; the
      // remaining six values belong to the added filters.
      EXPECT_TRUE(std::all_of(w.begin() + 6, w.end(), [](float v) { return v == 0.0f; }));
      if (bias) {
        EXPECT_EQ(conv.input(2), "b_pad_for_scatternd");
        EXPECT_EQ(ir.get_const(conv.input(2))->astype(DType::float32).to_vector<float>(),
                  (std::vector<float>{0.5f, -0.25f, 0.0f, 0.0f}));
      } else {
        EXPECT_EQ(conv.input_size(), 2);
      }
      // The recorded shape has to follow the padded weights: four filters now give four channels
      // where there were two.
      EXPECT_EQ(ir.get_shape(conv.output(0)), (DimList{1, 4, 1, 8}));
      // The Conv's output comes first in the Concat because its tuples come first in the joined
      // index. Swapped, each block of updates would be written to the other block's row.
      EXPECT_EQ(only(ir, "Concat").input(0), conv.output(0));
      const onnx::NodeProto& s = only(ir, "ScatterND");
      // Two indices of [1, 4, 1, 3] joined on dimension 2 give [1, 4, 2, 3], so the flat values
      // alternate between row 0 and row 1 within each channel.
      EXPECT_EQ(const_shape(ir, s, 1), (Shape{1, 4, 2, 3}));
      // The first block gains the tuples (0, 2, 0) and (0, 3, 0).
      EXPECT_EQ(ir.get_const(s.input(1))->to_vector<int64_t>(),
                (Ints{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 1, 0, 3, 0, 0, 3, 1}));
    };
  };
  // In the last case the first index is [1, 2, 2, 3] against [1, 4, 1, 3]. Filling up its channels
  // would take 2 x 2 = 4 new tuples, while the expected reason counts two unwritten channels, so
  // the rule has to leave the graph alone.
  const RuleCase cases[] = {
      row_fires("two zero filters and two zero biases", row, aligned_writes({}), {{"ScatterND", 1}, {"Concat", 1}},
                padded(true)),
      row_fires("float16", row, as_float16(aligned_writes({})), {{"ScatterND", 1}},
                [](const IRGraph& ir) {
                  // Conv takes its input, weights and bias in one element type, so padded
                  // constants that came out as float32 would make the node invalid.
                  EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16);
                  EXPECT_EQ(ir.get_const(only(ir, "Conv").input(2))->dtype(), DType::float16);
                }),
      row_fires("a Conv without bias: the weights alone", row, aligned_writes({.bias = false}), {{"ScatterND", 1}},
                padded(false)),
      row_declines("the data is no known zeros", row, aligned_writes({.data_input = true}), "data"),
      row_declines("a computed bias: nothing is padded", row, aligned_writes({.computed_bias = true}),
                   "bias of 'conv' is computed"),
      row_declines("two unwritten channels for four added tuples", row,
                   aligned_writes({.first_rows = {0, 1}, .second_row = 2}), "can't fill"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The defaults form a matching pair: the Gather reads rows 1 and 3 of [8, 4], giving [2, 4], and
// the one-component tuples write the same two rows back. A case breaks or varies this by changing
// single fields, and has to keep y's shape compatible with what the Gather returns.
struct Rmw {
  Array gather_idx = int64s({1, 3});
  Array scatter_idx = Array::from_vector(Ints{1, 3}, {2, 1});
  Shape data = {8, 4};
  Shape y = {2, 4};
  int64_t axis = 0;
  bool y_first = false, twice = false;
  bool other_data = false;  // the ScatterND writes into w, of x's shape, not into x
  std::string reduction;
  // Opset 16 is the first in which ScatterND has a reduction attribute, and the rewrite depends on
  // it.
  int64_t opset = 16;
};
// x -> Gather(gather_idx) -> Add(.., y) -> ScatterND "s" of x at scatter_idx -> Relu -> z.
onnx::ModelProto read_modify_write(const Rmw& r) {
  ModelBuilder b(r.opset);
  b.input("x", r.data).input("y", r.y);
  if (r.other_data) b.input("w", r.data);
  b.init("gi", r.gather_idx, false).init("si", r.scatter_idx, false);
  b.node("Gather", {"x", "gi"}, {"g"}, "gather", {attr("axis", r.axis)});
  // twice takes precedence over y_first. With it y stays a graph input that no node reads.
  const std::vector<std::string> add_in = r.twice     ? std::vector<std::string>{"g", "g"}
                                          : r.y_first ? std::vector<std::string>{"y", "g"}
                                                      : std::vector<std::string>{"g", "y"};
  b.node("Add", add_in, {"a"}, "add");
  std::vector<onnx::AttributeProto> attrs;
  if (!r.reduction.empty()) attrs.push_back(attr("reduction", r.reduction));
  b.node("ScatterND", {r.other_data ? "w" : "x", "si", "a"}, {"s_out"}, "s", attrs)
      .node("Relu", {"s_out"}, {"z"})
      .output("z");
  return b.build();
}

TEST(ScatterND, GatherAddToAccumulatingWrite) {
  const std::string row = "fuse_gather_add_scatternd";
  // Writing x[i] + y back to x[i] equals adding y at i, so the Gather and the Add can go and y
  // itself becomes the updates. The index constant "si" is kept as it was.
  const auto accumulates = [](const IRGraph& ir) {
    const onnx::NodeProto& s = only(ir, "ScatterND");
    EXPECT_EQ(s.name(), "s");
    EXPECT_EQ(inputs_of(s), (Names{"x", "si", "y"}));
    EXPECT_EQ(ir.get_attr_str(s, "reduction"), "add");
  };
  // Negative indices are compared by position: on extent 8, -7 is row 1 and -5 is row 3, so {-7,
  // 3} and {1, -5} agree. A repeated position must decline: with row 1 twice, the original leaves
  // x[1] plus one of the two updates, while an accumulating write would leave x[1] plus both. A y
  // of [1, 4] must decline too, as it is not the [2, 4] the write needs for its updates.
  const RuleCase cases[] = {
      row_fires("rows 1 and 3", row, read_modify_write({}), {{"ScatterND", 1}, {"Gather", 0}, {"Add", 0}}, accumulates),
      row_fires("the Add's inputs the other way round", row, read_modify_write({.y_first = true}), {{"Add", 0}},
                accumulates),
      row_fires("axis 1 of [1, 8] with tuples (0, 2), (0, 5)", row,
                read_modify_write({.gather_idx = int64s({2, 5}),
                                   .scatter_idx = Array::from_vector(Ints{0, 2, 0, 5}, {1, 2, 2}),
                                   .data = {1, 8},
                                   .y = {1, 2},
                                   .axis = 1}),
                {{"ScatterND", 1}, {"Gather", 0}}),
      row_fires(
          "negative indices counted from the end", row,
          read_modify_write({.gather_idx = int64s({-7, 3}), .scatter_idx = Array::from_vector(Ints{1, -5}, {2, 1})}),
          {{"ScatterND", 1}, {"Gather", 0}}),
      row_declines("the positions in another order", row,
                   read_modify_write({.scatter_idx = Array::from_vector(Ints{3, 1}, {2, 1})}), "positions differ"),
      row_declines(
          "a position twice: its updates would add up", row,
          read_modify_write({.gather_idx = int64s({1, 1}), .scatter_idx = Array::from_vector(Ints{1, 1}, {2, 1})}),
          "written twice"),
      row_declines("y broadcast in the Add", row, read_modify_write({.y = {1, 4}}), "broadcasts"),
      row_declines("Add(g, g)", row, read_modify_write({.twice = true}), "themselves"),
      row_declines("the ScatterND multiplies already", row, read_modify_write({.reduction = "mul"}),
                   Cond("attr:s.reduction")),
      row_declines("the write goes into another tensor than the Gather reads", row,
                   read_modify_write({.other_data = true}), Cond("tie:x")),
      row_declines("opset 13 has no reduction", row, read_modify_write({.opset = 13}), "opset 13"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// i2 takes effect only when same_name is false. Its default equals the first index, so that case
// tests equal values under two names.
struct Repeat {
  Array i2 = tuples({0, 1}, {0, 1});
  bool same_name = true, other_updates = false, output = false;
  std::string r1, r2;
};
// x -> ScatterND "s1" (i1, u) -> ScatterND "s2" (i1 or i2, u or u2) -> Relu -> y.
onnx::ModelProto repeated_write(const Repeat& r) {
  ModelBuilder b(16);
  // Both updates fit an index of [1, 2, 2, 3], so an i2 given by a case needs two channels and two
  // rows. u2 is declared in each model, though s2 reads it only with other_updates.
  b.input("x", {1, 4, 6, 8}).input("u", {1, 2, 2, 8}).input("u2", {1, 2, 2, 8});
  b.init("i1", tuples({0, 1}, {0, 1}), false);
  if (!r.same_name) b.init("i2", r.i2, false);
  const auto red = [](const std::string& s) {
    return s.empty() ? std::vector<onnx::AttributeProto>{} : std::vector{attr("reduction", s)};
  };
  b.node("ScatterND", {"x", "i1", "u"}, {"t1"}, "s1", red(r.r1));
  b.node("ScatterND", {"t1", r.same_name ? "i1" : "i2", r.other_updates ? "u2" : "u"}, {"t2"}, "s2", red(r.r2));
  // Two readers of t2 make sure that the removal redirects every consumer and not just the first.
  b.node("Relu", {"t2"}, {"y"}).node("Neg", {"t2"}, {"n"}).output("y").output("n");
  if (r.output) b.output("t2");
  return b.build();
}

TEST(ScatterND, RepeatedWriteRemoved) {
  const std::string row = "remove_redundant_scatternd";
  // With s2 gone, both readers must take t1, the output of the write that stays.
  const auto first_kept = [](const IRGraph& ir) {
    EXPECT_EQ(only(ir, "ScatterND").name(), "s1");
    EXPECT_EQ(inputs_of(only(ir, "Relu")), (Names{"t1"}));
    EXPECT_EQ(inputs_of(only(ir, "Neg")), (Names{"t1"}));
  };
  // A second plain write of the same values changes nothing, which is why the reductions matter.
  // If the first write adds, it leaves x + u and the second resets that to u; if the second adds,
  // the result is u + u. Dropping s2 would change the output in both cases. When t2 is a graph
  // output, its name must go on existing.
  const RuleCase cases[] = {
      row_fires("one index and one updates tensor: both readers take the first write", row, repeated_write({}),
                {{"ScatterND", 1}}, first_kept),
      row_fires("two index constants of equal values", row, repeated_write({.same_name = false}), {{"ScatterND", 1}},
                first_kept),
      row_declines("index constants that differ", row,
                   repeated_write({.i2 = tuples({0, 1}, {0, 2}), .same_name = false}),
                   "the indices 'i1' and 'i2' name other positions"),
      row_declines("other updates", row, repeated_write({.other_updates = true}), Cond("tie:u")),
      row_declines("the first write adds", row, repeated_write({.r1 = "add"}), Cond("attr:s1.reduction")),
      row_declines("the second write adds", row, repeated_write({.r2 = "add"}), Cond("attr:s2.reduction")),
      row_declines("the second write's output a graph output", row, repeated_write({.output = true}), "graph output"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(ScatterND, TableOrder) {
  const RuleTableView fuse = rules::reduce_rules().fuse;
  // The two checks chain through remove_invalid_scatternd, so together they also place the merge
  // before the removal of a repeated write.
  expect_before(fuse, "fuse_two_scatternd", "remove_invalid_scatternd");
  expect_before(fuse, "remove_invalid_scatternd", "remove_redundant_scatternd");
}

}  // namespace
}  // namespace vexa
