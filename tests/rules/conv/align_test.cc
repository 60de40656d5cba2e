// Channel-alignment convolutions folded backward into the producing Conv and forward into
// the consuming Convs.
#include <functional>

#include "../../common/quant_record.h"
#include "conv_fixture.h"
#include "vexa/rules/conv/conv_internal.h"

namespace vexa {
namespace {

using namespace test;

// The weight [rows, map.size(), 1, 1] sending column i to row map[i].
Array column_map(int64_t rows, const Ints& map, DType dtype = DType::float32) {
  // The flat index of the one in column i is its row times the column count plus i, since the two
  // trailing dimensions are 1. In column_map(8, kMap) channel 1 goes to row 2, so its one sits at
  // 2 * 6 + 1 = 13. Entries must be below rows; a row that map leaves out stays zero and gives a
  // padding channel.
  std::vector<int64_t> ones;
  for (size_t i = 0; i < map.size(); ++i)
    ones.push_back(map[i] * static_cast<int64_t>(map.size()) + static_cast<int64_t>(i));
  return rules::conv_detail::one_hot(dtype, {rows, static_cast<int64_t>(map.size()), 1, 1}, ones);
}
// The weight [map.size(), cols, 1, 1] whose row o copies column map[o].
Array row_map(int64_t cols, const Ints& map, DType dtype = DType::float32) {
  // Each row gets a single one, at o * cols + map[o]: row_map(8, {2, 0, 3, 7, 5}) sets positions
  // 2, 8, 19, 31 and 37. A repeated entry copies the same channel twice, and a column that map
  // leaves out is read by no row.
  std::vector<int64_t> ones;
  for (size_t o = 0; o < map.size(); ++o) ones.push_back(static_cast<int64_t>(o) * cols + map[o]);
  return rules::conv_detail::one_hot(dtype, {static_cast<int64_t>(map.size()), cols, 1, 1}, ones);
}

const Ints kMap = {0, 2, 3, 5, 6, 7};  // six channels into eight, rows 1 and 4 padding

// x [1, 4, 6, 6] -> Conv n0 (C channels, 3x3) [-> activation] -> alignment Conv -> consumer.
struct Backward {
  std::optional<Array> weight;  // the alignment weight (column_map(8, kMap) when none)
  std::function<void(Net&)> act;
  bool producer_bias = true;
  // One value per output row of the alignment weight, so eight with the default map.
  std::optional<Array> align_bias;
  // With 2 groups kMap happens to keep each half together (old rows 0 to 2 land in rows 0 to 3,
  // old rows 3 to 5 in rows 4 to 7), yet the grouped case still expects a refusal.
  int64_t producer_group = 1;
  // Concat and Split get their own wiring in backward(); any other op type is given the aligned
  // tensor as both of its inputs.
  std::string consumer = "Concat";
  // Convs reading the producer and, with an activation, the activation (each a graph output).
  bool branches = false;
  // Makes the unaligned tensor visible outside the graph, where a fold would change its channel
  // count from 6 to 8.
  bool producer_output = false;
  std::vector<onnx::AttributeProto> align_attrs = {};  // strides, pads, ... of the alignment Conv
};
onnx::ModelProto backward(const Backward& s) {
  // The producer's channel count is taken from this weight's second dimension, so a case that
  // passes another map gets a matching producer without further settings.
  const Array aw = s.weight.value_or(column_map(8, kMap));
  Net n({1, 4, 6, 6});
  // Pads of 1 around the 3x3 kernel keep the 6x6 size, which the later Concat with x needs. This
  // is the first node of the chain, hence the names n0, n0_w, n0_b and t0 that the checks look up.
  n.conv({.out_c = aw.dim(1), .group = s.producer_group, .pads = {1, 1, 1, 1}, .bias = s.producer_bias});
  // Kept now because cur moves on with the activation, while br0 must read the producer itself.
  const std::string produced = n.cur;
  if (s.producer_output) n.output_here();
  // br0 takes the unaligned channels, so folding the alignment into the producer also forces this
  // reader's weight to grow from 6 to 8 columns.
  if (s.branches)
    n.b.node("Conv", {produced, n.init("bw0", n.rand({5, aw.dim(1), 1, 1}))}, {"br0"}, "br0").output("br0");
  if (s.act) {
    s.act(n);
    if (s.branches)
      n.b.node("Conv", {n.cur, n.init("bw1", n.rand({3, aw.dim(1), 3, 3}))}, {"br1"}, "br1",
               {attr("pads", Ints{1, 1, 1, 1})})
          .output("br1");
  }
  // The alignment Conv reads whatever comes last, the activation if there is one and the producer
  // otherwise.
  std::vector<std::string> in = {n.cur, n.init("aw", aw)};
  if (s.align_bias) in.push_back(n.init("ab", *s.align_bias));
  n.node("Conv", in, s.align_attrs).named("align");
  if (s.consumer == "Concat") {
    n.node("Concat", {n.cur, "x"}, {attr("axis", int64_t{1})});
  } else if (s.consumer == "Split") {
    // The chain goes on from the first half; the second is made a graph output so that both halves
    // are used.
    n.node("Split", {n.cur}, {attr("axis", int64_t{1})}, 2);
    n.b.output(n.cur + "_1");
  } else {
    n.node(s.consumer, {n.cur, n.cur});
  }
  return n.build();
}

// Relu maps zero to zero, so padding channels may pass through it and still be zero afterwards.
const auto relu = [](Net& n) { n.op("Relu"); };

// The producer n0 writes the aligned layout: its weight rows at the padding are zero.
void producer_aligned(const IRGraph& ir) {
  const onnx::NodeProto& conv = node_of(ir, "n0");
  EXPECT_EQ(conv.output(0), "t0_fuse");
  const Array w = ir.get_const(conv.input(1)).value();
  // An ASSERT, so that a weight of another shape ends the check here and the flat indices below
  // are not applied to it.
  ASSERT_EQ(w.shape(), (Shape{8, 4, 3, 3}));
  // A Net counts its seeds from the same start, so building the default model again gives the very
  // weight the fold began with. The check therefore fits only cases built from backward({}).
  const Array old = IRGraph(backward({})).get_const("n0_w").value();
  // A weight row holds 4 * 3 * 3 = 36 values, so row o starts at o * 36. Rows 1 and 4 are the ones
  // absent from kMap, and kMap[1] = 2 is why old row 1 is looked for in row 2.
  for (int64_t o : {1, 4})
    for (int64_t k = 0; k < 36; ++k) EXPECT_EQ(w.at<double>(o * 36 + k), 0.0);
  for (int64_t k = 0; k < 36; ++k) EXPECT_EQ(w.at<double>(2 * 36 + k), old.at<double>(36 + k)) << "row 2 is old row 1";
  EXPECT_EQ(ir.get_const(conv.input(2)).value().to_vector<double>()[4], 0.0);
}

TEST(FoldAlignBackward, Cases) {
  const std::vector<std::string> row = {"fuse_align_conv_backward"};
  // The shape [6, 1, 1] broadcasts over the channel axis, one slope per producer channel. After
  // the fold the activation sees eight channels, so the slopes have to move with them.
  const Array slope6 = Array::from_vector(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {6, 1, 1});
  const auto prelu = [&](Net& n) { n.op("PRelu", {}, {n.init("slope", slope6)}); };
  // Here the slope is the output of a Neg and not a constant, so there are no stored values to lay
  // out anew. Adding the Neg through n.b leaves cur on the producer's output.
  const auto computed_slope = [&](Net& n) {
    n.b.node("Neg", {n.init("s0", slope6)}, {"slope_n"}, "neg");
    n.op("PRelu", {}, {"slope_n"});
  };
  // Entries 1 and 4 are 2 and 5, so with this bias the padding channels hold those constants
  // instead of zero.
  const Array bias8 = Array::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
  // The range from -0.5 to 0.5 contains zero, so padding zeros come out unchanged. A Sigmoid would
  // turn them into 0.5, which is why it is accepted only with a map that has no padding rows.
  const auto clip = [](Net& n) {
    n.op("Clip", {}, {n.init("lo", Array::scalar(-0.5f)), n.init("hi", Array::scalar(0.5f))});
  };
  // The weight is [3, 2, 1, 1], so flat index 2 is row 1, column 0. Column 0 still sums to 1, so
  // the refusal has to come from the values themselves.
  Array half = column_map(3, {0, 2});
  half.mutable_data<float>()[0] = 0.5f;  // column 0: 0.5, 0.5, 0
  half.mutable_data<float>()[2] = 0.5f;
  // A computed producer weight.
  Net computed({1, 4, 6, 6});
  // The weight reaches the Conv as the output wn of a Neg, so it is no constant whose rows could
  // be moved.
  computed.b.node("Neg", {computed.init("w0", computed.rand({6, 4, 1, 1}))}, {"wn"}, "neg");
  computed.node("Conv", {"x", "wn"});
  computed.node("Conv", {computed.cur, computed.init("aw", column_map(8, kMap))}).named("align");
  computed.node("Concat", {computed.cur, "x"}, {attr("axis", int64_t{1})});
  // The firing cases cover both layouts and the ops that may stand between. The refusals are
  // mostly about arithmetic: a bias cannot move in front of a Relu, since with -3 and a bias of 1
  // Relu(-3) + 1 = 1 but Relu(-3 + 1) = 0. Two channels into one row would need a sum of producer
  // rows and not a move.
  const RuleCase cases[] = {
      {.name = "six channels into eight",
       .model = backward({}),
       .rows = row,
       .op_counts = {{"Conv", 1}},
       .check = producer_aligned},
      {.name = "a Relu between, branches on both",
       .model = backward({.act = relu, .branches = true}),
       .rows = row,
       .op_counts = {{"Conv", 3}},
       .check =
           [](const IRGraph& ir) {
             // Both branches must now read the renamed, aligned tensors. Of the four Convs in the
             // model only the alignment Conv is gone, which leaves the three counted above.
             EXPECT_EQ(node_of(ir, "br0").input(0), "t0_fuse");
             EXPECT_EQ(node_of(ir, "br1").input(0), "t1_fuse");
             EXPECT_EQ(ir.get_const(node_of(ir, "br0").input(1))->shape(), (Shape{5, 8, 1, 1}));
             // The two readers are br1 and the Concat, which took over from the alignment Conv.
             EXPECT_EQ(ir.next_nodes("t1_fuse").size(), 2u);
           }},
      {.name = "a permutation alone", .model = backward({.weight = column_map(6, {5, 0, 4, 1, 3, 2})}), .rows = row},
      {.name = "an alignment bias, the producer without one",
       .model = backward({.producer_bias = false, .align_bias = bias8}),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(node_of(ir, "n0").input_size(), 3); }},
      {.name = "an alignment bias added to the producer's", .model = backward({.align_bias = bias8}), .rows = row},
      {.name = "a per-channel PRelu slope laid out anew", .model = backward({.act = prelu}), .rows = row},
      {.name = "a Clip keeping zero", .model = backward({.act = clip}), .rows = row},
      {.name = "a Sigmoid where nothing pads",
       .model = backward({.weight = column_map(6, {5, 0, 4, 1, 3, 2}), .act = [](Net& n) { n.op("Sigmoid"); }}),
       .rows = row},
      {.name = "before a Split", .model = backward({.consumer = "Split"}), .rows = row},
      {.name = "float16",
       .model = as_float16(backward({.act = relu, .branches = true})),
       .rows = row,
       .check =
           [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(node_of(ir, "n0").input(1))->dtype(), DType::float16); }},
      {.name = "a grouped producer",
       .model = backward({.producer_group = 2}),
       .fires = false,
       .rows = row,
       .reason = "grouped"},
      {.name = "before an Add",
       .model = backward({.consumer = "Add"}),
       .fires = false,
       .rows = row,
       .reason = "not a Concat or Split"},
      {.name = "values 0.5",
       .model = backward({.weight = half}),
       .fires = false,
       .rows = row,
       .reason = "other than 0 and 1"},
      {.name = "two channels into one",
       .model = backward({.weight = column_map(8, {0, 2, 2, 5, 6, 7})}),
       .fires = false,
       .rows = row,
       .reason = "takes two input channels"},
      {.name = "a Sigmoid before padding",
       .model = backward({.act = [](Net& n) { n.op("Sigmoid"); }}),
       .fires = false,
       .rows = row,
       .reason = "padding channels"},
      {.name = "an alignment bias behind a Relu",
       .model = backward({.act = relu, .align_bias = bias8}),
       .fires = false,
       .rows = row,
       .reason = "pass through the Relu"},
      {.name = "a computed PRelu slope", .model = backward({.act = computed_slope}), .fires = false, .rows = row},
      {.name = "a MaxPool between",
       .model = backward({.act =
                              [](Net& n) {
                                // A 1x1 MaxPool passes its input through unchanged, but the fold
                                // is still expected not to look past it.
                                n.op("MaxPool", {attr("kernel_shape", Ints{1, 1})});
                              }}),
       .fires = false,
       .rows = row},
      {.name = "the producer's output is a graph output",
       .model = backward({.producer_output = true}),
       .fires = false,
       .rows = row},
      {.name = "a computed producer weight",
       .model = computed.build(),
       .fires = false,
       .rows = row,
       .reason = "is computed, so its rows cannot be moved"},
      // A 1x1 alignment Conv that also samples or pads is no channel map (before a Split,
      // which takes any map size).
      {.name = "an alignment Conv of strides 2",
       .model = backward({.consumer = "Split", .align_attrs = {attr("strides", Ints{2, 2})}}),
       .fires = false,
       .rows = row,
       .reason = "strides [2, 2]"},
      {.name = "an alignment Conv of pads 1",
       .model = backward({.consumer = "Split", .align_attrs = {attr("pads", Ints{1, 1, 1, 1})}}),
       .fires = false,
       .rows = row,
       .reason = "pads [1, 1, 1, 1]"},
      {.name = "an alignment Conv of dilations 2",
       .model = backward({.consumer = "Split", .align_attrs = {attr("dilations", Ints{2, 2})}}),
       .fires = false,
       .rows = row,
       .reason = "dilations [2, 2]"},
      {.name = "an alignment Conv of auto_pad SAME_UPPER",
       .model = backward({.consumer = "Split", .align_attrs = {attr("auto_pad", "SAME_UPPER")}}),
       .fires = false,
       .rows = row,
       .reason = "auto_pad"},
      {.name = "an alignment Conv of explicit unit strides and zero pads",
       .model = backward({.align_attrs = {attr("strides", Ints{1, 1}), attr("pads", Ints{0, 0, 0, 0})}}),
       .rows = row},
  };
  run_rule_cases(cases, conv_fuse_rules());
}

// A column of zeros (a channel no output keeps) and a grouped alignment Conv refuse.
TEST(FoldAlignBackward, WeightsThatDoNotAlign) {
  // Flat index 13 is row 2, column 1. Clearing it leaves the producer's channel 1 with no place in
  // the aligned layout.
  Array zero_col = column_map(8, kMap);
  zero_col.mutable_data<float>()[2 * 6 + 1] = 0;  // column 1 loses its one
  expect_rule_declines(backward({.weight = zero_col}), conv_row("fuse_align_conv_backward"), {"align"},
                       {.reason = "input channel 1 goes to 0 output channels"});
  // Row 1 is a padding row in kMap, so the extra one collides with no other channel; the only
  // thing wrong is that column 0 has two targets.
  Array twice = column_map(8, kMap);
  twice.mutable_data<float>()[1 * 6 + 0] = 1;  // column 0 into rows 0 and 1
  expect_rule_declines(backward({.weight = twice}), conv_row("fuse_align_conv_backward"), {"align"},
                       {.reason = "goes to 2 output channels"});
}

// The records of the new producer weight and bias follow the channel map; the padding
// channels hold zeros, the scales pass through float32.
TEST(FoldAlignBackward, PerChannelRecords) {
  IRGraph ir(backward({}));
  // Six distinct values per list make each move visible: under kMap entry 1 goes to position 2,
  // entry 3 to position 5, and positions 1 and 4 are filled with 0.
  QuantTab tab;
  tab.insert_or_assign("n0_w", quant_record("n0_w", {.qmethod = "channel",
                                                     .min = Doubles{-1, -2, -3, -4, -5, -6},
                                                     .scale = Doubles{0.1, 0.5, 0.1, 0.1, 0.1, 0.1},
                                                     .zero_point = Ints{1, 2, 3, 4, 5, 6}}));
  // This record names no qmethod, yet its six-long min is expected in the new layout, while max,
  // with a single value, does not match the channel count.
  tab.insert_or_assign("n0_b", quant_record("n0_b", {.min = Doubles{1, 2, 3, 4, 5, 6}, .max = Doubles{7}}));
  tab.insert_or_assign("t0", quant_record("t0", {.min = Doubles{-1}, .max = Doubles{1}}));
  // Asserted because the lookups below ask for records that exist only once the fold has been
  // applied.
  ASSERT_TRUE(test_common::apply_rule(ir, conv_row("fuse_align_conv_backward"), {"align"}, tab));
  const QuantRecord& w = tab.at("n0_w_fuse");
  EXPECT_EQ(get_reals(w, qkey::min), (Doubles{-1, 0, -2, -3, 0, -4, -5, -6}));
  EXPECT_EQ(get_ints(w, qkey::zero_point), (Ints{1, 0, 2, 3, 0, 4, 5, 6}));
  // 0.1 has no exact float32 form, so the expected value is the widened 0.1f and not the double
  // 0.1. The 0.5 checked next is exact in both types.
  EXPECT_EQ(get_reals(w, qkey::scale)[0], static_cast<double>(0.1f));
  EXPECT_EQ(get_reals(w, qkey::scale)[2], 0.5);
  EXPECT_EQ(get_text(w, qkey::name), "n0_w_fuse");
  const QuantRecord& b = tab.at("n0_b_fuse");
  EXPECT_EQ(get_reals(b, qkey::min), (Doubles{1, 0, 2, 3, 0, 4, 5, 6}));
  EXPECT_EQ(get_reals(b, qkey::max), Doubles{7}) << "a list of another length stays";
  EXPECT_EQ(get_reals(tab.at("t0_fuse"), qkey::min), Doubles{-1});
  EXPECT_EQ(get_reals(tab.at("n0_w"), qkey::min).size(), 6u) << "the old record stays";

  // A layer record is only copied.
  IRGraph layer(backward({}));
  QuantTab tab2;
  tab2.insert_or_assign("n0_w", quant_record("n0_w", {.min = Doubles{-1, -2, -3, -4, -5, -6}}));
  tab2.insert_or_assign("n0_b", quant_record("n0_b", {}));
  // There is no record for t0 here and the fold must still apply, whereas a missing weight record,
  // tried below, stops it.
  ASSERT_TRUE(test_common::apply_rule(layer, conv_row("fuse_align_conv_backward"), {"align"}, tab2));
  EXPECT_EQ(get_reals(tab2.at("n0_w_fuse"), qkey::min).size(), 6u);

  // A quantised table without the weight's record refuses before any edit.
  QuantTab missing;
  // The record of t0 alone makes the table non-empty while n0_w stays absent.
  missing.insert_or_assign("t0", quant_record("t0", {}));
  expect_rule_declines(backward({}), conv_row("fuse_align_conv_backward"), {"align"},
                       {.reason = "no record of 'n0_w'", .quant_tab = missing});
}

// x [1, 4, 6, 6] -> Relu -> Concat(x, relu) [8 channels] or Split -> alignment Conv -> Convs.
struct Forward {
  // Five rows pick channels 2, 0, 3, 7 and 5 out of eight; channels 1, 4 and 6 are dropped.
  Array weight = row_map(8, {2, 0, 3, 7, 5});
  std::optional<Array> bias;
  bool split = false;
  int64_t consumer_group = 1;
  bool second_consumer = true;
  std::string consumer = "Conv";
  // As a graph output the aligned tensor must survive, so the alignment Conv cannot be removed.
  bool align_output = false;
  std::vector<onnx::AttributeProto> align_attrs = {};
};
onnx::ModelProto forward(const Forward& s) {
  Net n({1, 4, 6, 6});
  n.op("Relu");
  if (s.split) {
    // x, its Relu and x again give 12 channels, which the sizes 4 and 8 then divide. The second
    // part has the eight channels the default weight expects, so the name is switched to it by the
    // suffix _1, and the first part becomes a graph output.
    n.node("Concat", {"x", n.cur, "x"}, {attr("axis", int64_t{1})});
    n.node("Split", {n.cur, n.init("sizes", int64s({4, 8}))}, {attr("axis", int64_t{1})}, 2);
    n.b.output(n.cur);
    n.cur += "_1";
  } else {
    n.node("Concat", {"x", n.cur}, {attr("axis", int64_t{1})});
  }
  std::vector<std::string> in = {n.cur, n.init("aw", s.weight)};
  if (s.bias) in.push_back(n.init("ab", *s.bias));
  n.node("Conv", in, s.align_attrs).named("align");
  // Both consumers must read this same tensor, so its name is kept before the last node moves cur.
  const std::string aligned = n.cur;
  if (s.align_output) n.output_here();
  // The aligned channel count sizes the weights of both consumers. It must be divisible by
  // consumer_group, which is why the grouped case passes six rows and not five.
  const int64_t c = s.weight.dim(0);
  if (s.second_consumer) n.b.node("Conv", {aligned, n.init("cw", n.rand({2, c, 1, 1}))}, {"c2"}, "c2").output("c2");
  if (s.consumer == "Conv")
    n.node("Conv", {aligned, n.init("w3", n.rand({6, c / s.consumer_group, 3, 3}))},
           {attr("group", s.consumer_group), attr("pads", Ints{1, 1, 1, 1})});
  else
    n.op(s.consumer);
  return n.build();
}

TEST(FoldAlignForward, Cases) {
  const std::vector<std::string> row = {"fuse_align_conv_forward"};
  // Flat index 1 is row 0, column 1. Row 0 already has its one in column 2, so the output would be
  // the sum of two channels.
  Array sums2 = row_map(8, {2, 0, 3, 7, 5});
  sums2.mutable_data<float>()[1] = 1;  // row 0 copies channels 1 and 2
  // A computed consumer weight.
  Net computed({1, 4, 6, 6});
  // x joined to itself gives the eight channels that row_map(8, {1, 2}) reads; its two rows match
  // the two columns of the consumer weight.
  computed.node("Concat", {"x", "x"}, {attr("axis", int64_t{1})});
  computed.node("Conv", {computed.cur, computed.init("aw", row_map(8, {1, 2}))}).named("align");
  computed.b.node("Neg", {computed.init("w0", computed.rand({3, 2, 1, 1}))}, {"wn"}, "neg");
  computed.node("Conv", {computed.cur, "wn"});
  // The fold moves column o of a consumer weight to column map[o]. With {1, 1, 4} columns 0 and 1
  // both land in column 1 and have to be added, as w0 * x1 + w1 * x1 = (w0 + w1) * x1. Every
  // reader must take part: in the Relu case the Conv c2 could absorb the map, but the Relu has no
  // weight to hold it.
  const RuleCase cases[] = {
      {.name = "five of eight channels into two Convs",
       .model = forward({}),
       .rows = row,
       .op_counts = {{"Conv", 2}},
       .check =
           [](const IRGraph& ir) {
             // The map starts with 2, so old column 0 is expected in column 2; channel 1 is not in
             // the map, so its column is zero. The new input t1 is the Concat, the chain's second
             // node after the Relu t0.
             const Array w = ir.get_const(node_of(ir, "c2").input(1)).value();
             const Array old = IRGraph(forward({})).get_const("cw").value();
             ASSERT_EQ(w.shape(), (Shape{2, 8, 1, 1}));
             EXPECT_EQ(w.at<double>(2), old.at<double>(0)) << "column 2 carries old column 0";
             EXPECT_EQ(w.at<double>(1), 0.0) << "channel 1 is read by nobody";
             EXPECT_EQ(node_of(ir, "c2").input(0), "t1");
           }},
      {.name = "from a Split", .model = forward({.split = true}), .rows = row},
      {.name = "a zero bias", .model = forward({.bias = Array(DType::float32, Shape{5})}), .rows = row},
      {.name = "a channel copied twice", .model = forward({.weight = row_map(8, {1, 1, 4})}), .rows = row},
      {.name = "float16",
       .model = as_float16(forward({})),
       .rows = row,
       .check =
           [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(node_of(ir, "c2").input(1))->dtype(), DType::float16); }},
      {.name = "a non-zero bias",
       .model = forward({.bias = Array::from_vector(std::vector<float>{0, 0, 1, 0, 0})}),
       .fires = false,
       .rows = row,
       .reason = "bias 'ab' is not zero"},
      {.name = "a row copying two channels",
       .model = forward({.weight = sums2}),
       .fires = false,
       .rows = row,
       .reason = "copies 2 input channels, not one"},
      {.name = "a Relu reads it",
       .model = forward({.consumer = "Relu"}),
       .fires = false,
       .rows = row,
       .declines = "readers:align"},
      {.name = "a grouped consumer",
       .model = forward({.weight = row_map(8, {2, 0, 3, 7, 5, 1}), .consumer_group = 2}),
       .fires = false,
       .rows = row,
       .reason = "grouped"},
      {.name = "its output is a graph output", .model = forward({.align_output = true}), .fires = false, .rows = row},
      {.name = "a computed consumer weight",
       .model = computed.build(),
       .fires = false,
       .rows = row,
       .reason = "computed"},
      {.name = "an alignment Conv of strides 2",
       .model = forward({.align_attrs = {attr("strides", Ints{2, 2})}}),
       .fires = false,
       .rows = row,
       .reason = "strides [2, 2]"},
      {.name = "an alignment Conv of pads 1",
       .model = forward({.align_attrs = {attr("pads", Ints{1, 1, 1, 1})}}),
       .fires = false,
       .rows = row,
       .reason = "pads [1, 1, 1, 1]"},
      {.name = "an alignment Conv of auto_pad VALID",
       .model = forward({.align_attrs = {attr("auto_pad", "VALID")}}),
       .fires = false,
       .rows = row,
       .reason = "auto_pad"},
  };
  run_rule_cases(cases, conv_fuse_rules());
}

// A graph input, a 3x3 weight and a grouped alignment Conv refuse.
TEST(FoldAlignForward, NotAnAlignment) {
  // The weight is a valid map and the consumer a plain Conv, so the source of the alignment Conv
  // is the only ground for refusal.
  Net from_input({1, 8, 6, 6});
  from_input.node("Conv", {"x", from_input.init("aw", row_map(8, {2, 0}))}).named("align");
  from_input.node("Conv", {from_input.cur, from_input.init("w", from_input.rand({3, 2, 1, 1}))});
  expect_rule_declines(from_input.build(), conv_row("fuse_align_conv_forward"), {"align"},
                       {.reason = "does not read a Concat or Split"});
  // The channel counts fit the model and only the kernel size differs, so the refusal must name
  // the size and not the weight's contents.
  expect_rule_declines(forward({.weight = Array(DType::float32, Shape{5, 8, 3, 3})}),
                       conv_row("fuse_align_conv_forward"), {"align"}, {.reason = "not 1x1"});
}

}  // namespace
}  // namespace vexa
