// BatchNormalization folded into Conv and ConvTranspose, and its quantisation gate.
#include "../../common/log_recorder.h"
#include "conv_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Nodes are numbered in the order they are added: the Conv is n0, the BN n1 and the BN's output
// t1, names that later tests look up. The Relu gives the BN's output a reader that has to survive
// the fold.
onnx::ModelProto conv_bn(Ints in, ConvSpec s) { return Net(in).conv(s).bn().op("Relu").build(); }
// With the BN first, its shift passes through the weight and ends as a constant in the bias. That
// holds where a window covers real input alone: zeros padded by the Conv come after the BN and
// carry no shift, which is why the padded variants below expect a refusal.
onnx::ModelProto bn_conv(Ints in, ConvSpec s) { return Net(in).bn().conv(s).op("Relu").build(); }

TEST(FoldBn, Cases) {
  // One weight read by two Convs: the fold writes a copy.
  Net shared({1, 4, 6, 6});
  // The name is kept so that both Convs can be given the same constant, of which the BN may scale
  // the first one's use alone.
  const std::string w = shared.init("w", shared.rand({4, 4, 3, 3}));
  shared.conv({.pads = {1, 1, 1, 1}}, w).bn();
  // Remembers the BN branch's output before the cursor moves away from it.
  const std::string a = shared.cur;
  // Back to the graph input, so that the second Conv stands beside the first branch and not behind
  // it.
  shared.cur = "x";
  shared.conv({.pads = {1, 1, 1, 1}, .bias = false}, w);
  // A 3x3 kernel with pads of 1 keeps 6x6 in both branches, so the Add gets equal shapes. Because
  // the sum depends on both, scaling w in place would change the second branch and show in the
  // result.
  shared.b.node("Add", {a, shared.cur}, {"sum"}, "sum");
  shared.cur = "sum";
  // A weight computed at run time.
  Net computed({1, 4, 6, 6});
  const std::string w0 = computed.init("w0", computed.rand({4, 4, 3, 3}));
  // The Neg makes the weight a node's output instead of a constant, so the fold has no values to
  // scale.
  computed.b.node("Neg", {w0}, {"wn"}, "neg");
  computed.conv({}, "wn").bn();
  // A mean of shape [1, 1]: one value, but not a list along the channels.
  Net matrix_mean({1, 1, 5, 5});
  matrix_mean.conv({.out_c = 1, .op = "ConvTranspose"});
  // Written out by hand for the mean's shape. With one channel, a count of elements cannot tell
  // [1, 1] from [1]; the rank does, and "parameter_rank" is the refusal expected. The variance is
  // drawn positive because its square root is taken.
  matrix_mean.node("BatchNormalization", {matrix_mean.cur, matrix_mean.init("g", matrix_mean.rand({1})),
                                          matrix_mean.init("be", matrix_mean.rand({1})),
                                          matrix_mean.init("mu", Array::from_vector(std::vector<float>{0.25f}, {1, 1})),
                                          matrix_mean.init("v", matrix_mean.rand_pos({1}))});
  matrix_mean.op("Relu");

  // The builders above must be finished here, as the table calls build(). Two refusals in numbers:
  // a 3x3 ConvTranspose covers a corner output with one input and an inner one with nine, so the
  // BN's shift is not one constant per channel. A 1x1 one with stride 2 turns 5x5 into 9x9 and
  // reaches 25 of the 81 positions; the others hold the bias alone. With groups, the weight's
  // second axis has 4 / 2 = 2 entries against the BN's 4 channels.
  const RuleCase cases[] = {
      {.name = "Conv then BN, bias, pads 1",
       .model = conv_bn({1, 4, 6, 6}, {.out_c = 6, .pads = {1, 1, 1, 1}}),
       .op_counts = {{"BatchNormalization", 0}, {"Conv", 1}},
       .fired = {"fuse_bn_into_conv"}},
      {.name = "Conv without bias then BN",
       .model = conv_bn({1, 4, 6, 6}, {.bias = false}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_bn_into_conv"}},
      {.name = "depthwise Conv then BN",
       .model = conv_bn({1, 4, 6, 6}, {.group = 4, .pads = {1, 1, 1, 1}}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_bn_into_conv"}},
      {.name = "1-D Conv then BN",
       .model = conv_bn({1, 3, 9}, {.out_c = 5, .kernel = {3}, .strides = {2}}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_bn_into_conv"}},
      {.name = "3-D Conv then BN",
       .model = conv_bn({1, 2, 4, 4, 4}, {.out_c = 3, .kernel = {3, 3, 3}, .pads = {1, 1, 1, 1, 1, 1}}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_bn_into_conv"}},
      {.name = "BN then Conv, no padding",
       .model = bn_conv({1, 4, 6, 6}, {.out_c = 5}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_pre_bn_into_conv"}},
      {.name = "BN then Conv without bias",
       .model = bn_conv({1, 4, 6, 6}, {.out_c = 5, .bias = false}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_pre_bn_into_conv"}},
      {.name = "BN then 1-D Conv",
       .model = bn_conv({1, 4, 7}, {.out_c = 2, .kernel = {3}}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_pre_bn_into_conv"}},
      {.name = "BN then Conv with pads [0, 0, 1, 1]",
       .model = bn_conv({1, 4, 6, 6}, {.pads = {0, 0, 1, 1}}),
       .fires = false,
       .rows = {"fuse_pre_bn_into_conv"}},
      // Automatic padding pads as much as explicit pads: the folded shift would reach zeros.
      {.name = "BN then Conv padded through auto_pad SAME_UPPER",
       .model = bn_conv({1, 4, 6, 6}, {.auto_pad = "SAME_UPPER"}),
       .fires = false,
       .rows = {"fuse_pre_bn_into_conv"}},
      {.name = "BN then Conv padded through auto_pad SAME_LOWER",
       .model = bn_conv({1, 4, 5, 5}, {.auto_pad = "SAME_LOWER"}),
       .fires = false,
       .rows = {"fuse_pre_bn_into_conv"}},
      {.name = "BN then Conv with auto_pad VALID: no padding",
       .model = bn_conv({1, 4, 6, 6}, {.auto_pad = "VALID"}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_pre_bn_into_conv"}},
      {.name = "BN then Conv with group 2",
       .model = bn_conv({1, 4, 6, 6}, {.group = 2}),
       .fires = false,
       .rows = {"fuse_pre_bn_into_conv"}},
      {.name = "BN then depthwise Conv",
       .model = bn_conv({1, 4, 6, 6}, {.group = 4}),
       .fires = false,
       .rows = {"fuse_pre_bn_into_conv"}},
      {.name = "ConvTranspose then BN, stride 2, 3x3, pads",
       .model = conv_bn({1, 4, 5, 5}, {.out_c = 3, .pads = {1, 1, 1, 1}, .strides = {2, 2}, .op = "ConvTranspose"}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_bn_into_deconv"}},
      {.name = "ConvTranspose without bias then BN",
       .model = conv_bn({1, 4, 5, 5}, {.out_c = 3, .bias = false, .op = "ConvTranspose"}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_bn_into_deconv"}},
      {.name = "BN then 1x1 ConvTranspose",
       .model = bn_conv({1, 4, 5, 5}, {.out_c = 3, .kernel = {1, 1}, .op = "ConvTranspose"}),
       .op_counts = {{"BatchNormalization", 0}},
       .fired = {"fuse_pre_bn_into_deconv"}},
      {.name = "BN then 1x1 ConvTranspose with stride 2: positions no input reaches",
       .model = bn_conv({1, 4, 5, 5}, {.out_c = 3, .kernel = {1, 1}, .strides = {2, 2}, .op = "ConvTranspose"}),
       .fires = false,
       .rows = {"fuse_pre_bn_into_deconv"}},
      {.name = "BN then 3x3 ConvTranspose",
       .model = bn_conv({1, 4, 5, 5}, {.out_c = 3, .op = "ConvTranspose"}),
       .fires = false,
       .rows = {"fuse_pre_bn_into_deconv"}},
      {.name = "ConvTranspose with group 2 then BN",
       .model = conv_bn({1, 4, 5, 5}, {.out_c = 4, .group = 2, .op = "ConvTranspose"}),
       .fires = false,
       .rows = {"fuse_bn_into_deconv"}},
      {.name = "a weight read by another Conv",
       .model = shared.build(),
       .rows = {"fuse_bn_into_conv"},
       .op_counts = {{"BatchNormalization", 0}}},
      {.name = "a computed weight", .model = computed.build(), .fires = false, .rows = {"fuse_bn_into_conv"}},
      {.name = "ConvTranspose then BN of a mean of rank 2",
       .model = matrix_mean.build(),
       .fires = false,
       .rows = {"fuse_bn_into_deconv"},
       .declines = "parameter_rank"},
  };
  run_rule_cases(cases, conv_fuse_rules());
}

TEST(FoldBn, NewBiasAndEpsilon) {
  // The bias is named after the BN's beta; the BN's own constants keep their values.
  const auto ir = fused(conv_bn({1, 4, 6, 6}, {.bias = false}));
  const onnx::NodeProto& conv = node_of(*ir, "n0");
  // An assertion that stops the test, since input(2) is read next.
  ASSERT_EQ(conv.input_size(), 3);
  EXPECT_EQ(conv.input(2), "n1.beta_bias");
  // The Conv takes over the BN's output name, so the Relu that reads t1 needs no rewiring.
  EXPECT_EQ(conv.output(0), "t1");
  EXPECT_EQ(ir->get_const("n1.beta_bias")->dtype(), DType::float32);
  EXPECT_EQ(ir->get_const("n0_w")->dtype(), DType::float32);
  // An explicit epsilon is the one used: the runner's numbers differ otherwise.
  const RuleCase cases[] = {{.name = "epsilon 0.1",
                             .model = Net({1, 4, 6, 6}).conv({}).bn({attr("epsilon", 0.1)}).op("Relu").build(),
                             .fired = {"fuse_bn_into_conv"}}};
  // For a variance of 0.5 the factor is 1 / sqrt(0.6) = 1.291, against 1.414 with the default
  // epsilon of 1e-5, a gap of almost 10 percent.
  run_rule_cases(cases, conv_fuse_rules());
}

// On float16 data the folded weight and bias are float16, also where the BN's parameters are
// float32 (opset 15 lets them differ from the data).
TEST(FoldBn, Float16) {
  const DType f16 = DType::float16;
  Net mixed({1, 4, 6, 6}, 15, f16);
  // Without a bias the fold has to create one from the float32 parameters, so its type must come
  // from the data and not from beta.
  mixed.conv({.bias = false});
  const Shape c = {mixed.channels()};
  // Maps a seeded v in [-1, 1] to [lo, lo + 1]: v = 0.5 with lo = -0.5 gives 0.25. The variance
  // uses lo = 0.5 and so stays clear of zero. Different seeds keep the four parameters from being
  // equal.
  const auto f32 = [](uint64_t seed, Shape shape, float lo) {
    Array a = test_common::seeded_array(DType::float32, shape, seed);
    for (float& v : a.mutable_values<float>()) v = lo + (v + 1) / 2;
    return a;
  };
  mixed.node("BatchNormalization", {mixed.cur, mixed.init("g", f32(1, c, 0.5f)), mixed.init("be", f32(2, c, -0.5f)),
                                    mixed.init("m", f32(3, c, -0.5f)), mixed.init("v", f32(4, c, 0.5f))});
  // A shift beta - mean s that cancels: mean s = 707.1 and -848.5 against beta 707 and -848,
  // with s = 1 / sqrt(0.5 + eps) not a float16 number. Worked out in float16 steps the shift
  // is off by tenths.
  Net cancels({1, 2, 4, 4}, 13, f16);
  // A 1x1 kernel without bias leaves the shift as the whole new bias: 707 - 707.1 = -0.1 and -848
  // + 848.52 = 0.52. Float16 steps by 0.5 between 512 and 1024, so a rounded product would give 0
  // and 0.5.
  cancels.conv({.out_c = 2, .kernel = {1, 1}, .bias = false});
  // The numbers passed in are exact in float16, so the rounding under test comes from the fold's
  // arithmetic and not from its inputs.
  const auto halves = [](std::vector<float> v) { return floats(v, {2}).astype(DType::float16); };
  cancels.node("BatchNormalization",
               {cancels.cur, cancels.init("g", halves({1, 1})), cancels.init("be", halves({707, -848})),
                cancels.init("m", halves({500, -600})), cancels.init("v", halves({0.5, 0.5}))});
  // Run on the folded graph. ASSERT_EQ returns from this lambda alone, which is why the lambda
  // returns nothing.
  const auto conv_f16 = [](const IRGraph& ir) {
    const auto& conv = nodes_of(ir, "Conv").empty() ? only(ir, "ConvTranspose") : only(ir, "Conv");
    ASSERT_EQ(conv.input_size(), 3);
    EXPECT_EQ(ir.get_const(conv.input(1))->dtype(), DType::float16);
    EXPECT_EQ(ir.get_const(conv.input(2))->dtype(), DType::float16);
  };
  // The graph before the fold rounds the Conv's output to float16 before the BN scales it:
  // the two differ by a few units in the last place.
  const double tol = 4e-3;
  // One unit in the last place near 1 is about 0.001 in float16, so tol allows about four; the
  // relative part widens that for larger values. An error of a tenth in a small output is far
  // outside it.
  const auto folds = [&](std::string name, onnx::ModelProto model, std::string row) {
    return RuleCase{.name = std::move(name),
                    .model = std::move(model),
                    .fired = {std::move(row)},
                    .atol = tol,
                    .rtol = tol,
                    .check = conv_f16};
  };
  // Several of these nets end at the folded pair with no Relu behind it, so the fold also has to
  // work on the net's last tensor.
  const RuleCase cases[] = {
      folds("Conv then BN", Net({1, 4, 6, 6}, 13, f16).conv({.pads = {1, 1, 1, 1}}).bn().op("Relu").build(),
            "fuse_bn_into_conv"),
      folds("Conv without bias then BN", Net({1, 4, 6, 6}, 13, f16).conv({.bias = false}).bn().build(),
            "fuse_bn_into_conv"),
      folds("BN then Conv", Net({1, 4, 6, 6}, 13, f16).bn().conv({.out_c = 5}).build(), "fuse_pre_bn_into_conv"),
      folds("ConvTranspose then BN", Net({1, 4, 5, 5}, 13, f16).conv({.out_c = 3, .op = "ConvTranspose"}).bn().build(),
            "fuse_bn_into_deconv"),
      folds("a shift that cancels", cancels.build(), "fuse_bn_into_conv"),
      folds("float32 BN parameters at opset 15", mixed.build(), "fuse_bn_into_conv"),
  };
  run_rule_cases(cases, rules::conv_rules());
}

// The quantisation gate: with a table, only at optimisation level 3 and with the warning.
TEST(FoldBn, QuantisationGate) {
  QuantTab tab;
  // The record names no tensor of the graph: the gate asks whether there is a table at all, not
  // whether it covers the Conv.
  tab.insert_or_assign("unrelated", QuantRecord{});
  struct Case {
    bool with_table;
    int64_t opt_level;
    bool fires, warns;
  } cases[] = {
      {false, 2, true, false},
      {false, 3, true, false},
      {true, 2, false, false},
      {true, 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "table " << c.with_table << ", level " << c.opt_level);
    IRGraphOptions o;
    o.settings.opt_level = c.opt_level;
    // Built without a bias, so that a third input on the Conv can come from the fold alone.
    IRGraph ir(conv_bn({1, 4, 6, 6}, {.bias = false}), o);
    // Each case gets its own copy, so nothing a run does to the table reaches the next one.
    QuantTab t = c.with_table ? tab : QuantTab{};
    LogRecorder log;
    GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
    // Set before fuse_ops runs: with the fuse rules alone, rules_fired can be compared as a whole
    // list, which also catches a rule firing twice.
    opt.rule_groups = conv_fuse_rules();
    opt.fuse_ops(t);
    EXPECT_EQ(opt.rules_fired, c.fires ? Names{"fuse_bn_into_conv"} : Names{});
    // This text has to agree with the logged message, spelling included; a change to one needs the
    // same change to the other.
    EXPECT_EQ(log.has("For inference speedup, but may cause result driftting in QAT model."), c.warns);
    EXPECT_EQ(log.has(std::string(24, ' ') +
                      "To disable this optimization, please set 'optimization_level = 2' in 'vexa.config'"),
              c.warns);
    // Refused: the Conv keeps exactly its two inputs.
    if (!c.fires) {
      EXPECT_EQ(node_of(ir, "n0").input_size(), 2);
    }
  }
}

}  // namespace
}  // namespace vexa
