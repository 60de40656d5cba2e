// Global pooling brought within windows of 7: the tile planners, the depthwise Conv and
// MaxPool cascades, whole-map poolings made global, 3-D GlobalAveragePool made 2-D, and the
// older conversion no table lists.
#include "../../common/log_recorder.h"
#include "../../common/quant_record.h"
#include "tiling_fixture.h"

namespace vexa {
namespace {

using namespace test;
using rules::_tile_global_pool_to_conv;

// ---- the planners -----------------------------------------------------------------------

TEST(GlobalPoolPlan, WindowsAndPads) {
  // Each row gives an extent with its planned windows and pads. A stage pads the extent up to a
  // multiple of its window, then divides by the window: 60 + 3 = 63, 63 / 7 = 9, 9 + 5 = 14, 14 /
  // 7 = 2, and a last window of 2 leaves 1. An extent of 1 or less needs no stage and gives two
  // empty lists.
  const struct {
    int64_t i;
    Ints kernels, pads;
  } cases[] = {
      {1, {}, {}},
      {0, {}, {}},
      {-3, {}, {}},
      {2, {2}, {0}},
      {7, {7}, {0}},
      {8, {7, 2}, {6, 0}},
      {13, {7, 2}, {1, 0}},
      {14, {7, 2}, {0, 0}},
      {15, {7, 3}, {6, 0}},
      {49, {7, 7}, {0, 0}},
      {50, {7, 7, 2}, {6, 6, 0}},
      {56, {7, 7, 2}, {0, 6, 0}},
      {60, {7, 7, 2}, {3, 5, 0}},
      {97, {7, 7, 2}, {1, 0, 0}},
      {100, {7, 7, 3}, {5, 6, 0}},
      {224, {7, 7, 5}, {0, 3, 0}},
      {343, {7, 7, 7}, {0, 0, 0}},
      {344, {7, 7, 7, 2}, {6, 6, 6, 0}},
      {1000, {7, 7, 7, 3}, {1, 4, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    // The second argument is the window limit; a stage that is not the last uses it in full, as 8
    // shows with windows 7 and 2 instead of an unpadded 4 and 2.
    const auto [kernels, pads] = _tile_global_pool_to_conv(c.i, 7);
    EXPECT_EQ(kernels, c.kernels);
    EXPECT_EQ(pads, c.pads);
  }
}

// Replays every plan stage by stage, so the planner's rules are also held for extents the table
// above does not list. It starts at 2 because an extent of 1 gives an empty plan, which the check
// for emptiness below would refuse.
TEST(GlobalPoolPlan, EveryExtentUpTo400DividesExactly) {
  for (int64_t i = 2; i <= 400; ++i) {
    SCOPED_TRACE(i);
    const auto [kernels, pads] = _tile_global_pool_to_conv(i, 7);
    // Fatal on a mismatch, since the loop reads both lists with one index.
    ASSERT_EQ(kernels.size(), pads.size());
    ASSERT_FALSE(kernels.empty());
    // The extent still to be reduced; it starts as the input's and becomes each stage's output in
    // turn.
    int64_t e = i;
    for (size_t j = 0; j < kernels.size(); ++j) {
      const bool last = j + 1 == kernels.size();
      // The padded extent must be a multiple of the window. With a stride of 7 a remainder would
      // be cells that no window reads, and the average would lose them.
      EXPECT_EQ((e + pads[j]) % kernels[j], 0);
      // Only the last window may be below 7, and it takes no pad. Earlier ones are exactly 7 with
      // a pad below 7, since 7 or more would add a window made of padding alone.
      EXPECT_TRUE(last ? kernels[j] >= 2 && kernels[j] <= 7 && pads[j] == 0 : kernels[j] == 7 && pads[j] < 7);
      e = (e + pads[j]) / kernels[j];
    }
    // The plan is complete only if a single position is left, which is what a global pooling
    // returns.
    EXPECT_EQ(e, 1);
  }
}

// The older planner returns three factors and one total pad, and the product of the factors equals
// the extent plus the pad: 128 gives 7 * 4 * 5 = 140 with a pad of 12. Three factors of at most 7
// reach 343, so 344 gives four zeros, meaning no plan.
TEST(GlobalPoolPlan, OlderTileSizes) {
  const struct {
    int64_t x;
    std::array<int64_t, 4> want;
  } cases[] = {
      {0, {0, 1, 1, 0}},    {5, {5, 1, 1, 0}},    {7, {7, 1, 1, 0}},   {8, {2, 4, 1, 0}},   {9, {3, 3, 1, 0}},
      {11, {2, 6, 1, 1}},   {13, {2, 7, 1, 1}},   {31, {5, 7, 1, 4}},  {43, {7, 7, 1, 6}},  {49, {7, 7, 1, 0}},
      {50, {5, 2, 5, 0}},   {56, {7, 2, 4, 0}},   {64, {4, 4, 4, 0}},  {100, {5, 4, 5, 0}}, {128, {7, 4, 5, 12}},
      {224, {7, 5, 7, 21}}, {295, {7, 7, 7, 48}}, {343, {7, 7, 7, 0}}, {344, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::_global_avgpool_to_conv_tile(c.x), c.want) << c.x;
  // From 1 to 343 a plan must exist, so the range ends at 7 * 7 * 7 and leaves out 0, whose row
  // holds a first factor of 0.
  for (int64_t x = 1; x <= 343; ++x) {
    const auto [a, b, c, pad] = rules::_global_avgpool_to_conv_tile(x);
    EXPECT_EQ(a * b * c, x + pad) << x;
    for (int64_t f : {a, b, c}) EXPECT_TRUE(f >= 1 && f <= 7) << x;
    // The third factor is above 1 only when two windows of 7 cannot cover the extent: 49 is 7 * 7
    // * 1 and 50 is 5 * 2 * 5.
    EXPECT_EQ(c == 1, x <= 49) << x;
  }
}

// This planner prefers factors that need no pad: 8 becomes 4 and 2, where the Conv planner pads it
// to 14. When that fails it pads for a window of 7 and goes on with the quotient: 50 + 6 = 56, 56
// / 7 = 8, then 4 and 2. An extent of 1 gives a single window of 1 here, not an empty plan.
TEST(GlobalPoolPlan, DivisorSeekingMaxPoolPlan) {
  const struct {
    int64_t x;
    Ints tiles, pads;
  } cases[] = {
      {1, {1}, {0}},
      {5, {5}, {0}},
      {7, {7}, {0}},
      {8, {4, 2}, {0, 0}},
      {10, {5, 2}, {0, 0}},
      {13, {7, 2}, {1, 0}},
      {14, {7, 2}, {0, 0}},
      {50, {7, 4, 2}, {6, 0, 0}},
      {100, {7, 5, 3}, {5, 0, 0}},
      {224, {7, 7, 5}, {0, 3, 0}},
      {1000, {7, 7, 7, 3}, {1, 4, 0, 0}},
      {1001, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // The arguments after the extent are its upper limit, the largest window and the largest pad.
    // 1000 still gets a plan, while 1001 passes the limit and gets empty lists without an error.
    const auto [tiles, pads] = rules::_global_maxpooling_to_tile(c.x, 1000, 7, 6);
    EXPECT_EQ(tiles, c.tiles);
    EXPECT_EQ(pads, c.pads);
  }
  // A pad equal to the limit passes; one above it is an error naming both.
  EXPECT_EQ(rules::_global_maxpooling_to_tile(50, 1000, 7, 6).second, (Ints{6, 0, 0}));
  // EXPECT_THROW checks the type alone, so the inner handler compares the text and rethrows for
  // the outer check. The extent 100 needs 100 + 5 = 105 to divide by 7, and a pad of 5 is one
  // above the limit of 4 given here.
  EXPECT_THROW(
      {
        try {
          rules::_global_maxpooling_to_tile(100, 1000, 7, 4);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Get pad size(5) > MAX_PAD_SIZE(4)!");
          throw;
        }
      },
      ValueError);
  // Windows of at most 1 can never shrink an extent of 10, so the planner has to raise an error
  // instead of returning a plan.
  EXPECT_THROW(rules::_global_maxpooling_to_tile(10, 1000, 1, 6), ValueError);
}

// ---- GlobalAveragePool as depthwise Convs -----------------------------------------------

onnx::ModelProto gap(const Ints& shape, DType dtype = DType::float32) {
  return one_node(shape, "GlobalAveragePool", {}, dtype);
}

// The Conv stages from x, each reading the one before, with every weight `tap` and zero
// biases, the last writing the pooling's output.
std::function<void(const IRGraph&)> conv_cascade(std::vector<Stage> want, double tap, int64_t group) {
  // Captures by value because the returned check runs after this function's arguments are gone.
  return [=](const IRGraph& ir) {
    EXPECT_EQ(stages_from_x(ir), want);
    for (const onnx::NodeProto* n : chain_from(ir, "x")) {
      // The cases pass the channel count as the group, which makes each Conv depthwise: a channel
      // is averaged by itself and never mixed with another.
      EXPECT_EQ(ir.get_attr_int(*n, "group"), group);
      // The tolerance scales with the tap, so the small taps of large maps are held as tightly as
      // 1 / 49.
      for (double v : const_values(ir, *n, 1)) ASSERT_NEAR(v, tap, 1e-7 * tap);
      for (double v : const_values(ir, *n, 2)) ASSERT_EQ(v, 0.0);
      // The pads compared above take effect only with NOTSET; another auto_pad value would have
      // the Conv work them out by itself.
      EXPECT_EQ(ir.get_attr_str(*n, "auto_pad"), "NOTSET");
    }
    // The last stage takes over the pooling's output name, so whatever read t0 needs no change.
    EXPECT_EQ(chain_from(ir, "x").back()->output(0), "t0");
  };
}

// The stride is 7 on both axes for every stage, also where the window is smaller. This holds
// because a shorter window spans its whole axis: a window of 2 over the 2 cells left from 8 has
// one position whatever the stride.
Stage dw(Ints kernel, Ints pads = {0, 0, 0, 0}) { return {"Conv", kernel, {7, 7}, pads}; }

TEST(GlobalAvgPoolToConv, Cascades) {
  // The windows of a stage do not overlap, so an input cell passes through one tap per stage and
  // its final weight is their product. Each tap is therefore the cell count to the power -1 /
  // stages: 8 x 8 in two stages uses 1 / 8 twice, giving 1 / 64. Zero padding adds nothing to the
  // sum. A pad is split with the smaller half first, so the 3 that takes 32 to 35 in the 224 case
  // becomes 1 and 2.
  const RuleCase cases[] = {
      {.name = "7 x 7: one stage",
       .model = gap({1, 2048, 7, 7}),
       .op_counts = {{"Conv", 1}, {"GlobalAveragePool", 0}},
       .fired = {"convert_global_avgpool_to_conv"},
       .check = conv_cascade({dw({7, 7})}, 1.0 / 49, 2048)},
      {.name = "8 x 8: pads 3 and 3, then a window of 2",
       .model = gap({1, 32, 8, 8}),
       .fired = {"convert_global_avgpool_to_conv"},
       .check = conv_cascade({dw({7, 7}, {3, 3, 3, 3}), dw({2, 2})}, 0.125, 32)},
      {.name = "1 x 20: a filler window of 1 on the height",
       .model = gap({1, 16, 1, 20}),
       .fired = {"convert_global_avgpool_to_conv"},
       .check = conv_cascade({dw({1, 7}, {0, 0, 0, 1}), dw({1, 3})}, 1 / std::sqrt(20.0), 16)},
      {.name = "1 x 5: one stage, not a removal",
       .model = gap({1, 64, 1, 5}),
       .fired = {"convert_global_avgpool_to_conv"},
       .check = conv_cascade({dw({1, 5})}, 0.2, 64)},
      {.name = "14 x 10",
       .model = gap({1, 4, 14, 10}),
       .fired = {"convert_global_avgpool_to_conv"},
       .check = conv_cascade({dw({7, 7}, {0, 2, 0, 2}), dw({2, 2})}, 1 / std::sqrt(140.0), 4)},
      {.name = "50 x 50: three stages",
       .model = gap({1, 3, 50, 50}),
       .fired = {"convert_global_avgpool_to_conv"},
       .check = conv_cascade({dw({7, 7}, {3, 3, 3, 3}), dw({7, 7}, {3, 3, 3, 3}), dw({2, 2})},
                             std::pow(2500.0, -1 / 3.0), 3)},
      {.name = "224 x 224: odd pads put the extra unit at the end",
       .model = gap({1, 2, 224, 224}),
       .fired = {"convert_global_avgpool_to_conv"},
       .check = conv_cascade({dw({7, 7}), dw({7, 7}, {1, 1, 2, 2}), dw({5, 5})}, std::pow(50176.0, -1 / 3.0), 2)},
      {.name = "float16 13 x 13",
       .model = gap({1, 8, 13, 13}, DType::float16),
       .fired = {"convert_global_avgpool_to_conv"},
       .atol = 2e-3},
      {.name = "1 x 1: removed",
       .model = gap({1, 64, 1, 1}),
       .op_counts = {{"Conv", 0}, {"GlobalAveragePool", 0}},
       .fired = {"convert_global_avgpool_to_conv"}},
      {.name = "a 3-D input",
       .model = gap({1, 64, 100}),
       .fires = false,
       .rows = {"convert_global_avgpool_to_conv"},
       .reason = "4-D"},
  };
  // Runs against the whole Conv table, so a case also shows that no other row takes the pooling
  // first.
  run_rule_cases(cases, rules::conv_rules());
}

TEST(GlobalAvgPoolToConv, RecordsAndHistory) {
  // Each intermediate record is the input's widened by its stage's factor: 8 x 8 holds 4 real
  // rows and columns per window of stage 0, 0.125 a tap: 2.0.
  const auto records = [](const Ints& shape, std::vector<double> factors) {
    SCOPED_TRACE(::testing::PrintToString(shape));
    IRGraph ir(gap(shape));
    QuantTab tab;
    // A lower and an upper bound of different size, so that swapped or equal bounds in a derived
    // record would show.
    tab["x"] = quant_record("x", {.min = Doubles{-1.0}, .max = Doubles{2.0}});
    GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
    opt.rule_groups = rules::conv_rules();
    // Only this row runs, which keeps the chain and the aligned weights down to what it alone
    // produces.
    opt.fuse_ops(tab, {.passes = std::vector<std::string>{"convert_global_avgpool_to_conv"}});
    const auto chain = chain_from(ir, "x");
    // There is one factor per intermediate tensor, one fewer than the stages, because the last
    // stage writes t0, which is no intermediate.
    ASSERT_EQ(chain.size(), factors.size() + 1);
    double f = 1;
    for (size_t i = 0; i < factors.size(); ++i) {
      // The factors multiply along the chain, as a stage widens a range that the stage before it
      // has widened already. For 8 x 8 the single factor turns -1 and 2 into -2 and 4.
      f *= factors[i];
      const std::string& t = chain[i]->output(0);
      ASSERT_TRUE(tab.contains(t)) << t;
      EXPECT_EQ(get_text(tab.at(t), qkey::name), t);
      EXPECT_NEAR(get_reals(tab.at(t), qkey::min)[0], -1.0 * f, 1e-9);
      EXPECT_NEAR(get_reals(tab.at(t), qkey::max)[0], 2.0 * f, 1e-9);
    }
    // Two aligned weights per stage, one conversion record per stage.
    EXPECT_EQ(ir.weights_for_align.size(), 2 * chain.size());
    for (const onnx::NodeProto* n : chain) {
      // The history is keyed by the new node's name and points back to the pooling, so each stage
      // can be traced to n0 on its own.
      ASSERT_TRUE(ir.op_convert_history.contains(n->name()));
      EXPECT_EQ(ir.op_convert_history.at(n->name()).from, "n0");
      EXPECT_EQ(ir.op_convert_history.at(n->name()).from_op, "GlobalAveragePool");
    }
  };
  records({1, 32, 8, 8}, {2.0});
  // A later stage is given the input's extent: 7 x 7 real positions.
  const double w60 = std::pow(3600.0, -1 / 3.0);
  records({1, 3, 60, 60}, {7 * 7 * w60, 7 * 7 * w60});
  // A single stage has no intermediate tensor, so no record is expected, but the weights and the
  // history are still checked.
  records({1, 3, 7, 7}, {});

  // A non-empty table without the input's record: left alone.
  QuantTab other;
  // The table has an entry, but under a name the graph does not use, so a record for x cannot be
  // found.
  other["elsewhere"] = quant_record("elsewhere", {.min = Doubles{0.0}, .max = Doubles{1.0}});
  expect_rule_declines(gap({1, 4, 8, 8}), conv_row("convert_global_avgpool_to_conv"), {"n0"},
                       {.reason = "no record of the input", .quant_tab = other});
}

TEST(GlobalAvgPoolToConv, DynamicShapesWarnAndDecline) {
  for (const auto& [row, message] :
       {std::pair{&conv_row("convert_global_avgpool_to_conv"), "disable convert_global_avgpool_to_conv!"},
        std::pair{&conv_row("tiling_global_maxpool"), "disable tiling_global_maxpool2!"}}) {
    SCOPED_TRACE(message);
    // The warning's text decides which pooling to build, so each row gets the operator it matches.
    const bool avg = std::string(message).find("avg") != std::string::npos;
    IRGraphOptions o;
    // Two sets of the same shape are enough: what counts is that shape sets are given, not that
    // they differ.
    o.dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{1, 4, 8, 8}, DimList{1, 4, 8, 8}}}};
    const onnx::ModelProto m = one_node({1, 4, 8, 8}, avg ? "GlobalAveragePool" : "GlobalMaxPool", {});
    // Must exist before the rule is called, or the warning would be logged with nothing recording
    // it.
    LogRecorder log(LogRecorder::kWarnings);
    expect_rule_declines(m, *row, {"n0"}, {.reason = "dynamic input shapes", .options = o});
    // Both rows end their warning with the same sentence. The max row's text carries a trailing 2
    // that its row name does not have, so the message cannot be built from the row name.
    EXPECT_TRUE(log.has(std::string(message) + " The build leaves it out by itself: nothing needs to be set."));
  }
}

// ---- GlobalMaxPool as a MaxPool cascade -------------------------------------------------

Stage mp(Ints kernel, Ints pads = {0, 0, 0, 0}) { return {"MaxPool", kernel, kernel, pads}; }

TEST(TilingGlobalMaxPool, Cascades) {
  const auto gmp = [](const Ints& shape) { return one_node(shape, "GlobalMaxPool", {}); };
  // The inner lambda holds its own copy of the expected stages, since it is called after this one
  // has returned.
  const auto stages = [](std::vector<Stage> want) {
    return [want](const IRGraph& ir) {
      EXPECT_EQ(stages_from_x(ir), want);
      const auto chain = chain_from(ir, "x");
      // Stage names add a numbered suffix to the pooling's name, starting from 0, while the last
      // output keeps the old tensor name.
      EXPECT_EQ(chain.front()->name(), "n0_tile0");
      EXPECT_EQ(chain.back()->output(0), "t0");
      for (const onnx::NodeProto* n : chain) EXPECT_EQ(ir.op_convert_history.at(n->name()).from_op, "GlobalMaxPool");
    };
  };
  // Records for both the input and the output. The case that uses them expects the rule to leave a
  // pooling alone when both of its ends are quantised.
  QuantTab both;
  both["x"] = quant_record("x", {.min = Doubles{0.0}, .max = Doubles{1.0}});
  both["t0"] = quant_record("t0", {.min = Doubles{0.0}, .max = Doubles{1.0}});
  // A maximum of maxima is one of the input's own values, so the results are compared with zero
  // tolerance. The width of 10 is padded by 2 and 2 to 14 and takes windows 7 and 2, as in the
  // average cascade, not the 5 and 2 the divisor-seeking planner gives for it.
  const RuleCase cases[] = {
      {.name = "7 x 7: one stage",
       .model = gmp({1, 256, 7, 7}),
       .fired = {"tiling_global_maxpool"},
       .atol = 0,
       .rtol = 0,
       .check = stages({mp({7, 7})})},
      {.name = "14 x 10",
       .model = gmp({1, 4, 14, 10}),
       .fired = {"tiling_global_maxpool"},
       .atol = 0,
       .rtol = 0,
       .check = stages({mp({7, 7}, {0, 2, 0, 2}), mp({2, 2})})},
      {.name = "1 x 20",
       .model = gmp({1, 2, 1, 20}),
       .fired = {"tiling_global_maxpool"},
       .atol = 0,
       .rtol = 0,
       .check = stages({mp({1, 7}, {0, 0, 0, 1}), mp({1, 3})})},
      {.name = "50 x 50",
       .model = gmp({1, 2, 50, 50}),
       .fired = {"tiling_global_maxpool"},
       .atol = 0,
       .rtol = 0,
       .check = stages({mp({7, 7}, {3, 3, 3, 3}), mp({7, 7}, {3, 3, 3, 3}), mp({2, 2})})},
      {.name = "1 x 1: removed",
       .model = gmp({1, 64, 1, 1}),
       .op_counts = {{"GlobalMaxPool", 0}, {"MaxPool", 0}},
       .fired = {"tiling_global_maxpool"}},
      {.name = "input and output quantised",
       .model = gmp({1, 4, 14, 10}),
       .fires = false,
       .rows = {"tiling_global_maxpool"},
       .reason = "quantised already",
       .quant_tab = both},
      {.name = "a 3-D input", .model = gmp({1, 64, 100}), .fires = false, .rows = {"tiling_global_maxpool"}},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- whole-map poolings made global -----------------------------------------------------

TEST(WholeMapPoolToGlobal, Cases) {
  // These lists serve as the rows a case names and as the passes it may run. Limiting the passes
  // stops the graph at the global pooling, which the full table would go on to tile or convert.
  const std::vector<std::string> gmp_row = {"convert_maxpool_to_global_maxpool"};
  const std::vector<std::string> gavg_row = {"convert_avgpool_to_global"};
  const auto named = [](const std::string& op, const std::string& name) {
    return [=](const IRGraph& ir) {
      // Fails unless the graph holds exactly the one pooling expected, now reading x and writing
      // t0 directly.
      const onnx::NodeProto& n = only(ir, op);
      EXPECT_EQ(n.name(), name);
      EXPECT_EQ(n.input(0), "x");
      EXPECT_EQ(n.output(0), "t0");
    };
  };
  // A window that covers the whole map without pads has a single position, so its stride does not
  // matter, as the 8 x 1 case with strides of 2 shows. MaxPool is left alone when it fits 7 x 7,
  // while AveragePool is made global even at 7 x 7 and 1 x 1. The cases without passes let the
  // next row run: 9 + 5 = 14 gives windows 7 and 2, hence two MaxPools or two Convs.
  const RuleCase cases[] = {
      {.name = "MaxPool 9 x 9 over 9 x 9",
       .model = pool({1, 64, 9, 9}, "MaxPool", {9, 9}),
       .fired = {"convert_maxpool_to_global_maxpool"},
       .atol = 0,
       .rtol = 0,
       .passes = gmp_row,
       .check = named("GlobalMaxPool", "n0_2gmp")},
      {.name = "then tiled",
       .model = pool({1, 4, 9, 9}, "MaxPool", {9, 9}, {0, 0, 0, 0}),
       .op_counts = {{"MaxPool", 2}, {"GlobalMaxPool", 0}},
       .fired = {"convert_maxpool_to_global_maxpool", "tiling_global_maxpool"},
       .atol = 0,
       .rtol = 0},
      {.name = "8 x 1, strides 2 2",
       .model = pool({1, 4, 8, 1}, "MaxPool", {8, 1}, {}, {2, 2}),
       .fired = {"convert_maxpool_to_global_maxpool"},
       .atol = 0,
       .rtol = 0,
       .passes = gmp_row},
      {.name = "MaxPool 7 x 7 fits",
       .model = pool({1, 4, 7, 7}, "MaxPool", {7, 7}),
       .fires = false,
       .rows = gmp_row,
       .reason = "fits 7 x 7",
       .passes = gmp_row},
      {.name = "MaxPool padded",
       .model = pool({1, 4, 9, 9}, "MaxPool", {9, 9}, {0, 0, 1, 1}, {9, 9}),
       .fires = false,
       .rows = gmp_row,
       .reason = "padded",
       .passes = gmp_row},
      {.name = "MaxPool window short of the map",
       .model = pool({1, 4, 10, 10}, "MaxPool", {9, 9}, {}, {10, 10}),
       .fires = false,
       .rows = gmp_row,
       .reason = "whole map",
       .passes = gmp_row},
      {.name = "MaxPool indices read",
       .model = maxpool_with_indices({1, 4, 9, 9}, {9, 9}),
       .fires = false,
       .rows = gmp_row,
       .reason = "indices",
       .passes = gmp_row},
      {.name = "MaxPool of uint8 data",
       .model = one_node({1, 4, 9, 9}, "MaxPool", {attr("kernel_shape", Ints{9, 9})}, DType::uint8),
       .fires = false,
       .rows = gmp_row,
       .reason = "floating-point data only",
       .declines = "dtype",
       .passes = gmp_row},
      {.name = "AveragePool 7 x 7 over 7 x 7",
       .model = pool({1, 256, 7, 7}, "AveragePool", {7, 7}),
       .fired = {"convert_avgpool_to_global"},
       .passes = gavg_row,
       .check =
           [](const IRGraph& ir) {
             const onnx::NodeProto& n = only(ir, "GlobalAveragePool");
             EXPECT_EQ(n.name(), "n0_2gavg");
             // The entry sits under the new name, while its source keeps the old one, which is no
             // longer in the graph.
             EXPECT_EQ(ir.op_convert_history.at("n0_2gavg").from, "n0");
             EXPECT_EQ(ir.op_convert_history.at("n0_2gavg").from_op, "AveragePool");
           }},
      {.name = "AveragePool made global, then a cascade",
       .model = pool({1, 4, 9, 9}, "AveragePool", {9, 9}),
       .op_counts = {{"Conv", 2}, {"AveragePool", 0}},
       .fired = {"convert_avgpool_to_global", "convert_global_avgpool_to_conv"}},
      {.name = "AveragePool 1 x 1 over 1 x 1",
       .model = pool({1, 4, 1, 1}, "AveragePool", {1, 1}),
       .fired = {"convert_avgpool_to_global"},
       .passes = gavg_row},
      {.name = "AveragePool padded, stride 7: another set of values",
       .model = pool({1, 4, 7, 7}, "AveragePool", {7, 7}, {1, 1, 1, 1}, {7, 7}),
       .fires = false,
       .rows = gavg_row,
       .reason = "padded",
       .passes = gavg_row},
      {.name = "AveragePool 7 x 7 over 7 x 8",
       .model = pool({1, 4, 7, 8}, "AveragePool", {7, 7}),
       .fires = false,
       .rows = gavg_row,
       .reason = "whole map",
       .passes = gavg_row},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- 3-D GlobalAveragePool made 2-D -----------------------------------------------------

TEST(GlobalAvgPool3dTo2d, DepthFoldedIntoTheMap) {
  const std::vector<std::string> row = {"convert_3d_global_avgpool_to_2d_global_avgpool"};
  // Takes the shape the first Reshape folds to and the shape the last one restores.
  const auto folded = [](Ints shape1, Ints out) {
    return [=](const IRGraph& ir) {
      const auto chain = chain_from(ir, "x");
      // Fatal, because the lines below index all three nodes: Reshape, 2-D pooling, Reshape.
      ASSERT_EQ(chain.size(), 3u);
      EXPECT_EQ(chain[0]->op_type(), "Reshape");
      EXPECT_EQ(ir.const_input(*chain[0], 1)->to_vector<int64_t>(), shape1);
      EXPECT_EQ(chain[1]->name(), "n0_2d");
      // The output goes back to five axes, so readers of t0 see the rank the 3-D pooling gave
      // them.
      EXPECT_EQ(ir.const_input(*chain[2], 1)->to_vector<int64_t>(), out);
      EXPECT_EQ(chain[2]->output(0), "t0");
    };
  };
  // The depth is split into two factors, the first widening the height and the second the width: 8
  // as 4 x 2 turns 7 x 7 into 28 x 14. The cell count stays at 392, so the mean does not change. A
  // prime depth goes wholly to the width, 5 * 7 = 35. The cascade case then takes 28 as 7 and 4,
  // and 14 as 7 and 2, in two Convs.
  const RuleCase cases[] = {
      {.name = "depth 8 as 4 x 2",
       .model = gap({1, 32, 8, 7, 7}),
       .fired = {"convert_3d_global_avgpool_to_2d_global_avgpool"},
       .passes = row,
       .check = folded({1, 32, 28, 14}, {1, 32, 1, 1, 1})},
      {.name = "depth 10 as 2 x 5",
       .model = gap({1, 3, 10, 5, 6}),
       .fired = row,
       .passes = row,
       .check = folded({1, 3, 10, 30}, {1, 3, 1, 1, 1})},
      {.name = "prime depth 7",
       .model = gap({2, 3, 7, 4, 5}),
       .fired = row,
       .passes = row,
       .check = folded({2, 3, 4, 35}, {2, 3, 1, 1, 1})},
      {.name = "depth 1",
       .model = gap({1, 3, 1, 4, 5}),
       .fired = row,
       .passes = row,
       .check = folded({1, 3, 4, 5}, {1, 3, 1, 1, 1})},
      {.name = "then a cascade",
       .model = gap({1, 4, 8, 7, 7}),
       .op_counts = {{"GlobalAveragePool", 0}, {"Conv", 2}},
       .fired = {"convert_3d_global_avgpool_to_2d_global_avgpool", "convert_global_avgpool_to_conv"}},
      {.name = "a 4-D input", .model = gap({1, 3, 1, 1}), .fires = false, .rows = row, .reason = "5-D", .passes = row},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- the older conversion ---------------------------------------------------------------

TEST(OlderGlobalAvgPoolToConv, Cases) {
  // Builds a table holding this one function, as no registered row reaches it; the cases know it
  // as under_test.
  const RuleGroups older = alone("GlobalAveragePool", rules::_p_convert_global_avgpool_to_conv);
  const auto stages = [](std::vector<Stage> want, double tap, std::vector<std::string> names) {
    return [=](const IRGraph& ir) {
      EXPECT_EQ(stages_from_x(ir), want);
      const auto chain = chain_from(ir, "x");
      ASSERT_EQ(chain.size(), names.size());
      for (size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(chain[i]->name(), names[i]);
        // Two inputs mean data and weight without a bias, unlike the registered conversion, whose
        // stages carry a bias of zeros.
        EXPECT_EQ(chain[i]->input_size(), 2);
        for (double v : const_values(ir, *chain[i], 1)) ASSERT_NEAR(v, tap, 1e-7 * tap);
      }
    };
  };
  // The last Conv here has a stride of 1, not its kernel; its window covers the map, so there is
  // one position either way.
  const Stage one{"Conv", {7, 7}, {1, 1}, {0, 0, 0, 0}};
  // Windows come from the older planner, its factors used in order and its whole pad put at the
  // end of the first stage: 13 + 1 = 14, 14 / 2 = 7, 7 / 7 = 1. The tap is again the cell count to
  // the power -1 / stages, so 64 x 64 in three gives 1 / 16. An 8 x 8 map stays one Conv. A height
  // of 344 has no plan there, and the node name n0_2conv0 shows that the registered conversion
  // took over.
  const RuleCase cases[] = {
      {.name = "7 x 7: one Conv",
       .model = gap({1, 64, 7, 7}),
       .fired = {"under_test"},
       .check = stages({one}, 1.0 / 49, {"n0_2conv"})},
      {.name = "8 x 8: still one",
       .model = gap({1, 4, 8, 8}),
       .fired = {"under_test"},
       .check = stages({{"Conv", {8, 8}, {1, 1}, {0, 0, 0, 0}}}, 1.0 / 64, {"n0_2conv"})},
      {.name = "9 x 9: two, 1/9 exactly",
       .model = gap({1, 4, 9, 9}),
       .fired = {"under_test"},
       .check = stages({{"Conv", {3, 3}, {3, 3}, {0, 0, 0, 0}}, {"Conv", {3, 3}, {1, 1}, {0, 0, 0, 0}}}, 1.0 / 9,
                       {"n0_2conv_dw0", "n0_2conv"})},
      {.name = "13 x 13: end pads",
       .model = gap({1, 8, 13, 13}),
       .fired = {"under_test"},
       .check = stages({{"Conv", {2, 2}, {2, 2}, {0, 0, 1, 1}}, {"Conv", {7, 7}, {1, 1}, {0, 0, 0, 0}}}, 1.0 / 13,
                       {"n0_2conv_dw0", "n0_2conv"})},
      {.name = "56 x 56: three",
       .model = gap({1, 2, 56, 56}),
       .fired = {"under_test"},
       .check = stages({{"Conv", {7, 7}, {7, 7}, {0, 0, 0, 0}},
                        {"Conv", {2, 2}, {2, 2}, {0, 0, 0, 0}},
                        {"Conv", {4, 4}, {1, 1}, {0, 0, 0, 0}}},
                       1 / std::cbrt(3136.0), {"n0_2conv_dw0", "n0_2conv_dw1", "n0_2conv"})},
      {.name = "64 x 64: 1/16 exactly",
       .model = gap({1, 2, 64, 64}),
       .fired = {"under_test"},
       .check = stages({{"Conv", {4, 4}, {4, 4}, {0, 0, 0, 0}},
                        {"Conv", {4, 4}, {4, 4}, {0, 0, 0, 0}},
                        {"Conv", {4, 4}, {1, 1}, {0, 0, 0, 0}}},
                       1.0 / 16, {"n0_2conv_dw0", "n0_2conv_dw1", "n0_2conv"})},
      {.name = "100 x 7: a short width",
       .model = gap({1, 3, 100, 7}),
       .fired = {"under_test"},
       .check = stages({{"Conv", {5, 7}, {5, 7}, {0, 0, 0, 0}},
                        {"Conv", {4, 1}, {4, 1}, {0, 0, 0, 0}},
                        {"Conv", {5, 1}, {1, 1}, {0, 0, 0, 0}}},
                       1 / std::cbrt(700.0), {"n0_2conv_dw0", "n0_2conv_dw1", "n0_2conv"})},
      {.name = "344 x 10: the registered conversion",
       .model = gap({1, 2, 344, 10}),
       .fired = {"under_test"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(chain_from(ir, "x").front()->name(), "n0_2conv0"); }},
      {.name = "a 3-D input", .model = gap({1, 4, 100}), .fires = false, .rows = {"under_test"}},
  };
  run_rule_cases(cases, older);
}

}  // namespace
}  // namespace vexa
