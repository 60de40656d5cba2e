// Local pooling within the NPU's limits: MaxPool kernels above 7 as cascades, strides above
// the kernel as a MaxPool and a ones Conv, kernels longer than the input cut and tiled, and
// AveragePools (2-D and 3-D) as depthwise Convs.
#include "../../common/log_recorder.h"
#include "tiling_fixture.h"

namespace vexa {
namespace {

using namespace test;

// ---- MaxPool kernel tiling --------------------------------------------------------------

TEST(TilingMaxPool, CascadesOfThreeAndFour) {
  const std::vector<std::string> row = {"tiling_maxpool"};
  // The stages from x in data-flow order (kernel, one pad on every side), all stride 1; the
  // last writes the output and is named after it; every name differs.
  const auto cascade = [](std::vector<std::pair<int64_t, int64_t>> want) {
    // Copies the list into the check, which runs later than this call.
    return [=](const IRGraph& ir) {
      std::vector<Stage> stages;
      // A stage has one pad value for all four sides, which is why a pooling whose pads differ
      // cannot be spread over the chain.
      for (const auto& [k, pad] : want) stages.push_back({"MaxPool", {k, k}, {1, 1}, Ints(4, pad)});
      EXPECT_EQ(stages_from_x(ir), stages);
      const auto chain = chain_from(ir, "x");
      std::set<std::string> names;
      for (const onnx::NodeProto* n : chain) {
        names.insert(n->name());
        // Rounding up in a middle stage could add a row or column that the single pooling does not
        // have.
        EXPECT_EQ(ir.get_attr_int(*n, "ceil_mode"), 0);
      }
      // A set drops repeats, so an equal size proves that no two stages share a name.
      EXPECT_EQ(names.size(), chain.size());
      EXPECT_EQ(chain.back()->output(0), "t0");
    };
  };
  // A 20 x 20 map leaves room for a window of 15. A pad of 0 passes an empty list, so these cases
  // also cover a pooling given no pads.
  const auto maxpool = [](int64_t k, int64_t pad, Ints strides = {}, std::vector<onnx::AttributeProto> more = {}) {
    return pool({1, 2, 20, 20}, "MaxPool", {k, k}, pad ? Ints(4, pad) : Ints{}, strides, more);
  };
  // With a stride of 1, chained windows act as one whose size less 1 is the sum of theirs less 1:
  // 3, 3 and 4 give 2 + 2 + 3 = 7, a window of 8. The pads must add up as well. For 15 with pads
  // of 7 they are 1, 1, 2, 1, 1, 1, and the extent runs 20, 20, 20, 21, 21, 21, 20, ending where
  // the single pooling ends.
  const RuleCase cases[] = {
      {.name = "9, pads 4: four of 3",
       .model = maxpool(9, 4),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = cascade({{3, 1}, {3, 1}, {3, 1}, {3, 1}})},
      {.name = "8 without pads",
       .model = maxpool(8, 0),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = cascade({{3, 0}, {3, 0}, {4, 0}})},
      {.name = "8, pads 3: the larger half first",
       .model = maxpool(8, 3),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = cascade({{3, 1}, {3, 1}, {4, 1}})},
      {.name = "15, pads 7",
       .model = maxpool(15, 7),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = cascade({{3, 1}, {3, 1}, {4, 2}, {3, 1}, {3, 1}, {4, 1}})},
      {.name = "7 fits", .model = maxpool(7, 0), .fires = false, .rows = row, .reason = "fits 7"},
      {.name = "9 x 8",
       .model = pool({1, 2, 20, 20}, "MaxPool", {9, 8}),
       .fires = false,
       .rows = row,
       .reason = "not square"},
      {.name = "strides 1 2", .model = maxpool(9, 0, {1, 2}), .fires = false, .rows = row, .reason = "stride"},
      {.name = "SAME_UPPER",
       .model = maxpool(9, 0, {}, {attr("auto_pad", "SAME_UPPER")}),
       .fires = false,
       .rows = row,
       .reason = "no explicit pads"},
      {.name = "ceil_mode 1",
       .model = maxpool(9, 0, {}, {attr("ceil_mode", int64_t{1})}),
       .fires = false,
       .rows = row,
       .reason = "ceil_mode"},
      {.name = "pads 1 1 1 2",
       .model = pool({1, 2, 20, 20}, "MaxPool", {9, 9}, {1, 1, 1, 2}),
       .fires = false,
       .rows = row,
       .reason = "differ, and the chain spreads"},
      {.name = "dilated",
       .model = maxpool(8, 0, {}, {attr("dilations", Ints{2, 2})}),
       .fires = false,
       .rows = row,
       .reason = "dilated"},
      {.name = "indices read",
       .model = maxpool_with_indices({1, 2, 20, 20}, {9, 9}),
       .fires = false,
       .rows = row,
       .reason = "indices"},
  };
  // The whole table runs, so the stages written, with windows of 3 and 4, must also be left alone
  // by the other rows.
  run_rule_cases(cases, rules::conv_rules());
}

// ---- MaxPool stride split ---------------------------------------------------------------

TEST(MaxPoolStrideSplit, MaxPoolThenOnesConv) {
  // One name serves both the cases that fire and those that must decline with a reason.
  const std::vector<std::string> row = {"convert_maxpool_to_maxpool_conv"};
  // The MaxPool keeps its name, kernel and pads with `pool_stride`; the depthwise ones Conv
  // takes every `conv_stride`-th of its outputs into the old output.
  const auto split = [](Ints kernel, Ints pool_stride, Ints conv_stride, Ints pads, int64_t c) {
    return [=](const IRGraph& ir) {
      // The Conv has a 1 x 1 window and no pads, so it only selects: the value it keeps is a
      // MaxPool output, unchanged.
      EXPECT_EQ(stages_from_x(ir), (std::vector<Stage>{{"MaxPool", kernel, pool_stride, pads},
                                                       {"Conv", {1, 1}, conv_stride, {0, 0, 0, 0}}}));
      const auto chain = chain_from(ir, "x");
      EXPECT_EQ(chain[0]->name(), "n0");
      EXPECT_EQ(chain[1]->output(0), "t0");
      // Data and weight only; no bias is written.
      EXPECT_EQ(chain[1]->input_size(), 2);
      EXPECT_EQ(ir.get_attr_int(*chain[1], "group"), c);
      // One tap of 1 per channel. With the group equal to the channel count, each channel is
      // passed through by itself.
      EXPECT_EQ(const_values(ir, *chain[1], 1), std::vector<double>(static_cast<size_t>(c), 1.0));
    };
  };
  // The defaults give 16 channels, the count the cases expect as the group; the 3-D case passes
  // its own shape.
  const auto mp = [](Ints kernel, Ints strides, Ints pads = {}, std::vector<onnx::AttributeProto> more = {},
                     Ints shape = {1, 16, 64, 64}) { return pool(shape, "MaxPool", kernel, pads, strides, more); };
  // On each axis the two strides multiply to the old one, and the MaxPool takes the largest
  // divisor that does not exceed its kernel: 8 with a kernel of 3 gives 2 and 4, 6 with 4 gives 3
  // and 2, and 3 with 2 gives 1 and 3. Over 64 cells a kernel of 3 with stride 2 makes 31 outputs,
  // and every fourth of them leaves 8, as stride 8 did. SAME pads depend on the stride, so a
  // smaller one would move the windows.
  const RuleCase cases[] = {
      {.name = "3, stride 8: 2 and 4",
       .model = mp({3, 3}, {8, 8}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = split({3, 3}, {2, 2}, {4, 4}, {}, 16)},
      {.name = "mixed axes",
       .model = mp({3, 2}, {8, 2}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = split({3, 2}, {2, 2}, {4, 1}, {}, 16)},
      {.name = "divisible",
       .model = mp({2, 2}, {4, 4}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = split({2, 2}, {2, 2}, {2, 2}, {}, 16)},
      {.name = "odd",
       .model = mp({2, 2}, {3, 3}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = split({2, 2}, {1, 1}, {3, 3}, {}, 16)},
      {.name = "even, divisor 3",
       .model = mp({4, 4}, {6, 6}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = split({4, 4}, {3, 3}, {2, 2}, {}, 16)},
      {.name = "5, stride 14",
       .model = mp({5, 5}, {14, 14}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = split({5, 5}, {2, 2}, {7, 7}, {}, 16)},
      {.name = "pads handed on",
       .model = mp({3, 3}, {8, 8}, {1, 1, 1, 1}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = split({3, 3}, {2, 2}, {4, 4}, {1, 1, 1, 1}, 16)},
      {.name = "VALID",
       .model = mp({3, 3}, {8, 8}, {}, {attr("auto_pad", "VALID")}),
       .fired = row,
       .atol = 0,
       .rtol = 0},
      {.name = "stride equal to the kernel",
       .model = mp({3, 3}, {3, 3}),
       .fires = false,
       .rows = row,
       .reason = "exceeds the kernel [3, 3], so no window is skipped"},
      {.name = "SAME_UPPER",
       .model = mp({3, 3}, {8, 8}, {}, {attr("auto_pad", "SAME_UPPER")}),
       .fires = false,
       .rows = row,
       .reason = "SAME"},
      {.name = "ceil_mode 1",
       .model = mp({3, 3}, {8, 8}, {}, {attr("ceil_mode", int64_t{1})}),
       .fires = false,
       .rows = row,
       .reason = "ceil_mode"},
      {.name = "indices read",
       .model = maxpool_with_indices({1, 4, 64, 64}, {3, 3}, {8, 8}),
       .fires = false,
       .rows = row,
       .reason = "indices"},
      {.name = "a 3-D pooling",
       .model = mp({3, 3, 3}, {8, 8, 8}, {}, {}, {1, 2, 16, 16, 16}),
       .fires = false,
       .rows = row,
       .reason = "two axes"},
  };
  // Values are compared exactly in the cases that fire, since neither a maximum nor a tap of 1
  // rounds anything.
  run_rule_cases(cases, rules::conv_rules());
}

// ---- MaxPool kernel cut to its input, then Tile ----------------------------------------

TEST(MaxPoolTile, KernelCutToTheInput) {
  const std::vector<std::string> row = {"convert_maxpool_to_maxpool_tile"};
  // An empty optional for the pads means that the node must carry no pads attribute at all, which
  // differs from four zeros.
  const auto tiled = [](Ints kernel, std::optional<Ints> pads, Ints repeats) {
    return [=](const IRGraph& ir) {
      const auto chain = chain_from(ir, "x");
      // Fatal, as both nodes are indexed below.
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0]->name(), "n0");
      EXPECT_EQ(ir.get_attr_ints(*chain[0], "kernel_shape"), kernel);
      // Index 0 of the returned variant stands for an absent attribute. Comparing the two flags
      // catches a pads attribute that is missing as well as one that should not be there.
      EXPECT_EQ(ir.get_attr(*chain[0], "pads", false).index() != 0, pads.has_value());
      if (pads) {
        EXPECT_EQ(ir.get_attr_ints(*chain[0], "pads"), *pads);
      }
      EXPECT_EQ(chain[1]->op_type(), "Tile");
      // The repeats cover all four axes; batch and channels stay at 1 in every case.
      EXPECT_EQ(ir.const_input(*chain[1], 1)->to_vector<int64_t>(), repeats);
      EXPECT_EQ(chain[1]->output(0), "t0");
    };
  };
  const auto mp = [](Ints shape, Ints kernel, Ints pads, Ints strides = {},
                     std::vector<onnx::AttributeProto> more = {}) {
    return pool(shape, "MaxPool", kernel, pads, strides, more);
  };
  // A window that covers an axis whole gives the same maximum at every position, so one result can
  // be computed and repeated. For an extent of 2 with a kernel of 3 and pads of 1, the windows
  // span -1 to 1 and 0 to 2, both holding cells 0 and 1: the kernel becomes 2, the pads 0 and the
  // repeat 2. With pads of 0 and 2 the second window spans 1 to 3 and misses cell 0, so the rule
  // must decline. An axis whose kernel fits keeps its kernel and pads.
  const RuleCase cases[] = {
      {.name = "both axes",
       .model = mp({1, 64, 2, 2}, {3, 3}, {1, 1, 1, 1}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = tiled({2, 2}, Ints{0, 0, 0, 0}, {1, 1, 2, 2})},
      {.name = "the height, repeats of 1",
       .model = mp({1, 32, 1, 20}, {3, 3}, {1, 1, 1, 1}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = tiled({1, 3}, Ints{0, 1, 0, 1}, {1, 1, 1, 1})},
      {.name = "the width keeps its pads",
       .model = mp({1, 4, 2, 9}, {3, 5}, {1, 2, 1, 2}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = tiled({2, 5}, Ints{0, 2, 0, 2}, {1, 1, 2, 1})},
      {.name = "SAME_UPPER, stride over the extent",
       .model = mp({1, 8, 2, 9}, {3, 3}, {}, {2, 1}, {attr("auto_pad", "SAME_UPPER")}),
       .fired = row,
       .atol = 0,
       .rtol = 0,
       .check = tiled({2, 3}, std::nullopt, {1, 1, 1, 1})},
      {.name = "the kernel is the input",
       .model = mp({1, 4, 3, 3}, {3, 3}, {1, 1, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "fits the input"},
      {.name = "SAME_UPPER, stride below the extent",
       .model = mp({1, 8, 2, 9}, {3, 3}, {}, {1, 1}, {attr("auto_pad", "SAME_UPPER")}),
       .fires = false,
       .rows = row,
       .reason = "SAME padding"},
      {.name = "a window misses the input",
       .model = mp({1, 4, 2, 6}, {3, 3}, {0, 1, 2, 1}),
       .fires = false,
       .rows = row,
       .reason = "misses"},
      {.name = "dilated",
       .model = mp({1, 4, 2, 6}, {3, 3}, {2, 1, 2, 1}, {}, {attr("dilations", Ints{2, 1})}),
       .fires = false,
       .rows = row,
       .reason = "dilated"},
      {.name = "indices read",
       .model = maxpool_with_indices({1, 4, 2, 2}, {3, 3}, {}, {1, 1, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "indices"},
  };
  // The SAME_UPPER case fires because a stride of 2 over 2 cells gives one output; with a stride
  // of 1 there would be two, and the rule declines.
  run_rule_cases(cases, rules::conv_rules());

  // Dynamic shape sets: a warning and no rewrite, also where the kernel fits.
  IRGraphOptions o;
  // The same shape given twice already counts as dynamic input.
  o.dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{1, 4, 8, 8}, DimList{1, 4, 8, 8}}}};
  // Recording has to begin before the rule runs, or its warning would be missed.
  LogRecorder log(LogRecorder::kWarnings);
  // A kernel of 3 fits the 8 x 8 map, so the reason expected here shows that the dynamic shapes
  // are tested before the fit.
  expect_rule_declines(pool({1, 4, 8, 8}, "MaxPool", {3, 3}), conv_row("convert_maxpool_to_maxpool_tile"), {"n0"},
                       {.reason = "dynamic input shapes", .options = o});
  // The warning names the rule's function with its prefix, not the row it is registered under.
  EXPECT_TRUE(log.has("The 'dynamic_input' function is enabled, disable _p_convert_maxpool_to_maxpool_tile!"));
}

// ---- AveragePool as a depthwise Conv ----------------------------------------------------

TEST(AvgPoolToConv, WindowTests) {
  // An axis passes when extent plus pads minus kernel is a multiple of the stride: 7 - 3 = 4
  // passes with 2, 8 - 3 = 5 does not, and one leading pad makes it 6. The last row has a kernel
  // longer than the map: -2 passes and -1 does not. In C++ the remainder of -1 by 2 is -1, so the
  // test has to be against 0, not 1.
  const struct {
    Shape in;
    Ints kernel, pads, strides;
    bool h, w;
  } cases[] = {
      {{1, 1, 7, 7}, {3, 3}, {0, 0, 0, 0}, {2, 2}, true, true},
      {{1, 1, 8, 7}, {3, 3}, {0, 0, 0, 0}, {2, 2}, false, true},
      {{1, 1, 8, 8}, {3, 3}, {1, 0, 0, 0}, {2, 2}, true, false},
      {{1, 1, 8, 9}, {3, 4}, {0, 0, 0, 0}, {1, 1}, true, true},
      {{1, 1, 2, 3}, {4, 4}, {0, 0, 0, 0}, {2, 2}, true, false},  // -2 and -1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(rules::h_divisible(c.in, c.kernel, c.pads, c.strides), c.h);
    EXPECT_EQ(rules::w_divisible(c.in, c.kernel, c.pads, c.strides), c.w);
  }
}

// Whether the row fires depends on the target together with the activation type, or on the window:
// on lite a 3 x 3 kernel stays, while a kernel of 9 or a stride of 8 is converted. A kernel and
// stride of exactly 7 stay. The same target can go both ways, as t4 does with fp16 and int8.
TEST(AvgPoolToConv, TargetsThatAskForIt) {
  const struct {
    const char* target;
    std::optional<std::string> act;
    Ints kernel, strides;
    bool fires;
  } cases[] = {
      {"lite", std::nullopt, {3, 3}, {1, 1}, false}, {"v2", "fp16", {3, 3}, {1, 1}, false},
      {"t3", "fp16", {3, 3}, {1, 1}, false},         {"lite", std::nullopt, {9, 9}, {1, 1}, true},
      {"lite", std::nullopt, {3, 3}, {8, 8}, true},  {"lite", std::nullopt, {7, 7}, {7, 7}, false},
      {"t4", "fp16", {3, 3}, {1, 1}, true},          {"f2", "fp16", {3, 3}, {1, 1}, true},
      {"w2", "fp16", {3, 3}, {1, 1}, true},          {"t4", "int8", {3, 3}, {1, 1}, false},
      {"w2", std::nullopt, {3, 3}, {1, 1}, false},   {"w1", "int16", {3, 3}, {1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.target, c.kernel}));
    // Each target string has to be a name of the enum, because the parsed result is dereferenced
    // at once.
    IRGraph ir(pool({1, 2, 20, 20}, "AveragePool", c.kernel, {}, c.strides),
               on_target(*parse_enum<NpuTarget>(std::string_view(c.target))));
    // The activation type is a field of the graph, set here so that the rule sees it; an empty
    // value means none was chosen.
    ir.act_quant_dtype = c.act;
    QuantTab tab;
    // Calls the row directly on n0 without the optimizer, so the answer is this row's own and no
    // other rule can change the graph first.
    const RuleResult r =
        call_rule_row(conv_row("convert_avgpool_to_conv"), ir, {&node_of(ir, "n0")}, rule_context(ir, tab));
    EXPECT_EQ(r.fired(), c.fires);
    if (!c.fires) {
      // The reason must mention the target, or a decline for some unrelated cause would pass as
      // the expected one.
      EXPECT_NE(r.reason().find("target"), std::string::npos) << r.reason();
    }
  }
}

TEST(AvgPoolToConv, Cases) {
  const std::vector<std::string> row = {"convert_avgpool_to_conv"};
  // The cases that use this target test the window and the attributes; without it a 3 x 3 window
  // would be declined for the target before those are reached.
  const auto w1 = on_target(NpuTarget::w1);
  const auto dw = [](Ints kernel, Ints pads, Ints strides, int64_t c, double tap) {
    return [=](const IRGraph& ir) {
      // Exactly one Conv is expected: this row writes a single node and no cascade, also for the 9
      // x 9 window.
      const onnx::NodeProto& n = only(ir, "Conv");
      EXPECT_EQ(n.name(), "n0_2dw");
      EXPECT_EQ(n.output(0), "t0");
      EXPECT_EQ(n.input_size(), 2);
      // The pooling's kernel, strides and pads are handed on unchanged; only the weight is new.
      EXPECT_EQ(stage_of(ir, n), (Stage{"Conv", kernel, strides, pads}));
      EXPECT_EQ(ir.get_attr_int(n, "group"), c);
      // Every tap is 1 over the window's cell count, for example 0.5 for a 1 x 2 window.
      for (double v : const_values(ir, n, 1)) ASSERT_NEAR(v, tap, 1e-7);
      EXPECT_EQ(ir.op_convert_history.at("n0_2dw").from, "n0");
      EXPECT_EQ(ir.op_convert_history.at("n0_2dw").from_op, "AveragePool");
    };
  };
  const auto ap = [](Ints shape, Ints kernel, Ints pads = {}, Ints strides = {},
                     std::vector<onnx::AttributeProto> more = {}) {
    return pool(shape, "AveragePool", kernel, pads, strides, more);
  };
  // Sets whether padded cells count in the divisor, which decides if a padded pooling can become a
  // Conv.
  const auto cip = [](int64_t v) { return std::vector<onnx::AttributeProto>{attr("count_include_pad", v)}; };
  const auto ceil = std::vector<onnx::AttributeProto>{attr("ceil_mode", int64_t{1})};
  // A Conv has one fixed weight, so every window must divide by the same count. With pads of 1
  // left out of the average, a 3 x 3 window in the corner has 4 real cells and divides by 4, not
  // 9, so the rule declines. With ceil_mode the windows must end exactly at the edge: an extent of
  // 7 gives (7 - 3) / 2 = 2, while 6 gives 1.5 and a last window running past the end.
  const RuleCase cases[] = {
      {.name = "3 x 3",
       .model = ap({1, 4, 8, 8}, {3, 3}),
       .fired = row,
       .options = w1,
       .check = dw({3, 3}, {0, 0, 0, 0}, {1, 1}, 4, 1.0 / 9)},
      {.name = "2 x 2 on 32 channels",
       .model = ap({1, 32, 8, 8}, {2, 2}, {}, {2, 2}),
       .fired = row,
       .options = w1,
       .check = dw({2, 2}, {0, 0, 0, 0}, {2, 2}, 32, 0.25)},
      {.name = "1 x 2",
       .model = ap({1, 4, 8, 8}, {1, 2}),
       .fired = row,
       .options = w1,
       .check = dw({1, 2}, {0, 0, 0, 0}, {1, 1}, 4, 0.5)},
      {.name = "count_include_pad 1, pads",
       .model = ap({1, 4, 8, 8}, {3, 3}, {1, 1, 1, 1}, {}, cip(1)),
       .fired = row,
       .options = w1,
       .check = dw({3, 3}, {1, 1, 1, 1}, {1, 1}, 4, 1.0 / 9)},
      {.name = "float16",
       .model = as_float16(ap({1, 4, 8, 8}, {3, 3}, {1, 1, 1, 1}, {2, 2}, cip(1))),
       .fired = row,
       .options = w1},
      {.name = "ceil_mode, windows end at the padded end",
       .model = ap({1, 4, 7, 7}, {3, 3}, {}, {2, 2}, ceil),
       .fired = row,
       .options = w1},
      {.name = "a 9 x 9 window on lite", .model = ap({1, 4, 12, 12}, {9, 9}), .fired = row},
      {.name = "lite runs 3 x 3 itself",
       .model = ap({1, 4, 8, 8}, {3, 3}),
       .fires = false,
       .rows = row,
       .reason = "target"},
      {.name = "pads left out of the average",
       .model = ap({1, 4, 8, 8}, {3, 3}, {1, 1, 1, 1}, {}, cip(0)),
       .fires = false,
       .rows = row,
       .reason = "left out",
       .options = w1},
      {.name = "ceil_mode, the height runs past",
       .model = ap({1, 4, 6, 7}, {3, 3}, {}, {2, 2}, ceil),
       .fires = false,
       .rows = row,
       .reason = "height",
       .options = w1},
      {.name = "ceil_mode, the width runs past",
       .model = ap({1, 4, 7, 6}, {3, 3}, {}, {2, 2}, ceil),
       .fires = false,
       .rows = row,
       .reason = "width",
       .options = w1},
      {.name = "SAME_UPPER",
       .model = ap({1, 4, 8, 8}, {3, 3}, {}, {}, {attr("auto_pad", "SAME_UPPER")}),
       .fires = false,
       .rows = row,
       .reason = "explicit",
       .options = w1},
      {.name = "a 3-D input", .model = ap({1, 4, 8}, {3}), .fires = false, .rows = row, .reason = "4-D", .options = w1},
  };
  // The height and the width are declined by separate cases with different reasons, so a test that
  // looked at one axis alone would be caught.
  run_rule_cases(cases, rules::conv_rules());
}

// ---- 3-D AveragePool as a 3-D depthwise Conv -------------------------------------------

TEST(AvgPool3dToConv, Cases) {
  const std::vector<std::string> row = {"convert_3d_avgpool_to_3d_conv"};
  // The weight's shape is channels, 1, then the three kernel extents, so its first entry doubles
  // as the group.
  const auto dw = [](Shape weight, double tap) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& n = only(ir, "Conv");
      EXPECT_EQ(n.name(), "n0_2_3d_dw_conv");
      EXPECT_EQ(n.output(0), "t0");
      // The full shape is compared, because a kernel with its axes in another order would hold the
      // same number of equal taps.
      EXPECT_EQ(ir.const_input(n, 1)->shape(), weight);
      for (double v : const_values(ir, n, 1)) ASSERT_NEAR(v, tap, 1e-8);
      EXPECT_EQ(ir.get_attr_int(n, "group"), weight[0]);
      EXPECT_EQ(ir.op_convert_history.at(n.name()).from_op, "AveragePool");
    };
  };
  // An empty list for the pads or strides leaves the choice to the pooling's defaults; six pads
  // are needed here, a begin and an end for each of three axes.
  const auto ap = [](Ints shape, Ints kernel, Ints pads = {}, Ints strides = {},
                     std::vector<onnx::AttributeProto> more = {}) {
    return pool(shape, "AveragePool", kernel, pads, strides, more);
  };
  const auto cip = [](int64_t v) { return std::vector<onnx::AttributeProto>{attr("count_include_pad", v)}; };
  // The 3-D Conv it writes; the whole table takes that on to a 2-D one (last case).
  RuleCase cases[] = {
      {.name = "2 x 2 x 2, stride 2",
       .model = ap({1, 8, 4, 16, 16}, {2, 2, 2}, Ints(6, 0), {2, 2, 2}, cip(0)),
       .fired = row,
       .check = dw({8, 1, 2, 2, 2}, 0.125)},
      {.name = "3 x 3 x 3, count_include_pad 1",
       .model = ap({1, 4, 6, 10, 10}, {3, 3, 3}, Ints(6, 1), {}, cip(1)),
       .fired = row,
       .check = dw({4, 1, 3, 3, 3}, 1.0 / 27)},
      {.name = "2 x 3 x 4, no pads",
       .model = ap({1, 3, 4, 6, 8}, {2, 3, 4}),
       .fired = row,
       .check = dw({3, 1, 2, 3, 4}, 1.0 / 24)},
      {.name = "float16",
       .model = as_float16(ap({1, 3, 4, 6, 8}, {2, 2, 2}, Ints(6, 1), {2, 2, 2}, cip(1))),
       .fired = row},
      {.name = "ceil_mode, whole windows",
       .model = ap({1, 2, 4, 6, 6}, {2, 2, 2}, {}, {2, 2, 2}, {attr("ceil_mode", int64_t{1})}),
       .fired = row},
      {.name = "pads left out of the average",
       .model = ap({1, 4, 6, 10, 10}, {3, 3, 3}, Ints(6, 1), {}, cip(0)),
       .fires = false,
       .rows = row,
       .reason = "left out"},
      {.name = "ceil_mode, a partial last window",
       .model = ap({1, 2, 5, 6, 6}, {2, 2, 2}, {}, {2, 2, 2}, {attr("ceil_mode", int64_t{1})}),
       .fires = false,
       .rows = row,
       .reason = "partial"},
      {.name = "SAME_UPPER",
       .model = ap({1, 2, 4, 6, 6}, {3, 3, 3}, {}, {}, {attr("auto_pad", "SAME_UPPER")}),
       .fires = false,
       .rows = row,
       .reason = "SAME"},
      {.name = "a 4-D input",
       .model = ap({1, 2, 6, 6}, {3, 3}),
       .fires = false,
       .rows = row,
       .reason = "'x' has 4 axes, not the 5"},
  };
  // Confines each case to this one row; with the full table the 3-D Conv would be rewritten before
  // the check could find it. The array is not const for this reason.
  for (RuleCase& c : cases) c.passes = row;
  // The divisor rule is the same as in 2-D: excluding pads from the count is harmless when they
  // are all 0, as in the first case, and a reason to decline when they are 1. With ceil_mode a
  // depth of 4 gives (4 - 2) / 2 = 1, a whole window, while 5 gives 1.5 and a partial one.
  run_rule_cases(cases, rules::conv_rules());
  // Left without a pass list, so that the 3-D Conv goes on to the next conversion. The depth
  // kernel of 2 has two taps, hence two 2-D Convs, and the padded, uneven strides make sure that
  // both conversions carry them through.
  const RuleCase chain[] = {
      {.name = "on to a 2-D Conv",
       .model = ap({1, 3, 4, 6, 8}, {2, 3, 4}, Ints(6, 1), {2, 1, 2}, cip(1)),
       .op_counts = {{"AveragePool", 0}, {"Conv", 2}},  // one per depth tap
       .fired = {"convert_3d_avgpool_to_3d_conv", "convert_3dconv_to_2dconv"}},
  };
  run_rule_cases(chain, rules::conv_rules());
}

}  // namespace
}  // namespace vexa
