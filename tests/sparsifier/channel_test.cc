// The weight step of one weight tensor, and the Conv and Gemm/MatMul steps around it: their
// guards, groups, write-back and snapshots.
#include <cmath>

#include <gtest/gtest.h>

#include "sparse_fixture.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SparsifierChannel, IntervalsErasureAndFolding) {
  enum Mode { kPlain, kPads, kDepth, kDepthKept };  // kDepthKept: depthwise, input range left alone
  struct Given {
    Shape shape;
    Floats w, b, i_lo, i_hi, o_lo, o_hi;
    Mode mode = kPlain;
  };
  struct Want {
    Floats w, b, i_lo, i_hi, o_lo, o_hi;
    ChannelFlags flags;
  };
  struct Case {
    std::string name;
    Given in;
    Want out;
  };
  const Floats lo{-kInf}, hi{kInf}, lo2(2, -kInf), hi2(2, kInf);
  const Case cases[] = {
      {"no rows", {{0, 2}, {}, {}, {0}, {1}, {}, {}}, {{}, {}, {0}, {1}, {}, {}, {}}},
      {"row of zeros", {{1, 2}, {0, 0}, {0.5f}, {-1}, {2}, lo, hi}, {{0, 0}, {0.5f}, {-1}, {2}, {0.5f}, {0.5f}, {}}},
      {"unbounded input", {{1, 2}, {1, -1}, {0}, lo, hi, lo, hi}, {{1, -1}, {0}, lo, hi, lo, hi, {}}},
      {"no positive weight under an open top",
       {{1, 2}, {-1, -2}, {0}, {-1}, hi, lo, hi},
       {{-1, -2}, {0}, {-1}, hi, lo, {3}, {}}},
      {"[-1, 2] through {1, -1} + 0.5",
       {{1, 2}, {1, -1}, {0.5f}, {-1}, {2}, lo, hi},
       {{1, -1}, {0.5f}, {-1}, {2}, {-2.5f}, {3.5f}, {}}},
      {"a lower bound at or above 0 counts as 0",
       {{1, 2}, {1, -1}, {0}, {2}, {3}, lo, hi},
       {{1, -1}, {0}, {2}, {3}, {-3}, {3}, {}}},
      {"inverted old interval",
       {{1, 2}, {1, -1}, {0}, {2}, {3}, {5}, {1}},
       {{0, 0}, {1}, {2}, {3}, {1}, {1}, {true, true, false}}},
      // Single output values go into the bias, padding or not.
      {"output within tolerance, padded",
       {{1, 2}, {1, -1}, {0}, {-10}, {10}, {4}, {4.000001f}, kPads},
       {{0, 0}, {4}, {-10}, {10}, {4}, {4.000001f}, {true, true, false}}},
      {"new bias equals the old",
       {{1, 2}, {1, -1}, {4}, {-1}, {2}, {4}, {4}},
       {{0, 0}, {4}, {-1}, {2}, {4}, {4}, {true, false, false}}},
      // A constant input c > 0 without padding: the bias takes c times the row.
      {"constant input folded",
       {{1, 3}, {1, -1, 3}, {0.5f}, {2}, {2}, lo, hi},
       {{0, 0, 0}, {6.5f}, {2}, {2}, {6.5f}, {6.5f}, {true, true, false}}},
      {"constant input under padding",
       {{1, 3}, {1, -1, 3}, {0.5f}, {2}, {2}, lo, hi, kPads},
       {{1, -1, 3}, {0.5f}, {2}, {2}, {-1.5f}, {8.5f}, {}}},
      // Zero padding joins the input: a box of ones over -5 gives -45 inside, -30 at an edge.
      {"padded box over -5",
       {{1, 1, 3, 3}, Floats(9, 1), {0}, {-5}, {-5}, lo, hi, kPads},
       {Floats(9, 1), {0}, {-5}, {-5}, {-45}, {0}, {}}},
      {"infinite weight",
       {{1, 2}, {kInf, 1}, {0}, {1}, {1}, lo, hi},
       {{kNaN, 0}, {kInf}, {1}, {1}, {kInf}, {kInf}, {true, true, false}}},
      // Depthwise: an erased row marks the input channel it reads.
      {"depthwise marks its input",
       {{2, 1}, {1, 3}, {0, 0}, {1, -1}, {1, 1}, lo2, hi2, kDepth},
       {{0, 3}, {1, 0}, {0, -1}, {0, 1}, {1, -3}, {1, 3}, {true, true, true}}},
      // Rows 2k and 2k + 1 read input channel k.
      {"depthwise with its input kept",
       {{4, 1}, {1, 2, 3, 4}, {0, 0, 0, 0}, {1, -1}, {1, 1}, Floats(4, -kInf), Floats(4, kInf), kDepthKept},
       {{0, 0, 3, 4}, {1, 2, 0, 0}, {1, -1}, {1, 1}, {1, 2, -3, -4}, {1, 2, 3, 4}, {true, true, false}}},
      {"one input value for every channel",
       {{2, 1}, {1, 2}, {0, 0}, {-1}, {1}, lo2, hi2, kDepth},
       {{1, 2}, {0, 0}, {-1}, {1}, {-1, -2}, {1, 2}, {}}},
      // Input channels: 0 is exactly 0 (erased even padded), 1 is 3 (folded), 2 varies.
      {"input channels",
       {{2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}, {0, 0}, {0, 3, -1}, {0, 3, 1}, lo2, hi2},
       {{0, 0, 3, 0, 0, 6}, {6, 15}, {0, 3, -1}, {0, 3, 1}, {-6, -15}, {18, 45}, {true, true, false}}},
      {"input channels under padding",
       {{2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}, {0, 0}, {0, 3, -1}, {0, 3, 1}, lo2, hi2, kPads},
       {{0, 2, 3, 0, 5, 6}, {0, 0}, {0, 3, -1}, {0, 3, 1}, {-6, -15}, {18, 45}, {true, false, false}}},
      {"a tiny lower bound is folded",
       {{1, 2, 1, 1}, {1, 2}, {0}, {1e-9f, 5}, {1e-9f, 6}, lo, hi},
       {{0, 2}, {1e-9f}, {1e-9f, 5}, {1e-9f, 6}, {0}, {18}, {true, true, false}}},
      {"no input pass for two axes",
       {{1, 2}, {1, 2}, {0}, {3, 0}, {3, 1}, {0}, {5}},
       {{1, 2}, {0}, {3, 0}, {3, 1}, {0}, {5}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Given& g = c.in;
    Array w = Array::from_vector(g.w, g.shape);
    Array b = Array::from_vector(g.b, {static_cast<int64_t>(g.b.size())});
    const ChannelRange i = R(g.i_lo, g.i_hi), o = R(g.o_lo, g.o_hi);
    const bool depth = g.mode == kDepth || g.mode == kDepthKept;
    EXPECT_EQ(_range_channel(w, b, i, o, depth, g.mode == kPads, "n", g.mode == kDepthKept), c.out.flags);
    expect_values(w.to_vector<float>(), c.out.w, "weight");
    expect_values(b.to_vector<float>(), c.out.b, "bias");
    expect_values(i->min.to_vector(), c.out.i_lo, "i_min");
    expect_values(i->max.to_vector(), c.out.i_hi, "i_max");
    expect_values(o->min.to_vector(), c.out.o_lo, "o_min");
    expect_values(o->max.to_vector(), c.out.o_hi, "o_max");
  }
}

TEST(SparsifierChannel, InvertedInputIsAnError) {
  Array w = floats({1, 1}, {1, 2}), b = floats({0});
  for (const auto& [name, text] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"conv1", "conv1 0: i_min_ 3.0 > i_max_ 1.0 !"}, {std::nullopt, "None 0: i_min_ 3.0 > i_max_ 1.0 !"}}) {
    try {
      _range_channel(w, b, R({3}, {1}), R({0}, {1}), false, false, name);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// ---- Conv -----------------------------------------------------------------------------

struct ConvGraph {
  std::unique_ptr<IRGraph> ir;
  Ranges ranges;
  RangeSnapshots lst;
  onnx::NodeProto& node(const std::string& name = "conv1") { return node_of(*ir, name); }
};

// x [1, cin, 4, 4] -> Conv -> y [1, cout, 4, 4], x's channels from `x_lo` to `x_hi`.
ConvGraph conv_graph(const Array& w, std::optional<Array> bias, int64_t group, const Floats& x_lo, const Floats& x_hi,
                     bool x_read_twice = false, const std::string& name = "conv1") {
  SNet n({1, static_cast<int64_t>(x_lo.size()), 4, 4});
  Names ins{"x", n.init("w", w)};
  if (bias) ins.push_back(n.init("b", *bias));
  n.b.node("Conv", ins, {"y"}, name, {attr("group", group)});
  if (x_read_twice) n.node("Neg", {"x"}, "z");
  ConvGraph g{std::make_unique<IRGraph>(n.model(x_read_twice ? Names{"y", "z"} : Names{"y"})), {}, {}};
  g.ranges.insert_or_assign("x", R(x_lo, x_hi));
  return g;
}

TEST(SparsifierConv, GuardsAndWriteBack) {
  // First visit: the output's default range, another walk asked for; no weight read.
  {
    ConvGraph g = conv_graph(seeded({2, 2, 1, 1}, 1), std::nullopt, 1, {0, 0}, {1, 1});
    g.ranges.erase("x");
    EXPECT_EQ(_range_conv(*g.ir, g.node(), g.ranges, g.lst), (WeightedFlags{.in_updated = true}));
    ASSERT_TRUE(g.ranges.contains("y"));
    EXPECT_EQ(_range_conv(*g.ir, g.node(), g.ranges, g.lst), WeightedFlags{});  // input without range
    EXPECT_TRUE(g.lst.empty());
  }
  // Row 1 is pinned to 1 by its output range: erased, its bias made and named after the node.
  {
    ConvGraph g = conv_graph(floats({1, 1, -1, -1}, {2, 2, 1, 1}), std::nullopt, 1, {0, 0}, {1, 1});
    g.ranges.insert_or_assign("y", R({-kInf, 1}, {kInf, 1}));
    const Array stored = *g.ir->get_const("w");
    const WeightedFlags f = _range_conv(*g.ir, g.node(), g.ranges, g.lst);
    EXPECT_EQ(f, (WeightedFlags{.wb_updated = true}));
    expect_values(stored.to_vector<float>(), {1, 1, -1, -1}, "the stored weight, untouched");
    expect_values(g.ir->get_const("w")->to_vector<float>(), {1, 1, 0, 0}, "w");
    EXPECT_EQ(inputs_of(g.node()), (Names{"x", "w", "conv1_bias"}));
    EXPECT_TRUE(g.ir->get_const("conv1_bias")->equals(floats({0, 1})));
    // The snapshots hold what this call left and do not follow later changes.
    g.ranges.at("y")->min[0] = -7;
    EXPECT_EQ(g.lst.at("y")->min[0], 0);
    EXPECT_NE(g.lst.at("y"), g.ranges.at("y"));
    // Unchanged since the snapshots: nothing is read or written.
    g.ranges.at("y")->min[0] = 0;
    EXPECT_EQ(_range_conv(*g.ir, g.node(), g.ranges, g.lst), WeightedFlags{});
  }
  // A nameless node names the bias after its output; a taken name gets a mark.
  {
    ConvGraph g = conv_graph(floats({-1, -1}, {1, 2, 1, 1}), std::nullopt, 1, {0, 0}, {1, 1}, false, "");
    g.ranges.insert_or_assign("y", R({1}, {1}));
    _range_conv(*g.ir, node_of(*g.ir, ""), g.ranges, g.lst);
    EXPECT_EQ(inputs_of(g.ir->node()[0]).back(), "y_bias");
    ConvGraph h = conv_graph(floats({-1, -1}, {1, 2, 1, 1}), std::nullopt, 1, {0, 0}, {1, 1}, false, "w");
    h.ranges.insert_or_assign("y", R({1}, {1}));
    h.ir->set_const("w_bias", floats({9}));
    _range_conv(*h.ir, h.node("w"), h.ranges, h.lst);
    EXPECT_EQ(inputs_of(h.node("w")).back(), "w+_bias");
    EXPECT_TRUE(h.ir->get_const("w_bias")->equals(floats({9})));
  }
  // Every row erased: the weight is all zero. Only the bias changed: the weight is not written.
  {
    ConvGraph g = conv_graph(floats({1, 2}, {1, 2, 1, 1}), floats({0}), 1, {0, 0}, {1, 1});
    g.ranges.insert_or_assign("y", R({3}, {3}));
    EXPECT_EQ(_range_conv(*g.ir, g.node(), g.ranges, g.lst), (WeightedFlags{.wb_updated = true, .w_is_zero = true}));
    ConvGraph h = conv_graph(floats({0, 0}, {1, 2, 1, 1}), floats({0}), 1, {0, 0}, {1, 1});
    h.ranges.insert_or_assign("y", R({3}, {3}));
    EXPECT_EQ(_range_conv(*h.ir, h.node(), h.ranges, h.lst), WeightedFlags{});
  }
  // Nothing to rewrite: a computed weight, a computed bias, a weight two nodes read.
  {
    SNet n({1, 2, 4, 4});
    n.b.input("wx", Ints{1, 2, 1, 1});
    n.init("w", floats({1, 1}, {1, 2, 1, 1}));
    n.b.input("bx", Ints{1});
    n.b.node("Conv", {"x", "wx"}, {"a"}, "a");
    n.b.node("Conv", {"x", "w", "bx"}, {"b"}, "b");
    n.b.node("Conv", {"x", "w"}, {"c"}, "c");
    IRGraph ir(n.model({"a", "b", "c"}));
    for (const char* name : {"a", "b", "c"}) {
      Ranges ranges{{"x", R({0, 0}, {1, 1})}, {name, R({3}, {3})}};
      RangeSnapshots lst;
      EXPECT_EQ(_range_conv(ir, node_of(ir, name), ranges, lst), WeightedFlags{}) << name;
      EXPECT_TRUE(lst.empty()) << name;
    }
  }
  // An input without a shape is an error naming it.
  {
    ModelBuilder b;
    b.input("x", std::nullopt).init("w", floats({1}, {1, 1, 1, 1}), false);
    b.node("Conv", {"x", "w"}, {"y"}, "conv1").output("y");
    IRGraph ir(b.build());
    Ranges ranges{{"x", R({0}, {1})}, {"y", R({0}, {1})}};
    RangeSnapshots lst;
    try {
      _range_conv(ir, node_of(ir, "conv1"), ranges, lst);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "The i_shape (x) = None is invalid!");
    }
  }
}

TEST(SparsifierConv, DepthwiseAndGroups) {
  // Depthwise: an erased channel marks its input, unless the input is read elsewhere.
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice);
    ConvGraph g = conv_graph(floats({1, 2}, {2, 1, 1, 1}), floats({0, 0}), 2, {0, 0}, {1, 1}, twice);
    g.ranges.insert_or_assign("y", R({-kInf, 0}, {kInf, 0}));
    const WeightedFlags f = _range_conv(*g.ir, g.node(), g.ranges, g.lst);
    EXPECT_EQ(f, (WeightedFlags{.wb_updated = true, .in_updated = !twice}));
    EXPECT_EQ(g.ranges.at("x")->max[1], twice ? 1.0f : 0.0f);
  }
  // Two groups: the second group's input channels are 1 and 2; only that group changes, and
  // the whole weight and bias are written once.
  ConvGraph g =
      conv_graph(floats({1, 2, 3, 4, 5, 6, 7, 8}, {4, 2, 1, 1}), floats({0, 0, 0, 0}), 2, {0, 0, 1, 2}, {1, 1, 1, 2});
  g.ranges.insert_or_assign("y", make_range(4, -kInf, kInf));
  EXPECT_EQ(_range_conv(*g.ir, g.node(), g.ranges, g.lst), (WeightedFlags{.wb_updated = true}));
  expect_values(g.ir->get_const("w")->to_vector<float>(), {1, 2, 3, 4, 0, 0, 0, 0}, "w");
  EXPECT_TRUE(g.ir->get_const("b")->equals(floats({0, 0, 17, 23})));
  // The group's output bounds landed in the record's own sides.
  expect_values(g.ranges.at("y")->min.to_vector(), {0, 0, 0, 0}, "y min");
  expect_values(g.ranges.at("y")->max.to_vector(), {3, 7, 22, 30}, "y max");
}

// ---- Gemm and MatMul ----------------------------------------------------------------

TEST(SparsifierGemm, GuardsLayoutsAndBias) {
  struct Case {
    std::string name;
    std::string op;
    std::vector<onnx::AttributeProto> attrs;
    Ints a_shape;
    std::optional<Array> bias;  // none: no third input
    bool fires;
    Array want_w;                    // the stored weight afterwards
    std::optional<Array> want_bias;  // under the third input's name afterwards
    std::string bias_name = "b";
  };
  // Output channel 1 is pinned to 3 by its range: its weights go, the bias takes the 3.
  const Array w_io = floats({1, 2, 3, 4}, {2, 2});  // [in, out]
  const Case cases[] = {
      {"gemm, bias [1, N]",
       "Gemm",
       {},
       {1, 2},
       floats({5, 6}, {1, 2}),
       true,
       floats({1, 0, 3, 0}, {2, 2}),
       floats({5, 3})},
      {"gemm transB",
       "Gemm",
       {attr("transB", 1)},
       {1, 2},
       floats({5, 6}, {1, 2}),
       true,
       floats({1, 2, 0, 0}, {2, 2}),
       floats({5, 3})},
      {"matmul", "MatMul", {}, {1, 2}, std::nullopt, true, floats({1, 0, 3, 0}, {2, 2}), floats({0, 3}), "mm_bias"},
      {"gemm, bias [N]", "Gemm", {}, {1, 2}, floats({5, 6}), false, w_io, floats({5, 6})},
      {"gemm alpha 2",
       "Gemm",
       {attr("alpha", 2.0f)},
       {1, 2},
       floats({5, 6}, {1, 2}),
       false,
       w_io,
       floats({5, 6}, {1, 2})},
      {"gemm beta 2",
       "Gemm",
       {attr("beta", 2.0f)},
       {1, 2},
       floats({5, 6}, {1, 2}),
       false,
       w_io,
       floats({5, 6}, {1, 2})},
      {"gemm transA", "Gemm", {attr("transA", 1)}, {2, 1}, floats({5, 6}, {1, 2}), false, w_io, floats({5, 6}, {1, 2})},
      {"batched matmul", "MatMul", {}, {1, 1, 2}, std::nullopt, false, w_io, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", c.a_shape).init("w", w_io, false);
    Names ins{"x", "w"};
    if (c.bias) {
      b.init("b", *c.bias, false);
      ins.push_back("b");
    }
    b.node(c.op, ins, {"y"}, "mm", c.attrs).output("y");
    IRGraph ir(b.build());
    Ranges ranges{{"x", R(Floats(2, 0), Floats(2, 1))}};
    RangeSnapshots lst;
    EXPECT_EQ(_range_gemm(ir, node_of(ir, "mm"), ranges, lst), (WeightedFlags{.in_updated = true}));
    if (ranges.at("y")->min.size() > 1) ranges.at("y")->min[1] = ranges.at("y")->max[1] = 3;
    const WeightedFlags f = _range_gemm(ir, node_of(ir, "mm"), ranges, lst);
    EXPECT_EQ(f, (WeightedFlags{.wb_updated = c.fires}));
    expect_values(ir.get_const("w")->to_vector<float>(), c.want_w.to_vector<float>(), "w");
    if (c.want_bias) {
      EXPECT_TRUE(ir.get_const(c.bias_name)->equals(*c.want_bias));
    }
    EXPECT_EQ(lst.contains("y"), c.fires);
    if (c.op == "MatMul" && c.fires) {
      EXPECT_EQ(node_of(ir, "mm").op_type(), "Gemm");
      EXPECT_EQ(inputs_of(node_of(ir, "mm")), (Names{"x", "w", "mm_bias"}));
    }
  }
  // A product of two activations is no weighted layer.
  ModelBuilder b;
  b.input("x", Ints{1, 2}).input("v", Ints{2, 2}).node("MatMul", {"x", "v"}, {"y"}, "mm").output("y");
  IRGraph ir(b.build());
  Ranges ranges{{"x", R({0, 0}, {1, 1})}, {"v", R({0, 0}, {1, 1})}, {"y", R({3, 3}, {3, 3})}};
  RangeSnapshots lst;
  EXPECT_EQ(_range_gemm(ir, node_of(ir, "mm"), ranges, lst), WeightedFlags{});
}

}  // namespace
}  // namespace vexa
